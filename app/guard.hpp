// Single-instance guard.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "platform.hpp"

namespace tivax::app {

// How many running processes of this program's user are copies of it: named
// `process_name`, ASCII letter case ignored, whole names only, or running
// the same executable file as the caller under any name (a renamed file, a
// symbolic or hard link to it); the caller itself counts. This user's
// processes are those of the same user SID (Windows) or real user id (macOS,
// Linux), in any of the user's sessions; a process whose user cannot be read
// is another user's.
// Processes that end, deny access or are zombies while read are skipped; any
// other failure of the process list is thrown.
std::size_t count_process_running(platform::System& sys, const std::string& process_name);

// Counts, writes "Yes a tivax process was running" or "No tivax process was
// running" (flushed) and returns whether this copy may open its window: when
// no more than one of this user's processes (itself) is a copy, or when
// none of the others started before it. Of copies started at the same moment, which all
// count each other, the earliest opens its window and the rest end.
bool single_instance_guard(platform::System& sys, const std::string& process_name, std::ostream& out);

struct GuardVerdict {
    bool may_open = true;
    // Set exactly when this copy may not open: the earliest of the copies
    // that started before it, the one whose window is shown.
    std::optional<platform::ProcessId> running_copy;
};

// single_instance_guard, also naming the copy that holds the window.
GuardVerdict check_single_instance(platform::System& sys, const std::string& process_name, std::ostream& out);

}  // namespace tivax::app
