#include "larkhome/common/json.h"

#include <set>
#include <vector>

namespace larkhome::json {
namespace {

// Thrown from the parse callback to stop at once: nothing deeper is built.
struct TooDeep {};

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::string* error, ParseOptions options) {
    // One key set per open object; a key seen twice in the same object is a fault.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    // `depth` counts the containers already open around the event, so a value
    // opened at depth max_depth would be the (max_depth + 1)-th level.
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= options.max_depth) throw TooDeep{};
                if (options.reject_duplicate_keys) open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= options.max_depth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (options.reject_duplicate_keys && !open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (options.reject_duplicate_keys && !open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
        if (!duplicate.empty()) {
            if (error) *error = "duplicate key \"" + duplicate + "\"";
            return std::nullopt;
        }
        return value;
    } catch (const TooDeep&) {
        if (error) *error = "nesting deeper than " + std::to_string(options.max_depth) + " levels";
        return std::nullopt;
    } catch (const Json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace larkhome::json
