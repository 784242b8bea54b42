// This user's listening TCP sockets on macOS, for the development server's
// rules (dev_server.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dev_server.hpp"

namespace tivax::platform::macos_listeners {

// The listeners on `port` of this user's own processes, read from their
// file tables: another user's processes cannot be looked into, so an
// address where none of this user's listens is refused, whoever else does.
std::vector<dev_server::Listener> read_own_listeners(unsigned port);

// A listening socket as libproc describes it: the families it takes (its
// insi_vflag) and its 16-byte local address, of which an IPv4 socket's is
// the last 4 (in4in6_addr). An IPv6 socket that does not also take IPv4 is
// IPv6-only: on "::" it answers [::1] and not 127.0.0.1.
inline dev_server::Listener socket_listener(bool takes_ipv4, bool takes_ipv6, const unsigned char (&address)[16],
                                            unsigned port, std::string owner) {
    dev_server::Listener listener{"other", port, std::move(owner)};
    if (takes_ipv6) {
        listener.address = dev_server::listener_address(address, 16);
        listener.ipv6_only = !takes_ipv4;
    } else if (takes_ipv4) {
        listener.address = dev_server::listener_address(address + 12, 4);
    }
    return listener;
}

}  // namespace tivax::platform::macos_listeners
