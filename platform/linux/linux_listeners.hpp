// The listening sockets of Linux's socket tables (/proc/net/tcp and
// /proc/net/tcp6), with the user that owns each, for the development
// server's rules (dev_server.hpp). Text only, so it is tested with fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev_server.hpp"

namespace tivax::platform::dev_server {

namespace detail {

inline std::optional<std::uint32_t> hex_word(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The kernel prints each 32-bit word of an address in the machine's own
// byte order; Linux runs little-endian on every machine we build for.
inline void append_bytes(std::uint32_t word, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

inline std::string address_text(std::string_view hex) {
    unsigned char bytes[16] = {};
    const std::size_t words = hex.size() / 8;
    if (words != 1 && words != 4) return "other";
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = hex_word(hex.substr(8 * i, 8));
        if (!word) return "other";
        append_bytes(*word, bytes + 4 * i);
    }
    return listener_address(bytes, 4 * words);
}

}  // namespace detail

// The listening sockets in the text of /proc/net/tcp or /proc/net/tcp6.
inline std::vector<Listener> parse_listeners(std::string_view table) {
    std::vector<Listener> listeners;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        const auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos || local.size() - colon - 1 != 4) continue;
        const auto port = detail::hex_word("0000" + local.substr(colon + 1));
        if (!port) continue;
        listeners.push_back({detail::address_text(std::string_view(local).substr(0, colon)), *port, owner_of_uid(uid)});
    }
    return listeners;
}

// The listening sockets of both loopback families, as the kernel lists them.
inline std::vector<Listener> read_listeners() {
    std::vector<Listener> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::stringstream text;
        text << in.rdbuf();
        for (auto& listener : parse_listeners(text.str())) listeners.push_back(std::move(listener));
    }
    return listeners;
}

}  // namespace tivax::platform::dev_server
