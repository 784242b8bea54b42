#include <gtest/gtest.h>

#include "bridge/origin.hpp"

namespace {

using tivax::bridge::PageOrigin;
using tivax::platform::Caller;
using tivax::platform::Navigation;

struct OriginCase {
    const char* origin;
    bool top;
    bool allowed;
};

void expect_callers(const PageOrigin& page, const std::vector<OriginCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(page.allows(Caller{"", c.origin, c.top}), c.allowed) << "origin " << c.origin << " top " << c.top;
    }
}

TEST(PageOrigin, ProductionAcceptsExactlyTheAppOriginInTheTopFrame) {
    expect_callers(PageOrigin::app(), {
                                          {"tivax://app", true, true},
                                          {"tivax://app", false, false},
                                          {"tivax://APP", true, false},
                                          {"tivax://app:1", true, false},
                                          {"tivax://application", true, false},
                                          {"null", true, false},
                                          {"file://", true, false},
                                          {"", true, false},
                                          {"http://localhost:5173", true, false},
                                      });
}

TEST(PageOrigin, DevelopmentAcceptsExactlyTheServerOrigin) {
    // localhost is also the server at its literal loopback addresses.
    expect_callers(PageOrigin::server("http://localhost:5173/index.html"),
                   {
                       {"http://localhost:5173", true, true},
                       {"http://127.0.0.1:5173", true, true},
                       {"http://[::1]:5173", true, true},
                       {"http://localhost:5173", false, false},
                       {"http://127.0.0.1:5173", false, false},
                       {"http://localhost:51730", true, false},
                       {"http://127.0.0.1:51730", true, false},
                       {"http://127.0.0.2:5173", true, false},
                       {"http://localhost.evil.example:5173", true, false},
                       {"https://localhost:5173", true, false},
                       {"tivax://app", true, false},
                       {"", true, false},
                   });
    expect_callers(PageOrigin::server("http://127.0.0.1:8080/index.html"),
                   {
                       {"http://127.0.0.1:8080", true, true},
                       {"http://localhost:8080", true, false},
                       {"http://[::1]:8080", true, false},
                   });
    expect_callers(PageOrigin::server("file:///index.html"), {{"", true, false}, {"null", true, false}});
}

TEST(PageOrigin, OriginOfAnAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://localhost:5173/index.html", "http://localhost:5173"},
        {"HTTP://LocalHost:5173", "http://localhost:5173"},
        {"http://example.com:80/x", "http://example.com"},
        {"https://example.com:443?q", "https://example.com"},
        {"https://example.com:4430/", "https://example.com:4430"},
        {"tivax://app/assets/x.js", "tivax://app"},
        {"http://user@example.com/", ""},
        {"file:///etc/passwd", ""},
        {"data:text/html,hi", ""},
        {"localhost:5173", ""},
        {"http:/example.com", ""},
    };
    for (const auto& [address, origin] : cases) EXPECT_EQ(tivax::bridge::origin_of(address), origin) << address;
}

TEST(PageOrigin, NavigationStaysInsideTheAppAndSendsTheWebToTheBrowser) {
    struct Case {
        const char* url;
        Navigation production;
        Navigation development;
    };
    const Case cases[]{
        {"tivax://app/index.html", Navigation::stay, Navigation::refuse},
        {"tivax://app/other/page.html?x#y", Navigation::stay, Navigation::refuse},
        {"http://localhost:5173/index.html", Navigation::open_in_browser, Navigation::stay},
        {"http://localhost:5173/", Navigation::open_in_browser, Navigation::stay},
        {"http://[::1]:5173/index.html", Navigation::open_in_browser, Navigation::stay},
        {"http://127.0.0.1:5174/", Navigation::open_in_browser, Navigation::open_in_browser},
        {"https://example.com/help", Navigation::open_in_browser, Navigation::open_in_browser},
        {"HTTPS://EXAMPLE.COM", Navigation::open_in_browser, Navigation::open_in_browser},
        {"http://user:pw@example.com/", Navigation::refuse, Navigation::refuse},
        {"tivax://evil/index.html", Navigation::refuse, Navigation::refuse},
        {"file:///etc/passwd", Navigation::refuse, Navigation::refuse},
        {"mailto:someone@example.com", Navigation::refuse, Navigation::refuse},
        {"javascript:alert(1)", Navigation::refuse, Navigation::refuse},
        {"data:text/html,<p>hi", Navigation::refuse, Navigation::refuse},
        {"about:blank", Navigation::refuse, Navigation::refuse},
        {"x-apple.systempreferences:com.apple.preference.security", Navigation::refuse, Navigation::refuse},
    };
    const auto production = PageOrigin::app();
    const auto development = PageOrigin::server("http://localhost:5173/index.html");
    for (const auto& c : cases) {
        EXPECT_EQ(production.navigation(c.url), c.production) << c.url;
        EXPECT_EQ(development.navigation(c.url), c.development) << c.url;
    }
}

}  // namespace
