// Where bridge calls run and how the bridge ends: token work and commands
// off the UI thread, replaced stores skipped, and a shutdown that keeps
// the last store and drops what no page can receive any more.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/config_file.hpp"
#include "store/limits.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::bridge::Json;
using tivax::platform::Outcome;
using namespace tivax::testing;

// A gate that a worker thread stops at until the test opens it.
class Gate {
public:
    // The arrival is counted and announced before blocking, so a thread in wait_until_reached
    // wakes even while this thread stays held. Once the gate is open, each later pass goes
    // straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // This returns once any thread has arrived; it does not wait for the gate to open.
    void wait_until_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return arrived_ > 0; });
    }
    // Nothing closes the gate again, so every later pass goes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Holds the token worker inside its first answer, so that the calls made
// meanwhile are all queued when it goes on.
class GatedWindow : public ScriptedWindow {
public:
    Gate gate;
    bool first = true;
    void post(std::function<void()> task) override {
        // std::exchange clears first and returns its old value, so only the very first post stops
        // at the gate, and its task is queued only after the gate opens.
        if (std::exchange(first, false)) gate.pass();
        ScriptedWindow::post(std::move(task));
    }
};

class BlockingCommandSystem : public FakeSystem {
public:
    Gate gate;
    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        // The command is held before it is recorded, so sys.commands stays empty until the test
        // opens the gate.
        gate.pass();
        FakeSystem::run_command(program, args);
    }
};

struct Lanes : ::testing::Test {
    tivax::testing::TempFolder temp;
    // This reference binds to temp's path, which works because temp is declared, and so built,
    // first. config depends on it in the same way.
    const fs::path& folder = temp.path();
    fs::path config = folder / "config.json";
    BlockingCommandSystem sys;
    GatedWindow window;
    tivax::platform::Window* window_handle = &window;
    std::optional<tivax::bridge::ClientAPI> api;
    std::optional<tivax::bridge::Bridge> bridge;
    // There is one slot for each send, and a slot stays empty until that call's callback has run.
    std::vector<std::optional<Outcome>> answers;

    void SetUp() override {
        sys.name = "Darwin";  // where the Full Disk Access call runs its command
        open_bridge(config);
    }
    // Both gates are opened before the bridge is reset, so no worker is still parked at a gate
    // when the bridge is destroyed.
    void TearDown() override {
        window.gate.open();
        sys.gate.open();
        bridge.reset();
    }
    void open_bridge(const fs::path& config_path) {
        // The old bridge is dropped first because it was built on the api that emplace is about to
        // replace.
        bridge.reset();
        api.emplace(sys, config_path.string(), window_handle);
        bridge.emplace(*api, tivax::bridge::PageOrigin::app());
        bridge->attach(window);
    }
    // Sends a call; its answer lands in answers[returned index].
    std::size_t send(const std::string& name, const Json& args = Json::array()) {
        // The slot is added before handle runs, because a call that is refused at once runs its
        // callback inside handle and writes answers[index].
        answers.emplace_back();
        const auto index = answers.size() - 1;
        bridge->handle(Json{{"name", name}, {"args", args}}.dump(), own_page,
                       [this, index](Outcome outcome) { answers[index] = std::move(outcome); });
        return index;
    }
    // Parks the token worker at the gate behind a first call.
    void hold_token_worker() {
        // The answer to this read is the window's first post, which GatedWindow holds at its gate,
        // so the token worker stays parked there.
        send("py_get_token");
        window.gate.wait_until_reached();
    }
    void settle_all() {
        for (;;) {
            bool open = false;
            // open becomes true as soon as any slot still lacks an answer.
            for (const auto& answer : answers) open = open || !answer;
            if (!open) return;
            // Posted tasks run one at a time. If nothing is posted while an answer is still
            // missing, the assertion ends the test instead of looping forever.
            ASSERT_TRUE(window.run_next_posted()) << "a call never settled";
        }
    }
};

// Trace: "a" is followed by "b" before any read, so "a" is skipped. "b" is likewise skipped in
// favour of "c". "c" is followed by a read, so it runs and fails because the folder is missing.
// "d" comes last and also runs and fails.
TEST_F(Lanes, AStoreReplacedBeforeAnyReadIsSkippedButResolves) {
    // The folder is missing, so every store that really runs fails.
    open_bridge(folder / "missing" / "config.json");
    hold_token_worker();
    const auto replaced = send("py_set_token", {"a"});
    const auto last = send("py_set_token", {"b"});
    const auto followed_by_read = send("py_set_token", {"c"});
    const auto read = send("py_get_token");
    const auto after_read = send("py_set_token", {"d"});
    window.gate.open();
    settle_all();

    EXPECT_TRUE(answers[replaced]->ok) << "a replaced store resolves without running";
    EXPECT_TRUE(answers[last]->ok) << "replaced by the next store, too";
    EXPECT_FALSE(answers[followed_by_read]->ok) << "a read follows it, so it runs";
    EXPECT_TRUE(answers[read]->ok);
    EXPECT_FALSE(answers[after_read]->ok) << "the last store runs";
}

