/*
 * Checks the UTF-8 helpers, the strict JSON reader and the writer, and the JSON form of a resource
 * item. Most UTF-8 cases are tables of input and expected result, with bytes written as hex
 * escapes so that each boundary is visible. The parser tests share one builder of nested text and
 * look at the error's wording as well as at the refusal.
 */
#include "larkhome/common/json.h"
#include "larkhome/common/resource_item_json.h"
#include "larkhome/common/utf8.h"

#include <gtest/gtest.h>

using namespace larkhome;

struct LossyCase {
    std::string input;
    std::string expected;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8::lossy(c.input), c.expected);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.input)));
    // Input is valid exactly when nothing had to be replaced, so the table needs no separate
    // column for validity.
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
}

const std::string R = "\xEF\xBF\xBD";
// The number of replacements is the point. E4 B8 is a correct start of a longer character, so the
// two bytes become one U+FFFD. After ED, the byte A0 cannot follow, so ED A0 80 has no correct
// start longer than a byte and becomes three.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Lossy,
                         ::testing::Values(LossyCase{"plain", "plain"},
                                           LossyCase{"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                                           LossyCase{"a\xFF"
                                                     "b",
                                                     "a" + R + "b"},
                                           LossyCase{"\xC0\xAF", R + R},          // overlong
                                           LossyCase{"\xED\xA0\x80", R + R + R},  // surrogate
                                           LossyCase{"\xE4\xB8", R},              // truncated 3-byte
                                           LossyCase{"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},  // emoji
                                           LossyCase{"\xF4\x90\x80\x80", R + R + R + R}));  // above U+10FFFF

TEST(Utf8, TrimUnicodeSpaces) {
    EXPECT_EQ(utf8::trim("  a b \t\n"), "a b");
    EXPECT_EQ(utf8::trim("\xE3\x80\x80zh\xC2\xA0"), "zh");  // ideographic space, NBSP
    EXPECT_EQ(utf8::trim(" \t "), "");
    // Four bytes but two characters.
    EXPECT_EQ(utf8::char_count("\xE4\xB8\xAD"
                               "a"),
              2u);
}

// Only the start of the text is looked at, so "a\n" gives 0. The result is the control character's
// length in bytes: 1 for C0 and DEL, 2 for C1.
TEST(Utf8, ControlLengthCoversC0DelAndC1) {
    struct Case {
        std::string text;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"a\n", 0},
        {std::string("\0x", 2), 1},
        {"\x1f", 1},
        {"\x7f", 1},
        {" ", 0},
        {"\xC2\x80", 2},       // U+0080, the first C1 character
        {"\xC2\x85 next", 2},  // NEL, which some terminals take for a line break
        {"\xC2\x9B", 2},       // CSI, which starts a terminal command
        {"\xC2\x9F", 2},       // U+009F, the last
        {"\xC2\xA0", 0},       // NBSP is printable
        {"\xC2", 0},           // a lead byte alone
        {"\xC3\x85", 0},       // Å
        {"\xE4\xB8\xAD", 0},
    };
    // PrintToString shows the control bytes as escapes, so a failure does not send them raw to the
    // terminal.
    for (const auto& c : cases)
        EXPECT_EQ(utf8::control_length(c.text), c.length) << testing::PrintToString(c.text);
}

