#include "http/context.h"

#include <uriparser/Uri.h>

namespace larkhome::server::http {

QueryParams ParseQuery(std::string_view query) {
    QueryParams out;
    if (query.empty()) return out;
    UriQueryListA* list = nullptr;
    int count = 0;
    if (uriDissectQueryMallocExA(&list, &count, query.data(), query.data() + query.size(), URI_TRUE,
                                 URI_BR_DONT_TOUCH) != URI_SUCCESS) {
        return out;
    }
    for (UriQueryListA* it = list; it; it = it->next) {
        out.emplace_back(it->key ? it->key : "", it->value ? it->value : "");
    }
    uriFreeQueryListA(list);
    return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n' || (u < 0x20 && c != '\t') || u == 0x7f) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace larkhome::server::http
