// The automation build's arguments and folders (TIVAX_AUTOMATION builds only).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/launcher.hpp"
#include "app/startup.hpp"
#include "support/fake_system.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using tivax::app::Options;
using tivax::app::read_options;
using tivax::testing::FakeSystem;
using tivax::testing::TempFolder;

namespace {

using Arguments = std::vector<std::string>;

std::string refusal(const tivax::app::Edition& edition, const Arguments& arguments) {
    try {
        read_options(edition, arguments);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// TMPDIR for one test: where the temporary folder pair is made.
class TemporaryParent {
public:
    TemporaryParent() {
        const char* old = getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        setenv("TMPDIR", folder.path().c_str(), 1);
    }
    ~TemporaryParent() {
        if (old_.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", old_.c_str(), 1);
    }
    std::vector<fs::path> entries() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) found.push_back(entry.path());
        return found;
    }
    TempFolder folder;

private:
    std::string old_;
};

TEST(AutomationOptions, EachEditionTakesItsOwnDriversArgumentAndFolders) {
    const auto preview = read_options(tivax::app::linux_preview,
                                      {"--page-dir", "/p", "--automation", "--app-data", "/a", "--web-data", "/w"});
    EXPECT_TRUE(preview.automation);
    EXPECT_EQ(preview.remote_debugging_port, 0);
    EXPECT_EQ(preview.page_dir, "/p");
    EXPECT_EQ(preview.app_data_dir, "/a");
    EXPECT_EQ(preview.web_data_dir, "/w");

    const auto product = read_options(tivax::app::product, {"--remote-debugging-port=9222", "--web-data", "/w"});
    EXPECT_TRUE(product.automation);
    EXPECT_EQ(product.remote_debugging_port, 9222);
    EXPECT_FALSE(product.app_data_dir);
    EXPECT_EQ(product.web_data_dir, "/w");
    // Without its argument the automation build's program runs as any other.
    EXPECT_FALSE(read_options(tivax::app::product, {}).automation);
    EXPECT_FALSE(read_options(tivax::app::linux_preview, {}).automation);
}

TEST(AutomationOptions, RefusesWhatADriverCannotHaveMeant) {
    struct Case {
        const tivax::app::Edition* edition;
        Arguments arguments;
        const char* said;
    };
    const Case cases[] = {
        {&tivax::app::linux_preview, {"--remote-debugging-port=9222"}, "Unknown argument: --remote-debugging-port=9222"},
        {&tivax::app::product, {"--automation"}, "Unknown argument: --automation"},
        {&tivax::app::linux_preview, {"--automation", "--automation"}, "Unknown argument: --automation"},
        {&tivax::app::linux_preview, {"--app-data", "/a"}, "give --automation as well"},
        {&tivax::app::product, {"--web-data", "/w"}, "give --remote-debugging-port=<port> as well"},
        {&tivax::app::linux_preview, {"--automation", "--app-data"}, "--app-data needs a folder"},
        {&tivax::app::linux_preview, {"--automation", "--web-data", ""}, "--web-data needs a folder"},
        {&tivax::app::linux_preview, {"--automation", "--app-data", "/a", "--app-data", "/b"}, "Unknown argument: --app-data"},
        {&tivax::app::product, {"--remote-debugging-port="}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=0"}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=65536"}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=92x"}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=-1"}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=+80"}, "needs a port from 1 to 65535"},
        {&tivax::app::product, {"--remote-debugging-port=99999999999"}, "needs a port from 1 to 65535"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += "[" + argument + "]";
        EXPECT_NE(refusal(*c.edition, c.arguments).find(c.said), std::string::npos)
            << shown << " gave: " << refusal(*c.edition, c.arguments);
    }
    EXPECT_EQ(read_options(tivax::app::product, {"--remote-debugging-port=65535"}).remote_debugging_port, 65535);
    EXPECT_EQ(read_options(tivax::app::product, {"--remote-debugging-port=1"}).remote_debugging_port, 1);
}

// A test run never touches the user's folders: those it does not name are a
// private temporary pair, gone when the run ends.
TEST(AutomationFolders, UnnamedFoldersAreAPrivateTemporaryPairRemovedAtTheEnd) {
    TemporaryParent parent;
    FakeSystem sys;
    sys.real_folders = true;
    sys.env["XDG_DATA_HOME"] = "/home/me/.local/share";
    Options options;
    options.automation = true;
    std::string pair;
    {
        const auto values = tivax::app::start_up(sys, tivax::app::linux_preview, options);
        const tivax::app::TemporaryFolder temporary(values.temporary_folder);
        ASSERT_EQ(parent.entries().size(), 1u);
        pair = parent.entries()[0].string();
        EXPECT_EQ(values.temporary_folder, pair);
        EXPECT_EQ(values.app_data_path, pair + "/Tivax");
        EXPECT_EQ(values.wbv_path, pair + "/WBV_Tivax");
        EXPECT_EQ(values.config_file_path, pair + "/Tivax/config.json");
        EXPECT_TRUE(fs::is_directory(values.app_data_path));
        EXPECT_TRUE(fs::is_directory(values.wbv_path));
        EXPECT_EQ(fs::status(pair).permissions() & fs::perms::all, fs::perms::owner_all);
        for (const auto& created : sys.created) EXPECT_EQ(created.find("/home/me"), std::string::npos) << created;
        std::ofstream(values.config_file_path) << "{}";
    }
    EXPECT_TRUE(parent.entries().empty()) << pair << " is still there";
}

TEST(AutomationFolders, NamedFoldersAreTakenAndKept) {
    TempFolder named;  // made before TMPDIR points elsewhere
    TemporaryParent parent;
    FakeSystem sys;
    sys.real_folders = true;
    Options options;
    options.automation = true;
    options.app_data_dir = (named.path() / "app").string();
    options.web_data_dir = (named.path() / "web").string();
    {
        const auto values = tivax::app::start_up(sys, tivax::app::linux_preview, options);
        const tivax::app::TemporaryFolder temporary(values.temporary_folder);
        EXPECT_TRUE(values.temporary_folder.empty());
        EXPECT_TRUE(parent.entries().empty());
        EXPECT_EQ(values.config_file_path, *options.app_data_dir + "/config.json");
        EXPECT_EQ(values.wbv_path, *options.web_data_dir);
    }
    EXPECT_TRUE(fs::is_directory(*options.app_data_dir));
    EXPECT_TRUE(fs::is_directory(*options.web_data_dir));

    // A relative folder is taken from where the test started the program.
    options.app_data_dir = "relative/app";
    {
        const auto values = tivax::app::start_up(sys, tivax::app::linux_preview, options);
        EXPECT_EQ(values.app_data_path, (fs::current_path() / "relative/app").string());
    }
    fs::remove_all("relative");

    // One named, the other temporary.
    options.app_data_dir = (named.path() / "app").string();
    options.web_data_dir.reset();
    const auto values = tivax::app::start_up(sys, tivax::app::linux_preview, options);
    const tivax::app::TemporaryFolder temporary(values.temporary_folder);
    EXPECT_EQ(values.wbv_path, values.temporary_folder + "/WBV_Tivax");
    EXPECT_EQ(values.config_file_path, *options.app_data_dir + "/config.json");
}

TEST(AutomationFolders, AFailedStartLeavesNoTemporaryFolder) {
    TempFolder named;  // made before TMPDIR points elsewhere
    TemporaryParent parent;
    std::ofstream(named.path() / "file") << "in the way";
    FakeSystem sys;
    sys.real_folders = true;
    Options options;
    options.automation = true;
    options.app_data_dir = (named.path() / "file" / "app").string();
    EXPECT_THROW(tivax::app::start_up(sys, tivax::app::linux_preview, options), std::runtime_error);
    EXPECT_TRUE(parent.entries().empty());
}

TEST(AutomationLaunches, BrowserLaunchesAreRecordedNotRun) {
    FakeSystem sys;
    sys.record_browser_launches();
    ::testing::internal::CaptureStderr();
    sys.launch_browser("https://example.com/help?token=secret#part");
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sys.browsed.empty());
    EXPECT_EQ(said, "Browser launch recorded, not run: https://example.com/help\n");

    FakeSystem user;
    user.launch_browser("https://example.com/help?x=1");
    EXPECT_EQ(user.browsed, std::vector<std::string>{"https://example.com/help?x=1"});
}

}  // namespace
