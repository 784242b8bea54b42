// The development window's own HTTP proxy: what it reads of the requests
// the web view sends it, and where it lets them go.
//
// In development every connection of the web view goes through the proxy,
// which opens each upstream connection itself; one that reaches a loopback
// server is used only when the socket on its other end belongs to the
// window's own user (each backend reads that from the system's socket
// table). The proxy takes absolute-form requests (`GET http://host/path`,
// and `ws://` for a WebSocket handshake, which it sends on in origin form)
// and CONNECT tunnels; each of its
// connections serves one upstream server. Text only, so it is tested with
// fixtures.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dev_server.hpp"

namespace tivax::platform::dev_proxy {

// A request the proxy does not take; `status` is the answer it gets.
class Refusal : public std::runtime_error {
public:
    Refusal(unsigned status, const std::string& why) : std::runtime_error(why), status(status) {}
    unsigned status;
};

// Where a request goes: the host as written, without brackets and in lower
// case ("localhost", "127.0.0.1", "::1", "example.com"), and the port.
struct Authority {
    std::string host;
    unsigned port = 0;

    bool operator==(const Authority&) const = default;
    std::string text() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};

// The longest request head taken.
inline constexpr std::size_t head_limit = 64 * 1024;

struct RequestHead {
    Authority authority;
    bool tunnel = false;   // CONNECT: after the proxy's 200, bytes pass both ways as they are
    bool upgrade = false;  // a WebSocket handshake: after it, bytes pass as they are
    std::string upstream;  // the head to send upstream (origin form); empty for a tunnel
    enum class Body { none, length, chunked } body = Body::none;
    std::uint64_t length = 0;
};

namespace detail {

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

inline bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (lower(trim(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// "host:port" or "[v6]:port", as CONNECT names its server.
inline Authority authority_form(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) {
        throw Refusal(400, "the CONNECT target has no port");
    }
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') throw Refusal(400, "the CONNECT target's port is not a number");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) throw Refusal(400, "the CONNECT target's port is out of range");
    auto host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) throw Refusal(400, "the CONNECT target's address is not closed");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        throw Refusal(400, "the CONNECT target's IPv6 address is not in brackets");
    }
    if (host.empty()) throw Refusal(400, "the CONNECT target has no host");
    return {lower(host), port};
}

inline bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                        std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// Where the head of a complete request ends (after its blank line), or
// npos while it is not complete.
inline std::size_t head_end(std::string_view buffer) {
    const auto end = buffer.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
}

// The head of one request to the proxy, from its request line to its blank
// line; throws Refusal for what the proxy does not take.
inline RequestHead parse_request_head(std::string_view head) {
    if (head.size() > head_limit) throw Refusal(431, "the request head is too long");
    const auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) throw Refusal(400, "the request has no request line");
    const auto line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        throw Refusal(400, "the request line is not <method> <target> <version>");
    }
    const auto method = line.substr(0, first);
    const auto target = line.substr(first + 1, second - first - 1);
    const auto version = line.substr(second + 1);
    if (!detail::is_token(method)) throw Refusal(400, "the request's method is not a token");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") throw Refusal(505, "only HTTP/1.0 and 1.1 are taken");

