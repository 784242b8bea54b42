// The count over the real Toolhelp process list, with copies of a helper
// program of this test's own under chosen file names.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/guard.hpp"
#include "support/temp_folder.hpp"
#include "support/windows_start.hpp"
#include "platform.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::app::count_process_running;

class HelperCopies : public ::testing::Test {
protected:
    void TearDown() override {
        for (HANDLE process : running) {
            TerminateProcess(process, 0);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }

    // Starts the helper as <its own folder>\<file_name>; the names may differ
    // in letter case only, which one folder could not hold.
    void start(const std::string& file_name) {
        const fs::path place = folder / std::to_string(running.size());
        fs::create_directories(place);
        const fs::path program = place / file_name;
        fs::copy_file(GUARD_PROCESS_HELPER, program);
        HANDLE process = tivax::testing::start_program(program);
        const DWORD error = process == nullptr ? GetLastError() : 0;
        ASSERT_NE(process, nullptr) << file_name << ": CreateProcess failed with error " << error;
        running.push_back(process);
    }

    tivax::testing::TempFolder temp;
    const fs::path& folder = temp.path();
    std::vector<HANDLE> running;
    tivax::platform::System& sys = tivax::platform::system();
};

TEST_F(HelperCopies, TivaxExeCountsAsTivaxWhateverTheLetterCaseAndOtherNamesDoNot) {
    const auto before = count_process_running(sys, "tivax");
    start("tivax.exe");
    EXPECT_EQ(count_process_running(sys, "tivax"), before + 1);
    start("TIVAX.EXE");
    start("tivax2.exe");
    start("tivax.exe.exe");
    EXPECT_EQ(count_process_running(sys, "tivax"), before + 2);
    EXPECT_EQ(count_process_running(sys, "TiVaX"), before + 2);
    // This test process counts too: it runs its own file.
    EXPECT_EQ(count_process_running(sys, "tivax2"), 2u);
    EXPECT_EQ(count_process_running(sys, "tivax.exe"), 2u) << "only one .exe comes off";
}

// This process started before the helpers it starts; an ended helper is no
// longer running, even while a handle to it stays open.
TEST_F(HelperCopies, StartTimesFollowTheOrderOfStarting) {
    using tivax::platform::NameRead;
    const auto self = sys.read_process_start(sys.current_process_id());
    ASSERT_EQ(self.status, NameRead::ok);
    EXPECT_EQ(sys.current_process_id(), GetCurrentProcessId());
    start("first.exe");
    Sleep(30);  // so that the later start is strictly later
    start("second.exe");
    const auto first = sys.read_process_start(GetProcessId(running[0]));
    const auto second = sys.read_process_start(GetProcessId(running[1]));
    ASSERT_EQ(first.status, NameRead::ok);
    ASSERT_EQ(second.status, NameRead::ok);
    EXPECT_LE(self.time, first.time);
    EXPECT_LT(first.time, second.time);

    ASSERT_TRUE(TerminateProcess(running[0], 0));
    ASSERT_EQ(WaitForSingleObject(running[0], 10000), WAIT_OBJECT_0);
    EXPECT_EQ(sys.read_process_start(GetProcessId(running[0])).status, NameRead::vanished);
}

// Every process of this user carries this process's user SID, which the
// guard compares; an ended process has none, even while a handle to it
// stays open.
TEST_F(HelperCopies, ProcessesOfThisUserCarryItsSid) {
    using tivax::platform::NameRead;
    const auto self = sys.read_process_user(sys.current_process_id());
    ASSERT_EQ(self.status, NameRead::ok);
    EXPECT_TRUE(self.user.starts_with("S-1-")) << self.user;
    start("tivax.exe");
    const DWORD pid = GetProcessId(running[0]);
    const auto helper = sys.read_process_user(pid);
    EXPECT_EQ(helper.status, NameRead::ok);
    EXPECT_EQ(helper.user, self.user);

    ASSERT_TRUE(TerminateProcess(running[0], 0));
    ASSERT_EQ(WaitForSingleObject(running[0], 10000), WAIT_OBJECT_0);
    EXPECT_EQ(sys.read_process_user(pid).status, NameRead::vanished);
}

// A hard link of a helper runs the same file, whatever its name; a copy
// of its bytes is another file.
TEST_F(HelperCopies, ProcessesRunningOneFileShareItsId) {
    using tivax::platform::NameRead;
    start("original.exe");
    const fs::path original = folder / "0" / "original.exe";
    const fs::path linked = folder / "linked.exe";
    ASSERT_TRUE(CreateHardLinkW(linked.wstring().c_str(), original.wstring().c_str(), nullptr)) << GetLastError();
    HANDLE process = tivax::testing::start_program(linked);
    ASSERT_NE(process, nullptr);
    running.push_back(process);
    start("copy.exe");
    const auto first = sys.read_process_file(GetProcessId(running[0]));
    const auto link = sys.read_process_file(GetProcessId(running[1]));
    const auto copy = sys.read_process_file(GetProcessId(running[2]));
    ASSERT_EQ(first.status, NameRead::ok);
    EXPECT_EQ(link.status, NameRead::ok);
    EXPECT_EQ(link.id, first.id);
    EXPECT_EQ(copy.status, NameRead::ok);
    EXPECT_NE(copy.id, first.id);
    EXPECT_NE(sys.read_process_file(sys.current_process_id()).id, first.id);
}

// The exit that cannot wait ends a command that run_command still waits for.
TEST_F(HelperCopies, EndStartedProgramsEndsAWaitedCommand) {
    const fs::path program = folder / "stalled-open.exe";
    fs::copy_file(GUARD_PROCESS_HELPER, program);
    std::thread waiting([&] { sys.run_command(program.string(), {}); });
    DWORD pid = 0;
    while (pid == 0) {
        for (auto id : sys.process_ids()) {
            if (sys.read_process_name(id).name == "stalled-open") pid = static_cast<DWORD>(id);
        }
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // Seen in the list a moment before run_command holds it: asked again
    // until it ends, for a few seconds at most (the helper sleeps a minute).
    DWORD ended = WAIT_TIMEOUT;
    for (int attempt = 0; attempt < 500 && ended == WAIT_TIMEOUT; ++attempt) {
        sys.end_started_programs();
        ended = WaitForSingleObject(process, 10);
    }
    waiting.join();
    DWORD code = 0;
    EXPECT_EQ(ended, WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 1u) << "ended by end_started_programs, not by itself";
    CloseHandle(process);
}

}  // namespace
