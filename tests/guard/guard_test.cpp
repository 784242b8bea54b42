// The count and the guard over a scripted process list.
#include "app/guard.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_system.hpp"

namespace {

using tivax::app::count_process_running;
using tivax::app::single_instance_guard;
using tivax::platform::NameRead;
using tivax::platform::ProcessFile;
using tivax::platform::ProcessId;
using tivax::platform::ProcessName;
using tivax::platform::ProcessStart;
using tivax::platform::ProcessUser;

// Records every name read, and can fail one read the way an unexpected
// system error would.
class ScriptedProcesses : public tivax::testing::FakeSystem {
public:
    std::vector<ProcessId> reads;
    std::optional<ProcessId> read_fails_for;

    explicit ScriptedProcesses(const std::vector<ProcessName>& list) {
        ProcessId pid = 100;
        for (const auto& entry : list) processes.emplace_back(pid++, entry);
    }
    ProcessName read_process_name(ProcessId pid) override {
        reads.push_back(pid);
        if (read_fails_for == pid) throw std::runtime_error("Cannot read the process name: Input/output error");
        return FakeSystem::read_process_name(pid);
    }
};

ProcessName named(const std::string& name) { return {NameRead::ok, name}; }
// A failed read that still carries a matching name: it must not count.
ProcessName failed(NameRead status) { return {status, "tivax"}; }

struct CountCase {
    const char* label;
    std::vector<ProcessName> list;
    std::string process_name;
    std::size_t expected;
};

class CountProcesses : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountProcesses, CountsWholeNamesIgnoringCase) {
    const auto& c = GetParam();
    ScriptedProcesses sys(c.list);
    EXPECT_EQ(count_process_running(sys, c.process_name), c.expected);
    // One pass, each name read once.
    std::vector<ProcessId> every_pid;
    for (const auto& process : sys.processes) every_pid.push_back(process.first);
    EXPECT_EQ(sys.reads, every_pid);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CountProcesses,
    ::testing::Values(
        CountCase{"empty", {}, "tivax", 0},
        CountCase{"exact", {named("bash"), named("tivax"), named("sshd")}, "tivax", 1},
        CountCase{"other_case", {named("TIVAX"), named("Tivax"), named("tivax")}, "tivax", 3},
        CountCase{"asked_in_capitals", {named("tivax-preview")}, "TIVAX-Preview", 1},
        CountCase{"whole_names_only",
                  {named("tivax2"), named("tiva"), named("xtivax"), named("tivax "), named("tivax\n"), named("tivax-preview"),
                   named("")},
                  "tivax",
                  0},
        CountCase{"skipped_reads",
                  {failed(NameRead::vanished), failed(NameRead::access_denied), failed(NameRead::zombie), named("tivax")},
                  "tivax",
                  1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CountProcessesFailure, AFailingListOrReadIsThrown) {
    ScriptedProcesses list_fails({named("tivax")});
    list_fails.list_fails = true;
    EXPECT_THROW(count_process_running(list_fails, "tivax"), std::runtime_error);

    ScriptedProcesses read_fails({named("tivax"), named("bash"), named("tivax")});
    read_fails.read_fails_for = 101;
    EXPECT_THROW(count_process_running(read_fails, "tivax"), std::runtime_error);
}

// Keeps what had been written at each flush.
class FlushRecorder : public std::stringbuf {
public:
    std::vector<std::string> flushed;

protected:
    int sync() override {
        flushed.push_back(str());
        return 0;
    }
};

struct GuardCase {
    const char* label;
    std::size_t running;
    bool may_open;
    const char* line;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, WritesOneFlushedLineAndDecides) {
    const auto& c = GetParam();
    std::vector<ProcessName> list{named("bash")};
    for (std::size_t i = 0; i < c.running; ++i) list.push_back(named("tivax"));
    list.push_back(named("tivax2"));
    ScriptedProcesses sys(list);
    FlushRecorder buffer;
    std::ostream out(&buffer);

    EXPECT_EQ(single_instance_guard(sys, "tivax", out), c.may_open);
    EXPECT_EQ(buffer.flushed, std::vector<std::string>{std::string(c.line) + "\n"});
}

INSTANTIATE_TEST_SUITE_P(Counts, Guard,
                         ::testing::Values(GuardCase{"none", 0, true, "No tivax process was running"},
                                           GuardCase{"itself", 1, true, "No tivax process was running"},
                                           GuardCase{"another", 2, false, "Yes a tivax process was running"},
                                           GuardCase{"several", 5, false, "Yes a tivax process was running"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Only this user's copies count, from any of the user's sessions: each user
// has a settings file and web data of their own. This copy is pid 102; the
// one at 101 started before it, so only a copy of this user stops it.
struct UserCase {
    const char* label;
    ProcessUser other;
    bool may_open;
};

class GuardUsers : public ::testing::TestWithParam<UserCase> {};

TEST_P(GuardUsers, CountsOnlyCopiesOfThisUser) {
    const auto& c = GetParam();
    ScriptedProcesses sys({named("bash"), named("tivax"), named("tivax")});
    sys.self = 102;
    sys.users[100] = {NameRead::ok, "1001"};
    sys.users[101] = c.other;
    std::ostringstream out;
    EXPECT_EQ(single_instance_guard(sys, "tivax", out), c.may_open);
    EXPECT_EQ(out.str(), c.may_open ? "No tivax process was running\n" : "Yes a tivax process was running\n");
    EXPECT_EQ(count_process_running(sys, "tivax"), c.may_open ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, GuardUsers,
    ::testing::Values(UserCase{"same_user", {NameRead::ok, "1000"}, false},
                      UserCase{"another_user", {NameRead::ok, "1001"}, true},
                      UserCase{"same_digits_longer", {NameRead::ok, "10000"}, true},
                      UserCase{"another_windows_user", {NameRead::ok, "S-1-5-21-7-8-9-1001"}, true},
                      // Another user's process may not be looked into.
                      UserCase{"may_not_be_looked_into", {NameRead::access_denied, {}}, true},
                      UserCase{"ended_meanwhile", {NameRead::vanished, {}}, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GuardUsersFailure, NotKnowingItsOwnUserEscapesBeforeAnyLine) {
    ScriptedProcesses sys({named("tivax"), named("tivax")});
    sys.self = 100;
    sys.users[100] = {NameRead::access_denied, {}};
    std::ostringstream out;
    EXPECT_THROW(single_instance_guard(sys, "tivax", out), std::runtime_error);
    EXPECT_EQ(out.str(), "");
}

// A copy under another name runs the same file (a renamed file, a symbolic
// or a hard link) and shares the web data all the same. This copy is pid 102,
// named `own_name`; pid 101, named `other_name`, started before it.
struct FileCase {
    const char* label;
    const char* own_name;
    const char* other_name;
    NameRead file_read;  // of the other's file
    const char* other_file;
    const char* other_user;
    bool may_open;
};

class GuardFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(GuardFiles, CountsCopiesRunningTheSameFileUnderAnyName) {
    const auto& c = GetParam();
    ScriptedProcesses sys({named("bash"), named(c.other_name), named(c.own_name)});
    sys.self = 102;
    sys.files[102] = {NameRead::ok, "2049:1234"};
    sys.files[101] = {c.file_read, c.other_file};
    sys.users[101] = {NameRead::ok, c.other_user};
    std::ostringstream out;
    EXPECT_EQ(single_instance_guard(sys, "tivax", out), c.may_open);
    EXPECT_EQ(out.str(), c.may_open ? "No tivax process was running\n" : "Yes a tivax process was running\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, GuardFiles,
    ::testing::Values(FileCase{"renamed_earlier_copy", "tivax", "backup-app", NameRead::ok, "2049:1234", "1000", false},
                      FileCase{"this_copy_renamed", "tivax-link", "tivax", NameRead::ok, "2049:99", "1000", false},
                      FileCase{"both_renamed", "one", "two", NameRead::ok, "2049:1234", "1000", false},
                      FileCase{"same_inode_other_device", "tivax", "other", NameRead::ok, "2050:1234", "1000", true},
                      FileCase{"same_file_another_user", "tivax", "other", NameRead::ok, "2049:1234", "1001", true},
                      FileCase{"file_may_not_be_read", "tivax", "other", NameRead::access_denied, "", "1000", true},
                      FileCase{"no_executable", "tivax", "kthreadd", NameRead::vanished, "", "1000", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GuardFilesFailure, NotKnowingItsOwnFileEscapesBeforeAnyLine) {
    ScriptedProcesses sys({named("tivax"), named("tivax")});
    sys.self = 100;
    sys.files[100] = {NameRead::access_denied, {}};
    std::ostringstream out;
    EXPECT_THROW(single_instance_guard(sys, "tivax", out), std::runtime_error);
    EXPECT_EQ(out.str(), "");
}

// Copies started at the same moment all count each other: only one that
// started later than another running copy ends. Copies are pids 101 to 103.
struct RaceCase {
    const char* label;
    ProcessId self;
    std::vector<std::pair<ProcessId, ProcessStart>> starts;
    bool may_open;
};

class GuardRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(GuardRace, OnlyACopyThatStartedLaterEnds) {
    const auto& c = GetParam();
    ScriptedProcesses sys({named("bash"), named("tivax"), named("tivax"), named("tivax")});
    sys.self = c.self;
    for (const auto& [pid, start] : c.starts) sys.starts[pid] = start;
    std::ostringstream out;
    EXPECT_EQ(single_instance_guard(sys, "tivax", out), c.may_open);
    EXPECT_EQ(out.str(), c.may_open ? "No tivax process was running\n" : "Yes a tivax process was running\n");
}

ProcessStart at(std::uint64_t time) { return {NameRead::ok, time}; }

INSTANTIATE_TEST_SUITE_P(
    Starts, GuardRace,
    ::testing::Values(RaceCase{"earliest", 101, {{101, at(5)}, {102, at(6)}, {103, at(9)}}, true},
                      RaceCase{"one_earlier", 101, {{101, at(5)}, {102, at(6)}, {103, at(4)}}, false},
                      RaceCase{"same_tick_lower_pid", 101, {{101, at(5)}, {102, at(5)}, {103, at(5)}}, true},
                      RaceCase{"same_tick_higher_pid", 102, {{101, at(5)}, {102, at(5)}, {103, at(5)}}, false},
                      // Gone between the name and the start time: not running.
                      RaceCase{"earlier_one_ended", 102, {{101, {NameRead::vanished, 0}}, {102, at(6)}, {103, at(7)}}, true},
                      RaceCase{"earlier_one_a_zombie", 102, {{101, {NameRead::zombie, 1}}, {102, at(6)}, {103, at(7)}}, true},
                      // Unknown starts fall back on the count alone.
                      RaceCase{"start_denied", 101, {{101, at(5)}, {102, {NameRead::access_denied, 0}}, {103, at(6)}}, false},
                      RaceCase{"own_start_unknown", 101, {{101, {NameRead::access_denied, 0}}, {102, at(6)}, {103, at(9)}}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The copy a later start asks to show its window: the earliest of those that
// started before it, whose window is the one that opened.
TEST(GuardRunningCopy, NamesTheEarliestCopyThatStartedBefore) {
    const ProcessStart denied{NameRead::access_denied, 0};
    const std::vector<std::pair<RaceCase, std::optional<ProcessId>>> cases{
        {{"earlier_of_two", 103, {{101, at(5)}, {102, at(4)}, {103, at(9)}}, false}, 102},
        {{"same_tick_lower_pid", 103, {{101, at(5)}, {102, at(5)}, {103, at(9)}}, false}, 101},
        {{"known_start_first", 103, {{101, denied}, {102, at(6)}, {103, at(9)}}, false}, 102},
        {{"only_unknown_earlier", 103, {{101, denied}, {102, at(10)}, {103, at(9)}}, false}, 101},
        {{"own_start_unknown", 101, {{101, denied}, {102, at(6)}, {103, at(4)}}, false}, 103},
        {{"this_is_the_earliest", 101, {{101, at(1)}, {102, at(6)}, {103, at(4)}}, true}, std::nullopt},
    };
    for (const auto& [c, running_copy] : cases) {
        SCOPED_TRACE(c.label);
        ScriptedProcesses sys({named("bash"), named("tivax"), named("tivax"), named("tivax")});
        sys.self = c.self;
        for (const auto& [pid, start] : c.starts) sys.starts[pid] = start;
        std::ostringstream out;
        const auto verdict = tivax::app::check_single_instance(sys, "tivax", out);
        EXPECT_EQ(verdict.may_open, c.may_open);
        EXPECT_EQ(verdict.running_copy, running_copy);
    }
}

TEST(GuardFailure, AFailingListEscapesBeforeAnyLine) {
    ScriptedProcesses sys({named("tivax")});
    sys.list_fails = true;
    std::ostringstream out;
    EXPECT_THROW(single_instance_guard(sys, "tivax", out), std::runtime_error);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
