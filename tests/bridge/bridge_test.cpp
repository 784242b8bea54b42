// The protocol: dispatch by name, argument counts, malformed calls, refusal
// of foreign pages.
#include <gtest/gtest.h>

#include "support/bridge_call.hpp"

namespace {

using tivax::bridge::Json;
using namespace tivax::testing;
using Protocol = BridgeFixture;

// Each case pairs a raw message with the text its rejection must begin with, so only that prefix
// is fixed and the rest of the message may say more. The cases cover text that is not JSON, a
// non-object, a missing args field, a non-string name, unknown names (including one with a leading
// underscore), and argument counts that are too low or too high.
TEST_F(Protocol, MalformedAndUnknownCallsRejectWithClearMessages) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "The call is not valid JSON text"},
        {"[]", "A bridge call must be"},
        {R"({"name": "get_user_folder"})", "A bridge call must be"},
        {R"({"name": 3, "args": []})", "A bridge call must be"},
        {R"({"name": "rm_rf", "args": []})", "Unknown operation: rm_rf"},
        {R"({"name": "_select_folder", "args": []})", "Unknown operation: _select_folder"},
        {R"({"name": "py_set_token", "args": []})", "py_set_token takes 1 argument, not 0"},
        {R"({"name": "py_set_token", "args": [1, 2]})", "py_set_token takes 1 argument, not 2"},
        {R"({"name": "choose_folder", "args": [1]})", "choose_folder takes 0 arguments, not 1"},
    };
    for (const auto& [message, expected] : cases) {
        auto outcome = call(bridge, window, message);
        EXPECT_FALSE(outcome.ok) << message;
        // rfind with a start position of 0 can only match at index 0, so it returns 0 exactly when
        // the value starts with the expected text.
        EXPECT_EQ(outcome.value.rfind(expected, 0), 0u) << message << " -> " << outcome.value;
    }
    // The dialogs list builds up across all nine cases, so this single check after the loop covers
    // every rejected call.
    EXPECT_TRUE(window.dialogs.empty()) << "no rejected call may open a dialog";
}

TEST_F(Protocol, ResultsArriveAsJsonText) {
    // The home path carries non-ASCII UTF-8 bytes, and parsing the answer must give back the same
    // bytes.
    sys.home = "/home/\xc3\xa9lise";
    auto outcome = call_op(bridge, window, "get_user_folder");
    ASSERT_TRUE(outcome.ok) << outcome.value;
    EXPECT_EQ(Json::parse(outcome.value), "/home/\xc3\xa9lise");
}

TEST_F(Protocol, FailingOperationRejectsWithItsMessage) {
    sys.command_fails = true;
    auto outcome = call_op(bridge, window, "py_open_fullDiskAccess");
    EXPECT_FALSE(outcome.ok);
    // The rejection must carry the failing operation's message unchanged, with nothing added
    // before or after it.
    EXPECT_EQ(outcome.value, "Cannot start the command 'open'");
}

TEST_F(Protocol, ForeignPagesAndFramesAreRefusedAndNothingRuns) {
    const std::vector<tivax::platform::Caller> strangers{
        {"tivax://app/index.html", "tivax://app", false},  // an iframe of our own page
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8000", true},
        {"file:///opt/tivax/htmlui/index.html", "null", true},
        {"tivax://evil/index.html", "tivax://evil", true},
    };
    // A dialog answer is scripted on purpose: if the guard let choose_folder through, a dialog
    // would be recorded and the final check would fail.
    window.answer = std::vector<std::string>{"/chosen"};
    for (const auto& caller : strangers) {
        auto outcome = call(bridge, window, R"({"name": "choose_folder", "args": []})", caller);
        EXPECT_FALSE(outcome.ok) << caller.href;
        EXPECT_NE(outcome.value.find("may not call"), std::string::npos) << outcome.value;
    }
    EXPECT_TRUE(window.dialogs.empty());
}

}  // namespace
