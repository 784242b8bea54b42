#include "dev_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos/macos_listeners.hpp"
#ifdef __linux__
#include "linux/linux_listeners.hpp"
#endif

namespace tivax::platform::dev_server {
namespace {

#ifdef __linux__
// Lines as the kernel writes them: 1435 is port 5173.
constexpr const char* heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string line(const std::string& local, const char* state, unsigned long uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 115424 1 0000000060f1b66d 100 0 0 10 0\n";
}

TEST(DevServer, ReadsTheListeningSocketsOfBothTables) {
    const auto v4 = parse_listeners(std::string(heading) + line("00000000:1438", "0A", 0) + line("0100007F:1435", "0A", 1000) +
                                    line("0100007F:1435", "01", 1001) +  // a connection, not a listener
                                    line("0200007F:1435", "0A", 1002) + "   garbage\n");
    ASSERT_EQ(v4.size(), 3u);
    EXPECT_EQ(v4[0].address, "0.0.0.0");
    EXPECT_EQ(v4[0].port, 5176u);
    EXPECT_EQ(v4[1].address, "127.0.0.1");
    EXPECT_EQ(v4[1].port, 5173u);
    EXPECT_EQ(v4[1].owner, "uid 1000");
    EXPECT_EQ(v4[2].address, "other");

    const auto v6 = parse_listeners(std::string(heading) + line("00000000000000000000000000000000:1436", "0A", 0) +
                                    line("0000000000000000FFFF00000100007F:1437", "0A", 0) +
                                    line("00000000000000000000000001000000:1435", "0A", 7) +
                                    line("000080FE00000000FF00005E0100FE01:1435", "0A", 7));
    ASSERT_EQ(v6.size(), 4u);
    EXPECT_EQ(v6[0].address, "::");
    EXPECT_EQ(v6[1].address, "::ffff:127.0.0.1");
    EXPECT_EQ(v6[2].address, "::1");
    EXPECT_EQ(v6[2].owner, "uid 7");
    EXPECT_EQ(v6[3].address, "other");
}
#endif

TEST(DevServer, ChoosesALoopbackAddressOnlyItsOwnUserListensOn) {
    const std::string me = "uid 1000", other = "uid 1001";
    const struct {
        const char* label;
        std::vector<Listener> listeners;
        std::string host, why_not;
    } cases[] = {
        {"nothing", {}, "", "nothing listens on 127.0.0.1:5173; nothing listens on [::1]:5173"},
        {"ours on 127.0.0.1", {{"127.0.0.1", 5173, me}}, "127.0.0.1", ""},
        {"ours on ::1 only", {{"::1", 5173, me}}, "[::1]", ""},
        {"ours on any address", {{"0.0.0.0", 5173, me}}, "127.0.0.1", ""},
        {"another port", {{"127.0.0.1", 5174, me}}, "", "nothing listens on 127.0.0.1:5173; nothing listens on [::1]:5173"},
        {"another user's only", {{"127.0.0.1", 5173, other}}, "",
         "the server listening on 127.0.0.1:5173 belongs to another user (uid 1001); nothing listens on [::1]:5173"},
        // Ours on 127.0.0.1, another user's on ::1, which localhost tries first.
        {"ours and a stranger's", {{"127.0.0.1", 5173, me}, {"::1", 5173, other}}, "127.0.0.1", ""},
        {"a stranger's on 127.0.0.1, ours on ::1", {{"127.0.0.1", 5173, other}, {"::1", 5173, me}}, "[::1]", ""},
        // An IPv6 socket on any address may also take IPv4 connections.
        {"a stranger's dual-stack socket", {{"127.0.0.1", 5173, me}, {"::", 5173, other}}, "",
         "the server listening on 127.0.0.1:5173 belongs to another user (uid 1001); "
         "the server listening on [::1]:5173 belongs to another user (uid 1001)"},
        {"a stranger's any-address beside ours", {{"0.0.0.0", 5173, other}, {"127.0.0.1", 5173, me}, {"::1", 5173, me}},
         "[::1]", ""},
        // An IPv6-only socket on any address takes no IPv4 connection.
        {"ours IPv6-only on any address", {{"::", 5173, me, true}}, "[::1]", ""},
        {"a stranger's IPv6-only socket beside ours on 127.0.0.1", {{"127.0.0.1", 5173, me}, {"::", 5173, other, true}},
         "127.0.0.1", ""},
    };
    for (const auto& test : cases) {
        const auto choice = choose(test.listeners, 5173, me);
        EXPECT_EQ(choice.host, test.host) << test.label;
        EXPECT_EQ(choice.why_not, test.why_not) << test.label;
    }
}

TEST(DevServer, NamesALibprocSocketByTheFamiliesItTakes) {
    constexpr unsigned char any[16] = {};
    constexpr unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    constexpr unsigned char v4_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
    const struct {
        const char* label;
        bool takes_ipv4, takes_ipv6;
        const unsigned char (&address)[16];
        const char* named;
        bool ipv6_only;
    } cases[] = {
        {"IPv4 loopback", true, false, v4_loopback, "127.0.0.1", false},
        {"IPv4 any", true, false, any, "0.0.0.0", false},
        {"dual-stack any", true, true, any, "::", false},
        {"IPv6-only any", false, true, any, "::", true},
        {"IPv6-only loopback", false, true, v6_loopback, "::1", true},
        {"neither family", false, false, v4_loopback, "other", false},
    };
    for (const auto& c : cases) {
        const auto listener = macos_listeners::socket_listener(c.takes_ipv4, c.takes_ipv6, c.address, 5173, "uid 7");
        EXPECT_EQ(listener.address, c.named) << c.label;
        EXPECT_EQ(listener.ipv6_only, c.ipv6_only) << c.label;
        EXPECT_EQ(listener.port, 5173u) << c.label;
        EXPECT_EQ(listener.owner, "uid 7") << c.label;
    }
}

TEST(DevServer, TakesAnHttpAddressApart) {
    const struct {
        const char* url;
        const char* host;  // null: not taken
        unsigned port;
        const char* rest;
    } cases[] = {
        {"http://localhost:5173/", "localhost", 5173, "/"},
        {"HTTP://LocalHost:5173/index.html?x=1#y", "localhost", 5173, "/index.html?x=1#y"},
        {"http://127.0.0.1:5173", "127.0.0.1", 5173, "/"},
        {"http://[::1]:5173/a", "[::1]", 5173, "/a"},
        {"http://[::1]/a", "[::1]", 80, "/a"},
        {"http://127.0.0.1?q", "127.0.0.1", 80, "/?q"},
        {"https://127.0.0.1:5173/", nullptr, 0, ""},
        {"http://user@127.0.0.1:5173/", nullptr, 0, ""},
        {"http://127.0.0.1:99999/", nullptr, 0, ""},
        {"http://127.0.0.1:/", nullptr, 0, ""},
        {"http://:5173/", nullptr, 0, ""},
        {"tivax://app/", nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        const auto address = split_http(c.url);
        ASSERT_EQ(address.has_value(), c.host != nullptr) << c.url;
        if (!address) continue;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->rest, c.rest) << c.url;
    }
    EXPECT_EQ((Address{"[::1]", 5173, "/x"}.text()), "http://[::1]:5173/x");
}

TEST(DevServer, TheDevelopmentPageGoesToTheOwnListenerOfItsPort) {
    EXPECT_EQ(localhost_server("http://localhost:5173/x?y")->text(), "http://127.0.0.1:5173/x?y");
    EXPECT_FALSE(localhost_server("http://127.0.0.1:5173/"));
    EXPECT_FALSE(localhost_server("tivax://app/"));

    const std::string me = "uid 1000";
    const std::vector<Listener> ours_on_v6{{"::1", 5173, me}, {"127.0.0.1", 5173, "uid 1001"}};
    const struct {
        const char* address;
        std::vector<Listener> listeners;
        const char* placed;
        const char* why_not;
    } cases[] = {
        {"http://127.0.0.1:5173/a?b#c", ours_on_v6, "http://[::1]:5173/a?b#c", ""},
        {"http://localhost:5173/", ours_on_v6, "http://[::1]:5173/", ""},
        {"http://127.0.0.1:8080/", ours_on_v6, "http://127.0.0.1:8080/", ""},  // not the page's server
        {"http://127.0.0.1:5173/", {}, "",
         "no server of this user listens on port 5173 (nothing listens on 127.0.0.1:5173; nothing listens on "
         "[::1]:5173)"},
    };
    for (const auto& c : cases) {
        const auto placed = place_on_own_listener(c.address, 5173, c.listeners, me);
        EXPECT_EQ(placed.address, c.placed) << c.address;
        EXPECT_EQ(placed.why_not, c.why_not) << c.address;
    }
}

TEST(DevServer, NoRequestGoesWhereAnotherUserCouldAnswer) {
    const std::string me = "uid 1000";
    const std::vector<Listener> listeners{{"127.0.0.1", 5173, me}, {"::1", 5173, "uid 1001"}};
    EXPECT_EQ(stranger_could_answer("http://127.0.0.1:5173/x", listeners, me), "");
    EXPECT_EQ(stranger_could_answer("http://[::1]:5173/x", listeners, me),
              "the server listening on [::1]:5173 belongs to another user (uid 1001)");
    EXPECT_EQ(stranger_could_answer("http://localhost:5173/", listeners, me),
              "the window loads the development server at its literal loopback address");
    // Nothing there: the load fails by itself, and the window waits for the server.
    EXPECT_EQ(stranger_could_answer("http://127.0.0.1:5174/", listeners, me), "");
}

// The page shown stays only while its own address is this user's alone:
// the server stopping, or a stranger's socket that could take the next
// request, drops it; a stranger elsewhere does not.
TEST(DevServer, AShownPageGivesWayWhenItsServerIsNoLongerOurs) {
    const std::string me = "uid 1000";
    const std::string page = "http://127.0.0.1:5173/restore/2026.12.17?q#f";
    const struct {
        const char* label;
        std::vector<Listener> listeners;
        const char* url;
        const char* why;
    } cases[]{
        {"ours", {{"127.0.0.1", 5173, me}, {"::1", 5173, "uid 1001"}}, page.c_str(), ""},
        {"ours on any address", {{"::", 5173, me}}, page.c_str(), ""},
        {"stopped", {{"::1", 5173, me}}, page.c_str(), "nothing listens on 127.0.0.1:5173"},
        {"taken over", {{"127.0.0.1", 5173, "uid 1001"}}, page.c_str(),
         "the server listening on 127.0.0.1:5173 belongs to another user (uid 1001)"},
        {"a stranger beside ours on every address", {{"127.0.0.1", 5173, me}, {"::", 5173, "uid 1001"}}, page.c_str(),
         "the server listening on 127.0.0.1:5173 belongs to another user (uid 1001)"},
        {"at [::1]", {{"127.0.0.1", 5173, me}}, "http://[::1]:5173/", "nothing listens on [::1]:5173"},
        {"another port of ours", {{"127.0.0.1", 5173, me}}, "http://127.0.0.1:5174/", "nothing listens on 127.0.0.1:5174"},
        {"not a literal host", {}, "http://localhost:5173/", ""},
        {"the app origin", {}, "tivax://app/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(why_drop_page(c.url, c.listeners, me), c.why) << c.label;
}

}  // namespace
}  // namespace tivax::platform::dev_server
