// WebKit's helper processes on Linux, found in /proc (below the sandbox's
// bubblewrap processes too) and held by pidfds.
#include "webkit_helpers.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace tivax::platform {

namespace {

struct ProcessEntry {
    long parent = 0;
    std::string name;
};

// Every process's parent and name ("pid (name) state ppid ...").
std::map<long, ProcessEntry> process_table() {
    std::map<long, ProcessEntry> table;
    GDir* proc = g_dir_open("/proc", 0, nullptr);
    if (proc == nullptr) return table;
    while (const char* entry = g_dir_read_name(proc)) {
        if (!g_ascii_isdigit(entry[0])) continue;
        gchar* path = g_strdup_printf("/proc/%s/stat", entry);
        gchar* stat = nullptr;
        if (g_file_get_contents(path, &stat, nullptr, nullptr)) {
            const char* open = std::strchr(stat, '(');
            const char* close = std::strrchr(stat, ')');
            long parent = 0;
            if (open != nullptr && close != nullptr && close > open && std::sscanf(close + 1, " %*c %ld", &parent) == 1) {
                table[std::atol(entry)] = {parent, std::string(open + 1, close)};
            }
        }
        g_free(stat);
        g_free(path);
    }
    g_dir_close(proc);
    return table;
}

}  // namespace

// The helpers are this process's children, or, in WebKit's sandbox, the
// children of the bubblewrap processes that are.
WebKitHelpers::WebKitHelpers() {
    const long self = static_cast<long>(getpid());
    const auto table = process_table();
    for (const auto& [pid, process] : table) {
        if (!process.name.starts_with("WebKit")) continue;
        long parent = process.parent;
        for (auto up = table.find(parent); parent != self && up != table.end() && up->second.name == "bwrap";
             up = table.find(parent)) {
            parent = up->second.parent;
        }
        if (parent != self) continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd >= 0) helpers_.push_back({fd, process.name.starts_with("WebKitNetwork")});
    }
}

WebKitHelpers::~WebKitHelpers() {
    for (const auto& helper : helpers_) close(helper.fd);
}

bool WebKitHelpers::end(std::chrono::steady_clock::time_point deadline, bool page_unloaded) {
    // A service worker's web process is kept running for a while after its
    // page is gone, and the network process stays for it. Once the page has
    // unloaded, the web processes hold nothing of it and are ended at once;
    // otherwise they are given a moment to finish the page first.
    const auto now = std::chrono::steady_clock::now();
    const auto grace = page_unloaded ? now : std::min(deadline, now + writers_alone);
    const bool written = wait_until_ended(true, grace, true);
    for (const auto& helper : helpers_) {
        if (!helper.writes_data) syscall(SYS_pidfd_send_signal, helper.fd, SIGKILL, nullptr, 0);
    }
    if (!written && !wait_until_ended(true, deadline, true)) return false;
    // WebKit is not served from here on: a helper killed while WebKit was
    // still launching it would fail that launch, which aborts the process.
    wait_until_ended(false, deadline, false);
    return true;
}

bool WebKitHelpers::wait_until_ended(bool writers, std::chrono::steady_clock::time_point deadline,
                                     bool serve_webkit) {
    std::vector<pollfd> running;
    for (const auto& helper : helpers_) {
        if (helper.writes_data == writers) running.push_back({helper.fd, POLLIN, 0});
    }
    for (;;) {
        while (serve_webkit && g_main_context_iteration(nullptr, FALSE)) {
        }
        std::erase_if(running, [](const pollfd& process) { return (process.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
        const auto now = std::chrono::steady_clock::now();
        if (running.empty() || now >= deadline) return running.empty();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        poll(running.data(), running.size(), static_cast<int>(std::min<long long>(left, 10)));
    }
}

}  // namespace tivax::platform
