// Page text shared by the web-view backends: the development waiting page
// and the page-world half of the bridge for backends whose handler lives in
// an isolated script world. Text only; no system header.
#pragma once

#include <string>
#include <string_view>

namespace tivax::platform::web_text {

inline bool is_address(const std::string& url) { return url.find("://") != std::string::npos; }

inline std::string escape_html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Shown while the development server does not answer yet.
inline std::string waiting_page(const std::string& address) {
    return "<!doctype html><html><head><meta charset='utf-8'><title>Tivax</title>"
           "<style>body{font:16px -apple-system,'Segoe UI',system-ui,sans-serif;color:#333;display:flex;"
           "align-items:center;justify-content:center;height:90vh;margin:0}main{max-width:36em;text-align:center}"
           "code{background:#eee;padding:2px 6px;border-radius:4px}</style></head><body><main>"
           "<h1>Waiting for the development server</h1>"
           "<p>Nothing answers at <code>" + escape_html(address) + "</code> yet.</p>"
           "<p>Tivax will retry every second and show the page as soon as the server is up.</p>"
           "</main></body></html>";
}

// Shown instead of the page when its web process keeps dying.
inline std::string crashed_page() {
    return "<!doctype html><html><head><meta charset='utf-8'><title>Tivax</title>"
           "<style>body{font:16px -apple-system,'Segoe UI',system-ui,sans-serif;color:#333;display:flex;"
           "align-items:center;justify-content:center;height:90vh;margin:0}main{max-width:36em;text-align:center}"
           "</style></head><body><main>"
           "<h1>Tivax cannot show its page</h1>"
           "<p>The page stopped working several times in a row. Quit Tivax and open it again; "
           "if this keeps happening, reinstall it.</p>"
           "</main></body></html>";
}

// Page world: the send(text) -> Promise that the bridge's page script calls.
// It talks to the isolated world's forwarding script through CustomEvents on
// the shared document; only strings cross between worlds in an event's detail.
inline constexpr const char* isolated_world_send_function = R"JS((() => {
  let last = 0;
  const pending = new Map();
  document.addEventListener('tivax-bridge-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (error) { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (!reply.ok) { call.reject(new Error(reply.message)); return; }
    if (typeof reply.value !== 'string') { call.reject(new Error('The bridge call ended without an answer')); return; }
    let value;
    try { value = JSON.parse(reply.value); } catch (error) { call.reject(new Error('The bridge answered with text that is not JSON')); return; }
    call.resolve(value);
  });
  return (text) => new Promise((resolve, reject) => {
    const id = ++last;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('tivax-bridge-call', { detail: JSON.stringify({ id, request: text }) }));
  });
})())JS";

// Isolated world: passes each call from the page world to the message
// handler `tivax` as `message` (a JS expression over `call.request`) and
// sends the answer back as text.
inline std::string isolated_world_forwarding_script(std::string_view message) {
    return std::string(R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivax;
  if (!handler) return;
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent('tivax-bridge-reply', { detail: JSON.stringify(Object.assign({ id }, reply)) }));
  document.addEventListener('tivax-bridge-call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.request !== 'string') return;
    handler.postMessage()JS") + std::string(message) + R"JS()
      .then((value) => answer(call.id, { ok: true, value }),
            (error) => answer(call.id, { ok: false, message: String(error && error.message !== undefined ? error.message : error) }));
  });
})();
)JS";
}

}  // namespace tivax::platform::web_text
