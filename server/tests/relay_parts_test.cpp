/*
 * Tests the pure helpers and streaming readers behind relayed downloads, catalogue syncs and
 * uploads. The range, header and name helpers are checked against tables of input and expected
 * output. The sync reader must either return records or return nothing, which leaves the message
 * to a fuller JSON reader, so its refusals matter as much as its results. Multipart bodies go
 * through ParseBody, which drives the coroutine reader on a private event loop and hands back
 * plain strings, so the same body can be replayed in pieces of different sizes.
 */
#include "handlers/multipart_stream.h"
#include "handlers/relay_parts.h"
#include "tunnel/sync_reader.h"

#include <gtest/gtest.h>

#include <limits>

using namespace larkhome;
using namespace larkhome::server::handlers;

namespace {

TEST(RelayParts, ByteRangeTable) {
    struct Case {
        const char* header;
        std::int64_t size, first, last;
        bool partial;
    };
    // A range counts as partial once its header is accepted, even if it lies outside the file.
    // Ends are clamped to size - 1, and a suffix counts back from the end: -300 of 1000 bytes
    // gives 700 to 999, while -3000 gives the whole file. An end before the start is dropped, so
    // 500-100 reads 500 to 999. A start too large for 64 bits falls back to the whole file, not
    // partial.
    const Case cases[] = {
        {"", 1000, 0, 999, false},
        {"bytes=100-", 1000, 100, 999, true},
        {"bytes=100-5000", 1000, 100, 999, true},
        {"bytes=500-100", 1000, 500, 999, true},
        {"bytes=-300", 1000, 700, 999, true},
        {"bytes=-3000", 1000, 0, 999, true},
        {"items=0-10", 1000, 0, 999, false},
        {"bytes", 1000, 0, 999, false},
        {"bytes=", 1000, 0, 999, false},
        {"bytes=0-99,200-299", 1000, 0, 999, true},
        {"bytes=abc-5", 1000, 0, 5, true},
        {"bytes=0-0", 1000, 0, 0, true},
        {"bytes=-0", 1000, 1000, 999, true},
        {"bytes=1000-", 1000, 1000, 999, true},
        {"bytes=5-", 0, 5, -1, true},
        {"bytes=99999999999999999999-", 1000, 0, 999, false},
        // A desktop reporting a negative size: read as an empty file.
        {"", -5, 0, -1, false},
        {"bytes=-5", std::numeric_limits<std::int64_t>::min(), 0, -1, true},
        {"bytes=0-", std::numeric_limits<std::int64_t>::min(), 0, -1, true},
        {"bytes=-9223372036854775807", 10, 0, 9, true},
        {"bytes=9223372036854775806-9223372036854775807", std::numeric_limits<std::int64_t>::max(),
         9223372036854775806, 9223372036854775806, true},
    };
    for (const auto& c : cases) {
        auto r = ParseByteRange(c.header, c.size);
        EXPECT_EQ(r.first, c.first) << c.header;
        EXPECT_EQ(r.last, c.last) << c.header;
        EXPECT_EQ(r.partial, c.partial) << c.header;
        // Compares with the raw size, not one raised to zero: for the smallest 64-bit size, first
        // = 0 is already past the end, so a partial range there is unsatisfiable. A header that
        // was ignored never is, since partial is false.
        EXPECT_EQ(Unsatisfiable(r, c.size), c.partial && c.first >= c.size) << c.header;
    }
}

TEST(SyncReader, PlainCataloguesAreReadStraightAndAnythingElseIsLeftToTheFullReader) {
    using larkhome::server::tunnel::LooksLikeSyncMessage;
    using larkhome::server::tunnel::ReadSyncMessage;
    const std::string plain =
        R"({"type":"sync_resources","device_id":"d","payload":[{"id":"a","user_id":7,"name":"x.mp3","size":-3,)"
        R"("path":"/m/x.mp3","duration":null,"extra":[],"note":"n"},null,{"id":"b","thumbnail":"t"}]})";
    // "extra" holds an array: outside the plain shape, so the full reader decides.
    EXPECT_FALSE(ReadSyncMessage(plain));
    // The same message with the array swapped for plain scalars. Unknown keys such as "flag" and
    // "ratio" do not stop the fast path as long as their values are simple.
    const std::string ok =
        R"({"type":"sync_resources","device_id":"d","payload":[{"id":"a","user_id":7,"name":"x.mp3","size":-3,)"
        R"("path":"/m/x.mp3","duration":null,"note":"n","flag":true,"ratio":1.5},null,{"id":"b","thumbnail":"t"}]})";
    EXPECT_TRUE(LooksLikeSyncMessage(ok));
    auto records = ReadSyncMessage(ok);
    ASSERT_TRUE(records);
    // The null entry still takes a place in the list as a record of default values, so the
    // positions of later records match the payload.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].id, "a");
    EXPECT_EQ((*records)[0].user_id, 7);
    EXPECT_EQ((*records)[0].size, -3);
    EXPECT_EQ((*records)[0].path, "/m/x.mp3");
    EXPECT_EQ((*records)[1].id, "");
    EXPECT_EQ((*records)[2].thumbnail, "t");
    // An empty catalogue is a successful read holding no records. It must stay distinct from a
    // refusal, which is an empty optional.
    ASSERT_TRUE(ReadSyncMessage(R"({"type":"sync_resources","payload":[]})"));
    EXPECT_TRUE(ReadSyncMessage(R"({"type":"sync_resources","payload":[]})")->empty());

    // Each text leaves the accepted shape in one respect. Repeated keys are refused even when the
    // key is unknown, as with "x", and numbers must fit their field: 9223372036854775808 is one
    // more than a signed 64-bit size can hold.
    const char* refused[] = {
        R"({"type":"ping","payload":[]})",
        R"({"type":"sync_resources"})",
        R"({"type":"sync_resources","payload":{}})",
        R"({"type":"sync_resources","payload":[],"payload":[]})",
        R"({"type":"sync_resources","request_id":"r","payload":[]})",
        R"({"type":"sync_resources","payload":[{"id":"a","id":"b"}]})",
        R"({"type":"sync_resources","payload":[{"x":1,"x":2}]})",
        R"({"type":"sync_resources","payload":[{"size":1.5}]})",
        R"({"type":"sync_resources","payload":[{"size":"5"}]})",
        R"({"type":"sync_resources","payload":[{"user_id":-1}]})",
        R"({"type":"sync_resources","payload":[{"size":9223372036854775808}]})",
        R"({"type":"sync_resources","payload":[{"name":5}]})",
        R"({"type":"sync_resources","payload":[{"size":[[[1]]]}]})",
        R"({"type":"sync_resources","payload":[5]})",
        R"({"type":"sync_resources","payload":[]} x)",
        R"({"type":"sync_resources","payload":[)",
        "{\"type\":\"sync_resources\",\"payload\":[{\"name\":\"\xff\"}]}",
    };
    for (const char* text : refused) EXPECT_FALSE(ReadSyncMessage(text)) << text;
    // The quick look is narrower than the reader: with "payload" ahead of "type" it says no,
    // although ReadSyncMessage takes keys in that order, as the next test shows.
    EXPECT_FALSE(LooksLikeSyncMessage(R"({"payload":[],"type":"sync_resources"})"));
}

// Texts, numbers and white space exactly as a strict JSON reader takes them.
TEST(SyncReader, ReadsEveryJsonFormAsTheGeneralReaderDoes) {
    using larkhome::server::tunnel::ReadSyncMessage;
    // Wraps one record in the smallest accepted message, so a refusal can be blamed on the record
    // text alone.
    auto one = [](const std::string& record) {
        return ReadSyncMessage(R"({"type":"sync_resources","payload":[)" + record + "]}");
    };
    struct Accepted {
        const char* what;
        std::string record;
        // A std::string, because one case decodes to text with a NUL inside. Its length is given
        // by hand: 2 + 3 + 4 bytes of UTF-8, the NUL and "!" make 11.
        std::string name;
        long long size;
    } accepted[] = {
        {"escapes", R"({"name":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t", 0},
        {"\\u forms", R"({"name":"\u00e9\u4e50\ud83c\udfb5\u0000!"})",
         std::string("\xC3\xA9\xE4\xB9\x90\xF0\x9F\x8E\xB5\0!", 11), 0},
        {"raw UTF-8", "{\"name\":\"\xC3\xA9\xE4\xB9\x90\xF0\x9F\x8E\xB5\"}",
         "\xC3\xA9\xE4\xB9\x90\xF0\x9F\x8E\xB5", 0},
        {"white space", " {\t\"name\" :\n\"x\" ,\r\"size\" : 5 } ", "x", 5},
        {"smallest size", R"({"size":-9223372036854775808})", "", std::numeric_limits<long long>::min()},
        {"largest size", R"({"size":9223372036854775807})", "", std::numeric_limits<long long>::max()},
        {"minus zero user", R"({"user_id":-0,"size":-0})", "", 0},
        {"unknown values skipped", R"({"a":1e308,"b":-0.5E-3,"c":true,"d":false,"e":null,"f":"\u00e9"})", "",
         0},
        {"nulls leave fields empty", R"({"name":null,"size":null,"user_id":null})", "", 0},
    };
    // Compares just name and size. For "minus zero user" the point is that -0 is accepted as an
    // unsigned id, where the test above has -1 refused.
    for (const Accepted& c : accepted) {
        auto records = one(c.record);
        ASSERT_TRUE(records) << c.what;
        ASSERT_EQ(records->size(), 1u) << c.what;
        EXPECT_EQ((*records)[0].name, c.name) << c.what;
        EXPECT_EQ((*records)[0].size, c.size) << c.what;
    }
    const char* refused[] = {
        R"({"name":"\ud83c"})",
        R"({"name":"\udfb5"})",
        R"({"name":"\ud83c\u0041"})",
        R"({"name":"\x"})",
        R"({"name":"\u12g4"})",
        "{\"name\":\"a\tb\"}",
        "{\"name\":\"\xC0\xAF\"}",
        "{\"name\":\"\xED\xA0\x80\"}",
        "{\"name\":\"\xF4\x90\x80\x80\"}",
        "{\"name\":\"\xE4\xB9\"}",
        R"({"size":01})",
        R"({"size":1.})",
        R"({"size":.5})",
        R"({"size":1e})",
        R"({"size":+1})",
        R"({"size":-})",
        R"({"size":-9223372036854775809})",
        R"({"a":1,"\u0061":2})",
        R"({"name":"x",})",
        R"({"name" "x"})",
        R"({"size":tru})",
        R"({"name":true})",
        R"({"a":nul})",
        R"({"name":"x"}})",
        R"({"a":1e999})",
        R"({"a":-2e308})",
        R"({"a":100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000})",
    };
    for (const char* record : refused) EXPECT_FALSE(one(record)) << record;
    // Null is fine for a field inside a record but not for the message's own device_id.
    EXPECT_FALSE(ReadSyncMessage(R"({"type":"sync_resources","device_id":null,"payload":[]})"));
    EXPECT_FALSE(ReadSyncMessage(R"({"type":"sync_resources","type":"sync_resources","payload":[]})"));
    EXPECT_FALSE(ReadSyncMessage(R"({})"));
    EXPECT_TRUE(ReadSyncMessage(R"({"payload":[null],"device_id":"d","type":"sync_resources"})"));
}

TEST(RelayParts, ContentDispositionNeverBreaksTheHeader) {
    EXPECT_EQ(ContentDisposition("inline", "a.mp3"), "inline; filename=\"a.mp3\"");
    EXPECT_EQ(ContentDisposition("inline", "a\"b\\c.mp3"), "inline; filename=\"a\\\"b\\\\c.mp3\"");
    // CR and LF are dropped, so the rest of the name stays inside the quoted value and cannot
    // start a header line of its own.
    EXPECT_EQ(ContentDisposition("inline", "a\r\nSet-Cookie: x=1.mp3"),
              "inline; filename=\"aSet-Cookie: x=1.mp3\"");
    // The three bytes of one non-ASCII character become a single underscore in the plain name. The
    // exact name follows in filename*, percent-encoded as UTF-8, with the space as %20.
    EXPECT_EQ(ContentDisposition("inline", "\xE9\x9F\xB3 1.mp3"),
              "inline; filename=\"_ 1.mp3\"; filename*=UTF-8''%E9%9F%B3%201.mp3");
}

TEST(RelayParts, UploadCategoryAndName) {
    EXPECT_EQ(UploadCategory("Photo.JPG"), "image");
    EXPECT_EQ(UploadCategory("song.Flac"), "audio");
    EXPECT_EQ(UploadCategory("clip.webm"), "video");
    EXPECT_EQ(UploadCategory("notes.txt"), "file");
    EXPECT_EQ(UploadCategory("noext"), "file");
    // The dot belongs to a folder, not to the last path component, so it gives no extension.
    EXPECT_EQ(UploadCategory("dir.png/file"), "file");
    EXPECT_EQ(UploadBaseName("a/b/c.mp3"), "c.mp3");
    EXPECT_EQ(UploadBaseName("c.mp3"), "c.mp3");
    // A trailing slash is stripped before the last component is taken. Names with nothing usable
    // left, such as "/" and "..", come back empty instead of as a path.
    EXPECT_EQ(UploadBaseName("dir/"), "dir");
    EXPECT_EQ(UploadBaseName("/"), "");
    EXPECT_EQ(UploadBaseName(".."), "");
    EXPECT_EQ(UploadBaseName(""), "");
}

// Feeds a body to the reader in pieces of `step` bytes.
struct Parsed {
    // Parts in body order, each with its full content. A part is added after its last byte was
    // read, so one cut short by an error is missing here.
    std::vector<std::pair<MultipartPart, std::string>> parts;
    std::string error;
};

Parsed ParseBody(const std::string& body, const std::string& boundary, std::size_t step) {
    Parsed out;
    asio::io_context io;
    std::size_t pos = 0;
    MultipartReader reader(
        [&](std::span<char> buf) -> asio::awaitable<std::size_t> {
            // Gives at most `step` bytes, and 0 once the body is used up, which the reader takes
            // as end of input. A 10-byte body with step 4 arrives as 4, 4, 2, then 0.
            std::size_t n = std::min({step, buf.size(), body.size() - pos});
            std::copy_n(body.data() + pos, n, buf.data());
            pos += n;
            co_return n;
        },
        boundary);
    // The coroutine holds the locals by reference. That works because io.run() below returns after
    // the coroutine has finished, while they are still alive.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                for (;;) {
                    std::optional<MultipartPart> part = co_await reader.NextPart();
                    if (!part) break;
                    std::string content;
                    // Deliberately small, so longer contents need several Read calls and bytes
                    // held back between calls are exercised too.
                    char buf[7];
                    for (;;) {
                        const std::size_t n = co_await reader.Read(std::span<char>(buf, sizeof buf));
                        if (n == 0) break;
                        content.append(buf, n);
                    }
                    out.parts.emplace_back(*part, content);
                }
            } catch (const MultipartError& e) {
                out.error = e.what();
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(MultipartReader, ReadsPartsWhateverThePieceSize) {
    const std::string b = "XyZ";
    // A delimiter needs a CRLF before it, so the "--XyZ" in mid-line is content. The text ends in
    // a partial delimiter directly followed by the real one, so the reader must hand back the held
    // bytes and still recognise what comes next.
    const std::string tricky = "line\r\n--XyA and --XyZ without CRLF, and \r\n--Xy";  // almost-delimiters
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\nimage\r\n"
        "--XyZ  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a/b \\\"q\\\".bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        tricky + "\r\n--XyZ--\r\nepilogue";
    // Step 1 splits each delimiter and header across reads, and the largest step delivers the
    // whole body at once. The results must not differ.
    for (std::size_t step : {1u, 2u, 5u, 64u, 100000u}) {
        auto p = ParseBody(body, b, step);
        SCOPED_TRACE(step);
        ASSERT_EQ(p.error, "");
        ASSERT_EQ(p.parts.size(), 2u);
        EXPECT_EQ(p.parts[0].first.name, "category");
        EXPECT_FALSE(p.parts[0].first.filename);
        EXPECT_EQ(p.parts[0].second, "image");
        EXPECT_EQ(p.parts[1].first.name, "file");
        // The reader undoes the quoting but keeps the folder in the name. Cutting it down to a
        // base name is left to UploadBaseName.
        EXPECT_EQ(p.parts[1].first.filename, "a/b \"q\".bin");
        EXPECT_EQ(p.parts[1].second, tricky);
    }
}

TEST(MultipartReader, FaultsAndBoundaries) {
    // Ending inside a part is "unexpected EOF", while a body in which no delimiter was ever found
    // gives plain "EOF". The full texts are compared, so rewording them breaks this test.
    EXPECT_EQ(ParseBody("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", "b", 3).error,
              "multipart: NextPart: unexpected EOF");
    EXPECT_EQ(ParseBody("no boundary at all", "b", 3).error, "multipart: NextPart: EOF");
    // A closing delimiter at the very start is a valid form with no parts, not an error.
    auto empty = ParseBody("--b--\r\n", "b", 1);
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(empty.parts.empty());
    auto ext = ParseBody(
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"; "
        "filename*=UTF-8''%E9%9F%B3.mp3\r\n\r\n\r\n--b--",
        "b", 4);
    ASSERT_EQ(ext.parts.size(), 1u);
    // When both forms are present the decoded filename* wins over the plain "x".
    EXPECT_EQ(ext.parts[0].first.filename, "\xE9\x9F\xB3.mp3");
    EXPECT_EQ(ext.parts[0].second, "");

    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
    // The media type is matched without regard to case, and a quoted boundary may contain a space.
    EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; boundary=\"a b\""), "a b");
    EXPECT_THROW(MultipartBoundary("text/plain"), MultipartError);
    EXPECT_THROW(MultipartBoundary("multipart/form-data"), MultipartError);
}

}  // namespace
