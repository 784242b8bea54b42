// The listening TCP sockets of Windows, each with the user whose process
// holds it, for the development server's rules (dev_server.hpp).
#pragma once

#include <string>
#include <vector>

#include "dev_server.hpp"

namespace tivax::platform::windows_listeners {

// Both families' listeners on `port`; an owner is a user's SID text, or the
// process whose user cannot be read (another user's, without the right to
// look).
std::vector<dev_server::Listener> read_listeners(unsigned port);

// This process's user, as read_listeners names owners.
std::string current_user();

}  // namespace tivax::platform::windows_listeners
