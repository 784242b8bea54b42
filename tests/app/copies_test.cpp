// A later start's request to the running copy: its text, what the later
// start says for each answer, and what the running copy's window does.
#include "app/copies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_system.hpp"
#include "support/scripted_window.hpp"

namespace {

using tivax::app::answer_copy;
using tivax::app::read_show_window_request;
using tivax::app::show_running_copy;
using tivax::app::show_window_request;
using tivax::platform::CopyAnswer;

// A token is carried only if it has at most 256 characters and no space, control or non-ASCII
// byte. Any other token gives the bare request.
TEST(ShowWindowRequest, CarriesAPrintableTokenAndLeavesOthersOut) {
    const std::string longest(256, 'a');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "show-window\n"},
        {"host-1-2-xdg_TIME123456", "show-window host-1-2-xdg_TIME123456\n"},
        {longest, "show-window " + longest + "\n"},
        {longest + "a", "show-window\n"},
        {"two words", "show-window\n"},
        {"line\nbreak", "show-window\n"},
        {"tab\there", "show-window\n"},
        {"caf\xc3\xa9", "show-window\n"},
    };
    for (const auto& [token, request] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(show_window_request(token), request);
        const auto read = read_show_window_request(request);
        ASSERT_TRUE(read.has_value());
        // A bare request reads back as an empty token, including when a token was given but left
        // out.
        EXPECT_EQ(*read, request == "show-window\n" ? "" : token);
    }
}

TEST(ShowWindowRequest, ReadsNothingThatIsNotOneWellFormedRequest) {
    // Each text is off by one detail: a missing or doubled newline, a wrong word or case, a stray
    // or doubled space, two tokens, CR LF, or an embedded NUL. The explicit length 16 keeps the
    // NUL in the string.
    for (const std::string& text : std::vector<std::string>{"", "show-window", "show-window\n\n", "show-windows\n", "SHOW-WINDOW\n",
                                   "show-window \n", "show-window  token\n", "show-window a b\n", " show-window\n",
                                   "show-window\r\n", std::string("show-window a\0b\n", 16)}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_show_window_request(text).has_value());
    }
}

TEST(ShowRunningCopy, AsksThatCopyOnceWithinASecondAndSaysOnlyWhatWentWrong) {
    const std::vector<std::pair<CopyAnswer, std::string>> cases{
        {CopyAnswer::done, ""},
        {CopyAnswer::not_found, ""},
        {CopyAnswer::refused, "The running Tivax did not show its window\n"},
        {CopyAnswer::no_answer, "The running Tivax did not answer within a second; its window is left as it is\n"},
    };
    // done and not_found print nothing, while refused and no_answer each print one line to err.
    for (const auto& [answer, said] : cases) {
        SCOPED_TRACE(said);
        tivax::testing::FakeSystem sys;
        sys.activation = "abc_TIME42";
        sys.copy_answer = answer;
        std::ostringstream err;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(show_running_copy(sys, 4321, err), answer);
        EXPECT_EQ(err.str(), said);
        ASSERT_EQ(sys.asked.size(), 1u);
        EXPECT_EQ(sys.asked[0], std::make_pair(tivax::platform::ProcessId{4321}, std::string("show-window abc_TIME42\n")));
        // Together with the next check, this pins the deadline to one second after the call,
        // within the time the call took.
        EXPECT_GE(sys.ask_deadline, before + std::chrono::seconds(1));
        EXPECT_LE(sys.ask_deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
}

TEST(ShowRunningCopy, AFailureToAskIsOneLineNotAnException) {
    tivax::testing::FakeSystem sys;
    sys.ask_fails = true;
    std::ostringstream err;
    // A failed ask is reported as not_found, with the error's own text on one line instead of a
    // thrown exception.
    EXPECT_EQ(show_running_copy(sys, 7, err), CopyAnswer::not_found);
    EXPECT_EQ(err.str(), "Cannot ask the running Tivax to show its window: Cannot make a socket\n");
}

TEST(AnswerCopy, AWellFormedRequestBringsTheWindowForwardWithItsToken) {
    tivax::testing::ScriptedWindow window;
    EXPECT_TRUE(answer_copy(window, "show-window tok_TIME9\n"));
    EXPECT_TRUE(answer_copy(window, "show-window\n"));
    EXPECT_FALSE(answer_copy(window, "raise\n"));
    EXPECT_FALSE(answer_copy(window, "show-window bad token\n"));
    // Only the two well-formed requests reach the window, in order, with an empty string for the
    // bare one.
    EXPECT_EQ(window.fronted, (std::vector<std::string>{"tok_TIME9", ""}));

    window.front_taken = false;  // a window that is closing
    // Even a well-formed request answers false when the window does not take the front.
    EXPECT_FALSE(answer_copy(window, "show-window\n"));
}

}  // namespace
