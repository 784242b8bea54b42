// Requests between copies over the POSIX backends' Unix sockets: who may
// answer, what reaches the window, and the one-second limit.
#include "posix_copies.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tivax::platform::CopyAnswer;
using tivax::platform::ProcessId;
using tivax::platform::posix::ask_running_copy;
using tivax::platform::posix::CopyListener;
using Clock = std::chrono::steady_clock;

constexpr auto generous = std::chrono::seconds(10);

ProcessId own_pid() { return static_cast<ProcessId>(::getpid()); }

CopyAnswer ask(const std::string& base, ProcessId pid, const std::string& request = "show-window\n") {
    return ask_running_copy(base, pid, request, Clock::now() + tivax::platform::copy_answer_limit);
}

// What the window was handed, and how its UI thread treats posted tasks.
struct Window {
    std::mutex mutex;
    std::vector<std::string> requests;
    bool answer = true;
    enum class Ui { runs, drops, holds } ui = Ui::runs;
    std::vector<std::function<void()>> held;

    CopyListener::Post post() {
        return [this](std::function<void()> task) {
            std::unique_lock lock(mutex);
            switch (ui) {
                case Ui::runs: lock.unlock(); task(); break;
                case Ui::drops: break;
                case Ui::holds: held.push_back(std::move(task)); break;
            }
        };
    }
    CopyListener::Answer taker() {
        return [this](const std::string& request) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            return answer;
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// A plain Unix socket connected to `path`, or listening there: for what a
// hostile client sends, and for a name that is not ours to answer.
int raw_socket(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    if (listening ? ::bind(fd, where, sizeof address) != 0 || ::listen(fd, 4) != 0
                  : ::connect(fd, where, sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot use a socket at " + path);
    }
    return fd;
}
int connect_raw(const std::string& path) { return raw_socket(path, false); }
int listen_raw(const std::string& path) { return raw_socket(path, true); }

// Whether a connection that came to `listening` carried any byte.
bool received_anything(int listening) {
    ::fcntl(listening, F_SETFL, O_NONBLOCK);
    const int connection = ::accept(listening, nullptr, nullptr);
    if (connection < 0) return false;
    char byte = 0;
    pollfd entry{connection, POLLIN, 0};
    const bool got = ::poll(&entry, 1, 100) > 0 && ::recv(connection, &byte, 1, MSG_DONTWAIT) > 0;
    ::close(connection);
    return got;
}

class Copies : public ::testing::Test {
protected:
    tivax::testing::TempFolder temp;
    std::string base = temp.path().string();
    std::string own_socket() const { return base + "/tivax/window-" + std::to_string(own_pid()); }
};

TEST_F(Copies, TheRequestReachesTheWindowAndItsAnswerComesBack) {
    Window window;
    CopyListener listener(base, window.post(), window.taker());
    EXPECT_EQ(fs::status(base + "/tivax").permissions(), fs::perms::owner_all);
    EXPECT_EQ(ask(base, own_pid(), "show-window tok_TIME1\n"), CopyAnswer::done);
    window.answer = false;
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::refused);
    EXPECT_EQ(window.taken(), (std::vector<std::string>{"show-window tok_TIME1\n", "show-window\n"}));
}

TEST_F(Copies, AClosingWindowRefusesAndABusyOneHasTheRequestTakenForIt) {
    Window window;
    CopyListener listener(base, window.post(), window.taker());
    window.ui = Window::Ui::drops;  // the window is closing
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::refused);

    window.ui = Window::Ui::holds;  // its UI thread is busy
    const auto asked = Clock::now();
    EXPECT_EQ(ask(base, own_pid(), "show-window late\n"), CopyAnswer::done);
    EXPECT_LT(Clock::now() - asked, generous);
    EXPECT_TRUE(window.taken().empty());
    // When the UI thread gets to it, the window acts.
    std::vector<std::function<void()>> late;
    {
        std::lock_guard lock(window.mutex);
        late.swap(window.held);
    }
    ASSERT_EQ(late.size(), 1u);
    late.front()();
    EXPECT_EQ(window.taken(), std::vector<std::string>{"show-window late\n"});
}

TEST_F(Copies, ACopyThatIsStoppedIsLeftAfterASecond) {
    // A socket that takes connections and never reads: what a stopped
    // copy's listening socket does.
    ::mkdir((base + "/tivax").c_str(), 0700);
    const int stopped = listen_raw(own_socket());
    const auto asked = Clock::now();
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::no_answer);
    EXPECT_LT(Clock::now() - asked, generous);
    ::close(stopped);
}

