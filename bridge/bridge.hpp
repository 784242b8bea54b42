// The bridge protocol: one engine for every backend.
//
// The page calls `window.tivax.<name>(...args)`; page_script() installs those
// functions over a backend-supplied send(text) function. The request text is
// {"name": "<operation>", "args": [...]}; the reply is the result as JSON
// text, or an error message that rejects the page's Promise.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client_api.hpp"
#include "bridge/origin.hpp"
#include "platform.hpp"

namespace tivax::bridge {

struct Operation {
    const char* name;
    int arity;
    // Runs on the bridge's worker thread, in call order, so that slow work
    // (key derivation) never blocks the UI.
    bool background;
    Json (*run)(ClientAPI& api, const Json& args);
};

// Every operation the page may call.
const std::vector<Operation>& operations();

class Bridge final : public platform::BridgeHost {
public:
    Bridge(ClientAPI& api, PageOrigin page);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Background results are handed back through the window's UI queue.
    void attach(platform::Window& window);
    // Finishes queued work and stops the worker; later calls are refused.
    void shut_down();

    std::string page_script(const std::string& send_function) const override;
    void handle(const std::string& message, const platform::Caller& caller, platform::Settle settle) override;

private:
    void worker_loop();

    ClientAPI& api_;
    PageOrigin page_;
    platform::Window* window_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tivax::bridge
