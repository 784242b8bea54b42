#include "app/guard.hpp"

#include <algorithm>
#include <cstdint>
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

// The earliest of `copies` other than this process that started before it,
// if any: the earlier start time first, the lower process id when two
// started in the same tick, so that of copies started together exactly one
// goes on. A copy whose start cannot be read counts as earlier, as the count
// alone would have it (after those whose start is known); one that ended
// meanwhile is not running.
std::optional<platform::ProcessId> earlier_copy_running(platform::System& sys,
                                                        const std::vector<platform::ProcessId>& copies) {
    const auto self = sys.current_process_id();
    const auto own = sys.read_process_start(self);
    std::optional<std::pair<std::uint64_t, platform::ProcessId>> earliest;
    std::optional<platform::ProcessId> start_unknown;
    for (auto pid : copies) {
        if (pid == self) continue;
        const auto other = sys.read_process_start(pid);
        switch (other.status) {
            case platform::NameRead::ok:
                if (own.status != platform::NameRead::ok ||
                    std::tie(other.time, pid) < std::tie(own.time, self)) {
                    if (!earliest || std::pair(other.time, pid) < *earliest) earliest = std::pair(other.time, pid);
                }
                break;
            case platform::NameRead::access_denied:
                if (!start_unknown) start_unknown = pid;
                break;
            case platform::NameRead::vanished:
            case platform::NameRead::zombie: break;
        }
    }
    if (earliest) return earliest->second;
    return start_unknown;
}

}  // namespace

std::size_t count_process_running(platform::System& sys, const std::string& process_name) {
    return own_copies(sys, process_name).size();
}

GuardVerdict check_single_instance(platform::System& sys, const std::string& process_name, std::ostream& out) {
    // Counted before anything is written, so a failing list writes no line.
    const auto copies = own_copies(sys, process_name);
    GuardVerdict verdict;
    if (copies.size() > 1) verdict.running_copy = earlier_copy_running(sys, copies);
    verdict.may_open = !verdict.running_copy;
    // endl flushes: the line must be out even if the process ends right after.
    out << (verdict.may_open ? "No tivax process was running" : "Yes a tivax process was running") << std::endl;
    return verdict;
}

bool single_instance_guard(platform::System& sys, const std::string& process_name, std::ostream& out) {
    return check_single_instance(sys, process_name, out).may_open;
}

}  // namespace tivax::app
