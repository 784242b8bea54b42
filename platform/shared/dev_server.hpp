// Which loopback address the development page may come from.
//
// Any local user can listen on a free loopback port, and `localhost` names
// two addresses, so a window connects to a literal address, and only to one
// where every socket that could take the connection belongs to the window's
// own user, as the system's socket table says (each backend reads it). Text
// only, so it is tested with fixtures.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivax::platform::dev_server {

struct Listener {
    std::string address;  // "127.0.0.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", ...; "other" for the rest
    unsigned port = 0;
    std::string owner;    // the user, as the backend names users ("uid 1000"); compared with the window's own
    // An IPv6 socket that takes no IPv4 (IPV6_V6ONLY). Only macOS's tables
    // say so; elsewhere an IPv6 socket on "::" is taken to take IPv4 too.
    bool ipv6_only = false;
};

// How a listener's owner is named, and so compared, on Linux and macOS.
inline std::string owner_of_uid(unsigned long uid) { return "uid " + std::to_string(uid); }

namespace detail {

inline std::string v4_text(const unsigned char* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace detail

// A listening socket's local address, 4 or 16 bytes in network order, as
// Listener::address names it.
inline std::string listener_address(const unsigned char* bytes, std::size_t count) {
    if (count == 4) {
        const auto text = detail::v4_text(bytes);
        return text == "127.0.0.1" || text == "0.0.0.0" ? text : "other";
    }
    if (count != 16) return "other";
    bool zero_head = true;
    for (int i = 0; i < 10; ++i) zero_head = zero_head && bytes[i] == 0;
    if (!zero_head) return "other";
    if (bytes[10] == 0xff && bytes[11] == 0xff) {
        const auto text = detail::v4_text(bytes + 12);
        return text == "127.0.0.1" || text == "0.0.0.0" ? "::ffff:" + text : "other";
    }
    if (bytes[10] != 0 || bytes[11] != 0 || bytes[12] != 0 || bytes[13] != 0 || bytes[14] != 0) return "other";
    return bytes[15] == 0 ? "::" : bytes[15] == 1 ? "::1" : "other";
}

// The sockets that may take a connection to `literal` ("127.0.0.1" or
// "::1"): bound to it, or to its family's any-address, or, for IPv4, an IPv6
// socket on the any-address that is not IPv6-only.
inline bool may_take(const Listener& listener, const std::string& literal) {
    const std::string& bound = listener.address;
    if (literal == "127.0.0.1") {
        return bound == "127.0.0.1" || bound == "0.0.0.0" || (bound == "::" && !listener.ipv6_only) ||
               bound == "::ffff:127.0.0.1" || bound == "::ffff:0.0.0.0";
    }
    return bound == "::1" || bound == "::";
}

struct Choice {
    std::string host;     // "127.0.0.1" or "[::1]", as an address's host; empty when neither may be used
    std::string why_not;  // set when host is empty
};

// Empty when a connection to `literal` and `port` reaches sockets of `me`
// only; otherwise why not.
inline std::string why_not_owned(const std::vector<Listener>& listeners, const std::string& literal, unsigned port,
                                 const std::string& me) {
    const std::string host = literal == "::1" ? "[::1]" : literal;
    bool any = false;
    std::optional<std::string> stranger;
    for (const auto& listener : listeners) {
        if (listener.port != port || !may_take(listener, literal)) continue;
        any = true;
        if (listener.owner != me) stranger = listener.owner;
    }
    if (!any) return "nothing listens on " + host + ":" + std::to_string(port);
    if (stranger) {
        return "the server listening on " + host + ":" + std::to_string(port) + " belongs to another user (" + *stranger +
               ")";
    }
    return {};
}

inline Choice choose(const std::vector<Listener>& listeners, unsigned port, const std::string& me) {
    std::string why_not;
    for (const std::string literal : {"127.0.0.1", "::1"}) {
        const auto refusal = why_not_owned(listeners, literal, port, me);
        if (refusal.empty()) return {literal == "::1" ? "[::1]" : literal, {}};
        why_not += (why_not.empty() ? "" : "; ") + refusal;
    }
    return {{}, why_not};
}

// An http address as the window takes it apart: the host as written
// ("localhost", "127.0.0.1", "[::1]"), the port (80 when none is given) and
// the rest (path, query and fragment).
struct Address {
    std::string host;
    unsigned port = 80;
    std::string rest;

    std::string text() const { return "http://" + host + ":" + std::to_string(port) + rest; }
};

// Nothing unless `url` is "http://<host>[:<port>]..." without credentials.
inline std::optional<Address> split_http(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    }
    const auto authority_end = url.find_first_of("/?#", scheme.size());
    const auto authority = url.substr(scheme.size(), authority_end == std::string_view::npos ? std::string_view::npos
                                                                                              : authority_end - scheme.size());
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const auto colon = authority.rfind(':');
    const bool has_port = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
    Address address;
    address.host = std::string(authority.substr(0, has_port ? colon : authority.size()));
    for (auto& c : address.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (address.host.empty()) return std::nullopt;
    if (has_port) {
        const auto digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        unsigned port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        address.port = port;
    }
    // The path with its leading '/', copied into place: GCC 12 at -O3 takes
    // a string insert or append here for an overlapping copy (-Wrestrict).
    const auto rest = authority_end == std::string_view::npos ? std::string_view{} : url.substr(authority_end);
    const std::size_t slash = rest.starts_with('/') ? 0 : 1;
    address.rest.assign(slash + rest.size(), '/');
    std::copy(rest.begin(), rest.end(), address.rest.begin() + static_cast<std::ptrdiff_t>(slash));
    return address;
}

// At `localhost`, the development page is loaded from a literal loopback
// address chosen anew at each load; until the first, from 127.0.0.1.
inline std::optional<Address> localhost_server(std::string_view start) {
    auto address = split_http(start);
    if (!address || address->host != "localhost") return std::nullopt;
    address->host = "127.0.0.1";
    return address;
}

struct Placement {
    std::string address;  // what to load; empty when nothing may be
    std::string why_not;  // set when address is empty
};

// `address` as it is to be loaded while the page's server is expected on
// `port`: an address of that port gets the literal loopback host that only
// `me` listens on, other addresses stay as they are.
inline Placement place_on_own_listener(std::string_view address, unsigned port, const std::vector<Listener>& listeners,
                                       const std::string& me) {
    const auto choice = choose(listeners, port, me);
    if (choice.host.empty()) {
        return {{}, "no server of this user listens on port " + std::to_string(port) + " (" + choice.why_not + ")"};
    }
    auto wanted = split_http(address);
    if (!wanted || wanted->port != port) return {std::string(address), {}};
    wanted->host = choice.host;
    return {wanted->text(), {}};
}

// Why no request may go to `url`, an address of the development server:
// another user's socket could take it, or its host is not a literal
// loopback address (`localhost` could reach another user's server). Empty
// when it may go, also when nothing listens there: that load simply fails.
inline std::string stranger_could_answer(std::string_view url, const std::vector<Listener>& listeners,
                                         const std::string& me) {
    const auto address = split_http(url);
    if (!address) return "it is not an http address";
    if (address->host != "127.0.0.1" && address->host != "[::1]") {
        return "the window loads the development server at its literal loopback address";
    }
    const std::string literal = address->host == "[::1]" ? "::1" : address->host;
    for (const auto& listener : listeners) {
        if (listener.port == address->port && may_take(listener, literal) && listener.owner != me) {
            return why_not_owned(listeners, literal, address->port, me);
        }
    }
    return {};
}

// A development page stays only while its server is the window's user's
// alone: the backends read the socket table this often while one is shown.
inline constexpr unsigned watch_interval_ms = 100;

// Why the page shown from `url`, at a literal loopback address, must give
// way to the waiting page now: nothing listens there any more (the server
// stopped, and another user may take the port), or another user's socket
// could take the page's next request. Empty while only `me` listens there,
// and for addresses the window does not load from a literal host.
inline std::string why_drop_page(std::string_view url, const std::vector<Listener>& listeners, const std::string& me) {
    const auto address = split_http(url);
    if (!address || (address->host != "127.0.0.1" && address->host != "[::1]")) return {};
    return why_not_owned(listeners, address->host == "[::1]" ? "::1" : address->host, address->port, me);
}

// The line said when the page at `shown` (as the error stream shows an
// address) gives way.
inline std::string dropped_page_line(const std::string& shown, const std::string& why) {
    return "Leaving the development page " + shown + ": " + why +
           "; showing the waiting page until a server of this user answers again";
}

}  // namespace tivax::platform::dev_server
