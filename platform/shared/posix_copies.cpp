#include "posix_copies.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tivax::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char answer_done = '1';
constexpr char answer_refused = '0';

std::string error_text(int error) { return std::strerror(error); }

// Closes the descriptor on every path.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

void set_flags(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#if defined(__APPLE__)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

int stream_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("Cannot make a socket for the other copy of Tivax: " + error_text(errno));
    set_flags(fd);
    return fd;
}

// Whether `path` is a folder of this user's that no one else may write in
// (`closed`: nor read or enter), not a link.
bool own_folder(const std::string& path, bool closed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    const mode_t others = closed ? 077 : 022;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & others) == 0;
}

// The sockets' folder in `base`, made when `make` is set; nothing when it is
// missing or either is not fit.
std::optional<std::string> sockets_folder(const std::string& base, bool make) {
    if (base.empty() || base.front() != '/' || !own_folder(base, false)) return std::nullopt;
    std::string folder = base.ends_with('/') ? base + "tivax" : base + "/tivax";
    if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!own_folder(folder, true)) return std::nullopt;
    return folder;
}

sockaddr_un socket_address(const std::string& folder, ProcessId pid) {
    const std::string path = folder + "/window-" + std::to_string(pid);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("The folder for requests between copies of Tivax has too long a path: " + folder);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

struct Peer {
    uid_t uid = 0;
    ProcessId pid = 0;
};

// Who is at the other end, as the kernel recorded it when the connection
// was made; nothing when it cannot be read.
std::optional<Peer> peer_of(int fd) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    socklen_t size = sizeof pid;
    if (::getpeereid(fd, &uid, &gid) != 0 || ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) != 0) {
        return std::nullopt;
    }
    return Peer{uid, static_cast<ProcessId>(pid)};
#else
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return Peer{credentials.uid, static_cast<ProcessId>(credentials.pid)};
#endif
}

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends all of `text` by `deadline`.
bool send_all(int fd, std::string_view text, Clock::time_point deadline) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;  // SO_NOSIGPIPE is set on the socket
#endif
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), flags);
        if (sent > 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// One line of at most `most` bytes, its line break included, by `deadline`;
// nothing when the peer ends first, sends more or stays silent.
std::optional<std::string> read_line(int fd, std::size_t most, Clock::time_point deadline) {
    std::string line;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, most + 1 - line.size()), 0);
        if (got > 0) {
            line.append(buffer, static_cast<std::size_t>(got));
            if (const auto end = line.find('\n'); end != line.npos) {
                if (end + 1 != line.size()) return std::nullopt;  // one line only
                return line;
            }
            if (line.size() > most) return std::nullopt;
        } else if (got == 0) {
            return std::nullopt;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
}

}  // namespace

std::string user_runtime_folder() {
#if defined(__APPLE__)
    char path[1024];
    const size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, path, sizeof path);
    return size > 0 && size <= sizeof path ? std::string(path) : std::string();
#else
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    return folder != nullptr ? std::string(folder) : std::string();
#endif
}

CopyAnswer ask_running_copy(const std::string& base, ProcessId pid, const std::string& request,
                            Clock::time_point deadline) {
    if (request.size() > max_copy_request_bytes) throw std::invalid_argument("The request for the other copy is too long");
    const auto folder = sockets_folder(base, false);
    if (!folder) return CopyAnswer::not_found;
    const auto address = socket_address(*folder, pid);
    Descriptor connection(stream_socket());
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EAGAIN) return CopyAnswer::no_answer;  // its queue is full: it does not take them in
        if (errno != EINPROGRESS && errno != EINTR) return CopyAnswer::not_found;
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait_for(connection.fd, POLLOUT, deadline)) return CopyAnswer::no_answer;
        if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return CopyAnswer::not_found;
        }
    }
    // Whatever took that name must be the very process the guard found, run
    // by this user: nothing is sent to anyone else.
    const auto peer = peer_of(connection.fd);
    if (!peer || peer->uid != ::getuid() || peer->pid != pid) return CopyAnswer::not_found;
    if (!send_all(connection.fd, request, deadline)) return CopyAnswer::no_answer;
    const auto answer = read_line(connection.fd, 1, deadline);
    if (!answer) return CopyAnswer::no_answer;
    return answer->front() == answer_done ? CopyAnswer::done : CopyAnswer::refused;
}

