// Which http(s) addresses the window hands to the user's browser, shared by
// the backends. A page must not start the browser by the hundred: a launch
// needs a user's gesture where the toolkit says whether there was one, the
// same address again soon after is merged into the first launch, and only a
// few launches a minute go through. Refusals are said on the error stream,
// a few lines a minute of each kind, then once how many more were refused.
// A decision costs the same however many addresses the page sent before.
#pragma once

#include <array>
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
    // Lines said for one kind of refusal in the minute after its first.
    static constexpr std::size_t lines_per_minute = 3;

    struct Decision {
        bool launch = false;
        std::string said;  // lines for the error stream (none, one, or two); empty when quiet
    };

    Decision decide(const std::string& address, Gesture gesture, Clock::time_point now) {
        while (!launches_.empty() && now - launches_.front().second >= minute) launches_.pop_front();
        std::string said = counts_over(now);

        Kind kind{};
        if (gesture == Gesture::none) {
            kind = Kind::no_gesture;
        } else if (launched_recently(address, now)) {
            kind = Kind::repeat;
        } else if (launches_.size() >= per_minute) {
            kind = Kind::too_many;
        } else {
            launches_.emplace_back(address, now);
            return {true, std::move(said)};
        }
        auto& told = told_[static_cast<std::size_t>(kind)];
        if (told.lines == 0) told.since = now;
        // The same refusal as the last one said (a timer repeating itself) is counted, not said again.
        if (told.lines < lines_per_minute && address != told.last) {
            ++told.lines;
            told.last = address;
            append(said, "Not opening " + web_text::shown_address(address) + " in the browser: " + why(kind));
        } else {
            ++told.quiet;
        }
        return {false, std::move(said)};
    }

private:
    enum class Kind { no_gesture, repeat, too_many };

    struct Told {
        Clock::time_point since;  // the first line of this kind in its minute
        std::size_t lines = 0;
        std::size_t quiet = 0;    // refused since without a line
        std::string last;
    };

    static const char* why(Kind kind) {
        switch (kind) {
            case Kind::no_gesture: return "no click or key press of the user asked for it";
            case Kind::repeat: return "it was opened moments ago";
            case Kind::too_many: return "the page opened too many addresses in the last minute";
        }
        return "";
    }

    static void append(std::string& said, const std::string& line) {
        if (!said.empty()) said += '\n';
        said += line;
    }

    // Ends the minutes that are over: each says once how many it kept quiet.
    std::string counts_over(Clock::time_point now) {
        std::string said;
        for (std::size_t index = 0; index < told_.size(); ++index) {
            auto& told = told_[index];
            if (told.lines == 0 || now - told.since < minute) continue;
            if (told.quiet > 0) {
                append(said, "Refused " + std::to_string(told.quiet) +
                                 " more browser launches in the minute after the first such refusal: " +
                                 why(static_cast<Kind>(index)));
            }
            told = Told{};
        }
        return said;
    }

    // At most per_minute launches are kept, so this is a short look.
    bool launched_recently(const std::string& address, Clock::time_point now) const {
        for (const auto& [launched, when] : launches_) {
            if (launched == address && now - when < repeat_span) return true;
        }
        return false;
    }

    std::deque<std::pair<std::string, Clock::time_point>> launches_;
    std::array<Told, 3> told_{};
};

}  // namespace tivax::platform
