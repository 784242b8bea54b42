// WebKit's helper processes (web, network, GPU) at the end of the program:
// the network process writes the page's web data as it ends.
#pragma once

#include <chrono>
#include <vector>

namespace tivax::platform {

// WebKit's helper processes (web, network, GPU): children of this process,
// directly or through the sandbox's bubblewrap processes, named after their
// executables (cut to 15 bytes by the kernel), each held
// by a pidfd so that it can be waited for and signalled without mistaking a
// later process for it.
class WebKitHelpers {
public:
    WebKitHelpers();
    ~WebKitHelpers();
    WebKitHelpers(const WebKitHelpers&) = delete;
    WebKitHelpers& operator=(const WebKitHelpers&) = delete;

    // Waits until the network processes, which write the page's web data as
    // they end, have ended; then ends the others, which hold none of it (and
    // a web process sometimes hangs in its exit handlers). A service
    // worker's process keeps the network processes waiting, so the others
    // are ended first: at once when `page_unloaded` (the page's unload
    // handlers have run), else when the network processes have not ended
    // within writers_alone. At most until `deadline`, while the main context
    // goes on serving WebKit's messages; false when the network processes
    // had not ended by then.
    bool end(std::chrono::steady_clock::time_point deadline, bool page_unloaded);

    // How long the network processes are given to end on their own while
    // the page may still be unloading.
    static constexpr std::chrono::milliseconds writers_alone{1000};

private:
    bool wait_until_ended(bool writers, std::chrono::steady_clock::time_point deadline, bool serve_webkit);

    struct Helper {
        int fd;
        bool writes_data;
    };
    std::vector<Helper> helpers_;
};

}  // namespace tivax::platform
