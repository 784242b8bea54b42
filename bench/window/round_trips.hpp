// What every bare window prints after its round trips: the intervals
// between successive calls' arrivals, each one full round trip.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline void print_round_trips(const std::vector<Clock::time_point>& arrivals) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    std::printf("roundtrip_us median=%.1f p99=%.1f n=%zu\n", gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100],
                gaps.size());
    std::fflush(stdout);
}

}  // namespace bench
