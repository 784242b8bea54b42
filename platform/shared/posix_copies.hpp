// Requests between copies of this program on Linux and macOS: each running
// window listens on a Unix socket named for its process id in a folder of
// its user's alone, and a later copy connects there, checks who answers and
// hands over one request line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform.hpp"

namespace tivax::platform::posix {

// The user's own runtime folder: XDG_RUNTIME_DIR on Linux (empty when it
// is not set), the Darwin user temporary folder on macOS.
std::string user_runtime_folder();

// `base` is the user's own runtime folder (XDG_RUNTIME_DIR, the Darwin
// user temporary folder); the sockets are in its subfolder "tivax". Both
// must be this user's and closed to everyone else (the subfolder 0700), or
// nothing is sent or taken there.

// The asking side of System::ask_running_copy. Throws only when no socket
// can be made at all.
CopyAnswer ask_running_copy(const std::string& base, ProcessId pid, const std::string& request,
                            std::chrono::steady_clock::time_point deadline);

// The answering side: from construction to destruction, a thread of its own
// takes the requests, one at a time, and hands each to `answer` through
// `post` (the window's UI thread); the answer goes back within half of
// copy_answer_limit, a busy window's request taken for it. Throws when the
// folder is not fit or the socket cannot be made.
class CopyListener {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Answer = std::function<bool(const std::string& request)>;

    CopyListener(const std::string& base, Post post, Answer answer);
    ~CopyListener();
    CopyListener(const CopyListener&) = delete;
    CopyListener& operator=(const CopyListener&) = delete;

private:
    void serve();
    void take(int connection);

    Post post_;
    Answer answer_;
    std::string path_;
    int listening_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::thread thread_;
};

// A window's listener in user_runtime_folder(); when none can be had, says
// why once on the error stream and gives nothing (the window runs all the
// same). Nothing as well when `answer` is empty.
std::unique_ptr<CopyListener> listen_for_copies(CopyListener::Post post, CopyListener::Answer answer);

}  // namespace tivax::platform::posix
