// What a backend does when the page's web process dies, shared by the
// backends: reload, waiting longer after each death, and give up after a few
// deaths in a short time so a page that kills its process is not reloaded
// for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace tivax::platform {

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t deaths_allowed = 3;
    static constexpr std::chrono::seconds window{60};

    // The delay before reloading after a death at `now`; nothing when the
    // page died too often and the backend should show web_text::crashed_page.
    std::optional<std::chrono::milliseconds> on_death(Clock::time_point now) {
        while (!deaths_.empty() && now - deaths_.front() > window) deaths_.pop_front();
        deaths_.push_back(now);
        if (deaths_.size() > deaths_allowed) return std::nullopt;
        // 0 s, 1 s, 4 s: the first reload is immediate.
        const auto step = static_cast<long long>(deaths_.size() - 1);
        return std::chrono::milliseconds(1000 * step * step);
    }

private:
    std::deque<Clock::time_point> deaths_;
};

}  // namespace tivax::platform
