/*
 * Turns a JSON body into a map of named strings, then checks that map against the same list of
 * rules. The first pass looks up each rule's key and copies its text; a malformed body or a value
 * that is not a string ends the work there. The second pass runs over all the rules and gathers
 * one line for each broken one, so a client sees every failing field together. `values` may
 * already hold some fields when an error is returned.
 */
#include "handlers/request_body.h"

#include "larkhome/common/json.h"
#include "larkhome/common/text.h"
#include "larkhome/common/utf8.h"

#include <algorithm>
#include <cctype>

namespace larkhome::server::handlers {
namespace {

std::string KindName(const json::Json& v) {
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    return "null";
}

bool EqualsFold(const std::string& a, const std::string& b) { return text::ascii_iequals(a, b); }

}  // namespace

std::optional<std::string> BindJSON(const std::string& body, const std::string& record,
                                    const std::vector<FieldRule>& rules,
                                    std::map<std::string, std::string>& values) {
    // A body of white space alone counts as empty and never reaches the parser.
    if (utf8::trim(body).empty()) return std::string("EOF");
    // A key given twice keeps its last value, as clients expect of a form; the
    // nesting limit keeps a hostile body from exhausting the stack.
    std::string what;
    auto parsed = json::parse_strict(body, &what, {.reject_duplicate_keys = false});
    if (!parsed) {
        // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
        if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what = what.substr(close + 2);
        return what;
    }
    json::Json doc = std::move(*parsed);
    // A bare null is read as {}, so required fields are reported missing instead of the type being
    // refused.
    if (doc.is_null()) doc = json::Json::object();
    if (!doc.is_object()) return "json: cannot unmarshal " + KindName(doc) + " into " + record;

    for (const FieldRule& rule : rules) {
        // An exact key wins; otherwise keys match without regard to letter case.
        const json::Json* found = nullptr;
        if (auto it = doc.find(rule.key); it != doc.end()) {
            found = &*it;
        } else {
            // There is no break, so when several keys differ only in case, the last one in
            // iteration order wins.
            for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
                if (EqualsFold(it2.key(), rule.key)) found = &it2.value();
            }
        }
        // An explicit null is treated like an absent key.
        if (!found || found->is_null()) continue;
        if (!found->is_string())
            return "json: cannot unmarshal " + KindName(*found) + " into " + record + "." + rule.key +
                   " of type string";
        values[rule.key] = found->get<std::string>();
    }

    std::string errors;
    for (const FieldRule& rule : rules) {
        auto it = values.find(rule.key);
        // A copy made before trimming: "required" looks at the text as sent, while the length
        // below uses the trimmed text. With trim and min 3, "   " passes "required", measures 0
        // and breaks "min".
        const std::string value = it == values.end() ? std::string() : it->second;
        if (rule.trim && it != values.end()) it->second = std::string(utf8::trim(value));
        std::string tag;
        const auto length =
            static_cast<long long>(utf8::char_count(rule.trim ? utf8::trim(value) : std::string_view(value)));
        if (rule.required && value.empty()) {
            tag = "required";
        } else if (!value.empty() || rule.required) {
            // An optional field that is empty never gets here, so its limits bind only once
            // something was sent.
            if (rule.min >= 0 && length < rule.min)
                tag = "min";
            else if (rule.max >= 0 && length > rule.max)
                tag = "max";
        }
        if (tag.empty()) continue;
        if (!errors.empty()) errors += "\n";
        // Appended piece by piece: no temporary string per part (the fuzz build links no fmt).
        errors.append("Key: '")
            .append(record)
            .append(".")
            .append(rule.field)
            .append("' Error:Field validation for '")
            .append(rule.field)
            .append("' failed on the '")
            .append(tag)
            .append("' tag");
    }
    if (!errors.empty()) return errors;
    return std::nullopt;
}

}  // namespace larkhome::server::handlers
