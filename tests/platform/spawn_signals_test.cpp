// Commands the shell starts (open, xdg-open) begin with every signal at its
// default disposition and none blocked, whatever the shell itself ignores or
// blocks: the window ignores SIGTERM, SIGINT and SIGHUP to watch them on its
// event loop, and an ignored disposition survives exec.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's length.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr int ignored_by_the_shell[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
constexpr int blocked_by_the_shell[] = {SIGUSR1, SIGTERM};

struct Launch {
    const char* label;
    const char* command_name;  // the helper's name in the command search path
    std::function<void(const std::string& command)> start;
};

void PrintTo(const Launch& launch, std::ostream* out) { *out << launch.label; }

class SpawnedSignals : public ::testing::TestWithParam<Launch> {
protected:
    tivax::testing::TempFolder folder;
    struct sigaction saved_actions[std::size(ignored_by_the_shell)] {};
    sigset_t saved_mask{};

    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (std::size_t i = 0; i < std::size(ignored_by_the_shell); ++i) {
            ASSERT_EQ(sigaction(ignored_by_the_shell[i], &ignore, &saved_actions[i]), 0);
        }
        sigset_t block;
        sigemptyset(&block);
        for (int number : blocked_by_the_shell) sigaddset(&block, number);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
    }

    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        for (std::size_t i = 0; i < std::size(ignored_by_the_shell); ++i) {
            sigaction(ignored_by_the_shell[i], &saved_actions[i], nullptr);
        }
    }
};

TEST_P(SpawnedSignals, ChildStartsWithDefaultDispositionsAndNoMask) {
    const Launch& launch = GetParam();
    fs::copy_file(SIGNAL_REPORT_HELPER, folder.path() / launch.command_name);
    const std::string report = folder.file("report");
    ScopedVariable report_file("SIGNAL_REPORT_FILE", report);
    ScopedVariable path("PATH", folder.path().string());

    launch.start(launch.command_name);

    // A command may be reaped elsewhere rather than waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(report)) << "the command never reported";
    std::ifstream in(report);
    std::string ignored, blocked;
    std::getline(in, ignored);
    std::getline(in, blocked);
    EXPECT_EQ(ignored, "ignored:");
    EXPECT_EQ(blocked, "blocked:");
}

std::vector<Launch> launches() {
    auto& system = tivax::platform::system();
    std::vector<Launch> all{
        {"run_command", "signal-report", [&system](const std::string& command) { system.run_command(command, {}); }},
        {"run_command_on_a_worker", "signal-report",
         [&system](const std::string& command) {
             std::thread worker([&] { system.run_command(command, {}); });
             worker.join();
         }},
    };
#ifdef __linux__
    // On Linux the browser is reached through xdg-open, which is not waited for.
    all.push_back({"open_in_browser", "xdg-open",
                   [&system](const std::string&) { system.open_in_browser("https://example.com/"); }});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Commands, SpawnedSignals, ::testing::ValuesIn(launches()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
