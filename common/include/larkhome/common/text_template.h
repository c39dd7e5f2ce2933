#pragma once
// Texts with holes: "{}" in a template stands for a number or a detail put in when the text is
// made (the relay's "登录尝试过于频繁，请在 {} 秒后重试", say), and can be found again in a
// finished text.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkhome::text {

// The template with each "{}" replaced, in order, by the next argument; extra "{}" stay.
std::string fill(std::string_view templ, std::span<const std::string_view> args);
inline std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
    return fill(templ, std::span<const std::string_view>(args.begin(), args.size()));
}
// One argument, without a braced list (which GCC 12 refuses inside a co_await expression).
inline std::string fill(std::string_view templ, const std::string_view& arg) {
    return fill(templ, std::span<const std::string_view>(&arg, 1));
}

// The pieces of `text` that stand in the holes of `templ`, when `text` is `templ` filled in;
// none otherwise. A hole may hold anything, also the empty text; each literal piece between two
// holes is found at its first place after the previous one, and the last hole takes the rest.
std::optional<std::vector<std::string_view>> match_template(std::string_view templ, std::string_view text);

}  // namespace larkhome::text
