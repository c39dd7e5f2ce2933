#include "larkhome/common/base64.h"

#include <gtest/gtest.h>

#include <random>

using namespace larkhome;

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64::encode(bytes), text) << text;
        auto back = base64::decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes) << text;
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    const char* bad[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zg===",     // surplus "="
        "Zm9v====",  // a whole group of padding
        "Zh==",      // leftover bits in the last character
        "Zm9=",      // leftover bits in the last character
        "Zm 9v",     // space
        "Zm9v\n",    // line break
        "Zm9vYg==\r\n",
        "Zg==Zg==",  // padding in the middle
        "Zm9v-_==",  // URL-safe alphabet
        "=Zm9",         "Z===",
    };
    for (const char* text : bad) EXPECT_FALSE(base64::decode(text)) << text;
}

TEST(Base64, RoundTripsRandomBytesOfEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 300; ++len) {
        std::string bytes(len, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        auto text = base64::encode(bytes);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        auto back = base64::decode(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}

// The plain definition, six bits at a time: what every faster path must agree with.
std::string reference_encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t bits = 0, held = 0;
    for (unsigned char c : bytes) {
        held = (held << 8) | c;
        bits += 8;
        while (bits >= 6) out += alphabet[(held >> (bits -= 6)) & 63];
    }
    if (bits > 0) out += alphabet[(held << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

// Long inputs take the wide path where the processor has one; every length around its steps,
// every start within a word, and a whole chunk must give the same text as the definition.
TEST(Base64, LongInputsEncodeLikeTheDefinition) {
    std::mt19937 rng(11);
    std::string pool(70 * 1024, '\0');
    for (auto& c : pool) c = static_cast<char>(rng());
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t len = 0; len < 200; ++len) {
            const std::string bytes = pool.substr(start, len);
            ASSERT_EQ(base64::encode(bytes), reference_encode(bytes)) << start << " " << len;
        }
    }
    for (std::size_t len : {std::size_t{64 * 1024}, std::size_t{64 * 1024 - 1}, std::size_t{65537}}) {
        const std::string bytes = pool.substr(3, len);
        EXPECT_EQ(base64::encode(bytes), reference_encode(bytes)) << len;
    }
    // Bytes whose 6-bit groups run through every value four times: every character of the
    // alphabet, both ends of each of its ranges, at every place of a wide step.
    std::string all;
    unsigned held = 0, bits = 0;
    for (int round = 0; round < 4; ++round) {
        for (unsigned v = 0; v < 64; ++v) {
            held = (held << 6) | v;
            bits += 6;
            if (bits >= 8) all += static_cast<char>((held >> (bits -= 8)) & 0xFF);
        }
    }
    const std::string text = base64::encode(all);
    EXPECT_EQ(text, reference_encode(all));
    EXPECT_EQ(text.substr(0, 64), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}
