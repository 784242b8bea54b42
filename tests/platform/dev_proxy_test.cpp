#include "dev_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef __linux__
#include "linux/linux_listeners.hpp"
#endif

namespace tivax::platform::dev_proxy {
namespace {

// The heads and bytes that a client's bytes make, fed in pieces of `step`
// bytes: the same whatever the pieces.
std::vector<RequestStream::Piece> feed_in_steps(const std::string& bytes, std::size_t step) {
    RequestStream stream;
    std::vector<RequestStream::Piece> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        for (auto& piece : stream.feed(std::string_view(bytes).substr(at, step))) {
            // Joins the bytes of a body given in several pieces.
            auto* text = std::get_if<std::string>(&piece);
            if (text != nullptr && !pieces.empty() && std::holds_alternative<std::string>(pieces.back())) {
                std::get<std::string>(pieces.back()) += *text;
            } else {
                pieces.push_back(std::move(piece));
            }
        }
    }
    return pieces;
}

TEST(DevProxy, SendsEachRequestOnInOriginFormWithItsBody) {
    const std::string bytes =
        "GET http://LocalHost:5173/src/main.ts?t=1#frag HTTP/1.1\r\nHost: localhost:5173\r\n"
        "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n"
        "POST http://localhost:5173/api HTTP/1.1\r\nHost: localhost:5173\r\nContent-Length: 5\r\n\r\nhello"
        "PUT http://localhost:5173/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"
        "GET http://127.0.0.1:5173/other HTTP/1.1\r\n\r\n";
    for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
        const auto pieces = feed_in_steps(bytes, step);
        ASSERT_EQ(pieces.size(), 6u) << step;
        const auto& first = std::get<RequestHead>(pieces[0]);
        EXPECT_EQ(first.authority, (Authority{"localhost", 5173}));
        EXPECT_EQ(first.upstream, "GET /src/main.ts?t=1 HTTP/1.1\r\nHost: localhost:5173\r\nAccept: */*\r\n\r\n");
        const auto& post = std::get<RequestHead>(pieces[1]);
        EXPECT_EQ(post.upstream, "POST /api HTTP/1.1\r\nHost: localhost:5173\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(std::get<std::string>(pieces[2]), "hello");
        // No Host: the target's authority is one.
        EXPECT_EQ(std::get<RequestHead>(pieces[3]).upstream,
                  "PUT /up HTTP/1.1\r\nHost: localhost:5173\r\nTransfer-Encoding: chunked\r\n\r\n");
        EXPECT_EQ(std::get<std::string>(pieces[4]), "3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n");
        // A body's bytes are never taken for a head, nor a head for a body.
        EXPECT_EQ(std::get<RequestHead>(pieces[5]).authority, (Authority{"127.0.0.1", 5173}));
    }
}

TEST(DevProxy, TunnelsAndWebSocketsPassAsTheyAre) {
    RequestStream tunnel;
    const auto connect = tunnel.feed("CONNECT [::1]:5173 HTTP/1.1\r\nHost: [::1]:5173\r\n\r\n\x16\x03\x01" "GET http://x/ HTTP/1.1\r\n\r\n");
    ASSERT_EQ(connect.size(), 2u);
    EXPECT_TRUE(std::get<RequestHead>(connect[0]).tunnel);
    EXPECT_EQ(std::get<RequestHead>(connect[0]).authority, (Authority{"::1", 5173}));
    EXPECT_EQ(std::get<std::string>(connect[1]), "\x16\x03\x01" "GET http://x/ HTTP/1.1\r\n\r\n");

    RequestStream socket;
    const auto upgrade = socket.feed(
        "GET ws://localhost:5173/?token=x HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"
        "\x81\x85" "frame");
    ASSERT_EQ(upgrade.size(), 2u);
    EXPECT_TRUE(std::get<RequestHead>(upgrade[0]).upgrade);
    EXPECT_EQ(std::get<RequestHead>(upgrade[0]).upstream,
              "GET /?token=x HTTP/1.1\r\nHost: localhost:5173\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(std::get<std::string>(upgrade[1]), "\x81\x85" "frame");
}

TEST(DevProxy, RefusesWhatItDoesNotTake) {
    const struct {
        const char* head;
        unsigned status;
    } cases[] = {
        {"GET /origin-form HTTP/1.1\r\n\r\n", 400},
        {"GET https://example.com/ HTTP/1.1\r\n\r\n", 400},
        {"GET wss://example.com/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://user@127.0.0.1:5173/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://127.0.0.1:5173/ HTTP/2\r\n\r\n", 505},
        {"GET  http://127.0.0.1:5173/ HTTP/1.1\r\n\r\n", 400},
        {"G(T http://127.0.0.1:5173/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://127.0.0.1:5173/ HTTP/1.1\r\nNo colon\r\n\r\n", 400},
        {"GET http://127.0.0.1:5173/ HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
        {"POST http://127.0.0.1:5173/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST http://127.0.0.1:5173/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST http://127.0.0.1:5173/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST http://127.0.0.1:5173/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400},
        {"CONNECT ::1:5173 HTTP/1.1\r\n\r\n", 400},
        {"CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        try {
            RequestStream().feed(c.head);
            ADD_FAILURE() << "taken: " << c.head;
        } catch (const Refusal& refusal) {
            EXPECT_EQ(refusal.status, c.status) << c.head;
        }
    }
    // A head that never ends is refused once it passes the limit, not kept.
    RequestStream endless;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    endless.feed("GET http://127.0.0.1:5173/ HTTP/1.1\r\n");
    EXPECT_THROW(
        for (int i = 0; i < 100; ++i) endless.feed(line), Refusal);
    // A chunk size line that does not end, likewise.
    RequestStream chunks;
    chunks.feed("POST http://127.0.0.1:5173/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_THROW(chunks.feed(std::string(5000, 'a')), Refusal);
}

TEST(DevProxy, KnowsTheLoopbackNamesAndAddresses) {
    for (const char* host : {"localhost", "LOCALHOST", "app.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"localhost.example.com", "128.0.0.1", "127.0.0", "127.0.0.256", "1127.0.0.1", "::2", "",
                             "example.com"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
    EXPECT_EQ(fixed_addresses("localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(fixed_addresses("vite.localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_TRUE(fixed_addresses("example.com").empty());

    const unsigned char v4[4] = {127, 9, 9, 9}, v4_out[4] = {10, 0, 0, 1};
    const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const unsigned char mapped_out[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
    const unsigned char any[16] = {};
    EXPECT_TRUE(is_loopback(v4, 4));
    EXPECT_TRUE(is_loopback(v6, 16));
    EXPECT_TRUE(is_loopback(mapped, 16));
    EXPECT_FALSE(is_loopback(v4_out, 4));
    EXPECT_FALSE(is_loopback(mapped_out, 16));
    EXPECT_FALSE(is_loopback(any, 16));
}

TEST(DevProxy, ARefusalIsAnAnswerThatEndsTheConnection) {
    EXPECT_EQ(refusal_response(502, "the socket belongs to another user (uid 7)"),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Content-Length: 43\r\nConnection: close\r\n\r\nthe socket belongs to another user (uid 7)\n");
    EXPECT_EQ(why_not_owned({"::1", 5173}, std::string("uid 7"), "uid 1000"),
              "the socket that took the connection to [::1]:5173 belongs to another user (uid 7)");
    EXPECT_EQ(why_not_owned({"127.0.0.1", 5173}, std::nullopt, "uid 1000"),
              "the socket that took the connection to 127.0.0.1:5173 could not be found in the socket table");
    EXPECT_EQ(why_not_owned({"127.0.0.1", 5173}, std::string("uid 1000"), "uid 1000"), "");
}

#ifdef __linux__
constexpr const char* heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string line(const std::string& local, const std::string& remote, const char* state, unsigned long uid) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 115424 1 0000000060f1b66d 100 0 0 10 0\n";
}

// The server's end of a connection from 127.0.0.1:40000 (9C40) to
// 127.0.0.1:5173 (1435), as either table lists it.
TEST(DevProxy, FindsTheOwnerOfTheOtherEndByItsFourTuple) {
    using dev_server::endpoint_v4;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const auto client = endpoint_v4(loopback, 40000), server = endpoint_v4(loopback, 5173);
    const std::string v4 = std::string(heading) + line("0100007F:1435", "00000000:0000", "0A", 1001) +  // the listener
                           line("0100007F:9C40", "0100007F:1435", "01", 1000) +                          // our own end
                           line("0100007F:1435", "0100007F:9C40", "01", 1001) +
                           line("0100007F:1435", "0100007F:9C41", "01", 1002);  // another connection
    EXPECT_EQ(dev_server::owners_of_connection(v4, server, client), std::vector<std::string>{"uid 1001"});
    // A dual-stack socket lists an IPv4 connection with mapped addresses.
    const std::string v6 = std::string(heading) +
                           line("0000000000000000FFFF00000100007F:1435", "0000000000000000FFFF00000100007F:9C40", "03", 7);
    EXPECT_EQ(dev_server::owners_of_connection(v6, server, client), std::vector<std::string>{"uid 7"});
    // A closed connection's TIME_WAIT entry with the same four-tuple has no owner to go by.
    const std::string closed = std::string(heading) + line("0100007F:1435", "0100007F:9C40", "06", 0);
    EXPECT_TRUE(dev_server::owners_of_connection(closed, server, client).empty());
}

TEST(DevProxy, AnIpv6SocketBesideAnotherUsersIpv4OneIsIpv6Only) {
    std::vector<dev_server::Listener> listeners{
        {"127.0.0.1", 5173, "uid 1000"}, {"::", 5173, "uid 1001"}, {"::", 5174, "uid 1001"}, {"::", 5175, "uid 1000"},
        {"0.0.0.0", 5175, "uid 1000"}};
    dev_server::mark_ipv6_only(listeners);
    EXPECT_TRUE(listeners[1].ipv6_only);
    EXPECT_FALSE(listeners[2].ipv6_only);  // alone on its port: it may take IPv4 too
    EXPECT_FALSE(listeners[3].ipv6_only);  // the same user's: SO_REUSEPORT lets both be
    EXPECT_EQ(dev_server::choose(listeners, 5173, "uid 1000").host, "127.0.0.1");
}
#endif

}  // namespace
}  // namespace tivax::platform::dev_proxy
