// This user's listening TCP sockets on macOS, for the development server's
// rules (dev_server.hpp).
#pragma once

#include <vector>

#include "dev_server.hpp"

namespace tivax::platform::macos_listeners {

// The listeners on `port` of this user's own processes, read from their
// file tables: another user's processes cannot be looked into, so an
// address where none of this user's listens is refused, whoever else does.
std::vector<dev_server::Listener> read_own_listeners(unsigned port);

}  // namespace tivax::platform::macos_listeners
