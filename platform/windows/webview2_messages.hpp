// The bridge's transport on Windows: the page posts "<id> <request>" through
// chrome.webview.postMessage, the id being "<document key>.<number>", and
// the host answers with {id, ok, value} or {id, ok, message}, to the
// document or frame that asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform.hpp"
#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

// Page side of the transport, handed to BridgeHost::page_script.
extern const char* const send_function;

// WebView2 reports the sender's address in canonical form; its origin is
// what precedes the path.
Caller caller_from(const std::string& source, bool top_frame);

// One call as the page posted it.
struct PageCall {
    std::string id;
    std::string request;
};

// 16 hex digits, a dot and the number, with room to spare.
inline constexpr std::size_t max_call_id_length = 40;

// Not of the form "<id> <request>" (the id of lower-case hex digits and dots):
// nothing to answer to.
std::optional<PageCall> parse_page_call(const std::wstring& text);

// Calls waiting for their answer. UI thread only: settle callbacks hold a
// key and this table, never a WebView2 object, so they may be dropped on any
// thread.
struct ReplyTable {
    struct Entry {
        std::string call_id;
        ComPtr<ICoreWebView2> view;          // set for the top-level document
        ComPtr<ICoreWebView2Frame2> frame;   // set for an iframe
    };

    std::uint64_t add(Entry entry) {
        open.emplace(++last, std::move(entry));
        return last;
    }

    void answer(std::uint64_t key, const Outcome& outcome);

    void close() { open.clear(); }

    std::unordered_map<std::uint64_t, Entry> open;
    std::uint64_t last = 0;
};

}  // namespace tivax::platform::webview2
