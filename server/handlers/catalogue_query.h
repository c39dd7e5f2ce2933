#pragma once
// Pure parts of the catalogue listing: paging, order and keyword folding.
#include <cstdint>
#include <string>
#include <string_view>

namespace larkhome::server::handlers {

// Pages beyond this are read as this one (an empty page): (page - 1) x 500
// stays far inside 64 bits.
inline constexpr std::int64_t kMaxPage = 1'000'000'000;
// "page": a whole number, default 1; below 1 or unreadable gives 1; above
// kMaxPage gives kMaxPage.
std::int64_t ParsePage(std::string_view text);
// "page_size": default 100; outside 1..500 or unreadable gives 100.
std::int64_t ParsePageSize(std::string_view text);
// ORDER BY clause for "sort" (always one of three fixed strings).
const char* SortClause(std::string_view sort);
// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string LowerUnicode(std::string_view text);

}  // namespace larkhome::server::handlers
