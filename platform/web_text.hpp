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
           "<p>The page at <code>" + escape_html(address) + "</code> has not loaded yet.</p>"
           "<p>The server must answer on port 5173 (with Vite: <code>server.port: 5173</code> and "
           "<code>strictPort: true</code>, so it never moves to another port).</p>"
           "<p>Tivax keeps retrying and shows the page as soon as it loads.</p>"
           "</main></body></html>";
}

// Development only. Page world: hands console messages, uncaught errors
// and unhandled rejections to the isolated world as text, which passes them
// to the console handler for the error stream.
inline constexpr const char* console_capture_script = R"JS((() => {
  const text = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value) + (value.stack ? '\n' + value.stack : '');
    try { const json = JSON.stringify(value); if (json !== undefined) return json; } catch (error) {}
    return String(value);
  };
  const emit = (line) => document.dispatchEvent(new CustomEvent('tivax-console', { detail: String(line).slice(0, 8192) }));
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...args) {
      try { emit('console.' + level + ': ' + args.map(text).join(' ')); } catch (error) {}
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (event) => {
    if (event.error === undefined && !event.message) return;
    emit('uncaught ' + (event.error !== undefined ? text(event.error) : event.message) +
         (event.filename ? ' (' + event.filename + ':' + event.lineno + ')' : ''));
  });
  window.addEventListener('unhandledrejection', (event) => emit('unhandled rejection: ' + text(event.reason)));
})();
)JS";

// Development only. Isolated world: the other half of console_capture_script.
inline constexpr const char* console_forwarding_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivaxConsole;
  if (!handler) return;
  document.addEventListener('tivax-console', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
})();
)JS";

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
// The isolated world's forwarding script hands this world a MessagePort
// through one window message; calls and answers then travel on that port.
// A port, unlike listeners on the document or the window, survives
// document.open(), so every call settles whatever the page does to its
// document. Stealing the port gains nothing: the isolated world reports the
// frame's own address and place with each call.
inline constexpr const char* isolated_world_send_function = R"JS((() => {
  let port = null;
  let last = 0;
  const pending = new Map();
  const waiting = [];
  const receive = (event) => {
    const reply = event.data;
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (!reply.ok) { call.reject(new Error(reply.message)); return; }
    if (typeof reply.value !== 'string') { call.reject(new Error('The bridge call ended without an answer')); return; }
    let value;
    try { value = JSON.parse(reply.value); } catch (error) { call.reject(new Error('The bridge answered with text that is not JSON')); return; }
    call.resolve(value);
  };
  const take = (event) => {
    if (port || event.source !== window || event.data !== 'tivax-bridge-port' || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', take, true);
    port = event.ports[0];
    port.onmessage = receive;
    for (const call of waiting.splice(0)) port.postMessage(call);
  };
  window.addEventListener('message', take, true);
  return (text) => new Promise((resolve, reject) => {
    const id = ++last;
    pending.set(id, { resolve, reject });
    const call = { id, request: text };
    if (port) port.postMessage(call); else waiting.push(call);
  });
})())JS";

// Isolated world: passes each call from the page world to the message
// handler `tivax` as `message` (a JS expression over `call.request`) and
// sends the answer back on the port.
inline std::string isolated_world_forwarding_script(std::string_view message) {
    return std::string(R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivax;
  if (!handler) return;
  const channel = new MessageChannel();
  const port = channel.port1;
  port.onmessage = (event) => {
    const call = event.data;
    if (!call || typeof call.id !== 'number' || typeof call.request !== 'string') return;
    handler.postMessage()JS") + std::string(message) + R"JS()
      .then((value) => port.postMessage({ id: call.id, ok: true, value }),
            (error) => port.postMessage({ id: call.id, ok: false, message: String(error && error.message !== undefined ? error.message : error) }));
  };
  window.postMessage('tivax-bridge-port', '*', [channel.port2]);
})();
)JS";
}

}  // namespace tivax::platform::web_text
