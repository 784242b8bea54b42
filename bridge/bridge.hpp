// The bridge protocol: one engine for every backend.
//
// The page calls `window.tivax.<name>(...args)`; page_script() installs those
// functions over a backend-supplied send(text) function. The request text is
// {"name": "<operation>", "args": [...]}; the reply is the result as JSON
// text, or an error message that rejects the page's Promise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client_api.hpp"
#include "bridge/origin.hpp"
#include "bridge/page_files.hpp"
#include "platform.hpp"

namespace tivax::bridge {

// Where an operation runs. Token work derives a key and `open` may take its
// time, so neither runs on the UI thread; each lane keeps call order.
enum class Lane {
    ui,           // at once, on the UI thread (pickers need it)
    token_read,   // on the token worker
    token_write,  // on the token worker; replaces the stored value
    command,      // on the command worker: waits for an external program
};

// What an operation's Promise resolves to; the page's typings declare the same.
enum class Answer {
    text,
    text_or_null,
    restore_destination,  // {"pathdestination": text or null}
    null,
    json_value,  // whatever was stored, null when nothing is
};

struct Operation {
    const char* name;
    int arity;
    Lane lane;
    Answer answer;
    Json (*run)(ClientAPI& api, const Json& args);
};

// Every operation the page may call.
const std::vector<Operation>& operations();

// A call's text larger than this is refused before it is parsed.
inline constexpr std::size_t max_call_bytes = platform::max_call_bytes;
// Calls larger than this are parsed on the token worker, not the UI thread.
inline constexpr std::size_t max_call_bytes_parsed_on_ui = 64u << 10;
// Ending waits this long for queued work before it gives up on it.
inline constexpr std::chrono::seconds shutdown_grace{5};

// The end that cannot wait any longer: says so on the error stream, ends the
// programs this process started that still run (a stalled `open`), and ends
// the process at once with status 1.
[[noreturn]] void end_stalled(platform::System& sys);

class Bridge final : public platform::BridgeHost {
public:
    // `pages` serves the production page; nothing in development.
    Bridge(ClientAPI& api, PageOrigin page, std::optional<PageFiles> pages = std::nullopt);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Background results are handed back through the window's UI queue.
    void attach(platform::Window& window);

    std::string page_script(const std::string& send_function) const override;
    void handle(const std::string& message, const platform::Caller& caller, platform::Settle settle) override;
    platform::PageResponse serve_page(const platform::PageRequest& request) override;
    platform::Navigation navigation(const std::string& url) const override;
    bool has_unsaved_work() const override;
    // Ends the workers; when they do not finish within shutdown_grace of
    // the first call the process ends through end_stalled(). Returns the end
    // of that grace.
    std::chrono::steady_clock::time_point shut_down() override;

private:
    struct Job {
        const Operation* op = nullptr;  // null: `message` is still to be parsed
        Json args;
        std::string message;
        platform::Settle settle;
    };
    struct Worker {
        std::deque<Job> jobs;
        std::thread thread;
        bool busy_writing = false;
    };

    void enqueue(Worker& worker, Job job);
    void work(Worker& worker);
    bool superseded(const Worker& worker) const;
    void answer(platform::Settle settle, platform::Outcome outcome);

    ClientAPI& api_;
    PageOrigin page_;
    std::optional<PageFiles> pages_;
    platform::Window* window_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Worker tokens_;
    Worker commands_;
    int running_workers_ = 0;
    bool stopping_ = false;
    std::once_flag shut_down_once_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tivax::bridge
