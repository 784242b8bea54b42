// The WebView2 window's parts that need no web view: reading a posted call,
// the caller's origin, and the paths of the app origin's requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webview2_messages.hpp"
#include "webview2_scheme.hpp"

namespace {

using namespace tivax::platform::webview2;

TEST(PageCalls, OnlyDocumentKeyedIdsFollowedByARequestAreRead) {
    struct Case {
        std::wstring text;
        std::optional<std::string> id;
        std::string request;
    };
    const Case cases[] = {
        {L"0123456789abcdef.1 {\"op\":\"ping\"}", "0123456789abcdef.1", "{\"op\":\"ping\"}"},
        {L"0123456789abcdef.42 with spaces  inside", "0123456789abcdef.42", "with spaces  inside"},
        {L"7 ", "7", ""},
        {L"ab.1 \U0001F600", "ab.1", "\xF0\x9F\x98\x80"},  // UTF-16 surrogates come out as UTF-8
        {std::wstring(max_call_id_length, L'a') + L" x", std::string(max_call_id_length, 'a'), "x"},
        {std::wstring(max_call_id_length + 1, L'a') + L" x", std::nullopt, ""},
        {L"", std::nullopt, ""},
        {L" {}", std::nullopt, ""},
        {L"0123456789abcdef.1", std::nullopt, ""},  // no request
        {L"ABCDEF.1 x", std::nullopt, ""},          // upper case is no key of ours
        {L"1\"}, {\"id\":2 x", std::nullopt, ""},    // would break out of the reply's JSON
        {L"-1 x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto call = parse_page_call(c.text);
        ASSERT_EQ(call.has_value(), c.id.has_value()) << c.request;
        if (!call) continue;
        EXPECT_EQ(call->id, *c.id);
        EXPECT_EQ(call->request, c.request);
    }
}

TEST(Callers, TheOriginIsTheCanonicalSchemeAndAuthority) {
    struct Case {
        std::string source;
        std::string origin;
    };
    const Case cases[] = {
        {"tivax://app/index.html", "tivax://app"},
        {"TIVAX://App/x?y#z", "tivax://app"},
        {"http://localhost:5173/", "http://localhost:5173"},
        {"https://Example.COM:8443/a/b?c", "https://example.com:8443"},
        {"https://example.com", "https://example.com"},
        {"file:///C:/Users/someone/page.html", "file://"},
        {"about:blank", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        const auto caller = caller_from(c.source, true);
        EXPECT_EQ(caller.origin, c.origin) << c.source;
        EXPECT_EQ(caller.href, c.source);
        EXPECT_TRUE(caller.top_frame);
    }
    EXPECT_FALSE(caller_from("tivax://app/", false).top_frame);
}

TEST(AppOrigin, RequestPathsStayEncodedWithoutQueryOrFragment) {
    struct Case {
        std::string address;
        std::string path;
    };
    const Case cases[] = {
        {"tivax://app/index.html", "/index.html"},
        {"tivax://app/assets/a%20b.js?v=1#top", "/assets/a%20b.js"},
        {"TIVAX://APP/x", "/x"},
        {"tivax://app", "/"},
        {"tivax://app?x", "/"},
        {"tivax://apple/secret", "/"},  // another host, not a path of ours
        {"https://example.com/x", "/"},
        {"tiv", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_path(c.address), c.path) << c.address;
}

}  // namespace
