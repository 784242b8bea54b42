// The development proxy's sockets and threads on Linux (linux_dev_proxy.hpp).
#include "linux_dev_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dev_proxy.hpp"
#include "linux_listeners.hpp"

namespace tivax::platform {

using dev_proxy::Authority;
using dev_server::Endpoint;

struct DevProxy::State {
    int listener = -1;
    int stop = -1;  // an eventfd, readable once the proxy stops
    std::string me;
    DevProxy::OnStranger on_stranger;
    std::mutex mutex;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers;
    std::thread acceptor;

    ~State() {
        if (listener >= 0) ::close(listener);
        if (stop >= 0) ::close(stop);
    }
};

namespace {

// How long an upstream server may take to take a connection.
constexpr int connect_timeout_ms = 30000;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return dev_server::endpoint_v4(reinterpret_cast<const unsigned char*>(&v4.sin_addr), ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return dev_server::endpoint_v6(v6.sin6_addr.s6_addr, ntohs(v6.sin6_port));
    }
    return std::nullopt;
}

// This end and the other end of the connection on `fd`.
std::optional<std::pair<Endpoint, Endpoint>> ends_of(int fd) {
    sockaddr_storage mine{}, peer{};
    socklen_t mine_length = sizeof mine, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return std::nullopt;
    }
    const auto here = endpoint_of(mine), there = endpoint_of(peer);
    if (!here || !there) return std::nullopt;
    return std::pair{*here, *there};
}

// The owner of the socket at the other end of `fd`'s connection. On
// loopback the other end is listed once the handshake is done, which
// connect() and accept() wait for; a few readings cover the kernel's
// bookkeeping on a loaded machine.
std::optional<std::string> peer_owner(int fd) {
    const auto ends = ends_of(fd);
    if (!ends) return std::nullopt;
    for (int reading = 0; reading < 20; ++reading) {
        if (auto owner = dev_server::read_connection_owner(ends->first, ends->second)) return owner;
        std::this_thread::sleep_for(std::chrono::milliseconds(reading < 5 ? 0 : 1));
    }
    return std::nullopt;
}

