#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/launcher.hpp"
#include "app/startup.hpp"
#include "support/fake_system.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using tivax::app::Edition;
using tivax::testing::FakeSystem;

namespace {

struct FolderCase {
    const char* system;
    std::map<std::string, std::string> env;
    const char* home;
    const char* resources;
    const char* app_data;
    const char* webview_data;
    const char* config_file;
    const char* page;
};

class FolderTable : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderTable, ResolvesFoldersSettingsFileAndPageForEachSystem) {
    const auto& c = GetParam();
    FakeSystem sys;
    sys.name = c.system;
    sys.env = c.env;
    sys.home = c.home;
    sys.resources = c.resources;
    auto values = tivax::app::start_up(sys, tivax::app::product);
    EXPECT_EQ(values.MAC, std::string(c.system) == "Darwin");
    EXPECT_EQ(values.app_mode, "prod");
    EXPECT_EQ(values.app_data_path, c.app_data);
    EXPECT_EQ(values.wbv_path, c.webview_data);
    EXPECT_EQ(values.config_file_path, c.config_file);
    EXPECT_EQ(values.url, c.page);
    EXPECT_EQ(sys.created, (std::vector<std::string>{c.webview_data, c.app_data}));
}

INSTANTIATE_TEST_SUITE_P(
    Systems, FolderTable,
    ::testing::Values(
        FolderCase{"Windows", {{"APPDATA", R"(C:\Users\me\AppData\Roaming)"}}, R"(C:\Users\me)",
                   R"(C:\Program Files\Tivax)", R"(C:\Users\me\AppData\Roaming\Tivax)",
                   R"(C:\Users\me\AppData\Roaming\WBV_Tivax)", R"(C:\Users\me\AppData\Roaming\Tivax\config.json)",
                   R"(C:\Program Files\Tivax\htmlui\index.html)"},
        FolderCase{"Darwin", {}, "/Users/me", "/Applications/Tivax.app/Contents/Resources",
                   "/Users/me/Library/Application Support/Tivax", "/Users/me/Library/Application Support/WBV_Tivax",
                   "/Users/me/Library/Application Support/Tivax/config.json",
                   "/Applications/Tivax.app/Contents/Resources/htmlui/index.html"}),
    [](const auto& info) { return std::string(info.param.system); });

TEST(RunMode, OnlyAnAbsentOrExactProdValueIsProduction) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"prod", true}, {"dev", false}, {"PROD", false}, {"", false}, {"prod ", false}};
    for (const auto& [mode, production] : cases) {
        FakeSystem sys;
        sys.name = "Darwin";
        sys.home = "/Users/me";
        if (mode) sys.env["APP_MODE"] = *mode;
        auto values = tivax::app::start_up(sys, tivax::app::product);
        EXPECT_EQ(values.app_mode, mode.value_or("prod"));
        EXPECT_EQ(values.url, production ? "/opt/tivax/htmlui/index.html" : "http://localhost:5173/index.html")
            << "APP_MODE=" << mode.value_or("<absent>");
        EXPECT_EQ(tivax::app::loop_settings(values).debug, !production);
        // Once, before the window: the engine's switches go in production only.
        EXPECT_EQ(sys.withheld, std::vector<bool>{production}) << "APP_MODE=" << mode.value_or("<absent>");
    }
}