TEST_F(Lanes, ShutDownDropsReadsAndKeepsTheLastStore) {
    hold_token_worker();
    send("py_set_token", {"first"});
    const auto read = send("py_get_token");
    send("py_delete_token");
    send("py_set_token", Json::array({Json{{"kept", true}}}));
    const auto read_after = send("py_get_token");
    // The queued stores are still pending at this point, so the bridge reports unsaved work.
    EXPECT_TRUE(bridge->has_unsaved_work());

    window.gate.open();
    // Shutting down drops both queued reads with a message mentioning "closed". Of the three
    // writes, only the last store reaches the file.
    bridge->shut_down();
    EXPECT_FALSE(bridge->has_unsaved_work());
    settle_all();
    EXPECT_FALSE(answers[read]->ok);
    EXPECT_NE(answers[read]->value.find("closed"), std::string::npos) << answers[read]->value;
    EXPECT_FALSE(answers[read_after]->ok);
    // The file holds the last store's value; the earlier store and the delete leave no trace in
    // it.
    EXPECT_EQ(tivax::store::conf_read(config.string()), Json({{"kept", true}}));

    // After the end, the callback runs inside handle, so the slot is filled before send returns.
    const auto late = send("py_set_token", {"late"});
    ASSERT_TRUE(answers[late].has_value()) << "a call after the end is refused at once";
    EXPECT_FALSE(answers[late]->ok);
}

TEST_F(Lanes, OpenWaitsOffTheUiThreadWhileOtherCallsAreAnswered) {
    const auto open = send("py_open_fullDiskAccess");
    // The command now sits at sys.gate on another thread, and its answer slot is still empty.
    sys.gate.wait_until_reached();
    EXPECT_FALSE(answers[open].has_value());
    const auto home = send("get_user_folder");
    ASSERT_TRUE(answers[home].has_value()) << "answered while `open` still runs";
    EXPECT_TRUE(answers[home]->ok);
    // The window gate must open too, because the open call's answer is the window's first post,
    // which GatedWindow would hold.
    window.gate.open();
    sys.gate.open();
    settle_all();
    EXPECT_TRUE(answers[open]->ok) << answers[open]->value;
    ASSERT_EQ(sys.commands.size(), 1u);
    EXPECT_EQ(sys.commands[0].first, "open");
}

TEST_F(Lanes, LargeCallsAreParsedOffTheUiThreadAndHugeOnesRefused) {
    // The gate is opened first, so that no post is held here.
    window.gate.open();
    // Calls of this size are handed off rather than parsed on the UI thread, so neither slot is
    // filled when handle returns.
    const std::string big(tivax::bridge::max_call_bytes_parsed_on_ui, 'x');
    const auto store = send("py_set_token", {big});
    EXPECT_FALSE(answers[store].has_value()) << "parsed and stored on the token worker";
    answers.emplace_back();
    const auto padded = answers.size() - 1;
    // A get_user_folder call padded with an extra field is also deferred, and it still ends
    // rejected once it has been parsed.
    bridge->handle(R"({"name": "get_user_folder", "args": [], "pad": ")" + big + "\"}", own_page,
                   [this, padded](Outcome outcome) { answers[padded] = std::move(outcome); });
    EXPECT_FALSE(answers[padded].has_value()) << "not parsed on the UI thread";
    settle_all();
    EXPECT_TRUE(answers[store]->ok) << answers[store]->value;
    EXPECT_EQ(tivax::store::conf_read(config.string()), Json(big));
    EXPECT_FALSE(answers[padded]->ok);

    // A call of max_call_bytes or more is refused inside handle with "too large", before any
    // parsing.
    const auto huge = send("py_set_token", {std::string(tivax::bridge::max_call_bytes, 'x')});
    ASSERT_TRUE(answers[huge].has_value()) << "refused before parsing";
    EXPECT_FALSE(answers[huge]->ok);
    EXPECT_NE(answers[huge]->value.find("too large"), std::string::npos) << answers[huge]->value;
}

TEST_F(Lanes, CallsJsonCannotCarryAreRefusedSayingWhy) {
    window.gate.open();
    std::string deep = "1";
    // This wraps 1 in max_value_depth + 1 arrays; for a depth of 2 it gives [[[1]]], which the
    // args array then nests one level further.
    for (int i = 0; i < tivax::store::max_value_depth + 1; ++i) deep = "[" + deep + "]";
    const std::pair<std::string, const char*> cases[]{
        {R"({"name": "py_set_token", "args": [)" + deep + "]}", "nested too deeply"},
        {R"({"name": "py_set_token", "args": ["\ud800"]})", "lone surrogate"},
        {R"({"name": "py_set_token", "args": [NaN]})", "not valid JSON"},
    };
    for (const auto& [message, expected] : cases) {
        // Only the presence of the reason in the value is checked. Together with the missing file
        // afterwards, this shows that none of the three values was stored.
        EXPECT_NE(call(*bridge, window, message).value.find(expected), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(config)) << "nothing is stored";
}

}  // namespace
