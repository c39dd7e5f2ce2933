// File sizes, interface texts, status translations and the embedded icons.
#include "app/file_size.h"
#include "app/i18n.h"
#include "app/icons.h"
#include "app/nav.h"
#include "larkhome/common/relay_texts.h"
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkhome::app {
namespace {

// Units step by 1024. KB and MB show one decimal and GB two, and GB is the largest unit, so 5 <<
// 40 bytes read as 5120.00 GB. The largest 64-bit value checks that nothing overflows on the way:
// 2^64 / 2^30 = 17179869184.
TEST(FormatFileSize, Table) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // unit chosen before rounding
        {1048576, "1.0 MB"},
        {5242880, "5.0 MB"},
        {1073741824, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
        {1126, "1.1 KB"},  // 1.099609375
        {1075, "1.0 KB"},  // 1.0498046875 rounds down
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

TEST(LanguageRule, Table) {
    struct Case {
        const char* setting;
        bool zh;
    };
    // Outer white space, including the ideographic space U+3000, and letter case are ignored, but
    // what remains must be exactly zh. A region suffix or an inner space fails the match, and
    // whatever fails it means English.
    const Case cases[] = {{"zh", true}, {" ZH ", true}, {"\tZh\n", true}, {"zh-CN", false},
                          {"", false},  {"en", false},  {"z h", false},   {"\u3000zh\u3000", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_zh_setting(c.setting), c.zh) << '"' << c.setting << '"';
        EXPECT_EQ(I18n::from_setting(c.setting).lang(), c.zh ? Lang::Zh : Lang::En);
    }
    EXPECT_STREQ(lang_code(Lang::Zh), "zh");
    EXPECT_STREQ(lang_code(Lang::En), "en");
}

TEST(Texts, FillAndVolume) {
    EXPECT_EQ(fill("a {} b {}", {"1", "2"}), "a 1 b 2");
    // A hole without an argument stays in the text as it is, so a wrong argument count shows up on
    // screen and does not fail.
    EXPECT_EQ(fill("a {} b {}", {"1"}), "a 1 b {}");
    EXPECT_EQ(fill("{}", {"{}"}), "{}");  // an argument is never filled again
    EXPECT_EQ(I18n{false}.toast_volume_pct(100), "Volume: 100%");
    EXPECT_EQ(I18n{true}.toast_volume_pct(10), "音量: 10%");
    EXPECT_EQ(I18n{true}.text(Text::PasswordPlaceholder), "请输入密码 (至少6位)");
    EXPECT_EQ(I18n{false}.format(Text::StatusIndexed, "3"), "3 local items indexed");
}

bool has_han(std::string_view text) {
    // U+3000..U+9FFF and the full-width forms start with E3..E9 or EF in UTF-8.
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE4 would be negative and miss the range test
        // without this cast. Looking at single bytes is enough because UTF-8 continuation bytes
        // run from 0x80 to 0xBF and cannot be taken for one of these lead bytes.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 0xE3 && b <= 0xE9) || b == 0xEF) return true;
    }
    return false;
}

// Every text the relay answers its account routes, guard, caps and throttle with has its other
// language here, with the number or detail it carries kept.
TEST(KnownTexts, EveryRelayReplyTextHasATranslation) {
    // The loop runs over the relay's own list, so a reply text added there without a translation
    // here fails this test.
    for (const std::string_view templ : relay_text::kAll) {
        std::vector<std::string_view> details;
        std::string sample(templ);
        // Fills up to two holes from left to right. Neither detail contains "{}", so the next
        // search finds the next hole and not the text just put in.
        for (const char* detail : {"42", "detail-x"}) {
            const auto hole = sample.find("{}");
            if (hole == std::string::npos) break;
            sample.replace(hole, 2, detail);
            // The view points at the string literal, not into sample, whose buffer may move at the
            // next replace.
            details.emplace_back(detail);
        }
        // The template's own language is read from its script, and the translation is then asked
        // for in the opposite one.
        const bool chinese = has_han(templ);
        const std::string other = I18n{!chinese}.known_text(sample);
        // known_text returns a text it does not know unchanged, so getting the sample back means
        // that no translation matched.
        EXPECT_NE(other, sample) << "no translation for: " << templ;
        EXPECT_EQ(has_han(other), !chinese) << templ << " -> " << other;
        for (const auto detail : details)
            EXPECT_NE(other.find(detail), std::string::npos) << templ << " -> " << other;
        EXPECT_EQ(I18n{chinese}.known_text(sample), sample) << templ;  // in its own language, as it came
        EXPECT_EQ(I18n{chinese}.known_text(other), sample) << templ;   // and back again
    }
}

TEST(KnownTexts, DesktopFailuresKeepTheirDetail) {
    struct Case {
        const char* message;
        const char* en;
    };
    // Details are translated too, level by level: in the ffmpeg cases the outer message, the
    // conversion note, the ffmpeg failure and its timeout each have their own English. A detail
    // that is not known, such as EOF or an HTTP error, is carried over as it came, and so is a
    // whole unknown message.
    const Case cases[] = {
        {"无法连接服务端 (http://127.0.0.1:9): Couldn't connect to server",
         "Failed to reach server (http://127.0.0.1:9): Couldn't connect to server"},
        {"WebSocket 握手失败: end of stream", "WebSocket handshake failed: end of stream"},
        {"认证失败: HTTP error: 401 Unauthorized", "Authentication failed: HTTP error: 401 Unauthorized"},
        {"WebSocket 连接超时", "WebSocket connection timed out"},
        {"登录失败 (HTTP 502): <html>", "Sign-in failed (HTTP 502): <html>"},
        {"音频解码失败 (Invalid argument; 兼容转换: 无法执行 ffmpeg: No such file or directory)",
         "Audio decoding failed (Invalid argument; fallback conversion: Could not run ffmpeg: No such file or "
         "directory)"},
        {"音频解码失败 (Invalid data; 兼容转换: ffmpeg 返回失败: 转换超时)",
         "Audio decoding failed (Invalid data; fallback conversion: ffmpeg reported an error: conversion timed out)"},
        {"启动本地服务端失败 (/opt/larkhome-server): Permission denied",
         "Could not start the local relay (/opt/larkhome-server): Permission denied"},
        {"请求参数不合法: 密码不能包含空字符",
         "Invalid request: the password must not contain a NUL character"},
        {"请求参数不合法: EOF", "Invalid request: EOF"},
        {"something nobody knows", "something nobody knows"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(I18n{false}.known_text(c.message), c.en) << c.message;
    EXPECT_EQ(I18n{true}.known_text("Incorrect password"), "密码错误");
    // Both variable parts, the address in brackets and the reason after the colon, have to survive
    // in this direction as well.
    EXPECT_EQ(I18n{true}.known_text("Failed to reach server (x): y"), "无法连接服务端 (x): y");
}

TEST(TunnelStatusText, EnglishTranslations) {
    struct Case {
        const char* message;
        const char* english;
    };
    // For a reconnect, the text between the first 第 and 次 is trimmed and shown after #, without a
    // check that it is a number: x gives #x and a padded 12 gives #12. With no such part, the
    // count is left out.
    const Case cases[] = {
        {"未连接", "Disconnected"},
        {"等待登录账号", "Sign in required"},
        {"本地服务未启动", "Local server stopped"},
        {"中继隧道已连通", "Relay Connected"},
        {"正在启动本地服务...", "Starting local server..."},
        {"正在连接中继服务...", "Connecting to relay..."},
        {"登录已失效，请重新登录", "Session expired"},
        {"重连中 (第 3 次)...", "Reconnecting (#3)..."},
        {"重连中", "Reconnecting..."},
        {"重连中 (第 x 次) 第 y", "Reconnecting (#x)..."},
        {"重连中 (第  12  次)", "Reconnecting (#12)..."},
        {"", ""},
        {"something else", "something else"},
    };
    for (const auto& c : cases) {
        tunnel::TunnelStats s;
        s.message = c.message;
        EXPECT_EQ(I18n{false}.translate_tunnel_status(s), c.english) << c.message;
        // The status messages are Chinese already, so the Chinese interface shows them unchanged,
        // unknown and empty ones included.
        EXPECT_EQ(I18n{true}.translate_tunnel_status(s), c.message);
    }
}

TEST(TunnelStatusText, MetricsLine) {
    tunnel::TunnelStats s;
    s.message = "中继隧道已连通";
    s.latency_ms = 42;
    s.reconnect_attempts = 2;
    // No heartbeat has been set yet, so its place shows a dash. The status inside the line goes
    // through the same translation as above, while the Chinese line below keeps the message.
    EXPECT_EQ(I18n{false}.tunnel_metrics_line(s),
              "Status: Relay Connected · Last Heartbeat: - · Latency: 42 ms · Retries: 2");
    s.last_heartbeat = "12:34:56";
    EXPECT_EQ(I18n{true}.tunnel_metrics_line(s),
              "状态: 中继隧道已连通 · 最近心跳: 12:34:56 · 延迟: 42 ms · 重连次数: 2");
}

TEST(Icons, PathsAndBytes) {
    EXPECT_EQ(icon_path(IconName::LayoutGrid), "lucide/layout-grid.svg");
    EXPECT_EQ(icon_path(IconName::Volume2), "lucide/volume-2.svg");
    EXPECT_EQ(icon_path(IconName::Trash2), "lucide/trash-2.svg");
    EXPECT_EQ(icon_path(IconName::X), "lucide/x.svg");
    const auto all = LhAssets::list("");
    // An assertion, not an expectation, because the loop below indexes all up to kIconCount.
    ASSERT_EQ(all.size(), kIconCount);
    // The directory name alone gives the same full paths as the empty prefix; with a trailing
    // slash it matches nothing.
    EXPECT_EQ(LhAssets::list("lucide"), all);
    EXPECT_TRUE(LhAssets::list("lucide/").empty());
    EXPECT_TRUE(LhAssets::list("other").empty());
    // The list must follow the order of the IconName values, since each index is cast straight to
    // an icon. This relies on the values running from 0 without gaps.
    for (std::size_t i = 0; i < kIconCount; ++i) {
        const auto icon = static_cast<IconName>(i);
        EXPECT_EQ(all[i], icon_path(icon));
        auto bytes = LhAssets::load(icon_path(icon));
        ASSERT_TRUE(bytes) << icon_path(icon);
        // Built with an explicit length, so the embedded bytes need no terminating NUL.
        const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The published file: licence line, 24x24 view box, stroked in the current colour.
        EXPECT_TRUE(text.starts_with("<!-- @license lucide-static")) << icon_path(icon);
        EXPECT_NE(text.find("viewBox=\"0 0 24 24\""), std::string::npos);
        EXPECT_NE(text.find("stroke=\"currentColor\""), std::string::npos);
        EXPECT_NE(text.find("fill=\"none\""), std::string::npos);
        EXPECT_GT(bytes->size(), 200u);
        EXPECT_LT(bytes->size(), 1000u);
    }
}

TEST(Icons, LoadIsExactMatchOnly) {
    // Each path is one small step away from a real one: letter case, a leading or doubled slash, a
    // trailing space, a missing directory or extension, or nothing at all. Paths are not
    // normalised before the lookup.
    for (const char* path : {"lucide/Play.svg", "/lucide/play.svg", "lucide//play.svg", "lucide/play.svg ",
                             "play.svg", "lucide/play", ""}) {
        EXPECT_FALSE(LhAssets::load(path)) << path;
    }
    // Shows that the icon does exist, so the misses above come from the spelling of the paths.
    EXPECT_TRUE(LhAssets::load("lucide/play.svg"));
}

TEST(Nav, Names) {
    EXPECT_STREQ(nav_tab_name(NavTab::All), "All");
    EXPECT_STREQ(nav_tab_name(NavTab::Status), "Status");
    EXPECT_STREQ(sort_mode_name(SortMode::SizeDesc), "SizeDesc");
    // Pins the number itself: adding or moving a tab ahead of Folders changes its value and fails
    // here.
    EXPECT_EQ(static_cast<int>(NavTab::Folders), 6);
}

}  // namespace
}  // namespace larkhome::app
