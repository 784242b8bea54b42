// Calls a bridge operation as the page would and waits for its answer.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "support/fake_system.hpp"
#include "support/scripted_window.hpp"

namespace tivax::testing {

inline const platform::Caller own_page{"tivax://app/index.html", "tivax://app", true};

inline platform::Outcome call(bridge::Bridge& bridge, ScriptedWindow& window, const std::string& message,
                              const platform::Caller& caller = own_page) {
    std::optional<platform::Outcome> outcome;
    bridge.handle(message, caller, [&](platform::Outcome o) { outcome = std::move(o); });
    while (!outcome) {
        if (!window.run_next_posted()) return {false, "no answer within the time-out"};
    }
    return *outcome;
}

inline platform::Outcome call_op(bridge::Bridge& bridge, ScriptedWindow& window, const std::string& name,
                                 const bridge::Json& args = bridge::Json::array()) {
    return call(bridge, window, bridge::Json{{"name", name}, {"args", args}}.dump());
}

// A bridge for the shell's own page over a scripted system and window.
struct BridgeFixture : ::testing::Test {
    FakeSystem sys;
    ScriptedWindow window;
    platform::Window* window_handle = &window;
    bridge::ClientAPI api{sys, "/nonexistent/config.json", window_handle};
    bridge::Bridge bridge{api, bridge::PageOrigin::app()};

    void SetUp() override {
        sys.name = "Darwin";  // where every operation runs, the Full Disk Access one included
        bridge.attach(window);
    }
};

}  // namespace tivax::testing
