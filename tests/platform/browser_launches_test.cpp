#include "browser_launches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tivax::platform {
namespace {

using Gesture = BrowserLaunches::Gesture;
using namespace std::chrono_literals;

TEST(BrowserLaunches, NeedsAGestureWhereTheToolkitTellsAndSaysARefusalOnce) {
    BrowserLaunches launches;
    const auto start = BrowserLaunches::Clock::now();
    const auto refused = launches.decide("https://example.com/a", Gesture::none, start);
    EXPECT_FALSE(refused.launch);
    EXPECT_EQ(refused.said, "Not opening https://example.com/a in the browser: no click or key press of the user asked for it");
    // A timer repeating the same navigation is refused quietly.
    for (int n = 1; n < 500; ++n) {
        const auto again = launches.decide("https://example.com/a", Gesture::none, start + n * 5ms);
        EXPECT_FALSE(again.launch);
        EXPECT_EQ(again.said, "");
    }
    EXPECT_TRUE(launches.decide("https://example.com/a", Gesture::user, start + 3s).launch);
    EXPECT_TRUE(launches.decide("https://example.com/b", Gesture::unknown, start + 3s).launch);
    // A minute later the quiet ones are counted, and a refusal is said again.
    EXPECT_EQ(launches.decide("https://example.com/a", Gesture::none, start + 61s).said,
              "Refused 499 more browser launches in the minute after the first such refusal: "
              "no click or key press of the user asked for it\n"
              "Not opening https://example.com/a in the browser: no click or key press of the user asked for it");
}

// One click calling window.open for sixty thousand addresses: a few lines of
// each kind, then one with the count, and each kind has lines of its own.
TEST(BrowserLaunches, SaysAFewRefusalsOfAKindThenHowManyMore) {
    BrowserLaunches launches;
    const auto start = BrowserLaunches::Clock::now();
    std::size_t launched = 0;
    std::vector<std::string> lines;
    const auto decide = [&](const std::string& address, Gesture gesture, BrowserLaunches::Clock::time_point at) {
        const auto decision = launches.decide(address, gesture, at);
        launched += decision.launch;
        std::size_t from = 0;
        while (from < decision.said.size()) {
            const auto end = std::min(decision.said.find('\n', from), decision.said.size());
            lines.push_back(decision.said.substr(from, end - from));
            from = end + 1;
        }
    };
    constexpr int addresses = 60000;
    for (int n = 0; n < addresses; ++n) decide("https://example.com/" + std::to_string(n), Gesture::user, start);
    decide("https://example.com/timer", Gesture::none, start + 1s);
    EXPECT_EQ(launched, BrowserLaunches::per_minute);
    ASSERT_EQ(lines.size(), BrowserLaunches::lines_per_minute + 1);
    EXPECT_EQ(lines[0], "Not opening https://example.com/4 in the browser: "
                        "the page opened too many addresses in the last minute");
    EXPECT_EQ(lines.back(), "Not opening https://example.com/timer in the browser: "
                            "no click or key press of the user asked for it");

    lines.clear();
    decide("https://example.com/later", Gesture::user, start + 60s);
    const auto quiet = addresses - BrowserLaunches::per_minute - BrowserLaunches::lines_per_minute;
    EXPECT_EQ(lines, std::vector<std::string>{"Refused " + std::to_string(quiet) +
                                              " more browser launches in the minute after the first such refusal: "
                                              "the page opened too many addresses in the last minute"});
    EXPECT_EQ(launched, BrowserLaunches::per_minute + 1);
}

TEST(BrowserLaunches, MergesRepeatsAndCapsTheRate) {
    BrowserLaunches launches;
    const auto start = BrowserLaunches::Clock::now();
    // One click calling window.open a thousand times: one launch.
    int launched = 0;
    for (int n = 0; n < 1000; ++n) launched += launches.decide("https://example.com/", Gesture::user, start).launch;
    EXPECT_EQ(launched, 1);
    EXPECT_TRUE(launches.decide("https://example.com/", Gesture::user, start + BrowserLaunches::repeat_span).launch);

    // Different addresses: a few a minute, then refused with a line each.
    BrowserLaunches burst;
    for (std::size_t n = 0; n < BrowserLaunches::per_minute; ++n) {
        EXPECT_TRUE(burst.decide("https://example.com/" + std::to_string(n), Gesture::user, start).launch);
    }
    const auto over = burst.decide("https://example.com/x?token=secret#f", Gesture::user, start + 1s);
    EXPECT_FALSE(over.launch);
    EXPECT_EQ(over.said, "Not opening https://example.com/x (query and fragment left out) in the browser: "
                         "the page opened too many addresses in the last minute");
    EXPECT_FALSE(burst.decide("https://example.com/y", Gesture::user, start + 59s).launch);
    EXPECT_TRUE(burst.decide("https://example.com/y", Gesture::user, start + 60s).launch);
}

}  // namespace
}  // namespace tivax::platform
