// The count over the machine's real process list (Linux and macOS), with
// helper processes of this test's own, started under chosen names and ended
// by the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/guard.hpp"
#include "platform.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tivax::app::count_process_running;
using tivax::platform::NameRead;
using tivax::platform::ProcessId;

// The name the guard of this system's own program looks for.
#ifdef __APPLE__
constexpr const char* own_name = "tivax";
#else
constexpr const char* own_name = "tivax-preview";
#endif

// Both ends close on exec, so no other child keeps the pipe open.
void make_pipe(int ends[2]) {
#ifdef __linux__
    if (pipe2(ends, O_CLOEXEC) == 0) return;
#else
    if (pipe(ends) == 0) {
        if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0) return;
        close(ends[0]);
        close(ends[1]);
    }
#endif
    throw std::runtime_error(std::string("Cannot make a pipe: ") + std::strerror(errno));
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Short enough to stay whole in the kernel's 15-byte process name, and
// random so that nothing else on the machine bears it.
std::string unique_name() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const char* hex = "0123456789abcdef";
    std::string name = "tvxg";
    for (int i = 0; i < 8; ++i) name += hex[random() % 16];
    return name;
}

// The real list, noting the reads it skips.
class SkipCounter : public tivax::platform::System {
public:
    explicit SkipCounter(tivax::platform::System& real) : real_(real) {}
    std::atomic<int> skipped{0};

    std::string system_name() const override { return real_.system_name(); }
    std::optional<std::string> environment(const std::string& name) const override { return real_.environment(name); }
    void withhold_engine_switches(bool production) override { real_.withhold_engine_switches(production); }
    std::string home_folder() const override { return real_.home_folder(); }
    std::string resource_folder() const override { return real_.resource_folder(); }
    void create_folders(const std::string& path) override { real_.create_folders(path); }
    std::vector<ProcessId> process_ids() override { return real_.process_ids(); }
    tivax::platform::ProcessName read_process_name(ProcessId pid) override {
        auto read = real_.read_process_name(pid);
        if (read.status != NameRead::ok) ++skipped;
        return read;
    }
    tivax::platform::ProcessStart read_process_start(ProcessId pid) override { return real_.read_process_start(pid); }
    tivax::platform::ProcessUser read_process_user(ProcessId pid) override { return real_.read_process_user(pid); }
    tivax::platform::ProcessFile read_process_file(ProcessId pid) override { return real_.read_process_file(pid); }
    ProcessId current_process_id() const override { return real_.current_process_id(); }
    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        real_.run_command(program, args);
    }
    void open_in_browser(const std::string& address) override { real_.open_in_browser(address); }
    tivax::platform::CopyAnswer ask_running_copy(ProcessId pid, const std::string& request,
                                                 std::chrono::steady_clock::time_point deadline) override {
        return real_.ask_running_copy(pid, request, deadline);
    }

private:
    tivax::platform::System& real_;
};

class RealProcesses : public ::testing::Test {
protected:
    tivax::platform::System& sys = tivax::platform::system();
    fs::path folder;
    std::vector<pid_t> children;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "guard-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }

    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(folder);
    }

    // Each name in a folder of its own: on a file system that ignores case
    // (the default on macOS) "a" and "A" would otherwise be one file.
    std::map<std::string, fs::path> copies;

    fs::path copy_named(const std::string& name) {
        auto found = copies.find(name);
        if (found != copies.end()) return found->second;
        const fs::path place = folder / std::to_string(copies.size());
        fs::create_directory(place);
        fs::copy_file(GUARD_PROCESS_HELPER, place / name);
        return copies.emplace(name, place / name).first->second;
    }

    pid_t spawn(const std::string& name, std::vector<std::string> args, int stdout_fd) {
        return spawn_path(copy_named(name), std::move(args), stdout_fd);
    }

    pid_t spawn_path(const fs::path& path, std::vector<std::string> args, int stdout_fd) {
        std::string program = path.string();
        args.insert(args.begin(), {program, std::to_string(getpid())});
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        pid_t pid = 0;
        int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("Cannot start " + program + ": " + std::strerror(error));
        return pid;
    }

    // Starts a sleeping copy named `name` and returns once it runs.
    pid_t start(const std::string& name, const std::string& renamed_to = {}) {
        std::vector<std::string> args{"sleep"};
        if (!renamed_to.empty()) args.push_back(renamed_to);
        return start_with(name, args);
    }

    // The same, running as the user `uid` (root only).
    pid_t start_as(const std::string& name, uid_t uid) { return start_with(name, {"sleep-as", std::to_string(uid)}); }

    pid_t start_with(const std::string& name, const std::vector<std::string>& args) {
        return start_path(copy_named(name), args);
    }

    // Starts the helper at `path` as it is (a link stays a link).
    pid_t start_path(const fs::path& path, const std::vector<std::string>& args = {"sleep"}) {
        const std::string name = path.filename().string();
        int ready[2];
        make_pipe(ready);
        pid_t pid = spawn_path(path, args, ready[1]);
        children.push_back(pid);
        close(ready[1]);
        char byte = 0;
        ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        if (got != 1) throw std::runtime_error("The helper " + name + " did not start");
        return pid;
    }

    void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
};

