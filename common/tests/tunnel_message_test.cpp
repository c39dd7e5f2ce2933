/*
 * Checks the tunnel message reader and its two writers against tables, then with large data and
 * reused buffers. Reader rows pair a text with the message it must give, or with nullopt where it
 * must be refused. Writer rows pair a message with its exact desktop and relay texts, and each
 * text is read back, so the two directions hold each other to one format. Rows build their
 * messages with msg and with; kFull, which has all ten keys set, serves both tables.
 */
#include "larkhome/common/resource_item_json.h"
#include "larkhome/common/tunnel_message.h"

#include <gtest/gtest.h>

using namespace larkhome;
using json::Json;

namespace {

// Sets only the type; the rows rely on the other fields being empty or zero.
TunnelMessage msg(std::string type) { return TunnelMessage::simple(std::move(type)); }

// Takes the message by value, changes that copy and returns it, so a whole message can be written
// as one expression inside a table row.
template <class F>
TunnelMessage with(TunnelMessage m, F&& f) {
    f(m);
    return m;
}

std::string show(const TunnelMessage& m) { return write_tunnel_message_desktop(m); }

// ---------------------------------------------------------------- reader

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<TunnelMessage> expected;  // nullopt: the reader must refuse the text
};

// Lets GoogleTest print a row by its name; without it a failing row would show as the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// Data must be canonical Base64: "AAECAw==" gives four bytes, while "AAECAx==" is refused, since x
// stands for 49, binary 110001, and its last four bits belong to no byte and are not zero.
class TunnelRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TunnelRead, Table) {
    const auto& c = GetParam();
    auto result = read_tunnel_message(c.text);
    if (!c.expected) {
        EXPECT_FALSE(result) << "accepted: " << c.text;
        EXPECT_FALSE(result.error.empty());
        return;
    }
    ASSERT_TRUE(result) << c.text << " -> " << result.error;
    // Compares the whole record, so a key read into the wrong field fails as well as a missing
    // one.
    EXPECT_EQ(*result.message, *c.expected) << show(*result.message) << " vs " << show(*c.expected);
}

// Each field holds a value of its own, so swapped fields show up. The payload has "b" before "a"
// to pin the key order.
const auto kFull = with(msg("stream_request"), [](TunnelMessage& m) {
    m.request_id = "r-1";
    m.device_id = "dev";
    m.resource_id = "u7_res_ab";
    m.path = "/home/a/b.mp3";
    m.range_start = 100;
    m.range_end = 999;
    m.total_size = 1000;
    m.payload = Json{{"b", 1}, {"a", 2}};
    m.data = std::string("\x00\x01\x02", 3);
});

