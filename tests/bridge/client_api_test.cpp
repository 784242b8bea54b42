// The native services behind the page's calls, with scripted dialogs and a
// scripted system, plus the real command runner with a stand-in `open`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "support/bridge_call.hpp"
#include "support/environment.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::bridge::Json;
using tivax::platform::DialogKind;
using namespace tivax::testing;

struct Services : BridgeFixture {
    // On failure the test is marked as failed but a "<failed>" string is returned instead of
    // throwing, so the caller's EXPECT_EQ still runs and shows the mismatch.
    Json result_of(const std::string& name) {
        auto outcome = call_op(bridge, window, name);
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.value;
        return outcome.ok ? Json::parse(outcome.value) : Json("<failed>");
    }
};

TEST_F(Services, EveryPickerOpensItsDialogAndGivesTheFirstPathOrNull) {
    struct Picker {
        const char* name;
        DialogKind kind;
        bool restore;
    };
    const std::vector<Picker> pickers{
        {"choose_folder", DialogKind::choose_folder, false},
        {"choose_file_to_exclude", DialogKind::open_file, false},
        {"choose_folder_to_exclude", DialogKind::choose_folder, false},
        {"py_dorestorebtn", DialogKind::choose_folder, true},
        {"py_dorestoredropboxbtn", DialogKind::choose_folder, true},
    };
    // A dialog that returns two paths answers the first one, while an empty list and no answer at
    // all (nullopt) both answer null.
    const std::vector<std::pair<std::optional<std::vector<std::string>>, Json>> answers{
        {std::vector<std::string>{"/Users/me/Dropbox", "/second"}, "/Users/me/Dropbox"},
        {std::vector<std::string>{}, nullptr},
        {std::nullopt, nullptr},
    };
    for (const auto& picker : pickers) {
        for (const auto& [answer, path] : answers) {
            window.answer = answer;
            // The dialogs are cleared on each round, so the check below sees only the dialog
            // opened by this one call.
            window.dialogs.clear();
            auto result = result_of(picker.name);
            // Restore pickers wrap the path in an object, for example {"pathdestination":
            // "/Users/me/Dropbox"} or {"pathdestination": null}, while the other pickers answer
            // the bare path or null.
            const Json expected = picker.restore ? Json{{"pathdestination", path}} : path;
            EXPECT_EQ(result, expected) << picker.name;
            EXPECT_EQ(window.dialogs, std::vector<DialogKind>{picker.kind}) << picker.name;
        }
    }
}

TEST_F(Services, PickerBeforeTheWindowExistsFails) {
    // Only a failure with some non-empty message is required, not any particular wording.
    window_handle = nullptr;
    auto outcome = call_op(bridge, window, "choose_folder");
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.value.empty());
}

TEST_F(Services, HomeFolderIsReadAtEachCallWhileTheDefaultFolderIsFixed) {
    EXPECT_EQ(result_of("get_user_folder"), "/home/me");
    EXPECT_EQ(result_of("py_getdefaultdir"), "/home/me");
    sys.home = "/home/moved";
    EXPECT_EQ(result_of("get_user_folder"), "/home/moved");
    // After home moves, get_user_folder follows it but py_getdefaultdir still answers "/home/me",
    // so only the first one reads home again on each call.
    EXPECT_EQ(result_of("py_getdefaultdir"), "/home/me");
}

TEST_F(Services, UsernamePrefersANonEmptyUSERNAMEThenUSERAsItIs) {
    // An empty USERNAME falls through to USER, and an empty USER is returned as "" rather than
    // null. Null comes only when neither variable gives a usable value: for example, an empty
    // USERNAME with no USER set gives null.
    const std::vector<std::pair<std::map<std::string, std::string>, Json>> cases{
        {{{"USERNAME", ""}, {"USER", "u1"}}, "u1"},
        {{{"USERNAME", "u2"}, {"USER", "u1"}}, "u2"},
        {{{"USERNAME", "u2"}}, "u2"},
        {{}, nullptr},
        {{{"USER", ""}}, ""},
        {{{"USERNAME", ""}}, nullptr},
    };
    for (const auto& [env, expected] : cases) {
        sys.env = env;
        EXPECT_EQ(result_of("py_get_username"), expected) << Json(env).dump();
    }
}

