// The frames of the frame-key transport (web_text::frame_key_script): who
// holds each key, as the frame's own isolated world said when it made it.
//
// Keys of top-frame documents and of framed documents are kept apart, each
// only the newest few: a page that makes frames by the thousand can push out
// only other frames' keys, never the top frame's. A call with a key that is
// gone is refused like one with a made-up key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform.hpp"

namespace tivax::platform {

class FrameKeys {
public:
    static constexpr std::size_t key_length = 32;  // 16 random bytes in lower-case hex
    static constexpr std::size_t top_frames_kept = 8;
    static constexpr std::size_t framed_kept = 64;

    // Takes "<key> <1 or 0: top frame> <origin> <address>"; false, keeping
    // nothing, when the text has another form.
    bool add(std::string_view registration) {
        const auto origin_end = registration.find(' ', key_length + 3);
        if (origin_end == std::string_view::npos || !is_key(registration.substr(0, key_length)) ||
            registration.substr(key_length, 1) != " " || (registration[key_length + 1] != '0' && registration[key_length + 1] != '1') ||
            registration[key_length + 2] != ' ') {
            return false;
        }
        Caller caller{std::string(registration.substr(origin_end + 1)),
                      std::string(registration.substr(key_length + 3, origin_end - key_length - 3)),
                      registration[key_length + 1] == '1'};
        auto& kept = caller.top_frame ? top_ : framed_;
        kept.emplace_back(std::string(registration.substr(0, key_length)), std::move(caller));
        if (kept.size() > (&kept == &top_ ? top_frames_kept : framed_kept)) kept.pop_front();
        return true;
    }

    std::optional<Caller> find(std::string_view key) const {
        for (const auto* kept : {&top_, &framed_}) {
            const auto found = std::find_if(kept->rbegin(), kept->rend(), [&](const auto& entry) { return entry.first == key; });
            if (found != kept->rend()) return found->second;
        }
        return std::nullopt;
    }

    // A new web process starts with new documents and new keys.
    void clear() {
        top_.clear();
        framed_.clear();
    }

private:
    static bool is_key(std::string_view text) {
        return text.size() == key_length &&
               std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    std::deque<std::pair<std::string, Caller>> top_;
    std::deque<std::pair<std::string, Caller>> framed_;
};

}  // namespace tivax::platform
