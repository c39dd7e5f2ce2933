/*
 * Pins ASCII-only case folding, hex conversion and the shape of random identifiers, calling each
 * function directly with no shared state.
 */
#include "larkhome/common/random.h"
#include "larkhome/common/text.h"

#include <gtest/gtest.h>

#include <set>

namespace larkhome {
namespace {

TEST(Text, LowerCasesOnlyAsciiLetters) {
    // The signs @, [, ` and { are the direct neighbours of the letter ranges, so a bound that is
    // off by one would alter them.
    EXPECT_EQ(text::ascii_lower("AbC-Z@[`{09"), "abc-z@[`{09");
    EXPECT_EQ(text::ascii_lower("ÄÖ Straße"), "ÄÖ straße");  // UTF-8 bytes untouched
    EXPECT_TRUE(text::ascii_iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(text::ascii_iequals("Ä", "ä"));
    EXPECT_FALSE(text::ascii_iequals("abc", "abcd"));
}

TEST(Text, HexBothWays) {
    EXPECT_EQ(text::hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    for (const char c : std::string("0123456789abcdefABCDEF")) EXPECT_GE(text::hex_value(c), 0) << c;
    EXPECT_EQ(text::hex_value('F'), 15);
    EXPECT_EQ(text::hex_value('g'), -1);
    // The colon follows '9' directly, as 'g' follows 'f'.
    EXPECT_EQ(text::hex_value(':'), -1);
}

TEST(Random, UuidHasTheVersion4Shape) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');
        EXPECT_EQ(id[14], '4');
        // Index 19 holds the variant, whose top bits are 10, leaving only 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(text::ascii_lower(id), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    // Eight bytes give two digits each.
    EXPECT_EQ(random_hex(8).size(), 16u);
    EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
}  // namespace larkhome