TEST(Folders, RefusedSystemsCreateNothing) {
    FakeSystem linux_box;  // the product refuses every system but Windows and macOS
    EXPECT_THROW(
        {
            try {
                tivax::app::start_up(linux_box, tivax::app::product);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unsupported OS");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(linux_box.created.empty());

    FakeSystem windows;
    windows.name = "Windows";
    try {
        tivax::app::start_up(windows, tivax::app::product);
        ADD_FAILURE() << "Windows without APPDATA must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("APPDATA"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(windows.created.empty());
}

TEST(Folders, LinuxPreviewUsesXdgDataHome) {
    FakeSystem sys;
    sys.env["XDG_DATA_HOME"] = "/tmp/data";
    auto values = tivax::app::start_up(sys, tivax::app::linux_preview);
    EXPECT_EQ(values.app_data_path, "/tmp/data/Tivax");
    EXPECT_EQ(values.wbv_path, "/tmp/data/WBV_Tivax");

    for (const char* unusable : {"", "relative/data"}) {
        FakeSystem fallback;
        fallback.env["XDG_DATA_HOME"] = unusable;
        EXPECT_EQ(tivax::app::get_app_data_path(fallback, tivax::app::linux_preview), "/home/me/.local/share/Tivax");
    }
}

class RealFolders : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tivax-startup-" + std::to_string(std::random_device()()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        sys.name = "Darwin";
        sys.home = root.string();
        sys.real_folders = true;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path support() const { return root / "Library" / "Application Support"; }

    fs::path root;
    FakeSystem sys;
};

TEST_F(RealFolders, ExistingFoldersAreFine) {
    fs::create_directories(support() / "Tivax");
    fs::create_directories(support() / "WBV_Tivax");
    auto values = tivax::app::start_up(sys, tivax::app::product);
    EXPECT_TRUE(fs::is_directory(values.wbv_path));
    EXPECT_TRUE(fs::is_directory(values.app_data_path));
}

TEST_F(RealFolders, FileInPlaceOfWebViewFolderStopsBeforeTheAppDataFolder) {
    fs::create_directories(support());
    std::ofstream(support() / "WBV_Tivax") << "in the way";
    testing::internal::CaptureStderr();
    int status = tivax::app::run_program(sys, tivax::app::product, {}, "0");
    auto report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // As start-up joined it: the pretended system's separator after the real root.
    const std::string webview_folder = root.string() + "/Library/Application Support/WBV_Tivax";
    EXPECT_NE(report.find(webview_folder), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << "one line: " << report;
    EXPECT_EQ(sys.start_failures, std::vector<std::string>{report.substr(0, report.size() - 1)})
        << "the person is shown the same line";
    EXPECT_FALSE(fs::exists(support() / "Tivax"));
}

TEST_F(RealFolders, FileInPlaceOfAppDataFolderKeepsTheWebViewFolder) {
    fs::create_directories(support());
    std::ofstream(support() / "Tivax") << "in the way";
    testing::internal::CaptureStderr();
    EXPECT_EQ(tivax::app::run_program(sys, tivax::app::product, {}, "0"), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(support() / "WBV_Tivax"));
    EXPECT_TRUE(fs::is_regular_file(support() / "Tivax"));
}

TEST(Options, OnlyThePreviewReadsItsCommandLine) {
    using Arguments = std::vector<std::string>;
    EXPECT_FALSE(tivax::app::read_options(tivax::app::product, {"--page-dir", "/x"}).page_dir);
    EXPECT_FALSE(tivax::app::read_options(tivax::app::product, {"--version"}).version);
    EXPECT_TRUE(tivax::app::read_options(tivax::app::linux_preview, {"--version"}).version);
    EXPECT_EQ(tivax::app::read_options(tivax::app::linux_preview, {"--page-dir", "--version"}).page_dir, "--version");
    const std::pair<Arguments, const char*> wrong[]{
        {{"--page-dir"}, "The argument --page-dir needs a folder after it"},
        {{"--page-dir", "/a", "--page-dir", "/b"}, "Unknown argument: --page-dir"},
        {{"--version", "--page-dir", "/a"}, "Unknown argument: --version"},
        {{"/a"}, "Unknown argument: /a"},
        {{"--page-dir=/a"}, "Unknown argument: --page-dir=/a"},
    };
    for (const auto& [arguments, message] : wrong) {
        try {
            tivax::app::read_options(tivax::app::linux_preview, arguments);
            ADD_FAILURE() << "accepted " << arguments.back();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
        }
    }
}

// The preview's page folder at run time: the argument, else the variable,
// else the one beside the program; checked before anything is created.
struct PreviewPageFolder : ::testing::Test {
    tivax::testing::TempFolder temp;
    FakeSystem sys;
    fs::path build = temp.path() / "client" / "dist";
    fs::path other = temp.path() / "other";

    void SetUp() override {
        sys.resources = "/usr/lib/tivax-preview";
        sys.env["XDG_DATA_HOME"] = (temp.path() / "data").string();
        sys.real_folders = true;
        for (const auto& folder : {build, other}) {
            fs::create_directories(folder);
            std::ofstream(folder / "index.html") << "<p>page</p>";
        }
    }
    std::string page_folder(const std::optional<std::string>& argument) {
        tivax::app::Options options;
        options.page_dir = argument;
        return tivax::app::start_up(sys, tivax::app::linux_preview, options).html_path;
    }
};

TEST_F(PreviewPageFolder, ComesFromTheArgumentThenTheVariable) {
    EXPECT_EQ(page_folder(std::nullopt), "/usr/lib/tivax-preview/htmlui");
    sys.env[tivax::app::page_dir_variable] = "";
    EXPECT_EQ(page_folder(std::nullopt), "/usr/lib/tivax-preview/htmlui");
    sys.env[tivax::app::page_dir_variable] = other.string();
    EXPECT_EQ(page_folder(std::nullopt), other.string());
    EXPECT_EQ(page_folder(build.string() + "/"), build.string());
    FakeSystem mac = sys;
    mac.name = "Darwin";
    mac.home = temp.path().string();
    tivax::app::Options asked;
    asked.page_dir = build.string();
    EXPECT_EQ(tivax::app::start_up(mac, tivax::app::product, asked).html_path, "/usr/lib/tivax-preview/htmlui")
        << "the product reads neither";

    // Relative to the folder the preview was started in.
    const auto was = fs::current_path();
    fs::current_path(temp.path() / "client");
    const auto relative = page_folder("./dist");
    fs::current_path(was);
    EXPECT_EQ(relative, build.string());
}

TEST_F(PreviewPageFolder, IsCheckedAsTheBuildChecksIt) {
    const auto client = temp.path() / "client";
    fs::create_directories(client / "node_modules");
    std::ofstream(client / "package.json") << "{}";
    // Which index.html of a project folder needs a build first.
    const std::pair<std::string, bool> pages[]{
        {"<script type=module src=/src/main.tsx></script>", true},
        {"<script type=\"module\" src=\"/src/main.js\"></script>", true},
        {"<SCRIPT SRC='./main.ts?v=2'></SCRIPT>", true},
        {"<script type=module crossorigin src=\"/assets/index-1a2b3c.js\"></script>", false},
        {"<script data-src=\"/src/main.ts\" src=\"/app.js\"></script><script>import('/src/x.ts')</script>", false},
    };
    for (const auto& [page, sources] : pages) {
        std::ofstream(client / "index.html") << page;
        ::testing::internal::CaptureStderr();
        tivax::app::Options options;
        options.page_dir = client.string();
        const auto values = tivax::app::start_up(sys, tivax::app::linux_preview, options);
        const auto warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(values.html_path, client.string());
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
        EXPECT_NE(warning.find(build.string()), std::string::npos) << "names the build's folder: " << warning;
        if (sources) {
            EXPECT_NE(warning.find("holds the page's sources, not a build"), std::string::npos) << page << warning;
            EXPECT_NE(warning.find("npm run build"), std::string::npos) << warning;
            EXPECT_NE(values.page_notice.find("This folder holds the page's sources, not a build"), std::string::npos);
            EXPECT_NE(values.page_notice.find("tivax-preview --page-dir '" + build.string() + "'"), std::string::npos);
        } else {
            EXPECT_NE(warning.find("holds package.json and node_modules"), std::string::npos) << page << warning;
            EXPECT_EQ(values.page_notice, "") << page;
        }
    }

    // index.html as a link: served, and so taken, only when it stays inside
    // the folder. Where links cannot be made (Wine), a plain file stands in.
    const auto linked = temp.path() / "linked";
    fs::create_directories(linked / "pages");
    std::ofstream(linked / "pages" / "start.html") << "<p>page</p>";
    std::error_code no_links;
    fs::create_symlink("pages/start.html", linked / "index.html", no_links);
    if (no_links) std::ofstream(linked / "index.html") << "<p>page</p>";
    EXPECT_EQ(page_folder(linked.string()), linked.string());
    const auto outside = temp.path() / "outside";
    fs::create_directories(outside);
    if (!no_links) fs::create_symlink(other / "index.html", outside / "index.html");

    fs::remove(build / "index.html");
    fs::remove_all(temp.path() / "data");
    std::ofstream(temp.path() / "a file") << "x";
    const std::pair<std::string, std::string> cases[]{
        {build.string(), "has no index.html at its top"},
        {(temp.path() / "missing").string(), "is not a folder"},
        {(temp.path() / "a file").string(), "is not a folder"},
        {"", "is not a folder"},
        {outside.string(), no_links ? "has no index.html at its top"
                                    : "holds index.html as a link to a file outside it, which the window does not serve"},
    };
    for (const auto& [folder, why] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(tivax::app::run_program(sys, tivax::app::linux_preview, {"--page-dir", folder}, "0"), 1) << folder;
        const auto report = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find(why), std::string::npos) << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
    EXPECT_FALSE(fs::exists(temp.path() / "data")) << "nothing is created for a folder that is refused";
}

}  // namespace
