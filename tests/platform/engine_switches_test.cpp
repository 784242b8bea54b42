// The table of the web engines' switches and what each run mode removes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine_switches.hpp"

namespace {

using namespace tivax::platform::engine_switches;

TEST(EngineSwitches, ProductionWithholdsTheWholeTableAndDevelopmentNothing) {
    for (const Engine engine : {Engine::webkitgtk, Engine::webview2, Engine::wkwebview}) {
        EXPECT_EQ(withheld(engine, true).size(), table(engine).size());
        EXPECT_FALSE(table(engine).empty());
        EXPECT_TRUE(withheld(engine, false).empty());
        std::set<std::string_view> names;
        for (const auto& entry : table(engine)) {
            EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is listed twice";
            EXPECT_FALSE(entry.effect.empty()) << entry.name;
        }
    }
    // Windows removes names one by one, without regard to letter case: no prefixes there.
    for (const auto& entry : table(Engine::webview2)) EXPECT_FALSE(entry.prefix) << entry.name;
}

TEST(EngineSwitches, NamesMatchWholeOrByTheirPrefixExactly) {
    const auto gtk = table(Engine::webkitgtk);
    const std::pair<const char*, bool> cases[] = {
        {"WEBKIT_INSPECTOR_SERVER", true},
        {"WEBKIT_INSPECTOR_HTTP_SERVER", true},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", true},
        {"JSC_useSharedArrayBuffer", true},
        {"JSC_", true},
        {"WEBKIT_INSPECTOR_SERVERS", false},  // a longer name is another variable
        {"WEBKIT_INSPECTOR", false},
        {"webkit_inspector_server", false},   // POSIX names are case-sensitive
        {"JSC", false},
        {"XJSC_useJIT", false},
        {"WEBKIT_DEBUG", false},              // logging only
        {"", false},
    };
    for (const auto& [name, covered] : cases) EXPECT_EQ(covers(gtk, name), covered) << '"' << name << '"';
    EXPECT_FALSE(covers(withheld(Engine::webkitgtk, false), "WEBKIT_INSPECTOR_SERVER"));
}

}  // namespace
