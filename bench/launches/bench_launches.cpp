// One browser-launch decision after a page has had `range(0)` different
// addresses refused within the minute: what a storm of window.open calls
// costs per call, which must not grow with the storm.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "browser_launches.hpp"

namespace {

using tivax::platform::BrowserLaunches;

void BM_DecideAfterRefusals(benchmark::State& state) {
    const auto refused = static_cast<int>(state.range(0));
    const auto at = BrowserLaunches::Clock::now();
    std::vector<std::string> addresses;
    for (int n = 0; n < 1000; ++n) addresses.push_back("https://example.com/storm/" + std::to_string(n));
    BrowserLaunches launches;
    tivax::platform::RefusalLines lines;
    for (int n = 0; n < refused; ++n) {
        launches.decide("https://example.com/earlier/" + std::to_string(n), BrowserLaunches::Gesture::user, at, lines);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(launches.decide(addresses[next], BrowserLaunches::Gesture::user, at, lines));
        next = (next + 1) % addresses.size();
    }
}
BENCHMARK(BM_DecideAfterRefusals)->Arg(10)->Arg(1000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