    RequestHead parsed;
    std::string kept;  // the header lines sent on
    bool has_host = false, chunked = false, upgrade_header = false, upgrade_connection = false;
    std::optional<std::uint64_t> length;
    auto rest = head.substr(line_end + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos) throw Refusal(400, "a header line does not end");
        const auto field = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || !detail::is_token(field.substr(0, colon))) {
            throw Refusal(400, "a header line is not <name>: <value>");
        }
        const auto name = detail::lower(field.substr(0, colon));
        const auto value = detail::trim(field.substr(colon + 1));
        for (unsigned char c : value) {
            if ((c < ' ' && c != '\t') || c == 0x7f) throw Refusal(400, "a header value holds a control character");
        }
        // Meant for the proxy, not for the server.
        if (name == "proxy-connection" || name == "proxy-authorization") continue;
        if (name == "host") has_host = true;
        if (name == "transfer-encoding") {
            if (detail::lower(value) != "chunked") throw Refusal(501, "only the chunked transfer coding is taken");
            chunked = true;
        }
        if (name == "content-length") {
            if (value.empty() || value.size() > 15) throw Refusal(400, "the Content-Length is not a number");
            std::uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') throw Refusal(400, "the Content-Length is not a number");
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (length && *length != n) throw Refusal(400, "the request has two Content-Lengths");
            length = n;
        }
        if (name == "upgrade") upgrade_header = true;
        if (name == "connection" && detail::has_token(value, "upgrade")) upgrade_connection = true;
        kept.append(field).append("\r\n");
    }
    if (chunked && length) throw Refusal(400, "the request has both a Content-Length and a transfer coding");

    if (method == "CONNECT") {
        parsed.authority = detail::authority_form(target);
        parsed.tunnel = true;
        return parsed;
    }
    // A WebSocket handshake names its server with ws:// (the web view's
    // network library sends it so); it is plain HTTP until the upgrade.
    const bool ws = target.size() > 5 && detail::lower(target.substr(0, 5)) == "ws://";
    const auto address = dev_server::split_http(ws ? "http://" + std::string(target.substr(5)) : std::string(target));
    if (!address) throw Refusal(400, "the proxy takes only http:// and ws:// addresses, and CONNECT");
    std::string host = address->host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    parsed.authority = {host, address->port};
    // The fragment is never sent; a browser leaves it out anyway.
    const auto path = std::string_view(address->rest).substr(0, address->rest.find('#'));
    parsed.upstream.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
    if (!has_host) parsed.upstream.append("Host: ").append(address->host + ":" + std::to_string(address->port)).append("\r\n");
    parsed.upstream.append(kept).append("\r\n");
    parsed.upgrade = upgrade_header && upgrade_connection;
    parsed.body = chunked ? RequestHead::Body::chunked : length && *length > 0 ? RequestHead::Body::length
                                                                                : RequestHead::Body::none;
    parsed.length = length.value_or(0);
    return parsed;
}

// The client's side of one proxy connection, request by request: feed()
// takes its bytes as they come and gives back, in order, each request's
// head and the bytes to send upstream after it. After a tunnel or a
// WebSocket handshake everything passes as it is.
class RequestStream {
public:
    using Piece = std::variant<RequestHead, std::string>;

    std::vector<Piece> feed(std::string_view bytes) {
        std::vector<Piece> pieces;
        std::string data;
        auto flush = [&] {
            if (!data.empty()) pieces.emplace_back(std::exchange(data, {}));
        };
        while (!bytes.empty()) {
            switch (state_) {
                case State::raw:
                    data.append(bytes);
                    bytes = {};
                    break;
                case State::head: {
                    const auto before = buffer_.size();
                    buffer_.append(bytes.substr(0, head_limit + 4 - std::min(buffer_.size(), head_limit + 4)));
                    // The blank line may straddle what came before.
                    const auto end = head_end(buffer_);
                    if (end == std::string_view::npos) {
                        if (buffer_.size() > head_limit) throw Refusal(431, "the request head is too long");
                        bytes = {};
                        break;
                    }
                    bytes.remove_prefix(end - before);
                    auto head = parse_request_head(std::string_view(buffer_).substr(0, end));
                    buffer_.clear();
                    flush();
                    if (head.tunnel || head.upgrade) {
                        state_ = State::raw;
                    } else if (head.body == RequestHead::Body::length) {
                        state_ = State::body;
                        left_ = head.length;
                    } else if (head.body == RequestHead::Body::chunked) {
                        state_ = State::chunk_size;
                    }
                    pieces.emplace_back(std::move(head));
                    break;
                }
                case State::body:
                case State::chunk_data: {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                    data.append(bytes.substr(0, n));
                    bytes.remove_prefix(n);
                    left_ -= n;
                    if (left_ == 0) state_ = state_ == State::body ? State::head : State::chunk_size;
                    break;
                }
                case State::chunk_size:
                case State::trailer: {
                    const auto newline = bytes.find('\n');
                    const auto take = newline == std::string_view::npos ? bytes.size() : newline + 1;
                    line_.append(bytes.substr(0, take));
                    data.append(bytes.substr(0, take));
                    bytes.remove_prefix(take);
                    if (line_.size() > 4096) throw Refusal(400, "a chunk line is too long");
                    if (newline == std::string_view::npos) break;
                    const auto line = std::exchange(line_, {});
                    if (state_ == State::trailer) {
                        if (line == "\r\n" || line == "\n") state_ = State::head;
                        break;
                    }
                    std::uint64_t size = 0;
                    std::size_t digits = 0;
                    for (char c : line) {
                        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                        if (digit < 0) break;
                        if (++digits > 15) throw Refusal(400, "a chunk is too large");
                        size = size * 16 + static_cast<std::uint64_t>(digit);
                    }
                    if (digits == 0) throw Refusal(400, "a chunk has no size");
                    if (size == 0) {
                        state_ = State::trailer;
                    } else {
                        left_ = size + 2;  // with the CRLF after its data
                        state_ = State::chunk_data;
                    }
                    break;
                }
            }
        }
        flush();
        return pieces;
    }