TEST(Utf8, EncodeEachLengthAndItsBoundaries) {
    struct Case {
        char32_t cp;
        std::string bytes;
        bool valid;  // a scalar value, so the bytes are well-formed
    };
    // Holds the last code point of each length and the first of the next: 7F and 80, 7FF and 800,
    // FFFF and 10000.
    const Case cases[] = {
        {U'A', "A", true},
        {0x7F, "\x7F", true},
        {0x80, "\xC2\x80", true},
        {U'\u00E9', "\xC3\xA9", true},
        {0x7FF, "\xDF\xBF", true},
        {0x800, "\xE0\xA0\x80", true},
        {U'\u4E2D', "\xE4\xB8\xAD", true},
        {0xD800, "\xED\xA0\x80", false},  // packed as is: lenient decoding writes back the same bytes
        {0xFFFF, "\xEF\xBF\xBF", true},
        {0x10000, "\xF0\x90\x80\x80", true},
        {U'\U0001F600', "\xF0\x9F\x98\x80", true},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", true},
    };
    for (const auto& c : cases) {
        // The text already there must survive, because encode appends to its output.
        std::string out = "x";
        utf8::encode(c.cp, out);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.cp);
        EXPECT_EQ(utf8::is_valid(out), c.valid) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(Json, StrictParseRejectsDuplicateKeysAtAnyDepth) {
    std::string err;
    // The key "a" occurs twice here, but in two different objects, which is no duplicate.
    EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2}})"));
    EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})", &err));
    EXPECT_NE(err.find("duplicate"), std::string::npos);
    EXPECT_FALSE(json::parse_strict(R"([{"x":{"k":1,"k":1}}])"));
    EXPECT_FALSE(json::parse_strict("{", &err));
    EXPECT_FALSE(err.empty());
}

// Levels alternate between arrays and objects, starting with an array: Nested(3) gives
// [{"k":[1]}]. This makes both kinds of bracket count towards the limit.
std::string Nested(int levels, const std::string& inner = "1") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += (i % 2 ? "{\"k\":" : "[");
    text += inner;
    for (int i = levels - 1; i >= 0; --i) text += (i % 2 ? "}" : "]");
    return text;
}

TEST(Json, NestingLimitIsRefusedWhileParsing) {
    std::string err;
    // The limit is inclusive: exactly kMaxDepth levels pass and one more is refused.
    EXPECT_TRUE(json::parse_strict(Nested(json::kMaxDepth)));
    EXPECT_FALSE(json::parse_strict(Nested(json::kMaxDepth + 1), &err));
    EXPECT_NE(err.find("nesting"), std::string::npos) << err;
    // Deep enough to overflow the stack if it were built and destroyed.
    EXPECT_FALSE(json::parse_strict(R"({"username":)" + Nested(60000) + R"(,"x":1})", &err));
    EXPECT_FALSE(json::parse_strict(Nested(200000, ""), &err));  // unfinished as well
    // Duplicate keys may be allowed; the depth limit stays.
    auto last_wins = json::parse_strict(R"({"a":1,"a":2})", &err, {.reject_duplicate_keys = false});
    ASSERT_TRUE(last_wins);
    EXPECT_EQ((*last_wins)["a"], 2);
    // max_depth keeps its default here, and 100 levels must exceed it even though duplicates are
    // allowed.
    EXPECT_FALSE(json::parse_strict(Nested(100), &err, {.reject_duplicate_keys = false}));
    EXPECT_TRUE(json::parse_strict(Nested(3), &err, {.max_depth = 3}));
    EXPECT_FALSE(json::parse_strict(Nested(4), &err, {.max_depth = 3}));
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    json::Json v = {{"k", std::string("a\xFF")}};
    EXPECT_EQ(json::dump(v), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

// The whole text is compared, so the order of the keys is fixed too. A duration of 0 and an empty
// thumbnail leave their keys out.
TEST(ResourceItemJson, KeyOrderAndOmissions) {
    ResourceItem item{"res_0123456789abcdef", 7, "dev", "a.mp3", "Music", "audio", "/m/a.mp3", 10,
                      "audio/mpeg",           0, ""};
    EXPECT_EQ(json::dump(resource_item_to_json(item)),
              R"({"id":"res_0123456789abcdef","user_id":7,"device_id":"dev","name":"a.mp3","folder":"Music",)"
              R"("type":"audio","path":"/m/a.mp3","size":10,"mime_type":"audio/mpeg"})");
    // Only zero means no duration; a negative one is still written.
    item.duration = -3;
    item.thumbnail = "t";
    const std::string full = json::dump(resource_item_to_json(item));
    EXPECT_TRUE(full.ends_with(R"("mime_type":"audio/mpeg","duration":-3,"thumbnail":"t"})")) << full;
    EXPECT_EQ(json::dump(resource_items_to_json({})), "[]");
}
