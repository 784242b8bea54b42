// The real tivax.exe (release settings) started as a user or a script would
// start it, on a system without the WebView2 Runtime (Wine): everything
// before the web view runs for real. Its error stream is a file, so no
// start-up message box may wait for a click.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "support/windows_start.hpp"

namespace {

namespace fs = std::filesystem;

struct Ended {
    DWORD status = 0;
    std::string out;
    std::string err;
};

// In text mode, as a reader of the stream sees it ("\r\n" read as "\n").
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool same_name(std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    }
    return true;
}

// This process's environment with APPDATA set to `appdata`, or left out
// when `appdata` is empty.
std::wstring environment_with(const std::wstring& appdata) {
    std::wstring block;
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        if (same_name(entry, L"APPDATA")) continue;
        block += entry;
        block += L'\0';
    }
    FreeEnvironmentStringsW(own);
    if (!appdata.empty()) block += L"APPDATA=" + appdata + L'\0';
    return block + L'\0';
}

HANDLE inheritable_file(const fs::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

class StartUp : public ::testing::Test {
protected:
    void TearDown() override {
        if (stand_in != nullptr) {
            TerminateProcess(stand_in, 0);
            WaitForSingleObject(stand_in, 10000);
            CloseHandle(stand_in);
        }
    }

    // Runs tivax.exe in an empty working folder of its own, its output
    // streams into files; ends it (and fails) after a minute.
    Ended run_tivax(const std::wstring& appdata, const fs::path& program = TIVAX_PRODUCT_EXE) {
        const fs::path work = temp.path() / ("run" + std::to_string(++runs));
        fs::create_directories(work);
        const HANDLE out = inheritable_file(temp.path() / "out.txt");
        const HANDLE err = inheritable_file(temp.path() / "err.txt");
        STARTUPINFOW startup{};
        startup.cb = static_cast<DWORD>(sizeof startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = err;
        std::wstring line = L"\"" + program.wstring() + L"\"";
        std::wstring environment = environment_with(appdata);
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                            CREATE_UNICODE_ENVIRONMENT, environment.data(), work.c_str(), &startup,
                                            &process);
        CloseHandle(out);
        CloseHandle(err);
        EXPECT_TRUE(started) << "cannot start " << program;
        Ended ended;
        if (!started) return ended;
        CloseHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            ADD_FAILURE() << "tivax.exe did not end within a minute (a message box waiting?)";
        }
        GetExitCodeProcess(process.hProcess, &ended.status);
        CloseHandle(process.hProcess);
        ended.out = read_file(temp.path() / "out.txt");
        ended.err = read_file(temp.path() / "err.txt");
        EXPECT_TRUE(fs::is_empty(work)) << "tivax.exe wrote into its working folder";
        return ended;
    }

    std::set<std::string> entries(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    tivax::testing::TempFolder temp;
    HANDLE stand_in = nullptr;
    int runs = 0;
};

// One line with something on it, ending in a line break.
bool one_line(const std::string& text) {
    return text.size() > 1 && text.find('\n') == text.size() - 1 && text.find_first_not_of(" \r\n") != std::string::npos;
}

TEST_F(StartUp, ALoneStartMakesBothFoldersAndFailsCleanlyWithoutTheRuntime) {
    const fs::path appdata = temp.path() / "Roaming";
    fs::create_directories(appdata);
    const Ended ended = run_tivax(appdata.wstring());
    EXPECT_EQ(ended.status, 1u) << ended.err;
    EXPECT_EQ(ended.out, "No tivax process was running\n");
    EXPECT_TRUE(one_line(ended.err)) << ended.err;
    EXPECT_NE(ended.err.find("The WebView2 Runtime is not installed"), std::string::npos) << ended.err;
    EXPECT_EQ(entries(appdata), (std::set<std::string>{"Tivax", "WBV_Tivax"}));
    EXPECT_TRUE(fs::is_directory(appdata / "Tivax"));
    EXPECT_TRUE(fs::is_directory(appdata / "WBV_Tivax"));
}

TEST_F(StartUp, ASecondCopyFindsTheFirstAndLeavesItAlone) {
    // A stand-in named tivax.exe plays the first copy.
    const fs::path first = temp.path() / "first" / "tivax.exe";
    fs::create_directories(first.parent_path());
    fs::copy_file(STAND_IN_EXE, first);
    stand_in = tivax::testing::start_program(first);
    ASSERT_NE(stand_in, nullptr);

    const fs::path appdata = temp.path() / "Roaming";
    fs::create_directories(appdata);
    const Ended ended = run_tivax(appdata.wstring());
    EXPECT_EQ(ended.status, 0u) << ended.err;
    EXPECT_EQ(ended.out, "Yes a tivax process was running\n");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(WaitForSingleObject(stand_in, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the first copy was ended";
}

TEST_F(StartUp, WithoutAppdataItSaysSoAndCreatesNothing) {
    const Ended ended = run_tivax(L"");
    EXPECT_EQ(ended.status, 1u);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "The environment variable APPDATA is not set\n");
}

TEST_F(StartUp, AFileWhereTheWebViewFolderBelongsStopsItBeforeAnythingElse) {
    const fs::path appdata = temp.path() / "Roaming";
    fs::create_directories(appdata);
    std::ofstream(appdata / "WBV_Tivax") << "not a folder";
    const Ended ended = run_tivax(appdata.wstring());
    EXPECT_EQ(ended.status, 1u);
    EXPECT_EQ(ended.out, "");
    EXPECT_TRUE(one_line(ended.err)) << ended.err;
    EXPECT_NE(ended.err.find("WBV_Tivax"), std::string::npos) << ended.err;
    EXPECT_EQ(entries(appdata), (std::set<std::string>{"WBV_Tivax"})) << "Tivax was created all the same";
    EXPECT_TRUE(fs::is_regular_file(appdata / "WBV_Tivax"));
}

// The default install folder holds the profile name, so a user called
// José, Müller or 张伟 starts the program from such a folder.
TEST_F(StartUp, FromANonAsciiFolderItFindsItsPageAndMakesItsFolders) {
    const fs::path built = fs::path(TIVAX_PRODUCT_EXE).parent_path();
    const fs::path installed = temp.path() / u8"Tiva\u1E8D-M\u00FCller-\u6E2C\u8A66";
    fs::create_directories(installed);
    fs::copy_file(TIVAX_PRODUCT_EXE, installed / "tivax.exe");
    fs::copy_file(built / "WebView2Loader.dll", installed / "WebView2Loader.dll");
    fs::copy(built / "htmlui", installed / "htmlui", fs::copy_options::recursive);
    const fs::path appdata = temp.path() / u8"Jos\u00E9-\u5F20\u4F1F" / "Roaming";
    fs::create_directories(appdata);

    const Ended ended = run_tivax(appdata.wstring(), installed / "tivax.exe");
    EXPECT_EQ(ended.status, 1u) << ended.err;
    EXPECT_EQ(ended.out, "No tivax process was running\n");
    EXPECT_TRUE(one_line(ended.err)) << ended.err;
    EXPECT_EQ(ended.err.find("is missing"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("The WebView2 Runtime is not installed"), std::string::npos) << ended.err;
    EXPECT_EQ(entries(appdata), (std::set<std::string>{"Tivax", "WBV_Tivax"}));
}

// A mingw build loads the WebView2 loader from its own folder at run time.
TEST_F(StartUp, WithoutTheLoaderBesideItItSaysWhichFileIsMissing) {
    const fs::path alone = temp.path() / "alone" / "tivax.exe";
    fs::create_directories(alone.parent_path());
    fs::copy_file(TIVAX_PRODUCT_EXE, alone);
    const fs::path appdata = temp.path() / "Roaming";
    fs::create_directories(appdata);
    const Ended ended = run_tivax(appdata.wstring(), alone);
    EXPECT_EQ(ended.status, 1u);
    EXPECT_EQ(ended.out, "No tivax process was running\n");
    // Its page folder is missing too, which it says first.
    EXPECT_NE(ended.err.find("Cannot load WebView2Loader.dll from the program's folder"), std::string::npos)
        << ended.err;
}

}  // namespace
