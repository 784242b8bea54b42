// POSIX pieces shared by the Linux and macOS backends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_switches.hpp"

namespace tivax::platform::posix {

// The kernel's name for the system: "Linux", "Darwin".
std::string system_name();
std::optional<std::string> environment(const std::string& name);
// Unsets every variable of the environment that `switches` covers, whatever
// its value holds. Not thread-safe, as setenv is not.
void remove_variables(std::span<const engine_switches::Switch> switches);
// HOME when set and not empty, else the password database entry.
std::string home_folder();
void create_folders(const std::string& path);
// Starts `program`, found through PATH and never through a shell, and
// returns its process id for the caller to reap. The child starts with every
// signal at its default disposition and none blocked, whatever this process
// ignores or blocks (an ignored signal would otherwise survive exec).
pid_t start_command(const std::string& program, const std::vector<std::string>& args);
// start_command, then waits for the command to end; its status is not looked at.
void run_command(const std::string& program, const std::vector<std::string>& args);
// Waits until the child `child` has ended and reaps it; until then
// end_started_programs() ends it. False, with errno set, when it cannot be
// waited for.
bool wait_for_child(pid_t child);
// SIGKILL to every child still waited for in wait_for_child.
void end_started_programs();

}  // namespace tivax::platform::posix
