#include <gtest/gtest.h>

#include "bridge/origin.hpp"

namespace {

using tivax::bridge::PageOrigin;
using tivax::platform::Caller;

struct OriginCase {
    const char* href;
    const char* origin;
    bool top;
    bool allowed;
};

void expect_cases(const PageOrigin& page, const std::vector<OriginCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(page.allows(Caller{c.href, c.origin, c.top}), c.allowed) << c.href << " origin " << c.origin;
    }
}

TEST(PageOrigin, ProductionAcceptsOnlyFilesInsideThePageFolderInTheTopFrame) {
    expect_cases(PageOrigin::files_in("/opt/tivax/htmlui/"),
                 {
                     {"file:///opt/tivax/htmlui/index.html", "file://", true, true},
                     {"file:///opt/tivax/htmlui/sub/page.html?x=1#top", "null", true, true},
                     {"file://localhost/opt/tivax/htmlui/index.html", "file://", true, true},
                     {"file:///opt/tivax/%68tmlui/index.html", "file://", true, true},
                     {"file:///opt/tivax/htmlui/index.html", "file://", false, false},
                     {"file:///opt/tivax/htmlui-other/index.html", "file://", true, false},
                     {"file:///opt/tivax/htmlui", "file://", true, false},
                     {"file:///opt/tivax/htmlui/../secret.html", "file://", true, false},
                     {"file:///opt/tivax/htmlui/%2e%2e/secret.html", "file://", true, false},
                     {"file:///opt/tivax/htmlui/a%00.html", "file://", true, false},
                     {"file://evil.example/opt/tivax/htmlui/index.html", "file://", true, false},
                     {"http://localhost:5173/index.html", "http://localhost:5173", true, false},
                     {"about:blank", "null", true, false},
                 });
}

TEST(PageOrigin, ProductionOnWindowsComparesDrivePathsIgnoringCase) {
    expect_cases(PageOrigin::files_in(R"(C:\Program Files\Tivax\htmlui)"),
                 {
                     {"file:///C:/Program%20Files/Tivax/htmlui/index.html", "null", true, true},
                     {"file:///c:/program%20files/tivax/HTMLUI/index.html", "null", true, true},
                     {"file:///C:/Program%20Files/Tivax/htmluiX/index.html", "null", true, false},
                     {"file:///D:/Program%20Files/Tivax/htmlui/index.html", "null", true, false},
                 });
}

TEST(PageOrigin, DevelopmentAcceptsExactlyTheServerOrigin) {
    expect_cases(PageOrigin::server("http://localhost:5173/index.html"),
                 {
                     {"http://localhost:5173/index.html", "http://localhost:5173", true, true},
                     {"http://localhost:5173/other", "http://localhost:5173", true, true},
                     {"http://localhost:5173/index.html", "http://localhost:5173", false, false},
                     {"http://localhost:51730/", "http://localhost:51730", true, false},
                     {"http://localhost.evil.example:5173/", "http://localhost.evil.example:5173", true, false},
                     {"https://localhost:5173/", "https://localhost:5173", true, false},
                     {"http://127.0.0.1:5173/", "http://127.0.0.1:5173", true, false},
                     {"file:///opt/tivax/htmlui/index.html", "file://", true, false},
                 });
}

TEST(PageOrigin, OriginOfAnAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://localhost:5173/index.html", "http://localhost:5173"},
        {"HTTP://LocalHost:5173", "http://localhost:5173"},
        {"http://example.com:80/x", "http://example.com"},
        {"https://example.com:443?q", "https://example.com"},
        {"https://example.com:4430/", "https://example.com:4430"},
        {"http://user@example.com/", ""},
        {"file:///etc/passwd", ""},
        {"localhost:5173", ""},
    };
    for (const auto& [address, origin] : cases) EXPECT_EQ(tivax::bridge::origin_of(address), origin) << address;
}

}  // namespace