bool peer_is_loopback(int fd) {
    const auto ends = ends_of(fd);
    return ends && dev_proxy::is_loopback(ends->second.address, 16);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void no_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Acknowledges at once what came: a server that writes an answer's head and
// body apart (and waits, as Nagle's rule has it, for the first to be
// acknowledged) would otherwise wait for the delayed acknowledgement, tens
// of milliseconds, at every answer. Linux turns it off again by itself.
void quick_ack(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A connection to `address`, or an invalid Fd when it is not taken (or the
// proxy stops) in time.
Fd connect_to(const sockaddr* address, socklen_t length, int stop) {
    Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fd;
    if (::connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS) return Fd();
        pollfd waits[] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
        if (poll(waits, 2, connect_timeout_ms) <= 0 || waits[1].revents != 0) return Fd();
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return Fd();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    no_delay(fd.get());
    return fd;
}

struct Upstream {
    Fd fd;
    std::string why_not;      // set when fd is invalid
    bool stranger = false;    // another user's socket took a connection the request needed
};

// A connection to `where` whose other end, when it is on loopback, is the
// window's user's: each address of the host in turn, so a stranger on one
// loopback family neither gets the request nor keeps it from another.
Upstream open_upstream(const Authority& where, const DevProxy::State& state) {
    std::vector<sockaddr_storage> addresses;
    auto add = [&](const addrinfo* info) {
        sockaddr_storage address{};
        std::memcpy(&address, info->ai_addr, info->ai_addrlen);
        addresses.push_back(address);
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const auto port = std::to_string(where.port);
    auto fixed = dev_proxy::fixed_addresses(where.host);
    if (fixed.empty()) fixed.push_back(where.host);
    for (const auto& host : fixed) {
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) continue;
        for (const addrinfo* info = found; info != nullptr; info = info->ai_next) add(info);
        freeaddrinfo(found);
    }
    Upstream upstream;
    if (addresses.empty()) {
        upstream.why_not = "the host of " + where.text() + " is not known";
        return upstream;
    }
    upstream.why_not = "nothing answers at " + where.text();
    for (const auto& address : addresses) {
        const auto length = static_cast<socklen_t>(address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        Fd fd = connect_to(reinterpret_cast<const sockaddr*>(&address), length, state.stop);
        if (fd.get() < 0) continue;
        if (!peer_is_loopback(fd.get())) {
            upstream.fd = std::move(fd);
            return upstream;
        }
        const auto owner = peer_owner(fd.get());
        auto why = dev_proxy::why_not_owned(where, owner, state.me);
        if (why.empty()) {
            upstream.fd = std::move(fd);
            return upstream;
        }
        upstream.stranger = upstream.stranger || owner.has_value();
        upstream.why_not = std::move(why);
    }
    return upstream;
}

void serve(int client_fd, const std::shared_ptr<DevProxy::State>& state) {
    Fd client(client_fd);
    no_delay(client.get());
    // The proxy is the window's own: another user's connection is closed unread.
    if (peer_owner(client.get()) != state->me) return;

    dev_proxy::RequestStream stream;
    Upstream upstream;
    Authority serving;
    bool client_done = false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd waits[3] = {{state->stop, POLLIN, 0}, {client_done ? -1 : client.get(), POLLIN, 0},
                           {upstream.fd.get(), POLLIN, 0}};
        if (poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents != 0) return;
        if (waits[2].revents != 0) {
            const auto got = ::recv(upstream.fd.get(), buffer.data(), buffer.size(), 0);
            quick_ack(upstream.fd.get());
            if (got <= 0 || !send_all(client.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return;
            }
        }
        if (waits[1].revents == 0) continue;
        const auto got = ::recv(client.get(), buffer.data(), buffer.size(), 0);
        quick_ack(client.get());
        if (got <= 0) {
            if (upstream.fd.get() < 0) return;
            // The request is whole; the answer may still come.
            client_done = true;
            shutdown(upstream.fd.get(), SHUT_WR);
            continue;
        }
        std::vector<dev_proxy::RequestStream::Piece> pieces;
        try {
            pieces = stream.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        } catch (const dev_proxy::Refusal& refusal) {
            // Answered only while no server's answer may be on its way.
            if (upstream.fd.get() < 0) send_all(client.get(), dev_proxy::refusal_response(refusal.status, refusal.what()));
            return;
        }
        for (auto& piece : pieces) {
            if (auto* bytes = std::get_if<std::string>(&piece)) {
                if (!send_all(upstream.fd.get(), *bytes)) return;
                continue;
            }
            auto& head = std::get<dev_proxy::RequestHead>(piece);
            if (upstream.fd.get() < 0) {
                upstream = open_upstream(head.authority, *state);
                if (upstream.fd.get() < 0) {
                    // Closed unanswered, as a server that cannot be reached
                    // fails: a page tells that apart from an answer (an
                    // error status would tell a development client that
                    // its server is back).
                    if (upstream.stranger) state->on_stranger(head.authority.port, upstream.why_not);
                    return;
                }
                serving = head.authority;
                if (head.tunnel && !send_all(client.get(), dev_proxy::tunnel_established)) return;
            } else if (head.authority != serving) {
                // One server per connection; the web view opens another.
                return;
            }
            if (!head.tunnel && !send_all(upstream.fd.get(), head.upstream)) return;
        }
    }
}

void accept_loop(const std::shared_ptr<DevProxy::State>& state) {
    for (;;) {
        pollfd waits[] = {{state->stop, POLLIN, 0}, {state->listener, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[0].revents != 0) return;
        const int client = accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(state->mutex);
        // Threads of connections that ended are joined as new ones come.
        std::erase_if(state->workers, [](DevProxy::State::Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        state->workers.push_back({std::thread([client, state, done] {
                                      try {
                                          serve(client, state);
                                      } catch (...) {
                                          // A connection that fails ends alone.
                                      }
                                      *done = true;
                                  }),
                                  done});
    }
}

}  // namespace

DevProxy::DevProxy(OnStranger on_stranger) : state_(std::make_shared<State>()) {
    state_->me = dev_server::owner_of_uid(::getuid());
    state_->on_stranger = std::move(on_stranger);
    state_->stop = eventfd(0, EFD_CLOEXEC);
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->stop < 0 || state_->listener < 0) {
        throw std::runtime_error(std::string("Cannot start the development proxy: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(state_->listener, 128) != 0 ||
        getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("Cannot start the development proxy on 127.0.0.1: ") + std::strerror(errno));
    }
    uri_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    state_->acceptor = std::thread([state = state_] { accept_loop(state); });
}

DevProxy::~DevProxy() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop, &one, sizeof one);
    state_->acceptor.join();
    std::vector<State::Worker> workers;
    {
        std::lock_guard lock(state_->mutex);
        workers.swap(state_->workers);
    }
    for (auto& worker : workers) worker.thread.join();
}

}  // namespace tivax::platform
