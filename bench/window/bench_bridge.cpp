// The shell's bridge in its real window, timed from the native side.
//
//   bench_bridge <folder with roundtrip.html> <scratch folder>
//
// The page makes sequential trivial calls, then stores and reads its token in
// turn, then calls "bench_done". Printed: the interval between successive
// trivial calls (one full round trip each); for token calls how long the UI
// thread was busy with each one (taking the call, and settling it) against
// how long the call took in all; and each token call as the page waits for
// it, beside write_json_config and conf_read timed here on the same value.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "store/config_file.hpp"
#include "platform.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tivax::platform::Outcome;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
    double median, p99, max;
};

Summary summarise(std::vector<double> values) {
    if (values.empty()) return {0, 0, 0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 99 / 100], values.back()};
}

class TimedHost final : public tivax::platform::BridgeHost {
public:
    TimedHost(tivax::bridge::Bridge& inner, std::string scratch) : inner_(inner), scratch_(std::move(scratch)) {}

    std::string page_script(const std::string& send) const override { return inner_.page_script(send); }
    tivax::platform::PageResponse serve_page(const tivax::platform::PageRequest& request) override {
        return inner_.serve_page(request);
    }
    tivax::platform::Navigation navigation(const std::string& url) const override { return inner_.navigation(url); }
    bool has_unsaved_work() const override { return inner_.has_unsaved_work(); }
    std::chrono::steady_clock::time_point shut_down() override { return inner_.shut_down(); }

    void handle(const std::string& message, const tivax::platform::Caller& caller, tivax::platform::Settle settle) override {
        const auto arrived = Clock::now();
        const bool token = message.find("\"py_") != std::string::npos && message.find("_token\"") != std::string::npos;
        if (message.find("\"bench_done\"") != std::string::npos) report();
        if (token) {
            const bool store = message.find("\"py_set_token\"") != std::string::npos;
            if (store) time_native_pair(tivax::bridge::Json::parse(message).at("args").at(0));
            token_calls_.push_back({store, arrived, Clock::now()});
        } else {
            trivial_arrivals_.push_back(arrived);
        }
        const auto began = token ? token_calls_.back().began : arrived;
        auto taken = std::make_shared<double>(0);  // UI time spent taking this call
        inner_.handle(message, caller, [this, token, began, taken, settle = std::move(settle)](Outcome outcome) {
            const auto settling = Clock::now();
            settle(std::move(outcome));
            if (token) {
                token_ui_busy_.push_back(*taken + micros(Clock::now() - settling));
                token_total_.push_back(micros(Clock::now() - began));
            }
        });
        *taken = micros(Clock::now() - began);
        if (!token) trivial_native_.push_back(*taken);
    }

private:
    [[noreturn]] void report() {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < trivial_arrivals_.size(); ++i) {
            gaps.push_back(micros(trivial_arrivals_[i] - trivial_arrivals_[i - 1]));
        }
        auto trip = summarise(gaps);
        auto busy = summarise(token_ui_busy_);
        auto total = summarise(token_total_);
        std::printf("roundtrip_us median=%.1f p99=%.1f n=%zu\n", trip.median, trip.p99, gaps.size());
        std::printf("trivial_native_us median=%.1f\n", summarise(trivial_native_).median);
        std::printf("token_ui_busy_us median=%.1f max=%.1f n=%zu\n", busy.median, busy.max, token_ui_busy_.size());
        std::printf("token_call_us median=%.1f max=%.1f\n", total.median, total.max);
        report_token_paths();
        std::fflush(stdout);
        std::_Exit(0);
    }

    // The store's own write and read of the page's value, on this thread,
    // while the page waits for the store: the two take turns call by call.
    void time_native_pair(const tivax::bridge::Json& value) {
        const std::string file = scratch_ + "/native.json";
        auto start = Clock::now();
        tivax::store::write_json_config(file, value);
        native_store_ms_.push_back(micros(Clock::now() - start) / 1000);
        start = Clock::now();
        if (tivax::store::conf_read(file) != value) std::abort();
        native_read_ms_.push_back(micros(Clock::now() - start) / 1000);
    }

    // A token call as the page waits for it: from its arrival (after the
    // native pair) to the arrival of the page's next call, which the page
    // makes once the answer is in. The page's encoding of a store's value
    // falls in the read before it.
    void report_token_paths() {
        std::vector<double> store, read;
        for (std::size_t i = 0; i + 1 < token_calls_.size(); ++i) {
            const auto& call = token_calls_[i];
            (call.store ? store : read).push_back(micros(token_calls_[i + 1].arrived - call.began) / 1000);
        }
        std::printf("token_store_ms page=%.2f native=%.2f n=%zu\n", summarise(store).median,
                    summarise(native_store_ms_).median, store.size());
        std::printf("token_read_ms page=%.2f native=%.2f n=%zu\n", summarise(read).median,
                    summarise(native_read_ms_).median, read.size());
    }

    tivax::bridge::Bridge& inner_;
    std::string scratch_;
    std::vector<Clock::time_point> trivial_arrivals_;
    std::vector<double> trivial_native_;  // inside handle(), answer included
    std::vector<double> token_ui_busy_;
    std::vector<double> token_total_;
    struct TokenCall {
        bool store;
        Clock::time_point arrived, began;  // began: after the native pair, for a store
    };
    std::vector<TokenCall> token_calls_;
    std::vector<double> native_store_ms_, native_read_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_bridge <page folder> <scratch folder>\n");
        return 2;
    }
    const std::string pages = argv[1];
    const std::string scratch = argv[2];
    tivax::platform::Window* window = nullptr;
    tivax::bridge::ClientAPI api(tivax::platform::system(), scratch + "/config.json", window);
    tivax::bridge::Bridge bridge(api, tivax::bridge::PageOrigin::app(), tivax::bridge::PageFiles(pages));
    TimedHost host(bridge, scratch);
    auto main_window = tivax::platform::create_window(
        {.title = "Tivax bench", .url = pages + "/roundtrip.html", .width = 1200, .height = 900, .min_width = 1024,
         .min_height = 768, .confirm_close = false},
        host);
    window = main_window.get();
    bridge.attach(*main_window);
    tivax::platform::LoopSettings loop;
    loop.debug = false;
    loop.private_mode = false;
    loop.storage_path = scratch + "/web";
    main_window->run(loop);
    bridge.shut_down();
    return 1;  // the page never finished
}
