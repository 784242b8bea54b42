// The sockets of Linux's socket tables (/proc/net/tcp and /proc/net/tcp6),
// with the user that owns each: the listening ones for the development
// server's rules (dev_server.hpp), and the one at the other end of a
// connection for the development proxy (dev_proxy.hpp). Text only, so it
// is tested with fixtures.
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

// Linux refuses an IPv6 socket on "::" that takes IPv4 too while another
// user's IPv4 socket holds the same port (and the other way round): where
// both are listed, the IPv6 one is IPv6-only.
inline void mark_ipv6_only(std::vector<Listener>& listeners) {
    for (auto& wildcard : listeners) {
        if (wildcard.address != "::") continue;
        for (const auto& v4 : listeners) {
            const bool ipv4 = v4.address == "127.0.0.1" || v4.address == "0.0.0.0" || v4.address.starts_with("::ffff:");
            if (ipv4 && v4.port == wildcard.port && v4.owner != wildcard.owner) wildcard.ipv6_only = true;
        }
    }
}

inline std::string read_table(const char* table) {
    std::ifstream in(table);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The listening sockets of both loopback families, as the kernel lists them.
inline std::vector<Listener> read_listeners() {
    std::vector<Listener> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (auto& listener : parse_listeners(read_table(table))) listeners.push_back(std::move(listener));
    }
    mark_ipv6_only(listeners);
    return listeners;
}

// One end of a TCP connection: the address as 16 bytes (IPv4 mapped into
// IPv6, as a socket of either family that took it lists it) and the port.
struct Endpoint {
    unsigned char address[16] = {};
    unsigned port = 0;

    bool operator==(const Endpoint&) const = default;
};

inline Endpoint endpoint_v4(const unsigned char* bytes, unsigned port) {
    Endpoint endpoint;
    endpoint.address[10] = endpoint.address[11] = 0xff;
    for (int i = 0; i < 4; ++i) endpoint.address[12 + i] = bytes[i];
    endpoint.port = port;
    return endpoint;
}

inline Endpoint endpoint_v6(const unsigned char* bytes, unsigned port) {
    Endpoint endpoint;
    for (int i = 0; i < 16; ++i) endpoint.address[i] = bytes[i];
    endpoint.port = port;
    return endpoint;
}

namespace detail {

// "0100007F:1435" as the table writes an address and port.
inline std::optional<Endpoint> table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
    const auto port = hex_word("0000" + std::string(text.substr(colon + 1)));
    const auto hex = text.substr(0, colon);
    if (!port || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    unsigned char bytes[16] = {};
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        const auto word = hex_word(hex.substr(8 * i, 8));
        if (!word) return std::nullopt;
        append_bytes(*word, bytes + 4 * i);
    }
    return hex.size() == 8 ? endpoint_v4(bytes, *port) : endpoint_v6(bytes, *port);
}

}  // namespace detail

// The users owning the sockets in `table` (the text of /proc/net/tcp or
// tcp6) whose local end is `local` and remote end `remote`. A socket in
// TIME_WAIT is left out: it is a closed connection's, listed without its
// owner, whose four-tuple a new connection may take again.
inline std::vector<std::string> owners_of_connection(std::string_view table, const Endpoint& local,
                                                     const Endpoint& remote) {
    std::vector<std::string> owners;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state == "0A" || state == "06") continue;  // listening; TIME_WAIT
        const auto here = detail::table_endpoint(local_text);
        const auto there = detail::table_endpoint(remote_text);
        if (here && there && *here == local && *there == remote) owners.push_back(owner_of_uid(uid));
    }
    return owners;
}

// The owner of the socket at the other end of a connection from `mine` to
// `peer`, both on this machine: nothing when no such socket is listed, or
// when several are and their owners differ.
inline std::optional<std::string> read_connection_owner(const Endpoint& mine, const Endpoint& peer) {
    std::vector<std::string> owners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (auto& owner : owners_of_connection(read_table(table), peer, mine)) owners.push_back(std::move(owner));
    }
    if (owners.empty()) return std::nullopt;
    for (const auto& owner : owners) {
        if (owner != owners.front()) return std::nullopt;
    }
    return owners.front();
}

}  // namespace tivax::platform::dev_server
