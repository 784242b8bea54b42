// WebKit's helper processes (web, network, GPU) at the end of the program:
// the network process writes the page's web data as it ends.
#pragma once

#include <chrono>
#include <vector>

namespace tivax::platform {

// WebKit's helper processes (web, network, GPU): children of this process
// named after their executables (cut to 15 bytes by the kernel), each held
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
    // a web process sometimes hangs in its exit handlers). When the network
    // processes have not ended within writers_alone, the others are ended
    // first: a service worker's process keeps them waiting otherwise. At
    // most until `deadline`, while the main context goes on serving WebKit's
    // messages; false when the network processes had not ended by then.
    bool end(std::chrono::steady_clock::time_point deadline);

    // How long the network processes are given to end on their own.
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
