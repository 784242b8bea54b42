#include "store/codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "test_support.hpp"

namespace tivax::store {
namespace {

using testing::bytes_of;

std::vector<unsigned char> vec(std::string_view text) {
    auto bytes = bytes_of(text);
    return {bytes.begin(), bytes.end()};
}

TEST(Base64url, EncodesAndDecodesKnownTexts) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {vec("f"), "Zg=="},
        {vec("fo"), "Zm8="},
        {vec("foo"), "Zm9v"},
        {vec("foob"), "Zm9vYg=="},
        {vec("fooba"), "Zm9vYmE="},
        {vec("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xFF}, "-_8="},  // the URL-safe digits, never '+' and '/'
        {{0xFF, 0xFF, 0xBE}, "__--"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        auto decoded = base64url_decode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64url, RoundTripsRandomBytesOfEveryLength) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<unsigned char> bytes(length);
        for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
        auto text = base64url_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto decoded = base64url_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64url, RefusesEverythingButTheStrictForm) {
    const char* const cases[] = {
        "Zg",            // padding missing
        "Zm8",           // padding missing
        "Zg=",           // length not a multiple of 4
        "Zm9vY",         // length not a multiple of 4
        "Zg===",         // too much padding
        "Z===",          // a single digit cannot end a group
        "====",
        "Zm=v",          // padding inside a group
        "Zg==Zm9v",      // padding before the end
        "+/8=",          // the standard alphabet
        "Zm9v\n",        // whitespace is not skipped
        " Zm9v",
        "Zm 9",
        "Zh==",          // unused bits set: would alias "Zg=="
        "Zm9=",          // unused bits set: would alias "Zm8="
        "Zm9\xC3\xA9",  // non-ASCII
    };
    for (std::string_view text : cases) EXPECT_FALSE(base64url_decode(text).has_value()) << '"' << text << '"';
    EXPECT_FALSE(base64url_decode(std::string_view("Zm9\0", 4)).has_value());  // an embedded NUL
}

TEST(Base16, DecodesUpperCaseDigitsOnly) {
    std::array<unsigned char, 3> out{};
    ASSERT_TRUE(base16_decode("00FF7E", out));
    EXPECT_EQ(out, (std::array<unsigned char, 3>{0x00, 0xFF, 0x7E}));

    for (std::string_view bad : {"00ff7e", "00FF7", "00FF7E00", "0GFF7E", "00 F7E", "0xFF7E"})
        EXPECT_FALSE(base16_decode(bad, out)) << bad;
}

}  // namespace
}  // namespace tivax::store
