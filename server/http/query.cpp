/*
 * Turns a raw query into decoded pairs and strips control characters from header values. Pairs
 * with an encoded NUL are removed before decoding, because uriparser returns C strings, in which
 * the cut would no longer show.
 */
#include "http/context.h"

#include <uriparser/Uri.h>

namespace larkhome::server::http {

namespace {

// A pair whose text decodes to a NUL byte is left out: C strings would cut
// it there, so "token=<valid>%00junk" must not read as "token=<valid>".
std::string WithoutNulPairs(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (pair.find("%00") != std::string_view::npos) continue;
        if (!out.empty()) out.push_back('&');
        out.append(pair);
    }
    return out;
}

}  // namespace

QueryParams ParseQuery(std::string_view raw) {
    QueryParams out;
    const std::string query = WithoutNulPairs(raw);
    if (query.empty()) return out;
    UriQueryListA* list = nullptr;
    int count = 0;
    // URI_TRUE turns "+" into a space, so "b=x+y" yields "b" and "x y"; a failed parse gives no
    // pairs.
    if (uriDissectQueryMallocExA(&list, &count, query.data(), query.data() + query.size(), URI_TRUE,
                                 URI_BR_DONT_TOUCH) != URI_SUCCESS) {
        return out;
    }
    for (UriQueryListA* it = list; it; it = it->next) {
        // A key without "=" has a null value, so "a" and "a=" read alike.
        out.emplace_back(it->key ? it->key : "", it->value ? it->value : "");
    }
    uriFreeQueryListA(list);
    return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are kept; as negative chars they would fall
        // below 0x20.
        auto u = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n' || (u < 0x20 && c != '\t') || u == 0x7f) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace larkhome::server::http
