// Cost of the single-instance count over the machine's real process list,
// per scanned process, beside the bare kernel cost of its parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/guard.hpp"
#include "platform.hpp"

namespace {

using tivax::platform::ProcessId;

// Seconds per scanned process, shown beside the time per scan.
void per_process(benchmark::State& state, std::size_t processes) {
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

void BM_count_process_running(benchmark::State& state) {
    auto& sys = tivax::platform::system();
    const std::size_t processes = sys.process_ids().size();
    for (auto _ : state) benchmark::DoNotOptimize(tivax::app::count_process_running(sys, "tivax-preview"));
    per_process(state, processes);
}
BENCHMARK(BM_count_process_running)->Unit(benchmark::kMicrosecond);

// The listing alone.
void BM_process_ids(benchmark::State& state) {
    auto& sys = tivax::platform::system();
    std::size_t processes = 0;
    for (auto _ : state) {
        auto pids = sys.process_ids();
        processes = pids.size();
        benchmark::DoNotOptimize(pids.data());
    }
    per_process(state, processes);
}
BENCHMARK(BM_process_ids)->Unit(benchmark::kMicrosecond);

// Floors for one name read: open, read and close of /proc/<pid>/<file> with
// nothing around it. comm gives the name but not the zombie state; stat,
// which the count reads, gives both.
void BM_bare_reads(benchmark::State& state, const char* file) {
    std::vector<std::string> paths;
    for (auto pid : tivax::platform::system().process_ids()) {
        paths.push_back("/proc/" + std::to_string(pid) + "/" + file);
    }
    char buffer[1024];
    for (auto _ : state) {
        for (const auto& path : paths) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
            close(fd);
        }
    }
    per_process(state, paths.size());
}
BENCHMARK_CAPTURE(BM_bare_reads, comm, "comm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_bare_reads, stat, "stat")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
