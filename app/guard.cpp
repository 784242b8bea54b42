#include "app/guard.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace tivax::app {
namespace {

// ASCII only, whatever the C locale says: the names compared are ASCII, and a
// locale-dependent fold could make the same two names match on one machine
// and not on another.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The user running this program, as read_process_user gives it.
std::string own_user(platform::System& sys) {
    auto self = sys.read_process_user(sys.current_process_id());
    if (self.status != platform::NameRead::ok) throw std::runtime_error("Cannot tell which user runs this program");
    return std::move(self.user);
}

// The file this program runs, which a copy started under another name,
// through a symbolic link or a hard link runs too.
std::string own_file(platform::System& sys) {
    auto self = sys.read_process_file(sys.current_process_id());
    if (self.status != platform::NameRead::ok) throw std::runtime_error("Cannot tell which file this program runs");
    return std::move(self.id);
}

// Whether a process that bears another name runs this program's file.
bool runs_file(platform::System& sys, platform::ProcessId pid, const std::string& file) {
    const auto read = sys.read_process_file(pid);
    return read.status == platform::NameRead::ok && read.id == file;
}

// One pass over the list, each name read once: a process is a copy when it
// bears the name or runs the same file as this one (renamed, linked), and
// its user is read only for those. Another user's copy has its own settings
// file and web data, so it does not count, and a process that may not be
// looked into is another user's.
std::vector<platform::ProcessId> own_copies(platform::System& sys, const std::string& process_name) {
    std::vector<platform::ProcessId> found;
    const std::string file = own_file(sys);
    std::optional<std::string> user;
    for (auto pid : sys.process_ids()) {
        auto read = sys.read_process_name(pid);
        switch (read.status) {
            case platform::NameRead::ok:
                if (same_name_ignoring_case(read.name, process_name) || runs_file(sys, pid, file)) {
                    if (!user) user = own_user(sys);
                    const auto owner = sys.read_process_user(pid);
                    if (owner.status == platform::NameRead::ok && owner.user == *user) found.push_back(pid);
                }
                break;
            case platform::NameRead::vanished:
            case platform::NameRead::access_denied:
            case platform::NameRead::zombie:
                break;
        }
    }
    return found;
}

// Whether one of `copies` other than this process started before it: the
// earlier start time first, the lower process id when two started in the
// same tick, so that of copies started together exactly one goes on. A copy
// whose start cannot be read counts as earlier, as the count alone would
// have it; one that ended meanwhile is not running.
bool earlier_copy_running(platform::System& sys, const std::vector<platform::ProcessId>& copies) {
    const auto self = sys.current_process_id();
    const auto own = sys.read_process_start(self);
    for (auto pid : copies) {
        if (pid == self) continue;
        const auto other = sys.read_process_start(pid);
        switch (other.status) {
            case platform::NameRead::ok:
                if (own.status != platform::NameRead::ok ||
                    std::tie(other.time, pid) < std::tie(own.time, self)) {
                    return true;
                }
                break;
            case platform::NameRead::access_denied: return true;
            case platform::NameRead::vanished:
            case platform::NameRead::zombie: break;
        }
    }
    return false;
}

}  // namespace

std::size_t count_process_running(platform::System& sys, const std::string& process_name) {
    return own_copies(sys, process_name).size();
}

bool single_instance_guard(platform::System& sys, const std::string& process_name, std::ostream& out) {
    // Counted before anything is written, so a failing list writes no line.
    const auto copies = own_copies(sys, process_name);
    const bool another_running = copies.size() > 1 && earlier_copy_running(sys, copies);
    // endl flushes: the line must be out even if the process ends right after.
    out << (another_running ? "Yes a tivax process was running" : "No tivax process was running") << std::endl;
    return !another_running;
}

}  // namespace tivax::app