TEST_F(Copies, NothingListeningIsNotFound) {
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::not_found);  // no folder yet
    {
        Window window;
        CopyListener listener(base, window.post(), window.taker());
    }
    EXPECT_FALSE(fs::exists(own_socket())) << "the socket stays after the window";
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::not_found);
    // A socket left by a copy that was killed: nobody answers there.
    ::close(listen_raw(own_socket()));
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::not_found);
    // The next window takes the name over.
    Window window;
    CopyListener listener(base, window.post(), window.taker());
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::done);
}

TEST_F(Copies, ANameAnsweredByAnotherProcessIsNotSentAnything) {
    Window window;
    CopyListener listener(base, window.post(), window.taker());  // makes the folder
    const ProcessId other = own_pid() + 1;
    const int impostor = listen_raw(base + "/tivax/window-" + std::to_string(other));
    EXPECT_EQ(ask(base, other), CopyAnswer::not_found);
    EXPECT_FALSE(received_anything(impostor));
    ::close(impostor);
}

TEST_F(Copies, AnotherUsersListenerIsNotSentAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    Window window;
    CopyListener listener(base, window.post(), window.taker());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Named for itself, in the folder, then listening as nobody: the
        // kernel records the listener's user at listen().
        const std::string path = base + "/tivax/window-" + std::to_string(::getpid());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::listen(fd, 4) != 0) {
            ::_exit(3);
        }
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) ::_exit(0);  // nobody came
        ::_exit(received_anything(fd) ? 2 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ask(base, static_cast<ProcessId>(child)), CopyAnswer::not_found);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the request reached another user's listener";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the listener could not be set up";
}

TEST_F(Copies, AFolderOthersMayReachIsNotUsed) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases{
        {"base_writable_by_others", [](const std::string& b) { fs::permissions(b, fs::perms::all); }},
        {"sockets_folder_readable_by_others",
         [](const std::string& b) {
             fs::create_directory(b + "/tivax");
             fs::permissions(b + "/tivax", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         }},
        {"sockets_folder_a_link",
         [](const std::string& b) {
             fs::create_directory(b + "/elsewhere");
             fs::permissions(b + "/elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(b + "/elsewhere", b + "/tivax");
         }},
        {"sockets_folder_a_file", [](const std::string& b) { ::close(::open((b + "/tivax").c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    for (const auto& [label, prepare] : cases) {
        SCOPED_TRACE(label);
        tivax::testing::TempFolder folder;
        const std::string where = folder.path().string();
        prepare(where);
        Window window;
        EXPECT_THROW(CopyListener(where, window.post(), window.taker()), std::runtime_error);
        EXPECT_EQ(ask(where, own_pid()), CopyAnswer::not_found);
    }
    Window window;
    for (const std::string& where : {std::string(), std::string("relative/folder")}) {
        EXPECT_THROW(CopyListener(where, window.post(), window.taker()), std::runtime_error);
        EXPECT_EQ(ask(where, own_pid()), CopyAnswer::not_found);
    }
}

TEST_F(Copies, WhatIsNotOneShortLineNeverReachesTheWindow) {
    Window window;
    CopyListener listener(base, window.post(), window.taker());
    const std::vector<std::string> sent{
        "show-window",  // no line break, then the end
        std::string(tivax::platform::max_copy_request_bytes + 1, 'a') + "\n",
        "show-window\nshow-window\n",  // two at once
        "",                            // connects and says nothing
    };
    for (const auto& text : sent) {
        SCOPED_TRACE(text.substr(0, 20));
        const int fd = connect_raw(own_socket());
        if (!text.empty()) {
            ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        }
        ::shutdown(fd, SHUT_WR);
        // Closed without a word (reset, when it left bytes unread).
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the listener answered";
        ::close(fd);
    }
    // A copy that gave up and left while the listener was busy with another
    // (here one that holds it by saying nothing): its request is stale.
    const int holder = connect_raw(own_socket());
    const int stale = connect_raw(own_socket());
    ASSERT_EQ(::send(stale, "show-window\n", 12, MSG_NOSIGNAL), 12);
    ::close(stale);
    ::close(holder);
    // The listener is still there for a real request, the stale one done.
    EXPECT_EQ(ask(base, own_pid()), CopyAnswer::done);
    EXPECT_EQ(window.taken(), std::vector<std::string>{"show-window\n"});
}

TEST_F(Copies, ARequestOverTheLimitIsNotSent) {
    EXPECT_THROW(ask(base, own_pid(), std::string(tivax::platform::max_copy_request_bytes + 1, 'a')),
                 std::invalid_argument);
}

}  // namespace
