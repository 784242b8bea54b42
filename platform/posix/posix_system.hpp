// POSIX pieces shared by the Linux and macOS backends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tivax::platform::posix {

// The kernel's name for the system: "Linux", "Darwin".
std::string system_name();
std::optional<std::string> environment(const std::string& name);
// HOME when set and not empty, else the password database entry.
std::string home_folder();
void create_folders(const std::string& path);
void run_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace tivax::platform::posix
