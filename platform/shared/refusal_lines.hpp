// What the window refused, said on the error stream within a bound shared
// by every kind of refusal (a page that is not one, a download, a browser
// launch, window.open, ...): a page or one of its frames may refuse-loop by
// the hundred a second, and the stream must stay readable. Of each kind a
// few lines are said in the minute after its first; the same refusal as the
// last one said (a timer repeating itself) is counted, not said again; once
// the minute is over, one line says how many more were refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivax::platform {

class RefusalLines {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t lines_per_minute = 3;
    static constexpr std::chrono::seconds minute{60};

    // A kind of refusal, as its count line names it: "Refused <count> more
    // <refused> in the minute after the first such refusal: <why>". Kinds
    // are constants (refusals::, BrowserLaunches), told apart by address.
    struct Kind {
        std::string_view refused;  // plural: "downloads", "browser launches"
        std::string_view why;
    };

    // The text to write now (lines joined by '\n'; empty when quiet): the
    // count lines of minutes that are over, then the refusal's line unless
    // its kind has said enough this minute or `subject` is the last one it
    // said. `line()` makes that line, only when it is said: a storm of
    // refusals costs no text.
    template <typename Line>
    std::string refuse(const Kind& kind, std::string_view subject, Line&& line, Clock::time_point now) {
        std::string said = counts_over(now);
        auto& told = told_of(kind);
        if (told.lines == 0) told.since = now;
        if (told.lines < lines_per_minute && subject != told.last) {
            ++told.lines;
            told.last = subject;
            append(said, std::forward<Line>(line)());
        } else {
            ++told.quiet;
        }
        return said;
    }

    // The count lines of the minutes that are over: each says once how many
    // of its kind it kept quiet, and the kind may speak again.
    std::string counts_over(Clock::time_point now) {
        std::string said;
        for (auto& told : told_) {
            if (told.lines == 0 || now - told.since < minute) continue;
            if (told.quiet > 0) {
                append(said, "Refused " + std::to_string(told.quiet) + " more " + std::string(told.kind->refused) +
                                 " in the minute after the first such refusal: " + std::string(told.kind->why));
            }
            told.lines = 0;
            told.quiet = 0;
            told.last.clear();
        }
        return said;
    }

private:
    struct Told {
        const Kind* kind = nullptr;
        Clock::time_point since;  // the first line of this kind in its minute
        std::size_t lines = 0;
        std::size_t quiet = 0;    // refused since without a line
        std::string last;
    };

    static void append(std::string& said, std::string_view line) {
        if (!said.empty()) said += '\n';
        said += line;
    }

    // The kinds are the few constants the backends name, each one object:
    // a short look by address.
    Told& told_of(const Kind& kind) {
        for (auto& told : told_) {
            if (told.kind == &kind) return told;
        }
        auto& added = told_.emplace_back();
        added.kind = &kind;
        return added;
    }

    std::vector<Told> told_;
};

// The refusals more than one backend says, with their lines.
namespace refusals {

inline constexpr RefusalLines::Kind not_a_page{"files of the app shown as the page", "it is a file of the app, not a page"};
inline constexpr RefusalLines::Kind download{"downloads", "the page may not save files"};
inline constexpr RefusalLines::Kind left_the_app{"departures of the top frame from the app",
                                                "the window shows the app's page again"};
inline constexpr RefusalLines::Kind stranger_could_answer{"loads from the development port",
                                                         "a server of another user could answer there"};

}  // namespace refusals

}  // namespace tivax::platform
