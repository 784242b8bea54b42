// The development window's HTTP proxy on Linux (the rules are in
// dev_proxy.hpp): it listens on 127.0.0.1 at a port of the system's choice
// and takes connections of the window's own user only; a thread serves each
// connection. Every upstream connection it opens to a loopback address is
// used only when /proc/net/tcp or tcp6 lists the socket at its other end,
// by its four-tuple, as the window's user's; that is read after the
// connection is made and before the first byte is sent on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tivax::platform {

class DevProxy {
public:
    // `on_stranger` runs on one of the proxy's threads when a request to
    // `port` found only another user's socket at the loopback addresses it
    // could go to.
    using OnStranger = std::function<void(unsigned port, const std::string& why)>;
    explicit DevProxy(OnStranger on_stranger);
    ~DevProxy();
    DevProxy(const DevProxy&) = delete;
    DevProxy& operator=(const DevProxy&) = delete;

    // The proxy's address for the web view: "http://127.0.0.1:<port>".
    const std::string& uri() const { return uri_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string uri_;
};

}  // namespace tivax::platform
