// The backend's removal of the web engine's switches from this process's
// own environment: production removes each of them whatever its value, and
// nothing else changes; development removes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "engine_switches.hpp"
#include "platform.hpp"

extern char** environ;

namespace {

using namespace tivax::platform::engine_switches;

#ifdef __APPLE__
constexpr Engine engine = Engine::wkwebview;
#else
constexpr Engine engine = Engine::webkitgtk;
#endif

std::map<std::string, std::string> environment_now() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        variables[text.substr(0, equals)] = equals == text.npos ? "" : text.substr(equals + 1);
    }
    return variables;
}

// Every switch of the backend's engine (two names for a prefix), and names
// and values next to them that must stay, each with an odd value.
void set_switches_and_neighbours() {
    const std::string odd_values[] = {"", std::string(64 * 1024, 'x'), "\xff\xfe\x80 not UTF-8", "127.0.0.1:9333", "1"};
    std::size_t next = 0;
    for (const auto& entry : table(engine)) {
        const std::string name(entry.name);
        for (const std::string& variable : entry.prefix ? std::vector{name + "useJIT", name} : std::vector{name}) {
            ASSERT_EQ(setenv(variable.c_str(), odd_values[next++ % std::size(odd_values)].c_str(), 1), 0) << variable;
        }
    }
    const std::pair<const char*, std::string> neighbours[] = {
        {"WEBKIT_INSPECTOR_SERVERS", "127.0.0.1:9334"}, {"XJSC_useJIT", "0"},  {"jsc_useJIT", "0"},
        {"TIVAX_TEST_EMPTY", ""},  {"TIVAX_TEST_LONG", std::string(64 * 1024, 'y')},
        {"TIVAX_TEST_BYTES", "\xff\xfe\x80"}, {"TIVAX_TEST_EQUALS", "a=b=c"},
    };
    for (const auto& [name, value] : neighbours) ASSERT_EQ(setenv(name, value.c_str(), 1), 0) << name;
}

TEST(EngineSwitchesInTheEnvironment, ProductionRemovesEachWhateverItsValueAndNothingElse) {
    set_switches_and_neighbours();
    const auto before = environment_now();
    tivax::platform::system().withhold_engine_switches(true);

    auto expected = before;
    std::erase_if(expected, [](const auto& variable) { return covers(table(engine), variable.first); });
    ASSERT_LT(expected.size(), before.size());
    EXPECT_EQ(environment_now(), expected);
    EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVERS"), std::string("127.0.0.1:9334"));
    EXPECT_EQ(std::getenv("TIVAX_TEST_BYTES"), std::string("\xff\xfe\x80"));
}

TEST(EngineSwitchesInTheEnvironment, DevelopmentKeepsThemAll) {
    set_switches_and_neighbours();
    const auto before = environment_now();
    tivax::platform::system().withhold_engine_switches(false);
    EXPECT_EQ(environment_now(), before);
}

}  // namespace
