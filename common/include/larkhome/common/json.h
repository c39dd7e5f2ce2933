#pragma once
// The JSON type of both programs and its one careful reader.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace larkhome::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a reader accepts. Copying and
// destroying a tree recurses once per level, so deeper input could exhaust
// the stack; 64 is far beyond any message of ours.
inline constexpr int kMaxDepth = 64;

struct ParseOptions {
    bool reject_duplicate_keys = true;
    int max_depth = kMaxDepth;  // levels of arrays/objects; the top value is level 1
};

// Parses text strictly: syntax errors, nesting deeper than max_depth and (by
// default) duplicate object keys are faults. The depth is refused while
// parsing, before anything below the limit is built. Returns nullopt and fills
// *error (when given) with a readable reason. Never throws.
std::optional<Json> parse_strict(std::string_view text, std::string* error = nullptr,
                                 ParseOptions options = {});

// Compact dump that never throws on invalid UTF-8 (it is replaced by U+FFFD).
std::string dump(const Json& value);

// Two-space-indented dump, same rules.
std::string dump_pretty(const Json& value);

}  // namespace larkhome::json