    // Bytes of a request head that has not come whole yet.
    bool inside_head() const { return state_ == State::head && !buffer_.empty(); }

private:
    enum class State { head, body, chunk_size, chunk_data, trailer, raw };
    State state_ = State::head;
    std::string buffer_;
    std::string line_;
    std::uint64_t left_ = 0;
};

// A loopback address, 4 or 16 bytes in network order: 127.0.0.0/8, ::1
// and 127.0.0.0/8 mapped into IPv6.
inline bool is_loopback(const unsigned char* bytes, std::size_t count) {
    if (count == 4) return bytes[0] == 127;
    if (count != 16) return false;
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return false;
    }
    if (bytes[10] == 0xff && bytes[11] == 0xff) return bytes[12] == 127;
    for (int i = 10; i < 15; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
}

// The addresses a host name stands for without asking a resolver:
// `localhost` and the names under it are both loopback addresses, tried in
// this order; any other name is for the system's resolver (and an address
// it gives is checked as the same literal would be).
inline std::vector<std::string> fixed_addresses(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return {"127.0.0.1", "::1"};
    return {};
}

// A host name that stands for a loopback address, as an address's host or
// a web view's name for the data of a site: `localhost` and the names under
// it, 127.0.0.0/8 and ::1 (with or without brackets).
inline bool is_loopback_host(std::string_view host) {
    const auto name = detail::lower(host);
    if (name == "localhost" || name.ends_with(".localhost") || name == "::1" || name == "[::1]") return true;
    unsigned parts = 0, value = 0, digits = 0;
    unsigned first = 0;
    for (char c : name) {
        if (c == '.') {
            if (digits == 0 || ++parts > 3) return false;
            if (parts == 1) first = value;
            value = digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return false;
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0 && first == 127;
}

// The answer to a request the proxy does not take (a malformed one); it
// names why. A request whose server cannot be used gets no answer at all.
inline std::string refusal_response(unsigned status, const std::string& why) {
    const char* reason = status == 400   ? "Bad Request"
                         : status == 431 ? "Request Header Fields Too Large"
                         : status == 501 ? "Not Implemented"
                         : status == 505 ? "HTTP Version Not Supported"
                         : status == 504 ? "Gateway Timeout"
                                         : "Bad Gateway";
    const std::string body = why + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline constexpr std::string_view tunnel_established = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Why a connection to `where` whose other end is owned by `owner` may not
// be used: another user's socket took it. Empty when it is `me`'s.
inline std::string why_not_owned(const Authority& where, const std::optional<std::string>& owner, const std::string& me) {
    if (owner && *owner == me) return {};
    return "the socket that took the connection to " + where.text() +
           (owner ? " belongs to another user (" + *owner + ")" : " could not be found in the socket table");
}

}  // namespace tivax::platform::dev_proxy
