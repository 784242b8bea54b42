// The page's token kept in the encrypted settings file, through the bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_call.hpp"
#include "support/fake_system.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::bridge::Json;
using namespace tivax::testing;

std::string read_all(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

struct Tokens : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("tivax-token-" + std::to_string(std::random_device()()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path config = folder / "config.json";
    FakeSystem sys;
    ScriptedWindow window;
    tivax::platform::Window* window_handle = &window;
    tivax::bridge::ClientAPI api{sys, config.string(), window_handle};
    tivax::bridge::Bridge bridge{api, tivax::bridge::PageOrigin::app()};

    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
        bridge.attach(window);
    }
    void TearDown() override { fs::remove_all(folder); }

    tivax::platform::Outcome run(const std::string& name, const Json& args = Json::array()) {
        return call_op(bridge, window, name, args);
    }
    Json stored() {
        auto outcome = run("py_get_token");
        EXPECT_TRUE(outcome.ok) << outcome.value;
        return outcome.ok ? Json::parse(outcome.value) : Json("<failed>");
    }
};

TEST_F(Tokens, StoreReadReplaceAndDelete) {
    EXPECT_EQ(stored(), nullptr);
    EXPECT_FALSE(fs::exists(config)) << "a read must not create the file";

    Json first = {{"access", "t0k3n"}, {"expires", 1700000000}, {"scopes", {"backup", "restore"}}};
    ASSERT_TRUE(run("py_set_token", Json::array({first})).ok);
    EXPECT_EQ(stored(), first);
    EXPECT_EQ(stored().dump(), first.dump()) << "member order is kept";

    ASSERT_TRUE(run("py_set_token", Json::array({"second"})).ok);
    EXPECT_EQ(stored(), "second");

    ASSERT_TRUE(run("py_set_token", Json::array({nullptr})).ok);
    EXPECT_TRUE(fs::exists(config));
    EXPECT_EQ(stored(), nullptr);

    for (int i = 0; i < 2; ++i) {  // the second removal finds nothing and is quiet
        auto removed = run("py_delete_token");
        EXPECT_TRUE(removed.ok) << removed.value;
        EXPECT_EQ(removed.value, "null");
        EXPECT_FALSE(fs::exists(config));
        EXPECT_EQ(stored(), nullptr);
    }
}

TEST_F(Tokens, DamagedFileRejectsAndStaysAsItWas) {
    ASSERT_TRUE(run("py_set_token", Json::array({"secret-value"})).ok);
    auto text = read_all(config);
    auto at = text.find("\"cypher\": \"") + 11 + 40;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;

    auto outcome = run("py_get_token");
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.value.empty());
    EXPECT_EQ(outcome.value.find("secret-value"), std::string::npos) << "the message never holds the value";
    EXPECT_EQ(read_all(config), text);
}

TEST_F(Tokens, RemovalRefusedBySystemFailsAndKeepsWhatIsThere) {
    fs::create_directories(config / "inside");  // a folder that is not empty cannot be removed
    auto outcome = run("py_delete_token");
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.value.find(config.string()), std::string::npos) << outcome.value;
    EXPECT_TRUE(fs::is_directory(config / "inside"));
}

// A store killed before its rename leaves a sealed copy named after the file.
TEST_F(Tokens, DeleteRemovesLeftoversOfKilledWritesWithOrWithoutTheFile) {
#ifdef _WIN32
    const std::string leftover = "config.json.tmp-12345678901234567890";
#else
    const std::string leftover = "config.json.tmp-AbC123";
#endif
    const std::vector<std::string> others = {"config.json.tmp-toolong1", "other.tmp-AbC123", "config.json.bak"};
    for (const auto& name : others) std::ofstream(folder / name) << "keep";
    for (bool with_file : {false, true}) {
        if (with_file) {
            ASSERT_TRUE(run("py_set_token", Json::array({"t"})).ok);
        }
        std::ofstream(folder / leftover) << "sealed copy";
        auto removed = run("py_delete_token");
        EXPECT_TRUE(removed.ok) << removed.value;
        EXPECT_FALSE(fs::exists(folder / leftover)) << "with config.json: " << with_file;
        EXPECT_FALSE(fs::exists(config));
        for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
}

TEST_F(Tokens, OverlappingStoresRunInCallOrderWhileOtherCallsAreAnsweredAtOnce) {
    std::vector<std::optional<tivax::platform::Outcome>> answers(5);
    for (int i = 0; i < 5; ++i) {
        bridge.handle(Json{{"name", "py_set_token"}, {"args", {i}}}.dump(), own_page,
                      [&answers, i](tivax::platform::Outcome o) { answers[i] = std::move(o); });
    }
    std::optional<tivax::platform::Outcome> home;
    bridge.handle(R"({"name": "get_user_folder", "args": []})", own_page,
                  [&](tivax::platform::Outcome o) { home = std::move(o); });
    ASSERT_TRUE(home && home->ok) << "a cheap call does not wait for key derivations";
    EXPECT_FALSE(answers[4].has_value());

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(window.run_next_posted());
    for (const auto& answer : answers) EXPECT_TRUE(answer && answer->ok);
    EXPECT_EQ(stored(), 4);
}

TEST_F(Tokens, CallsAfterShutDownAreRefusedNotLost) {
    bridge.shut_down();
    std::optional<tivax::platform::Outcome> outcome;
    bridge.handle(R"({"name": "py_get_token", "args": []})", own_page,
                  [&](tivax::platform::Outcome o) { outcome = std::move(o); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok);
}

}  // namespace