// Keys may come in any order and contain escapes, but their case counts: "Type" is an unknown key
// and is skipped with its value. A repeated known key is refused even when the values agree, and
// so is a duplicate inside a payload. Null means absent for data and payload, but is refused for
// texts and numbers. Numbers must be plain integers within int64, so 1.0 and 1e3 fail. The array
// form lists the fields by position in the writers' key order; it may stop early, but not go past
// ten elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelRead,
    ::testing::Values(
        ReadCase{"only_type", R"({"type":"ping"})", msg("ping")},
        ReadCase{"empty_type", R"({"type":""})", msg("")},
        ReadCase{"all_keys",
                 R"({"type":"stream_request","request_id":"r-1","device_id":"dev","resource_id":"u7_res_ab",)"
                 R"("path":"/home/a/b.mp3","range_start":100,"range_end":999,"total_size":1000,)"
                 R"("payload":{"b":1,"a":2},"data":"AAEC"})",
                 kFull},
        ReadCase{
            "keys_in_any_order",
            R"({"data":"AAEC","payload":{"b":1,"a":2},"total_size":1000,"range_end":999,"range_start":100,)"
            R"("path":"/home/a/b.mp3","resource_id":"u7_res_ab","device_id":"dev","request_id":"r-1",)"
            R"("type":"stream_request"})",
            kFull},
        ReadCase{"surrounding_whitespace_and_newline", " \t{\"type\":\"pong\"}\n", msg("pong")},
        ReadCase{"relay_text_with_escapes",
                 "{\"type\":\"stream_error\",\"payload\":{\"error\":\"a\\u003cb\\u0026\"}}\n",
                 with(msg("stream_error"),
                      [](auto& m) {
                          m.payload = Json{{"error", "a<b&"}};
                      })},
        ReadCase{"stream_chunk_with_spaces",
                 " { \"type\" : \"stream_data\" ,\n\"request_id\":\"r\", \"data\" : \"AAEC\" } ",
                 with(msg("stream_data"),
                      [](auto& m) {
                          // "AAEC" stands for the six-bit values 0, 0, 4 and 2, thus the bytes 00
                          // 01 02.
                          m.request_id = "r";
                          m.data = std::string("\x00\x01\x02", 3);
                      })},
        ReadCase{"escaped_key_and_base64", R"({"\u0074ype":"stream_data","data":"\u0041AEC"})",
                 with(msg("stream_data"), [](auto& m) { m.data = std::string("\x00\x01\x02", 3); })},
        ReadCase{"escaped_slashes_in_base64", R"({"type":"stream_data","data":"\/\/\/\/"})",
                 with(msg("stream_data"), [](auto& m) { m.data = std::string("\xff\xff\xff", 3); })},
        ReadCase{"escaped_text", R"({"type":"x","path":"a\"b\u00e9"})",
                 with(msg("x"), [](auto& m) { m.path = "a\"b\xC3\xA9"; })},
        ReadCase{"minus_zero", R"({"type":"x","range_start":-0})", msg("x")},
        ReadCase{"leading_zero", R"({"type":"x","range_start":01})", std::nullopt},
        ReadCase{"lone_minus", R"({"type":"x","range_start":-})", std::nullopt},
        ReadCase{"control_character_in_text", "{\"type\":\"x\",\"path\":\"a\tb\"}", std::nullopt},
        ReadCase{"data_twice", R"({"type":"x","data":null,"data":"AAEC"})", std::nullopt},
        ReadCase{"trailing_comma", R"({"type":"x",})", std::nullopt},
        ReadCase{"two_objects", R"({"type":"ping"}{"type":"ping"})", std::nullopt},
        ReadCase{"trailing_garbage", R"({"type":"ping"} x)", std::nullopt},
        ReadCase{"not_json", "ping", std::nullopt}, ReadCase{"empty_text", "", std::nullopt},
        ReadCase{"truncated", R"({"type":"ping")", std::nullopt},
        ReadCase{"invalid_utf8", "{\"type\":\"p\xFFng\"}", std::nullopt},
        ReadCase{"unknown_key_nested_object_skipped",
                 R"({"type":"stream_end","extra":{"x":[1,{"y":null}]},"request_id":"r"})",
                 with(msg("stream_end"), [](auto& m) { m.request_id = "r"; })},
        ReadCase{"unknown_key_any_value_skipped", R"({"Type":5,"type":"ping","x":null,"y":1.5})",
                 msg("ping")},
        ReadCase{"deep_unknown_key_refused", R"({"type":"ping","x":)" + std::string(60000, '[') + "]}",
                 std::nullopt},
        ReadCase{"deep_payload_refused",
                 R"({"type":"lyric_response","payload":)" + std::string(60000, '[') +
                     std::string(60000, ']') + "}",
                 std::nullopt},
        ReadCase{"payload_at_the_nesting_limit_kept",
                 R"({"type":"x","payload":)" + std::string(63, '[') + std::string(63, ']') + "}",
                 with(msg("x"),
                      [](auto& m) {
                          // The loop wraps the empty array 62 times, giving 63 levels to match the
                          // 63 brackets; the message object around them makes 64. The payload of
                          // 60000 levels in the row above must be refused.
                          Json v = Json::array();
                          for (int i = 1; i < 63; ++i) v = Json::array({v});
                          m.payload = v;
                      })},
        ReadCase{"capitalised_type_is_another_type", R"({"type":"Ping"})", msg("Ping")},
        ReadCase{"missing_type", R"({"request_id":"r"})", std::nullopt},
        ReadCase{"empty_object", "{}", std::nullopt},
        ReadCase{"type_twice_equal", R"({"type":"ping","type":"ping"})", std::nullopt},
        ReadCase{"request_id_twice", R"({"type":"stream_end","request_id":"a","request_id":"b"})",
                 std::nullopt},
        ReadCase{"duplicate_key_inside_payload", R"({"type":"x","payload":{"a":1,"a":2}})", std::nullopt},
        ReadCase{"type_null", R"({"type":null})", std::nullopt},
        ReadCase{"path_null", R"({"type":"lyric_request","path":null})", std::nullopt},
        ReadCase{"request_id_number", R"({"type":"stream_end","request_id":5})", std::nullopt},
        ReadCase{"negative_number", R"({"type":"stream_request","range_start":-5})",
                 with(msg("stream_request"), [](auto& m) { m.range_start = -5; })},
        ReadCase{"int64_limits",
                 R"({"type":"x","range_start":-9223372036854775808,"range_end":9223372036854775807})",
                 with(msg("x"),
                      [](auto& m) {
                          // One step past either limit is refused by the two rows that follow, so
                          // a number neither wraps nor is cut to the limit.
                          m.range_start = std::numeric_limits<std::int64_t>::min();
                          m.range_end = std::numeric_limits<std::int64_t>::max();
                      })},
        ReadCase{"number_above_int64", R"({"type":"x","total_size":9223372036854775808})", std::nullopt},
        ReadCase{"number_below_int64", R"({"type":"x","range_start":-9223372036854775809})", std::nullopt},
        ReadCase{"number_fraction", R"({"type":"x","range_start":1.5})", std::nullopt},
        ReadCase{"number_integral_fraction", R"({"type":"x","range_end":1.0})", std::nullopt},
        ReadCase{"number_exponent", R"({"type":"x","total_size":1e3})", std::nullopt},
        ReadCase{"number_as_text", R"({"type":"x","range_start":"5"})", std::nullopt},
        ReadCase{"number_null", R"({"type":"x","range_start":null})", std::nullopt},
        ReadCase{"data_null", R"({"type":"stream_data","data":null})", msg("stream_data")},
        ReadCase{"data_empty_text", R"({"type":"stream_data","data":""})", msg("stream_data")},
        ReadCase{"data_four_bytes", R"({"type":"stream_data","data":"AAECAw=="})",
                 with(msg("stream_data"), [](auto& m) { m.data = std::string("\x00\x01\x02\x03", 4); })},
        ReadCase{"data_missing_padding", R"({"type":"stream_data","data":"AAECAw"})", std::nullopt},
        ReadCase{"data_with_space", R"({"type":"stream_data","data":"AAEC Aw=="})", std::nullopt},
        ReadCase{"data_with_line_break", R"({"type":"stream_data","data":"AAEC\nAw=="})", std::nullopt},
        ReadCase{"data_leftover_bits", R"({"type":"stream_data","data":"AAECAx=="})", std::nullopt},
        ReadCase{"data_surplus_padding", R"({"type":"stream_data","data":"AAEC===="})", std::nullopt},
        ReadCase{"data_number", R"({"type":"stream_data","data":12})", std::nullopt},
        ReadCase{"data_array_of_bytes", R"({"type":"stream_data","data":[1,2]})", std::nullopt},
        ReadCase{"payload_null_is_none", R"({"type":"lyric_response","payload":null})",
                 msg("lyric_response")},
        ReadCase{"payload_text", R"({"type":"x","payload":"hi"})",
                 with(msg("x"), [](auto& m) { m.payload = Json("hi"); })},
        ReadCase{"payload_false", R"({"type":"x","payload":false})",
                 with(msg("x"), [](auto& m) { m.payload = Json(false); })},
        ReadCase{"array_form_two_elements", R"(["stream_abort","req-9"])",
                 with(msg("stream_abort"), [](auto& m) { m.request_id = "req-9"; })},
        ReadCase{
            "array_form_ten_elements",
            R"(["stream_request","r-1","dev","u7_res_ab","/home/a/b.mp3",100,999,1000,{"b":1,"a":2},"AAEC"])",
            kFull},
        ReadCase{"array_form_eleven_elements", R"(["stream_request","r","d","i","p",1,2,3,null,null,null])",
                 std::nullopt},
        ReadCase{"array_form_empty", "[]", std::nullopt},
        ReadCase{"array_form_null_text", R"(["stream_end",null])", std::nullopt},
        ReadCase{"array_form_type_number", "[1]", std::nullopt},
        ReadCase{"array_form_bad_base64", R"(["x","","","","",0,0,0,null,"A"])", std::nullopt},
        ReadCase{"json_text", R"("ping")", std::nullopt}, ReadCase{"json_number", "5", std::nullopt},
        ReadCase{"json_null", "null", std::nullopt}, ReadCase{"json_true", "true", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares dumped text, so order counts: "z" stays before "a", and "y" before "b" one object
// deeper. Sorting the keys would fail here.
TEST(TunnelRead, PayloadObjectsKeepTheirKeyOrder) {
    auto r = read_tunnel_message(R"({"type":"x","payload":[{"z":1,"a":2,"m":{"y":0,"b":1}}]})");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(json::dump(*r.message->payload), R"([{"z":1,"a":2,"m":{"y":0,"b":1}}])");
}

// ---------------------------------------------------------------- writers

struct WriteCase {
    const char* name;
    TunnelMessage message;
    // The two expected texts differ only where the writers do: the relay escapes <, > and & and
    // leaves out empty data, which the desktop writes as null.
    std::string desktop;
    std::string relay;  // without the trailing newline, which is checked separately
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

class TunnelWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TunnelWrite, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(write_tunnel_message_desktop(c.message), c.desktop);
    // The relay form ends each message with a newline; the desktop form has none.
    EXPECT_EQ(write_tunnel_message_relay(c.message), c.relay + "\n");
    // Both texts read back as the same record (an empty byte string reads as none).
    auto expected = c.message;
    // Null and a missing key both read as no data, so present but empty data cannot survive the
    // round trip.
    if (expected.data && expected.data->empty()) expected.data.reset();
    for (const auto& text :
         {write_tunnel_message_desktop(c.message), write_tunnel_message_relay(c.message)}) {
        auto back = read_tunnel_message(text);
        ASSERT_TRUE(back) << text << " -> " << back.error;
        EXPECT_EQ(*back.message, expected) << text;
    }
}

// Spelled out instead of produced by the converter, so it pins key order and omissions: the first
// item shows no duration or thumbnail because they are 0 and empty, the second shows both.
const std::string kCatalogueJson =
    R"([{"id":"res_0123456789abcdef","user_id":7,"device_id":"dev","name":"a.mp3","folder":"Music",)"
    R"("type":"audio","path":"/m/Music/a.mp3","size":1234,"mime_type":"audio/mpeg"},)"
    R"({"id":"res_fedcba9876543210","user_id":7,"device_id":"dev","name":"b.mp4","folder":"V","type":"video",)"
    R"("path":"/m/V/b.mp4","size":9,"mime_type":"video/mp4","duration":5,"thumbnail":"t.png"}])";

// Fills ResourceItem by position: the values must follow its member order, and swapping neighbours
// of the same type, such as name and folder, would still compile.
std::vector<ResourceItem> catalogue() {
    ResourceItem a{"res_0123456789abcdef", 7,    "dev",        "a.mp3", "Music", "audio",
                   "/m/Music/a.mp3",       1234, "audio/mpeg", 0,       ""};
    ResourceItem b{"res_fedcba9876543210", 7, "dev",       "b.mp4", "V",    "video",
                   "/m/V/b.mp4",           9, "video/mp4", 5,       "t.png"};
    return {a, b};
}

// The type is written even when empty; other texts are left out when empty and numbers when zero,
// while a negative number stays. Padding follows the data length: three bytes give "YWJj", four
// give "YWJjZA==" because one byte is left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelWrite,
    ::testing::Values(
        WriteCase{"only_type", msg("ping"), R"({"type":"ping"})", R"({"type":"ping"})"},
        WriteCase{"empty_type_still_written", msg(""), R"({"type":""})", R"({"type":""})"},
        WriteCase{"zero_range_omitted",
                  with(msg("stream_request"),
                       [](auto& m) {
                           m.request_id = "r";
                           m.resource_id = "u1_res_a";
                           m.path = "/a";
                       }),
                  R"({"type":"stream_request","request_id":"r","resource_id":"u1_res_a","path":"/a"})",
                  R"({"type":"stream_request","request_id":"r","resource_id":"u1_res_a","path":"/a"})"},
        WriteCase{
            "all_keys_in_order", kFull,
            R"({"type":"stream_request","request_id":"r-1","device_id":"dev","resource_id":"u7_res_ab",)"
            R"("path":"/home/a/b.mp3","range_start":100,"range_end":999,"total_size":1000,)"
            R"("payload":{"b":1,"a":2},"data":"AAEC"})",
            R"({"type":"stream_request","request_id":"r-1","device_id":"dev","resource_id":"u7_res_ab",)"
            R"("path":"/home/a/b.mp3","range_start":100,"range_end":999,"total_size":1000,)"
            R"("payload":{"b":1,"a":2},"data":"AAEC"})"},
        WriteCase{"negative_number", with(msg("x"), [](auto& m) { m.range_start = -5; }),
                  R"({"type":"x","range_start":-5})", R"({"type":"x","range_start":-5})"},
        WriteCase{"three_bytes_no_padding", with(msg("stream_data"), [](auto& m) { m.data = "abc"; }),
                  R"({"type":"stream_data","data":"YWJj"})", R"({"type":"stream_data","data":"YWJj"})"},
        WriteCase{"four_bytes_two_padding", with(msg("stream_data"), [](auto& m) { m.data = "abcd"; }),
                  R"({"type":"stream_data","data":"YWJjZA=="})",
                  R"({"type":"stream_data","data":"YWJjZA=="})"},
        WriteCase{"empty_data_null_on_desktop_omitted_on_relay",
                  with(msg("stream_data"), [](auto& m) { m.data = std::string(); }),
                  R"({"type":"stream_data","data":null})", R"({"type":"stream_data"})"},
        WriteCase{
            "escaping",
            with(msg("stream_error"),
                 [](auto& m) {
                     // The Han character's three bytes go out as they are, while quote, backslash,
                     // newline and 0x01 are escaped by both writers. The relay also escapes <, >
                     // and &, in the payload below as well as in the path.
                     m.path = "a<b>&\"\\\n\x01\xE4\xB8\xAD";
                     m.payload = Json{{"error", "<x> & y"}};
                 }),
            "{\"type\":\"stream_error\",\"path\":\"a<b>&\\\"\\\\\\n\\u0001\xE4\xB8\xAD\","
            "\"payload\":{\"error\":\"<x> & y\"}}",
            "{\"type\":\"stream_error\",\"path\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\xE4\xB8\xAD\","
            "\"payload\":{\"error\":\"\\u003cx\\u003e \\u0026 y\"}}"},
        WriteCase{"upload_start_description",
                  with(msg("upload_start"),
                       [](auto& m) {
                           m.request_id = "r";
                           m.total_size = 42;
                           m.payload = Json{{"category", "image"}, {"file_size", 42}, {"filename", "P.JPG"}};
                       }),
                  R"({"type":"upload_start","request_id":"r","total_size":42,)"
                  R"("payload":{"category":"image","file_size":42,"filename":"P.JPG"}})",
                  R"({"type":"upload_start","request_id":"r","total_size":42,)"
                  R"("payload":{"category":"image","file_size":42,"filename":"P.JPG"}})"},
        WriteCase{"catalogue_keeps_resource_item_key_order",
                  with(msg("sync_resources"),
                       [](auto& m) {
                           m.device_id = "dev";
                           // Follows the items through the converter into the payload and on into
                           // the text; sorting the keys anywhere on the way would put "device_id"
                           // before "id" and fail.
                           m.payload = resource_items_to_json(catalogue());
                       }),
                  R"({"type":"sync_resources","device_id":"dev","payload":)" + kCatalogueJson + "}",
                  R"({"type":"sync_resources","device_id":"dev","payload":)" + kCatalogueJson + "}"},
        WriteCase{"empty_catalogue_is_empty_array",
                  with(msg("sync_resources"),
                       [](auto& m) {
                           m.device_id = "dev";
                           // No items must give an empty array. A null would read back as no
                           // payload at all.
                           m.payload = resource_items_to_json({});
                       }),
                  R"({"type":"sync_resources","device_id":"dev","payload":[]})",
                  R"({"type":"sync_resources","device_id":"dev","payload":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelWrite, InvalidUtf8IsReplacedNotFatal) {
    auto m = msg("upload_ack");
    // A 0xFF byte is never valid UTF-8. The writer puts U+FFFD in its place, bytes EF BF BD, while
    // the reader refuses such a byte, so writing loses the original name but keeps the message
    // readable.
    m.path = "/a/\xFF.mp3";
    EXPECT_EQ(write_tunnel_message_desktop(m), "{\"type\":\"upload_ack\",\"path\":\"/a/\xEF\xBF\xBD.mp3\"}");
}

TEST(TunnelWrite, LargeChunkRoundTrips) {
    auto m = msg("stream_data");
    m.request_id = "r";
    // One byte more than a multiple of three (65536 = 3 * 21845 + 1), so the Base64 text of 87384
    // characters ends in "==".
    m.data = std::string(65536, '\0');
    // The step 31 is odd, so each run of 256 bytes holds every byte value once: index 0 gives 7,
    // index 9 gives 286, cut to 30.
    for (std::size_t i = 0; i < m.data->size(); ++i) (*m.data)[i] = static_cast<char>(i * 31 + 7);
    auto back = read_tunnel_message(write_tunnel_message_relay(m));
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(*back.message, m);
}

// A reader handing in a buffer of an earlier chunk gets the new chunk's bytes, whatever the
// buffer held; a message without data leaves the buffer alone.
TEST(TunnelReadSpare, BufferOfAnEarlierChunkTakesTheData) {
    // Sizes 1, 2 and 3 need two, one and no padding characters; 65535 and 65536 sit just below and
    // at the spare buffer's length.
    const std::vector<std::size_t> sizes = {1, 2, 3, 100, 65535, 65536};
    for (std::size_t size : sizes) {
        auto m = msg("stream_data");
        m.request_id = "r";
        m.data = std::string(size, '\0');
        for (std::size_t i = 0; i < size; ++i) (*m.data)[i] = static_cast<char>(i * 13 + size);
        // At least as long as each chunk and filled with x, so bytes left over from the old
        // content would show in the comparison.
        std::string spare(65536, 'x');
        auto back = read_tunnel_message(write_tunnel_message_desktop(m), &spare);
        ASSERT_TRUE(back) << back.error;
        EXPECT_EQ(*back.message, m) << size;
    }
    std::string spare(1000, 'x');
    auto end = read_tunnel_message(R"({"type":"stream_end","request_id":"r"})", &spare);
    ASSERT_TRUE(end) << end.error;
    EXPECT_FALSE(end.message->data);
    // Without data the spare is neither handed to the message nor emptied, so it can serve the
    // next read.
    EXPECT_EQ(spare, std::string(1000, 'x'));
    // Only the * breaks this text. Just the refusal is checked, so nothing here fixes what the
    // spare holds after a failed read.
    auto bad = read_tunnel_message(R"({"type":"stream_data","data":"Zm9v*mFy"})", &spare);
    EXPECT_FALSE(bad);
}

}  // namespace

namespace {

// One buffer reused for a sequence of messages of all shapes and sizes holds, after each, the
// text the returning writer gives.
TEST(TunnelWrite, ReusedBufferHoldsTheSameTextAsAFreshOne) {
    // The bytes depend on the size alone, so the chunks of 65536 bytes with ids "a" and "b" differ
    // only in their head.
    auto chunk = [](std::size_t size, const char* id) {
        auto m = msg("stream_data");
        m.request_id = id;
        m.resource_id = "u1_res_x";
        m.data = std::string(size, '\0');
        for (std::size_t i = 0; i < size; ++i) (*m.data)[i] = static_cast<char>(i * 7 + size);
        return m;
    };
    auto empty_data = msg("stream_data");
    empty_data.data = std::string();
    auto with_payload = msg("stream_error");
    with_payload.request_id = "r";
    with_payload.payload = Json::parse(R"({"error":"<x>"})");
    // The order matters: the same size with another id, a longer head with less data, a return to
    // the first chunk, a message without data in between, and growth past 65536 bytes. Each step
    // leaves content that the next must fully replace.
    const TunnelMessage sequence[] = {
        chunk(65536, "a"), chunk(65536, "b"), chunk(1000, "long-request-id"),
        chunk(65536, "a"), msg("stream_end"), chunk(65536, "a"),
        empty_data,        chunk(1, "a"),     with_payload,
        chunk(70000, "a"), chunk(65536, "a"),
    };
    // Lives outside the loop so that each write after the first meets the text of the message
    // before it.
    std::string buffer;
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        // Replaces what the buffer held instead of appending; a tail of longer earlier text would
        // fail the comparison, as when 1000 bytes follow 65536.
        write_tunnel_message_desktop_to(sequence[i], buffer);
        EXPECT_EQ(buffer, write_tunnel_message_desktop(sequence[i])) << i;
    }
}

}  // namespace
