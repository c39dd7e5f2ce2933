#pragma once
// Reads a JSON request body into named text fields and checks their rules,
// producing the error texts clients see after "请求参数不合法: ".
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkhome::server::handlers {

struct FieldRule {
    std::string key;    // JSON key, e.g. "username"
    std::string field;  // field name in messages, e.g. "Username"
    bool required = false;
    int min = -1;  // in characters (code points); -1 = no rule
    int max = -1;
    // The value is trimmed of white space before its length is checked and handed back; one
    // that was given but trims to nothing breaks "min".
    bool trim = false;
};

// On success fills `values` (absent keys are left out) and returns nullopt;
// otherwise returns the reader's or the rule checker's error text: "EOF" for an
// empty body, one line per broken rule
// "Key: 'Record.Field' Error:Field validation for 'Field' failed on the 'tag' tag".
std::optional<std::string> BindJSON(const std::string& body, const std::string& record,
                                    const std::vector<FieldRule>& rules,
                                    std::map<std::string, std::string>& values);

}  // namespace larkhome::server::handlers