TEST_F(Services, FullDiskAccessRunsOpenWithTheSettingsLinkOnly) {
    EXPECT_EQ(result_of("py_open_fullDiskAccess"), nullptr);
    // Exactly one command is run: "open", with the settings link as its only argument.
    ASSERT_EQ(sys.commands.size(), 1u);
    EXPECT_EQ(sys.commands[0].first, "open");
    EXPECT_EQ(sys.commands[0].second,
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
}

TEST_F(Services, FullDiskAccessFailsAtOnceOffMacosAndRunsNothing) {
    // Each non-macOS name is refused before anything runs, and the message names the system. The
    // single check after the loop covers all three names.
    for (const char* system : {"Linux", "Windows", "FreeBSD"}) {
        sys.name = system;
        const auto outcome = call_op(bridge, window, "py_open_fullDiskAccess");
        EXPECT_FALSE(outcome.ok) << system;
        EXPECT_EQ(outcome.value, std::string("Full Disk Access is a macOS setting: there is nothing to open on ") + system);
    }
    EXPECT_TRUE(sys.commands.empty());
}

// The real command runner: `open` is found through PATH, gets exactly one
// argument, its exit status is ignored, and a missing command fails.
class RealOpenCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // A random number in the folder name keeps separate runs from sharing one folder.
        folder = fs::temp_directory_path() / ("tivax-open-" + std::to_string(std::random_device()()));
        fs::create_directories(folder);
        // The old PATH is kept so that a test can put its folder in front of it and still find
        // other programs.
        saved_path = variable("PATH").value_or("");
    }
    void TearDown() override {
        path.reset();
        fs::remove_all(folder);
    }
    // optional::emplace destroys any ScopedVariable it already holds before it constructs the new
    // one.
    void search_path(const std::string& value) { path.emplace("PATH", value); }

    fs::path folder;
    std::string saved_path;
    std::optional<ScopedVariable> path;
    tivax::platform::Window* no_window = nullptr;
};

#ifndef _WIN32
// A shell script stands in for `open`.
TEST_F(RealOpenCommand, StandInOpenRunsOnlyOnMacosWithExactlyTheLink) {
    auto record = folder / "args.txt";
    {
        std::ofstream script(folder / "open");
        // The script writes the argument count and then each argument on its own line, and exits
        // with status 3. For one argument the record reads "1\n<link>\n", and the non-zero exit
        // checks that the status is ignored.
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\nexit 3\n";
    }
    // owner_all sets the execute bit, so the script can be started when it is found through PATH.
    fs::permissions(folder / "open", fs::perms::owner_all);
    // The temp folder comes first in PATH, so this script is found before any system `open`.
    search_path(folder.string() + path_list_separator + saved_path);

    tivax::bridge::ClientAPI real(tivax::platform::system(), "/nonexistent/config.json", no_window);
    if (tivax::platform::system().system_name() != "Darwin") {
        // Debian's `open` is xdg-open: it must not be run at all.
        EXPECT_THROW(real.py_open_fullDiskAccess(), std::runtime_error);
        // The missing record file shows that the script never started, not merely that its result
        // was ignored.
        EXPECT_FALSE(fs::exists(record));
        return;
    }
    EXPECT_EQ(real.py_open_fullDiskAccess(), nullptr);
    std::stringstream args;
    args << std::ifstream(record).rdbuf();
    EXPECT_EQ(args.str(), "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n");
}
#endif

TEST_F(RealOpenCommand, NoOpenCommandFailsClearly) {
    // PATH names only the temp folder, which holds no `open`. On Darwin the error must name
    // 'open'; on other systems the macOS-only refusal comes before any search.
    search_path(folder.string());
    tivax::bridge::ClientAPI real(tivax::platform::system(), "/nonexistent/config.json", no_window);
    try {
        real.py_open_fullDiskAccess();
        // This line is reached only if the call did not throw.
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& error) {
        const bool mac = tivax::platform::system().system_name() == "Darwin";
        EXPECT_NE(std::string(error.what()).find(mac ? "'open'" : "Full Disk Access is a macOS setting"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
