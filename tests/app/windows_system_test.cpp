// Start-up and the bridge's system facts over the real Windows backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/startup.hpp"
#include "bridge/client_api.hpp"
#include "bridge/page_files.hpp"
#include "platform.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::testing::ScopedVariable;

class RealWindows : public ::testing::Test {
protected:
    tivax::testing::TempFolder temp;
    const fs::path& roaming = temp.path();
    tivax::platform::System& sys = tivax::platform::system();
};

TEST_F(RealWindows, FoldersFollowAppdataAndAreCreated) {
    ScopedVariable appdata("APPDATA", roaming.string());
    ScopedVariable mode("APP_MODE", std::nullopt);
    auto values = tivax::app::start_up(sys, tivax::app::product);
    EXPECT_FALSE(values.MAC);
    EXPECT_EQ(values.app_data_path, roaming.string() + "\\Tivax");
    EXPECT_EQ(values.wbv_path, roaming.string() + "\\WBV_Tivax");
    EXPECT_EQ(values.config_file_path, roaming.string() + "\\Tivax\\config.json");
    EXPECT_EQ(values.url, sys.resource_folder() + "\\htmlui\\index.html");
    EXPECT_TRUE(fs::is_directory(values.app_data_path));
    EXPECT_TRUE(fs::is_directory(values.wbv_path));
}

TEST_F(RealWindows, NoAppdataFailsNamingItAndCreatesNothing) {
    ScopedVariable appdata("APPDATA", std::nullopt);
    try {
        tivax::app::start_up(sys, tivax::app::product);
        ADD_FAILURE() << "start-up without APPDATA must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("APPDATA"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_empty(roaming));
}

TEST_F(RealWindows, UsernameAndHomeFolderComeFromTheSystem) {
    tivax::platform::Window* no_window = nullptr;
    tivax::bridge::ClientAPI api(sys, (roaming / "config.json").string(), no_window);
    {
        ScopedVariable username("USERNAME", "w\xc3\xa9ndy");
        EXPECT_EQ(api.py_get_username(), "w\xc3\xa9ndy");
    }
    {
        ScopedVariable username("USERNAME", std::nullopt);
        ScopedVariable user("USER", "u1");
        EXPECT_EQ(api.py_get_username(), "u1");
    }
    // The shell's profile folder is the one Windows also gives as USERPROFILE.
    const auto profile = tivax::testing::variable("USERPROFILE");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(api.get_user_folder(), *profile);
    EXPECT_EQ(api.py_getdefaultdir(), *profile);
}

// A profile named José, Müller or 张伟 puts those letters in APPDATA and in
// the default install folder; every path must reach Windows as UTF-16, not
// through the ANSI code page.
TEST_F(RealWindows, NonAsciiFoldersHoldTheDataTheTokenAndThePage) {
    using tivax::platform::path_from_utf8;
    using tivax::platform::utf8_from_path;
    const fs::path named = roaming / u8"Tiva\u1E8D-M\u00FCller-\u6E2C\u8A66";
    const std::string named_text = utf8_from_path(named);
    ScopedVariable appdata("APPDATA", named_text);
    ScopedVariable mode("APP_MODE", std::nullopt);

    const auto values = tivax::app::start_up(sys, tivax::app::product);
    EXPECT_EQ(values.app_data_path, named_text + "\\Tivax");
    EXPECT_TRUE(fs::is_directory(named / "Tivax"));
    EXPECT_TRUE(fs::is_directory(named / "WBV_Tivax"));

    tivax::platform::Window* no_window = nullptr;
    tivax::bridge::ClientAPI api(sys, values.config_file_path, no_window);
    const tivax::bridge::Json value = {{"user", "Jos\u00e9"}};
    api.py_set_token(value);
    EXPECT_TRUE(fs::is_regular_file(named / "Tivax" / "config.json"));
    EXPECT_EQ(api.py_get_token(), value);
    api.py_delete_token();
    EXPECT_FALSE(fs::exists(named / "Tivax" / "config.json"));
    EXPECT_EQ(api.py_get_token(), nullptr);

    const fs::path pages = named / "htmlui";
    fs::create_directories(pages / u8"\u00E9t\u00E9");
    std::ofstream(pages / "index.html") << "<p>index</p>";
    std::ofstream(pages / u8"\u00E9t\u00E9" / u8"caf\u00E9.js") << "0;";
    const tivax::bridge::PageFiles files(path_from_utf8(named_text + "\\htmlui"));
    EXPECT_EQ(files.serve({"/", true}).status, 200);
    const auto nested = files.serve({"/%C3%A9t%C3%A9/caf%C3%A9.js", false});
    EXPECT_EQ(nested.status, 200);
    ASSERT_NE(nested.body, nullptr);
    EXPECT_EQ(nested.body->size(), 2u);
}

}  // namespace
