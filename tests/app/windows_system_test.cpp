// Start-up and the bridge's system facts over the real Windows backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/startup.hpp"
#include "bridge/client_api.hpp"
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

}  // namespace
