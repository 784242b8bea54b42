// A later start and the copy that runs: instead of a second window, the
// later copy asks the running one to show its own, and ends.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "platform.hpp"

namespace tivax::app {

// The longest activation token a request carries; a longer or odd one is
// left out, and the window is still shown as far as the system lets it.
inline constexpr std::size_t max_activation_bytes = 256;

// The request "show your window", one line: "show-window" and, when the
// start has one, a space and its activation token (printable ASCII, no
// space, at most max_activation_bytes).
std::string show_window_request(const std::string& activation);

// The activation token a request carries (empty when none), or nothing when
// `request` is not a well-formed request.
std::optional<std::string> read_show_window_request(const std::string& request);

// The later start: asks `running` to show its window, with this start's
// activation token, and waits at most platform::copy_answer_limit. A copy that does
// not take the request is said in one line on `err`; nothing is thrown.
platform::CopyAnswer show_running_copy(platform::System& sys, platform::ProcessId running, std::ostream& err);

// The running copy: what its window does with a later copy's request.
bool answer_copy(platform::Window& window, const std::string& request);

}  // namespace tivax::app
