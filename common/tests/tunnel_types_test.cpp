/*
 * Checks the table that ties each tunnel message type's text to a kind, the two writers and one
 * reader of message text, the comparison of a side's handled kinds with what it is sent, and the
 * log line for a dropped type. The first tests walk kTunnelTypes itself, so a new row is tried
 * without an edit here. The lists of received kinds are written out by hand instead, as an
 * independent statement of who receives what. The log tests read their lines back from an
 * in-memory sink.
 */
#include "larkhome/common/tunnel_types.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>

using namespace larkhome;

namespace {

// ---------------------------------------------------------------- lookup

TEST(TunnelTypes, EveryTypeIsFoundAsItsOwnKind) {
    // Both directions are tried for each row, so two rows sharing a text or a kind would fail one
    // of the checks.
    for (const auto& row : kTunnelTypes) {
        EXPECT_EQ(find_tunnel_kind(row.type), row.kind) << row.type;
        EXPECT_EQ(tunnel_type_info(row.kind).type, row.type);
    }
}

TEST(TunnelTypes, OnlyTheExactTextIsAType) {
    // Near misses of real types: other case, added blanks, a missing or extra character, a bare
    // prefix. Lookup must not trim, fold case or match prefixes.
    for (std::string_view text : {"", "Ping", "PING", " ping", "ping ", "pin", "pings", "stream",
                                  "stream_data\n", "upload", "upload_chunk_"}) {
        EXPECT_EQ(find_tunnel_kind(text), std::nullopt) << '"' << text << '"';
    }
    // The length is given because a view made from the bare literal would stop at the NUL and be
    // the valid type "ping".
    EXPECT_EQ(find_tunnel_kind(std::string_view("ping\0", 5)), std::nullopt);
}

// Every key a type uses comes back from both writers through the reader.
TEST(TunnelTypes, EachTypeKeepsItsKeysThroughBothWriters) {
    for (const auto& row : kTunnelTypes) {
        TunnelMessage m = TunnelMessage::simple(std::string(row.type));
        if (row.keys & tunnel_key::kRequestId) m.request_id = "req-<1>&";
        if (row.keys & tunnel_key::kDeviceId) m.device_id = "设备-1";
        if (row.keys & tunnel_key::kResourceId) m.resource_id = "res_9";
        if (row.keys & tunnel_key::kPath) m.path = "/home/a/歌 \"1\".mp3";
        if (row.keys & tunnel_key::kRangeStart) m.range_start = 131072;
        if (row.keys & tunnel_key::kRangeEnd) m.range_end = 1 << 30;
        // Above 4294967295, so a size squeezed into 32 bits anywhere on the way would not compare
        // equal.
        if (row.keys & tunnel_key::kTotalSize) m.total_size = 5'000'000'000;
        if (row.keys & tunnel_key::kPayload) m.payload = json::Json{{"error", "<x>"}};
        // These bytes are not valid UTF-8, and the explicit length 3 keeps the leading NUL from
        // making the string empty.
        if (row.keys & tunnel_key::kData) m.data = std::string("\x00\xff\x10", 3);
        for (const std::string& text : {write_tunnel_message_desktop(m), write_tunnel_message_relay(m)}) {
            auto read = read_tunnel_message(text);
            ASSERT_TRUE(read) << text << ": " << read.error;
            EXPECT_EQ(*read.message, m) << text;
        }
    }
}

// ---------------------------------------------------------------- a side's handled kinds

struct HandledCase {
    const char* name;
    TunnelSide side;
    std::vector<TunnelKind> handled;
    // Compared as a whole vector, so the order of the faults counts as well as their wording.
    std::vector<std::string> faults;
};

// Lets GoogleTest print a failing parameter by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const HandledCase& c) { return os << c.name; }

class HandledKinds : public ::testing::TestWithParam<HandledCase> {};

TEST_P(HandledKinds, Faults) {
    const auto& c = GetParam();
    EXPECT_EQ(handled_kinds_faults(c.side, c.handled), c.faults);
}

using K = TunnelKind;
const std::vector<TunnelKind> kRelayReceives = {K::Ping,      K::SyncResources, K::StreamData,
                                                K::StreamEnd, K::StreamError,   K::LyricResponse,
                                                K::UploadAck, K::UploadError};
// The order matters to desktop_forgot_two, which drops the first two entries and expects faults
// for exactly Pong and StreamRequest.
const std::vector<TunnelKind> kDesktopReceives = {K::Pong,         K::StreamRequest, K::StreamAbort,
                                                  K::StreamCredit, K::LyricRequest,  K::UploadStart,
                                                  K::UploadChunk,  K::UploadEnd};

// Takes the list by value, so a case changes its own copy and the shared constants stay complete.
template <class F>
std::vector<TunnelKind> edited(std::vector<TunnelKind> kinds, F&& f) {
    f(kinds);
    return kinds;
}

// Faults do not follow the order of the handled list. In the_other_sides_list the relay lists only
// Pong: its eight own kinds are missing and one is wrong, which gives nine faults, with the one
// for "pong" standing between "ping" and "sync_resources".
INSTANTIATE_TEST_SUITE_P(
    Cases, HandledKinds,
    ::testing::Values(HandledCase{"relay_complete", TunnelSide::Relay, kRelayReceives, {}},
                      HandledCase{"desktop_complete", TunnelSide::Desktop, kDesktopReceives, {}},
                      HandledCase{"listed_twice_is_no_fault",
                                  TunnelSide::Desktop,
                                  edited(kDesktopReceives, [](auto& k) { k.push_back(K::Pong); }),
                                  {}},
                      HandledCase{"relay_forgot_one",
                                  TunnelSide::Relay,
                                  edited(kRelayReceives, [](auto& k) { std::erase(k, K::UploadError); }),
                                  {"\"upload_error\" is sent to the relay, which has no handler for it"}},
                      HandledCase{
                          "desktop_forgot_two",
                          TunnelSide::Desktop,
                          edited(kDesktopReceives, [](auto& k) { k.erase(k.begin(), k.begin() + 2); }),
                          {"\"pong\" is sent to the desktop, which has no handler for it",
                           "\"stream_request\" is sent to the desktop, which has no handler for it"}},
                      HandledCase{"desktop_lists_what_it_sends",
                                  TunnelSide::Desktop,
                                  edited(kDesktopReceives, [](auto& k) { k.push_back(K::StreamData); }),
                                  {"\"stream_data\" is listed as handled by the desktop, which sends it"}},
                      HandledCase{"the_other_sides_list",
                                  TunnelSide::Relay,
                                  {K::Pong},
                                  {"\"ping\" is sent to the relay, which has no handler for it",
                                   "\"pong\" is listed as handled by the relay, which sends it",
                                   "\"sync_resources\" is sent to the relay, which has no handler for it",
                                   "\"stream_data\" is sent to the relay, which has no handler for it",
                                   "\"stream_end\" is sent to the relay, which has no handler for it",
                                   "\"stream_error\" is sent to the relay, which has no handler for it",
                                   "\"lyric_response\" is sent to the relay, which has no handler for it",
                                   "\"upload_ack\" is sent to the relay, which has no handler for it",
                                   "\"upload_error\" is sent to the relay, which has no handler for it"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- logging a dropped type

class UnhandledLog : public ::testing::Test {
protected:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Built from sink, so it has to be declared after it: members are initialised in declaration
    // order.
    spdlog::logger log{"unhandled-test", sink};

    // Level and message only, so a search cannot match a time stamp or the logger's name.
    void SetUp() override { sink->set_pattern("%l %v"); }
    std::vector<std::string> lines() { return sink->last_formatted(); }
};

// The limit belongs to the object, not to the type: three notes with two different types give one
// line, and a fresh object writes again through the same logger.
TEST_F(UnhandledLog, OnceASessionWhateverTheTypes) {
    UnhandledTunnelTypes first_session;
    first_session.note(log, "bogus");
    first_session.note(log, "bogus");
    first_session.note(log, "Ping");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("warning"), std::string::npos) << lines()[0];
    EXPECT_NE(lines()[0].find("\"bogus\""), std::string::npos) << lines()[0];

    UnhandledTunnelTypes second_session;
    second_session.note(log, "Ping");
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].find("\"Ping\""), std::string::npos) << lines()[1];
}

TEST_F(UnhandledLog, TheTypeIsEscapedAndCut) {
    UnhandledTunnelTypes escaped;
    escaped.note(log, "a\nb\x1b[31m");
    UnhandledTunnelTypes cut;
    // 104 bytes go in and 64 are shown. The ellipsis stands outside the closing quote, so it
    // cannot be taken for part of the type.
    cut.note(log, std::string(100, 'x') + "TAIL");
    UnhandledTunnelTypes cut_in_a_character;
    // After 63 one-byte letters, a cut at 64 bytes keeps just the first byte of a three-byte
    // character. That stray byte must come out as U+FFFD, not as broken UTF-8.
    cut_in_a_character.note(log, std::string(63, 'y') + "歌曲");
    const auto shown = lines();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_NE(shown[0].find(R"("a\nb\u001b[31m")"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find('\n'), shown[0].size() - 1) << "one line";
    EXPECT_NE(shown[1].find('"' + std::string(64, 'x') + "\"…"), std::string::npos) << shown[1];
    EXPECT_EQ(shown[1].find("TAIL"), std::string::npos);
    EXPECT_NE(shown[2].find(std::string(63, 'y') + "\xEF\xBF\xBD\"…"), std::string::npos) << shown[2];
}

}  // namespace
