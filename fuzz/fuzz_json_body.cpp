// Fuzz target: the JSON readers of the relay, the strict reader and the
// request-body binder (sign-in forms). Accepted trees never exceed the
// nesting limit.
#include "handlers/request_body.h"
#include "larkhome/common/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int Depth(const larkhome::json::Json& v) {
    int deepest = 0;
    if (v.is_structured())
        for (const auto& child : v) deepest = std::max(deepest, Depth(child));
    return v.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto v = larkhome::json::parse_strict(text); v && Depth(*v) > larkhome::json::kMaxDepth) std::abort();
    std::map<std::string, std::string> values;
    (void)larkhome::server::handlers::BindJSON(text, "RegisterReq",
                                               {{"username", "Username", true, 3, 32},
                                                {"password", "Password", true, 6, 64},
                                                {"nickname", "Nickname"}},
                                               values);
    return 0;
}
