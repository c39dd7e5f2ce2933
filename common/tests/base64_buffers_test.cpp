// The in-place forms of the Base64 codec (the tunnel's writer and readers use them) and the
// strictness of the table decoder at every position of a longer text.
#include "larkhome/common/allocator.h"
#include "larkhome/common/base64.h"
#include "larkhome/common/tunnel_message.h"

#include <gtest/gtest.h>

#include <random>

using namespace larkhome;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

}  // namespace

TEST(Base64Buffers, AppendsAfterExistingTextAndWritesExactlyTheEncodedSize) {
    for (std::size_t len : {0u, 1u, 2u, 3u, 5u, 13u, 14u, 15u, 26u, 100u, 65536u, 65537u}) {
        const std::string bytes = random_bytes(len, static_cast<unsigned>(len));
        std::string out = "prefix:";
        base64::encode_append(bytes, out);
        EXPECT_EQ(out, "prefix:" + base64::encode(bytes)) << len;
        EXPECT_EQ(out.size(), 7 + base64::encoded_size(len)) << len;

        std::string raw(base64::encoded_size(len) + 1, '#');
        char* end = base64::encode_to(bytes, raw.data());
        EXPECT_EQ(end - raw.data(), static_cast<std::ptrdiff_t>(base64::encoded_size(len))) << len;
        EXPECT_EQ(raw.back(), '#') << "wrote past the end for " << len;
    }
}

TEST(Base64Buffers, DecodeToReplacesContentAndIsLeftEmptyOnFaults) {
    std::string out = "old content";
    ASSERT_TRUE(base64::decode_to("Zm9vYmFy", out));
    EXPECT_EQ(out, "foobar");
    ASSERT_TRUE(base64::decode_to("", out));
    EXPECT_EQ(out, "");
    out = "old content";
    EXPECT_FALSE(base64::decode_to("Zm9vYmF", out));
    EXPECT_EQ(out, "");
    out = "old content";
    EXPECT_FALSE(base64::decode_to("Zm9v*mFy", out));
    EXPECT_EQ(out, "");
}

// A buffer that held other bytes before (longer, shorter or as long as the result) holds
// exactly the decoded bytes afterwards: its old length is reused, never left behind.
TEST(Base64Buffers, DecodeToIntoABufferThatHeldOtherBytes) {
    for (std::size_t before : {0u, 5u, 100u, 65536u, 70000u}) {
        for (std::size_t len : {1u, 3u, 64u, 65535u, 65536u}) {
            const std::string bytes = random_bytes(len, static_cast<unsigned>(len + before));
            std::string out(before, '#');
            ASSERT_TRUE(base64::decode_to(base64::encode(bytes), out)) << before << " " << len;
            EXPECT_TRUE(out == bytes) << before << " " << len;
            out.assign(before, '#');
            EXPECT_FALSE(base64::decode_to(base64::encode(bytes) + "*AAA", out)) << before << " " << len;
            EXPECT_EQ(out, "") << before << " " << len;
        }
    }
}

// Every character outside the alphabet, "=" included, refused at every position of a text
// long enough to pass through each of the decoder's loops where the processor has them: a
// 64-character step, a 32-character step and the plain groups (padding only allowed at the end).
TEST(Base64Buffers, RefusesAForeignCharacterAtEveryPosition) {
    const std::string good = base64::encode(random_bytes(87, 3));  // 116 characters, no padding
    ASSERT_TRUE(base64::decode(good));
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
        for (std::size_t pos = 0; pos < good.size(); ++pos) {
            std::string bad = good;
            bad[pos] = static_cast<char>(c);
            if (c == '=' && pos == good.size() - 1) continue;  // a valid padded form may result
            std::string out;
            EXPECT_FALSE(base64::decode_to(bad, out)) << "char " << c << " at " << pos;
        }
    }
}

TEST(Base64Buffers, DecodesEveryTableEntryInEveryPosition) {
    // All 64 characters at each of the four positions of a group, then a final group.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int shift = 0; shift < 4; ++shift) {
        std::string text;
        for (std::size_t i = 0; i < alphabet.size(); ++i) text += alphabet[(i * 5 + shift) % 64];
        text += "AAAA";
        auto bytes = base64::decode(text);
        ASSERT_TRUE(bytes) << shift;
        EXPECT_EQ(base64::encode(*bytes), text) << shift;
    }
}

TEST(Base64Buffers, RelayWriterEscapesTheHeadOnlyAroundRawData) {
    TunnelMessage m = TunnelMessage::simple("stream_data");
    m.request_id = "a<b>&c";
    m.data = std::string("\xFB\xFF\xBF>", 4);
    EXPECT_EQ(
        write_tunnel_message_relay(m),
        "{\"type\":\"stream_data\",\"request_id\":\"a\\u003cb\\u003e\\u0026c\",\"data\":\"+/+/Pg==\"}\n");
    EXPECT_EQ(write_tunnel_message_desktop(m),
              "{\"type\":\"stream_data\",\"request_id\":\"a<b>&c\",\"data\":\"+/+/Pg==\"}");
}

TEST(AllocatorTuning, GlibcAcceptsTheDefaultsAndAnUnlimitedArenaCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator replaces glibc's and refuses its tuning";
#endif
    EXPECT_TRUE(tune_allocator());
    EXPECT_TRUE(tune_allocator({.trim_threshold = 32u << 20, .mmap_threshold = 2u << 20, .arena_max = 0}));
    // Memory still works as before after the change.
    std::string big(4u << 20, 'x');
    EXPECT_EQ(big.size(), 4u << 20);
}
