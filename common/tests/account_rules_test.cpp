/*
 * Runs tables of texts through the username and password checks, then tries the media extension
 * lookup and the text templates. Both fixtures take RuleCase rows: each test hands the row's text
 * to one checker and compares the returned Fault, so a new rule case is only a new row. The other
 * tests need no fixture and call their functions directly.
 */
#include "larkhome/common/account_rules.h"
#include "larkhome/common/media_types.h"
#include "larkhome/common/relay_texts.h"
#include "larkhome/common/text_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkhome {
namespace {

using account_rules::Fault;

struct RuleCase {
    // Becomes the end of the generated test name, so GoogleTest needs it unique within its table
    // and made of letters, digits or underscores.
    const char* name;
    // Keeps its own length because the Nul rows hold a zero byte, where a plain C string would
    // end.
    std::string text;
    Fault expected;
};

class UsernameRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UsernameRule, Checks) {
    EXPECT_EQ(account_rules::check_username(GetParam().text), GetParam().expected);
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Length counts characters after trimming, not bytes: 32 Han characters are 96 bytes and pass. The
// two-byte U+0085 (c2 85) is a control character, while U+00A0 (c2 a0) is allowed inside. Literals
// are split after a hex escape, which would otherwise swallow the "ce" as more hex digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsernameRule,
    ::testing::Values(RuleCase{"Three", "bob", Fault::None}, RuleCase{"Two", "bo", Fault::TooShort},
                      RuleCase{"SixBlanks", "      ", Fault::TooShort},
                      RuleCase{"PaddedTwo", "  bo  ", Fault::TooShort},  // counted after trimming
                      RuleCase{"ThirtyTwoHan", repeat("名", 32), Fault::None},
                      RuleCase{"ThirtyThree", repeat("a", 33), Fault::TooLong},
                      RuleCase{"PaddedThirtyTwo", "  " + repeat("a", 32) + "  ", Fault::None},
                      RuleCase{"Nul", std::string("ali\0ce", 6), Fault::ControlChar},
                      RuleCase{"Tab", "ali\tce", Fault::ControlChar},
                      RuleCase{"Del",
                               "ali\x7f"
                               "ce",
                               Fault::ControlChar},
                      RuleCase{"C1",
                               "ali\xc2\x85"
                               "ce",
                               Fault::ControlChar},
                      RuleCase{"NoBreakSpaceInside",
                               "ali\xc2\xa0"
                               "ce",
                               Fault::None}),
    [](const auto& info) { return std::string(info.param.name); });

class PasswordRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PasswordRule, Checks) {
    EXPECT_EQ(account_rules::check_password(GetParam().text), GetParam().expected);
}

// Two upper limits apply: 65 letters fail by count, while 25 Han characters fail by size, 25 * 3 =
// 75 bytes where 72 still pass. Blanks count here, so "  ab  " reaches the minimum of six.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordRule,
    ::testing::Values(RuleCase{"Six", "secret", Fault::None}, RuleCase{"Five", "short", Fault::TooShort},
                      RuleCase{"SixtyFour", repeat("p", 64), Fault::None},
                      RuleCase{"SixtyFive", repeat("p", 65), Fault::TooLong},
                      RuleCase{"TwentyFourHan", repeat("密", 24), Fault::None},  // 72 bytes
                      RuleCase{"TwentyFiveHan", repeat("密", 25), Fault::TooManyBytes},
                      RuleCase{"BlanksKept", "  ab  ", Fault::None},
                      RuleCase{"Nul", std::string("secr\0et", 7), Fault::ControlChar}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaTypes, KnownExtensionsInAnyCaseAndTheRest) {
    EXPECT_STREQ(media::kind_of_extension("mp3").mime_type, "audio/mpeg");
    EXPECT_STREQ(media::kind_of_extension("FLAC").type, "audio");
    EXPECT_STREQ(media::kind_of_extension("Mkv").mime_type, "video/x-matroska");
    EXPECT_STREQ(media::kind_of_extension("svg").type, "image");
    EXPECT_STREQ(media::kind_of_extension("docx").type, "file");
    EXPECT_STREQ(media::kind_of_extension("exe").mime_type, media::kOtherKind.mime_type);
    EXPECT_STREQ(media::kind_of_extension("").type, "file");
    EXPECT_STREQ(media::kind_of_extension("mp3 ").type, "file");
}

TEST(TextTemplate, FillsAndMatchesHoles) {
    EXPECT_EQ(text::fill(relay_text::kLoginTooSoon, {"59"}), "登录尝试过于频繁，请在 59 秒后重试");
    // With fewer values than holes, the surplus hole stays in the text as it is.
    EXPECT_EQ(text::fill("{} and {}", {"a"}), "a and {}");

    auto holes = text::match_template(relay_text::kLoginTooSoon, "登录尝试过于频繁，请在 59 秒后重试");
    ASSERT_TRUE(holes);
    EXPECT_EQ(*holes, std::vector<std::string_view>{"59"});
    EXPECT_FALSE(text::match_template(relay_text::kLoginTooSoon, "注册过于频繁，请在 59 秒后重试"));
    EXPECT_FALSE(text::match_template(relay_text::kLoginTooSoon, "登录尝试过于频繁，请在 59 秒后重试!"));

    // The first hole runs up to the literal text between the holes, so the bracket inside "Invalid
    // (x)" does not end it.
    holes =
        text::match_template("音频解码失败 ({}; 兼容转换: {})", "音频解码失败 (Invalid (x); 兼容转换: none)");
    ASSERT_TRUE(holes);
    EXPECT_EQ(*holes, (std::vector<std::string_view>{"Invalid (x)", "none"}));

    EXPECT_EQ(*text::match_template("prefix: {}", "prefix: "), std::vector<std::string_view>{""});
    // No holes gives an engaged, empty list; a mismatch gives no list at all.
    EXPECT_EQ(text::match_template("exact", "exact")->size(), 0u);
    EXPECT_FALSE(text::match_template("exact", "exact and more"));
    EXPECT_FALSE(text::match_template("a{}ab", "ab"));  // the end may not overlap the start
}

}  // namespace
}  // namespace larkhome
