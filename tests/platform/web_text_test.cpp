#include "web_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tivax::platform {
namespace {

TEST(WebText, PageTextBecomesOneLineOfTheErrorStream) {
    const struct {
        std::string text, line;
    } cases[] = {
        {"plain text, ünïcode €", "plain text, ünïcode €"},
        {"forged\npage: console.log: line", "forged\\npage: console.log: line"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
        {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
        {"cut \xe2\x80", "cut \xe2\x80"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(web_text::one_line(text), line) << text;
}

TEST(WebText, ShownAddressesLeaveQueryAndFragmentOut) {
    EXPECT_EQ(web_text::shown_address("https://example.com/a/b"), "https://example.com/a/b");
    EXPECT_EQ(web_text::shown_address("https://example.com/a?token=s#x"), "https://example.com/a (query and fragment left out)");
    EXPECT_EQ(web_text::shown_address("https://example.com/#\n"), "https://example.com/ (query and fragment left out)");
    EXPECT_EQ(web_text::shown_address("https://exa\nmple.com/"), "https://exa\\nmple.com/");
}

}  // namespace
}  // namespace tivax::platform