CopyListener::CopyListener(const std::string& base, Post post, Answer answer)
    : post_(std::move(post)), answer_(std::move(answer)) {
    const auto folder = sockets_folder(base, true);
    if (!folder) {
        throw std::runtime_error("No folder of this user's alone for requests of other copies of Tivax (" +
                                 (base.empty() ? std::string("none is set") : base + "/tivax") + ")");
    }
    const auto address = socket_address(*folder, static_cast<ProcessId>(::getpid()));
    path_ = address.sun_path;
    Descriptor listening(stream_socket());
    // A socket of an ended process that had our process id.
    ::unlink(path_.c_str());
    if (::bind(listening.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.fd, 8) != 0) {
        throw std::runtime_error("Cannot listen for other copies of Tivax at " + path_ + ": " + error_text(errno));
    }
    int wake[2];
    if (::pipe(wake) != 0) {
        ::unlink(path_.c_str());
        throw std::runtime_error("Cannot listen for other copies of Tivax: " + error_text(errno));
    }
    for (int fd : wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    listening_ = listening.fd;
    listening.fd = -1;
    thread_ = std::thread([this] { serve(); });
}

CopyListener::~CopyListener() {
    const char stop = 0;
    while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::unlink(path_.c_str());
    for (int fd : {listening_, wake_read_, wake_write_}) ::close(fd);
}

void CopyListener::serve() {
    for (;;) {
        pollfd entries[2] = {{listening_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if (entries[0].revents == 0) continue;
        const int connection = ::accept(listening_, nullptr, nullptr);
        if (connection < 0) continue;
        Descriptor taken(connection);
        set_flags(taken.fd);
        take(taken.fd);
    }
}

void CopyListener::take(int connection) {
    const auto deadline = Clock::now() + copy_answer_limit;
    const auto peer = peer_of(connection);
    if (!peer || peer->uid != ::getuid()) return;
    const auto request = read_line(connection, max_copy_request_bytes, deadline);
    if (!request) return;
    // A copy that gave up while this one was stopped or busy has closed its
    // end already: its request is stale, and the window stays where it is.
    char more = 0;
    if (::recv(connection, &more, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return;
    // The window answers on its own thread; a task it drops (it closed)
    // breaks the promise, which reads as a refusal. When that thread is busy
    // (a page loading on a slow machine), the request is taken for it at
    // half the limit, so the asking copy hears back in time, and the window
    // acts when it gets to it: the user did ask.
    // Only the task holds the promise, so a dropped task breaks it.
    auto answered = std::make_shared<std::promise<bool>>();
    auto result = answered->get_future();
    post_([answered = std::move(answered), answer = answer_, request = *request] {
        bool done = false;
        try {
            done = answer(request);
        } catch (...) {
        }
        answered->set_value(done);
    });
    bool done = true;
    if (result.wait_until(std::min(deadline, Clock::now() + copy_answer_limit / 2)) == std::future_status::ready) {
        try {
            done = result.get();
        } catch (const std::future_error&) {
            done = false;
        }
    }
    const char reply[2] = {done ? answer_done : answer_refused, '\n'};
    send_all(connection, std::string_view(reply, 2), deadline);
}

std::unique_ptr<CopyListener> listen_for_copies(CopyListener::Post post, CopyListener::Answer answer) {
    if (!answer) return nullptr;
    try {
        return std::make_unique<CopyListener>(user_runtime_folder(), std::move(post), std::move(answer));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "; a later start cannot bring this window to the front" << std::endl;
        return nullptr;
    }
}

}  // namespace tivax::platform::posix
