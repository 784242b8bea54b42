#include "app/guard.hpp"

#include <algorithm>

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

}  // namespace

std::size_t count_process_running(platform::System& sys, const std::string& process_name) {
    std::size_t count = 0;
    for (auto pid : sys.process_ids()) {
        auto read = sys.read_process_name(pid);
        switch (read.status) {
            case platform::NameRead::ok:
                if (same_name_ignoring_case(read.name, process_name)) ++count;
                break;
            case platform::NameRead::vanished:
            case platform::NameRead::access_denied:
            case platform::NameRead::zombie:
                break;
        }
    }
    return count;
}

bool single_instance_guard(platform::System& sys, const std::string& process_name, std::ostream& out) {
    // Counted before anything is written, so a failing list writes no line.
    const bool another_running = count_process_running(sys, process_name) > 1;
    // endl flushes: the line must be out even if the process ends right after.
    out << (another_running ? "Yes a tivax process was running" : "No tivax process was running") << std::endl;
    return !another_running;
}

}  // namespace tivax::app
