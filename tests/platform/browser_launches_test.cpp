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
    RefusalLines lines;
    const auto start = BrowserLaunches::Clock::now();
    const auto refused = launches.decide("https://example.com/a", Gesture::none, start, lines);
    EXPECT_FALSE(refused.launch);
    EXPECT_EQ(refused.said, "Not opening https://example.com/a in the browser: no click or key press of the user asked for it");
    // A timer repeating the same navigation is refused quietly.
    for (int n = 1; n < 500; ++n) {
        const auto again = launches.decide("https://example.com/a", Gesture::none, start + n * 5ms, lines);
        EXPECT_FALSE(again.launch);
        EXPECT_EQ(again.said, "");
    }
    EXPECT_TRUE(launches.decide("https://example.com/a", Gesture::user, start + 3s, lines).launch);
    EXPECT_TRUE(launches.decide("https://example.com/b", Gesture::unknown, start + 3s, lines).launch);
    // A minute later the quiet ones are counted, and a refusal is said again.
    EXPECT_EQ(launches.decide("https://example.com/a", Gesture::none, start + 61s, lines).said,
              "Refused 499 more browser launches in the minute after the first such refusal: "
              "no click or key press of the user asked for it\n"
              "Not opening https://example.com/a in the browser: no click or key press of the user asked for it");
}

// One click calling window.open for sixty thousand addresses: a few lines of
// each kind, then one with the count, and each kind has lines of its own.
TEST(BrowserLaunches, SaysAFewRefusalsOfAKindThenHowManyMore) {
    BrowserLaunches launches;
    RefusalLines lines;
    const auto start = BrowserLaunches::Clock::now();
    std::size_t launched = 0;
    std::vector<std::string> said;
    const auto decide = [&](const std::string& address, Gesture gesture, BrowserLaunches::Clock::time_point at) {
        const auto decision = launches.decide(address, gesture, at, lines);
        launched += decision.launch;
        std::size_t from = 0;
        while (from < decision.said.size()) {
            const auto end = std::min(decision.said.find('\n', from), decision.said.size());
            said.push_back(decision.said.substr(from, end - from));
            from = end + 1;
        }
    };
    constexpr int addresses = 60000;
    for (int n = 0; n < addresses; ++n) decide("https://example.com/" + std::to_string(n), Gesture::user, start);
    decide("https://example.com/timer", Gesture::none, start + 1s);
    EXPECT_EQ(launched, BrowserLaunches::per_minute);
    ASSERT_EQ(said.size(), RefusalLines::lines_per_minute + 1);
    EXPECT_EQ(said[0], "Not opening https://example.com/4 in the browser: "
                        "the page opened too many addresses in the last minute");
    EXPECT_EQ(said.back(), "Not opening https://example.com/timer in the browser: "
                            "no click or key press of the user asked for it");

    said.clear();
    decide("https://example.com/later", Gesture::user, start + 60s);
    const auto quiet = addresses - BrowserLaunches::per_minute - RefusalLines::lines_per_minute;
    EXPECT_EQ(said, std::vector<std::string>{"Refused " + std::to_string(quiet) +
                                              " more browser launches in the minute after the first such refusal: "
                                              "the page opened too many addresses in the last minute"});
    EXPECT_EQ(launched, BrowserLaunches::per_minute + 1);
}

TEST(BrowserLaunches, MergesRepeatsAndCapsTheRate) {
    BrowserLaunches launches;
    RefusalLines lines;
    const auto start = BrowserLaunches::Clock::now();
    // One click calling window.open a thousand times: one launch.
    int launched = 0;
    for (int n = 0; n < 1000; ++n) launched += launches.decide("https://example.com/", Gesture::user, start, lines).launch;
    EXPECT_EQ(launched, 1);
    EXPECT_TRUE(launches.decide("https://example.com/", Gesture::user, start + BrowserLaunches::repeat_span, lines).launch);

    // Different addresses: a few a minute, then refused with a line each.
    BrowserLaunches burst;
    RefusalLines burst_lines;
    for (std::size_t n = 0; n < BrowserLaunches::per_minute; ++n) {
        EXPECT_TRUE(burst.decide("https://example.com/" + std::to_string(n), Gesture::user, start, burst_lines).launch);
    }
    const auto over = burst.decide("https://example.com/x?token=secret#f", Gesture::user, start + 1s, burst_lines);
    EXPECT_FALSE(over.launch);
    EXPECT_EQ(over.said, "Not opening https://example.com/x (query and fragment left out) in the browser: "
                         "the page opened too many addresses in the last minute");
    EXPECT_FALSE(burst.decide("https://example.com/y", Gesture::user, start + 59s, burst_lines).launch);
    EXPECT_TRUE(burst.decide("https://example.com/y", Gesture::user, start + 60s, burst_lines).launch);
}

// Every kind of refusal goes through one bound: a frame looping over a
// file of the app, downloads and browser launches at once says a few lines
// of each, then how many more, whatever the rate.
TEST(RefusalLines, BoundEveryKindAndCountTheRest) {
    BrowserLaunches launches;
    RefusalLines lines;
    const auto start = RefusalLines::Clock::now();
    std::vector<std::string> said;
    const auto keep = [&](const std::string& text) {
        for (std::size_t from = 0; from < text.size();) {
            const auto end = std::min(text.find('\n', from), text.size());
            said.push_back(text.substr(from, end - from));
            from = end + 1;
        }
    };
    constexpr int rounds = 2000;  // 10 s of a 5 ms timer
    for (int n = 0; n < rounds; ++n) {
        const auto at = start + n * 5ms;
        const std::string file = "tivax://app/assets/data-x.json?" + std::to_string(n);
        keep(lines.refuse(refusals::not_a_page, file, [&] { return web_text::not_a_page_line(file); }, at));
        keep(lines.refuse(refusals::download, "blob:" + std::to_string(n), [] { return "Refused a download"; }, at));
        keep(launches.decide("https://example.com/" + std::to_string(n), Gesture::none, at, lines).said);
    }
    ASSERT_EQ(said.size(), 3 * RefusalLines::lines_per_minute);
    EXPECT_EQ(said[0], "Not showing tivax://app/assets/data-x.json (query and fragment left out) in the window: "
                       "it is a file of the app, not a page");
    said.clear();
    keep(lines.counts_over(start + 10s + RefusalLines::minute));
    const auto quiet = std::to_string(rounds - RefusalLines::lines_per_minute);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Refused " + quiet + " more files of the app shown as the page in the minute after the first "
                                             "such refusal: it is a file of the app, not a page",
                        "Refused " + quiet + " more downloads in the minute after the first such refusal: "
                                             "the page may not save files",
                        "Refused " + quiet + " more browser launches in the minute after the first such refusal: "
                                             "no click or key press of the user asked for it"}));
    // Said once: the next minute starts quiet, and speaks again.
    EXPECT_EQ(lines.counts_over(start + 10s + 2 * RefusalLines::minute), "");
    EXPECT_EQ(lines.refuse(refusals::download, "blob:x", [] { return "Refused a download"; }, start + 3min),
              "Refused a download");
}

}  // namespace
}  // namespace tivax::platform
