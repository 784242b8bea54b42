// Which http(s) addresses the window hands to the user's browser, shared by
// the backends. A page must not start the browser by the hundred: a launch
// needs a user's gesture where the toolkit says whether there was one, the
// same address again soon after is merged into the first launch, and only a
// few launches a minute go through. Refusals are said on the error stream
// within the bound of every refusal (RefusalLines). A decision costs the
// same however many addresses the page sent before.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "refusal_lines.hpp"
#include "web_text.hpp"

namespace tivax::platform {

class BrowserLaunches {
public:
    using Clock = std::chrono::steady_clock;

    enum class Gesture {
        user,     // the toolkit says a click or key press started it
        none,     // the toolkit says nothing the user did started it
        unknown,  // the toolkit cannot tell
    };

    static constexpr std::size_t per_minute = 4;
    static constexpr std::chrono::seconds minute{60};
    // A repeat of an address launched this recently is the same launch.
    static constexpr std::chrono::seconds repeat_span{10};

    struct Decision {
        bool launch = false;
        std::string said;  // lines for the error stream (none, one, or two); empty when quiet
    };

    // `lines` bounds what is said; the window's one bound for every refusal.
    Decision decide(const std::string& address, Gesture gesture, Clock::time_point now, RefusalLines& lines) {
        while (!launches_.empty() && now - launches_.front().second >= minute) launches_.pop_front();
        const RefusalLines::Kind* kind = nullptr;
        if (gesture == Gesture::none) {
            kind = &no_gesture;
        } else if (launched_recently(address, now)) {
            kind = &repeat;
        } else if (launches_.size() >= per_minute) {
            kind = &too_many;
        } else {
            launches_.emplace_back(address, now);
            return {true, lines.counts_over(now)};
        }
        const auto line = [&] {
            return "Not opening " + web_text::shown_address(address) + " in the browser: " + std::string(kind->why);
        };
        return {false, lines.refuse(*kind, address, line, now)};
    }

private:
    static constexpr RefusalLines::Kind no_gesture{"browser launches", "no click or key press of the user asked for it"};
    static constexpr RefusalLines::Kind repeat{"browser launches", "it was opened moments ago"};
    static constexpr RefusalLines::Kind too_many{"browser launches",
                                                 "the page opened too many addresses in the last minute"};

    // At most per_minute launches are kept, so this is a short look.
    bool launched_recently(const std::string& address, Clock::time_point now) const {
        for (const auto& [launched, when] : launches_) {
            if (launched == address && now - when < repeat_span) return true;
        }
        return false;
    }

    std::deque<std::pair<std::string, Clock::time_point>> launches_;
};

}  // namespace tivax::platform
