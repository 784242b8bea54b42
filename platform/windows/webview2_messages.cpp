// The bridge's transport on Windows: the page script's side, reading a
// posted call, and delivering the answer.
//
// WebView2 raises the main WebMessageReceived for the top-level document only
// and names the sending document itself, so the caller cannot be forged;
// iframe messages arrive through their own frame objects and are marked so.
#include "webview2_messages.hpp"

#include <cstdio>

#include "windows_text.hpp"

namespace tivax::platform::webview2 {
namespace {

using windows_text::ascii_lower;
using windows_text::Conversion;
using windows_text::wide;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

HRESULT deliver(const ReplyTable::Entry& entry, const std::string& json) {
    const std::wstring text = wide(json, Conversion::lenient);
    if (entry.frame) return entry.frame->PostWebMessageAsJson(text.c_str());
    if (entry.view) return entry.view->PostWebMessageAsJson(text.c_str());
    return E_POINTER;
}

}  // namespace

// Each document numbers its calls after a random key of its own, so an
// answer still on its way to the document before a reload or navigation
// cannot settle the new document's call of the same number.
const char* const send_function = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  const documentKey = Array.from(crypto.getRandomValues(new Uint8Array(8)),
                                 (byte) => byte.toString(16).padStart(2, '0')).join('');
  let last = 0;
  const pending = new Map();
  if (webview) {
    webview.addEventListener('message', (event) => {
      const reply = event.data;
      const call = reply && typeof reply === 'object' && pending.get(reply.id);
      if (!call) return;
      pending.delete(reply.id);
      if (reply.ok) call.resolve(reply.value);
      else call.reject(new Error(reply.message));
    });
  }
  return (text) => new Promise((resolve, reject) => {
    if (!webview) { reject(new Error('The Tivax bridge cannot be reached from this frame')); return; }
    const id = documentKey + '.' + (++last);
    pending.set(id, { resolve, reject });
    webview.postMessage(id + ' ' + text);
  });
})())JS";

Caller caller_from(const std::string& source, bool top_frame) {
    Caller caller{source, "null", top_frame};
    const auto scheme_end = source.find("://");
    if (scheme_end == std::string::npos) return caller;
    const auto scheme = ascii_lower(source.substr(0, scheme_end));
    if (scheme == "file") {
        caller.origin = "file://";
        return caller;
    }
    const auto authority_start = scheme_end + 3;
    const auto authority_end = source.find_first_of("/?#", authority_start);
    caller.origin = scheme + "://" +
                    ascii_lower(source.substr(authority_start, authority_end == std::string::npos
                                                                   ? std::string::npos
                                                                   : authority_end - authority_start));
    return caller;
}

std::optional<PageCall> parse_page_call(const std::wstring& text) {
    const auto space = text.find(L' ');
    if (space == 0 || space == std::wstring::npos || space > max_call_id_length) return std::nullopt;
    PageCall call;
    for (std::size_t i = 0; i < space; ++i) {
        const wchar_t c = text[i];
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || c == L'.')) return std::nullopt;
        call.id += static_cast<char>(c);
    }
    call.request = windows_text::utf8(std::wstring_view(text).substr(space + 1), Conversion::lenient);
    return call;
}

void ReplyTable::answer(std::uint64_t key, const Outcome& outcome) {
    auto found = open.find(key);
    if (found == open.end()) return;
    Entry entry = std::move(found->second);
    open.erase(found);
    const std::string id = "{\"id\":" + json_string(entry.call_id);
    const std::string failed = id + ",\"ok\":false,\"message\":";
    if (outcome.ok && SUCCEEDED(deliver(entry, id + ",\"ok\":true,\"value\":" + outcome.value + "}"))) return;
    deliver(entry, failed + json_string(outcome.ok ? "The bridge's answer could not be delivered to the page"
                                                   : outcome.value) + "}");
}

}  // namespace tivax::platform::webview2
