// A window whose dialogs answer from a script and whose UI queue the test drains.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace tivax::testing {

class ScriptedWindow : public platform::Window {
public:
    std::optional<std::vector<std::string>> answer;
    std::vector<platform::DialogKind> dialogs;

    void run(const platform::LoopSettings&) override {}
    bool end_web_session(std::chrono::steady_clock::time_point) override { return true; }

    // bring_to_front: the activations it was called with, and its answer.
    std::vector<std::string> fronted;
    bool front_taken = true;
    std::function<bool(const std::string&)> copies_answer;

    void answer_copies(std::function<bool(const std::string& request)> answer) override {
        copies_answer = std::move(answer);
    }
    bool bring_to_front(const std::string& activation) override {
        fronted.push_back(activation);
        return front_taken;
    }

    std::optional<std::vector<std::string>> open_dialog(platform::DialogKind kind) override {
        dialogs.push_back(kind);
        return answer;
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

    // Runs the next posted task on the calling thread; false on time-out.
    bool run_next_posted(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) return false;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace tivax::testing
