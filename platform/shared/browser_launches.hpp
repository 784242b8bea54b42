// Which http(s) addresses the window hands to the user's browser, shared by
// the backends. A page must not start the browser by the hundred: a launch
// needs a user's gesture where the toolkit says whether there was one, the
// same address again soon after is merged into the first launch, and only a
// few launches a minute go through. Refusals are said on the error stream,
// the same refusal of the same address once a minute at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
        std::string said;  // a refusal's line for the error stream; empty when quiet
    };

    Decision decide(const std::string& address, Gesture gesture, Clock::time_point now) {
        while (!launches_.empty() && now - launches_.front().second >= minute) launches_.pop_front();
        while (!refusals_.empty() && now - refusals_.front().second >= minute) refusals_.pop_front();

        std::string_view why;
        if (gesture == Gesture::none) {
            why = "no click or key press of the user asked for it";
        } else if (launched_recently(address, now)) {
            why = "it was opened moments ago";
        } else if (launches_.size() >= per_minute) {
            why = "the page opened too many addresses in the last minute";
        } else {
            launches_.emplace_back(address, now);
            return {true, {}};
        }
        std::string refusal = std::string(why) + ' ' + address;
        for (const auto& [said, when] : refusals_) {
            if (said == refusal) return {false, {}};
        }
        refusals_.emplace_back(refusal, now);
        return {false, "Not opening " + web_text::shown_address(address) + " in the browser: " + std::string(why)};
    }

private:
    bool launched_recently(const std::string& address, Clock::time_point now) const {
        for (const auto& [launched, when] : launches_) {
            if (launched == address && now - when < repeat_span) return true;
        }
        return false;
    }

    std::deque<std::pair<std::string, Clock::time_point>> launches_;
    std::deque<std::pair<std::string, Clock::time_point>> refusals_;
};

}  // namespace tivax::platform
