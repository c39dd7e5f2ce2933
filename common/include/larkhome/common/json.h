#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace larkhome::json {

using Json = nlohmann::ordered_json;

// Parses text strictly: syntax errors and duplicate object keys are faults.
// Returns nullopt and fills *error (when given) with a readable reason.
std::optional<Json> parse_strict(std::string_view text, std::string* error = nullptr);

// Compact dump that never throws on invalid UTF-8 (it is replaced by U+FFFD).
std::string dump(const Json& value);

// Two-space-indented dump, same rules.
std::string dump_pretty(const Json& value);

}  // namespace larkhome::json