// This test process counts too, whatever the name: it runs its own file.
TEST_F(RealProcesses, CountsWholeNamesIgnoringCase) {
    const std::string name = unique_name();
    EXPECT_EQ(count_process_running(sys, name), 1u);

    start(name);
    start(upper(name));
    start(name + "2");
    start(name.substr(0, name.size() - 1));

    EXPECT_EQ(count_process_running(sys, name), 3u);
    EXPECT_EQ(count_process_running(sys, upper(name)), 3u);
    EXPECT_EQ(count_process_running(sys, name + "2"), 2u);
}

// Copies of one file started by another name, through a hard link or a
// symbolic link run the same file; a copy of its bytes does not.
TEST_F(RealProcesses, ReadsTheFileEachProcessRuns) {
    const fs::path original = copy_named(unique_name());
    const fs::path hard_link = folder / unique_name();
    const fs::path symbolic_link = folder / unique_name();
    fs::create_hard_link(original, hard_link);
    fs::create_symlink(original, symbolic_link);
    const auto file_of = [&](pid_t pid) { return sys.read_process_file(static_cast<ProcessId>(pid)); };
    const auto first = file_of(start(original.filename().string()));
    ASSERT_EQ(first.status, NameRead::ok);
    EXPECT_EQ(file_of(start_path(hard_link)).id, first.id);
    EXPECT_EQ(file_of(start_path(symbolic_link)).id, first.id);
    const auto other = file_of(start(unique_name()));
    ASSERT_EQ(other.status, NameRead::ok);
    EXPECT_NE(other.id, first.id);

#ifdef __linux__
    struct stat own {};
    ASSERT_EQ(stat("/proc/self/exe", &own), 0);
    EXPECT_EQ(sys.read_process_file(sys.current_process_id()).id,
              std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino));
    EXPECT_EQ(sys.read_process_file(2).status, NameRead::vanished) << "kthreadd has no executable";
#endif
}

// The program compares its own name, so copies under that name must count.
// Anything else named so (a copy left running) is counted before and after.
TEST_F(RealProcesses, CountsTheProgramsOwnName) {
    const std::size_t before = count_process_running(sys, own_name);
    pid_t first = start(own_name);
    start(upper(own_name));
    start(std::string(own_name) + "2");
    EXPECT_EQ(count_process_running(sys, own_name), before + 2);
    end(first);
    EXPECT_EQ(count_process_running(sys, own_name), before + 1);
}

// The real user id, also of a process whose name imitates the line that
// holds it.
TEST_F(RealProcesses, ReadsTheRealUserOfEachProcess) {
    const std::string own_user = std::to_string(getuid());
    EXPECT_EQ(sys.read_process_user(sys.current_process_id()).user, own_user);
#ifdef __linux__
    const pid_t pid = start(unique_name(), "x\nUid:\t4242");
#else
    const pid_t pid = start(unique_name());  // macOS names a process after its file only
#endif
    const auto read = sys.read_process_user(static_cast<ProcessId>(pid));
    EXPECT_EQ(read.status, NameRead::ok);
    EXPECT_EQ(read.user, own_user);
    end(pid);
    EXPECT_EQ(sys.read_process_user(static_cast<ProcessId>(pid)).status, NameRead::vanished);
}

// Another user's process of the name does not count; this user's does.
TEST_F(RealProcesses, CountsOnlyThisUsersProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
    const std::string name = unique_name();
    const uid_t other = getuid() == 65534 ? 65533 : 65534;
    const pid_t theirs = start_as(name, other);
    EXPECT_EQ(sys.read_process_user(static_cast<ProcessId>(theirs)).user, std::to_string(other));
    EXPECT_EQ(count_process_running(sys, name), 1u);
    start(name);
    EXPECT_EQ(count_process_running(sys, name), 2u);
}

struct NameCase {
    const char* label;
    const char* file_name;
    const char* set_name;  // set by the process itself; empty keeps the file name
    const char* reported;
};

