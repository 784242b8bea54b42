// The key of the frame-key transport (web_text::frame_key_script): who holds
// it, as the top frame's own isolated world said when it made it.
//
// Only the top frame gets the bridge's scripts, and each of its documents
// makes one key, kept however often the page calls document.open. A new key
// therefore means a new document, and the old key dies with the document
// that held it: page code that read its own key cannot hand it to a later
// document's frames. A call with a key that is gone is refused like one with
// a made-up key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace tivax::platform {

class DocumentKey {
public:
    static constexpr std::size_t key_length = 32;  // 16 random bytes in lower-case hex

    // Takes "<key> <origin> <address>" from the top frame's document; false,
    // keeping what it had, when the text has another form.
    bool add(std::string_view registration) {
        const auto origin_end = registration.find(' ', key_length + 1);
        if (origin_end == std::string_view::npos || !is_key(registration.substr(0, key_length)) ||
            registration[key_length] != ' ' || origin_end == key_length + 1) {
            return false;
        }
        key_ = std::string(registration.substr(0, key_length));
        caller_ = Caller{std::string(registration.substr(origin_end + 1)),
                         std::string(registration.substr(key_length + 1, origin_end - key_length - 1)), true};
        return true;
    }

    std::optional<Caller> find(std::string_view key) const {
        if (key_.empty() || key != key_) return std::nullopt;
        return caller_;
    }

    // A new web process starts with new documents and new keys.
    void clear() {
        key_.clear();
        caller_ = {};
    }

private:
    static bool is_key(std::string_view text) {
        return text.size() == key_length &&
               std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    std::string key_;
    Caller caller_;
};

}  // namespace tivax::platform
