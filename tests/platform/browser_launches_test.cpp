#include "browser_launches.hpp"

#include <gtest/gtest.h>

#include <string>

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
    // A minute later the refusal is said again.
    EXPECT_NE(launches.decide("https://example.com/c", Gesture::none, start + 61s).said, "");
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
