#include "larkhome/common/base64.h"

#include <gtest/gtest.h>

#include <random>

using namespace larkhome;

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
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
        "=Zm9",
        "Z===",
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