class ReportedNames : public RealProcesses, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReportedNames, ReadsTheKernelsName) {
    const auto& c = GetParam();
    pid_t pid = start(c.file_name, c.set_name);
    auto read = sys.read_process_name(static_cast<ProcessId>(pid));
    EXPECT_EQ(read.status, NameRead::ok);
    EXPECT_EQ(read.name, c.reported);
}

#ifdef __APPLE__
// A process cannot rename itself on macOS; the name is its file's, of which
// the process record keeps 32 bytes (the 16-byte command name would cut it).
INSTANTIATE_TEST_SUITE_P(
    Names, ReportedNames,
    ::testing::Values(NameCase{"file_name", "tivax", "", "tivax"},
                      NameCase{"space", "with space", "", "with space"},
                      NameCase{"longer_than_the_command_name", "tivax-preview-long-name", "", "tivax-preview-long-name"}),
    [](const auto& info) { return std::string(info.param.label); });
#else
INSTANTIATE_TEST_SUITE_P(
    Names, ReportedNames,
    ::testing::Values(NameCase{"file_name", "tivax-preview", "", "tivax-preview"},
                      NameCase{"space", "with space", "", "with space"},
                      // The name sits in parentheses in /proc/<pid>/stat.
                      NameCase{"parentheses_and_newline", "renamed", "a) (b\nc) d", "a) (b\nc) d"},
                      NameCase{"newline_after_a_match", "renamed2", "tivax-preview\nx", "tivax-preview\nx"},
                      // The kernel keeps 15 bytes of the file name.
                      NameCase{"cut_to_15_bytes", "tivax-preview-long-name", "", "tivax-preview-l"}),
    [](const auto& info) { return std::string(info.param.label); });
#endif

TEST_F(RealProcesses, ZombiesAndEndedProcessesAreSkipped) {
    const std::string name = unique_name();
    pid_t pid = start(name);
    ASSERT_EQ(count_process_running(sys, name), 2u);

    kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie until reaped
    EXPECT_EQ(sys.read_process_name(static_cast<ProcessId>(pid)).status, NameRead::zombie);
    EXPECT_EQ(count_process_running(sys, name), 1u);

    end(pid);
    EXPECT_EQ(sys.read_process_name(static_cast<ProcessId>(pid)).status, NameRead::vanished);
}

// Start times order processes by when they started, whatever their names
// hold; this process started before the children it starts.
TEST_F(RealProcesses, StartTimesFollowTheOrderOfStarting) {
    const auto self = sys.read_process_start(sys.current_process_id());
    ASSERT_EQ(self.status, NameRead::ok);
    EXPECT_EQ(sys.current_process_id(), static_cast<ProcessId>(getpid()));
    pid_t first = start(unique_name());
    // Two clock ticks apart, so that the later start is strictly later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pid_t odd_name = start("x) 1 2 3 (y");  // fields inside the name must not count
    const auto first_start = sys.read_process_start(static_cast<ProcessId>(first));
    const auto odd_start = sys.read_process_start(static_cast<ProcessId>(odd_name));
    ASSERT_EQ(first_start.status, NameRead::ok);
    ASSERT_EQ(odd_start.status, NameRead::ok);
    EXPECT_LE(self.time, first_start.time);
    EXPECT_LT(first_start.time, odd_start.time);

    kill(first, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(sys.read_process_start(static_cast<ProcessId>(first)).status, NameRead::zombie);
    end(first);
    EXPECT_EQ(sys.read_process_start(static_cast<ProcessId>(first)).status, NameRead::vanished);
}

TEST_F(RealProcesses, ProcessesEndingDuringScansNeverMakeTheCountFail) {
    const std::string name = unique_name();
    const std::string short_lived = unique_name();
    start(name);
    start(name);
    copy_named(short_lived);

    // Helpers of another file start the short-lived ones: a child of this
    // test runs the test's own file until it starts its program, and so
    // would be a copy of this process meanwhile.
    for (int churners = 0; churners < 4; ++churners) start_with(unique_name(), {"churn", copy_named(short_lived).string()});
    SkipCounter counting(sys);
    std::size_t wrong_counts = 0;
    for (int scan = 0; scan < 100; ++scan) {
        if (count_process_running(counting, name) != 3) ++wrong_counts;
        count_process_running(counting, short_lived);
    }
    EXPECT_EQ(wrong_counts, 0u);
    // Some reads met a process that had ended or was a zombie, or the test
    // proved nothing.
    EXPECT_GT(counting.skipped.load(), 0);
    RecordProperty("skipped_reads", counting.skipped.load());
}

}  // namespace
