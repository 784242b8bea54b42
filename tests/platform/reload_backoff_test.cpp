// When a page's web process keeps dying: reload later each time, then stop.
#include <gtest/gtest.h>

#include "reload_backoff.hpp"

namespace {

using tivax::platform::ReloadBackoff;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReloadBackoff, WaitsLongerEachTimeThenGivesUp) {
    ReloadBackoff backoff;
    const auto start = ReloadBackoff::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(backoff.on_death(start), milliseconds(0));
    EXPECT_EQ(backoff.on_death(start + seconds(1)), milliseconds(1000));
    EXPECT_EQ(backoff.on_death(start + seconds(3)), milliseconds(4000));
    EXPECT_EQ(backoff.on_death(start + seconds(10)), std::nullopt) << "a fourth death within a minute";
    EXPECT_EQ(backoff.on_death(start + seconds(11)), std::nullopt) << "still dying: the error page stays";
}

TEST(ReloadBackoff, DeathsFarApartAreEachReloadedAtOnce) {
    ReloadBackoff backoff;
    auto now = ReloadBackoff::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(backoff.on_death(now), milliseconds(0)) << "death " << i;
        now += ReloadBackoff::window + seconds(1);
    }
}

}  // namespace
