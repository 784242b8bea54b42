// Page text shared by the web-view backends: the development waiting page
// and the two transports of the bridge between the page and its handler.
// Text only; no system header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace tivax::platform::web_text {

inline bool is_address(const std::string& url) { return url.find("://") != std::string::npos; }

// The address the window opens for the page setting `url`. A page file is
// served at the app origin, and index.html at the origin's root; a
// development address ending in /index.html is opened at its root too. So a
// page's router sees "/" at the start, never "/index.html".
inline std::string start_address(const std::string& url) {
    constexpr std::string_view entry = "/index.html";
    if (is_address(url)) {
        const auto path = url.find('/', url.find("://") + 3);
        const bool entry_path = path != std::string::npos && std::string_view(url).substr(path) == entry;
        return entry_path ? url.substr(0, path + 1) : url;
    }
    const auto slash = url.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    std::string address = std::string(app_origin) + "/";
    if (name == entry.substr(1)) return address;
    constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
    constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            kept.find(c) != std::string_view::npos) {
            address += c;
        } else {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 15];
        }
    }
    return address;
}

// WebKit asks for a frame's page with an Accept header naming HTML; scripts,
// styles, images and fetch() name other types.
inline bool asks_for_document(std::string_view accept) { return accept.find("text/html") != std::string_view::npos; }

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

// Text a page made, as one line of the error stream: line breaks and other
// control characters are escaped (\n, \r, \t, \xNN, \u2028), so that the page
// cannot write lines, or terminal controls, of its own.
inline std::string one_line(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";  // NEL
            ++i;
        } else if (byte == 0xe2 && text.substr(i + 1, 2) == "\x80\xa8") {
            out += "\\u2028";
            i += 2;
        } else if (byte == 0xe2 && text.substr(i + 1, 2) == "\x80\xa9") {
            out += "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// An address as the error stream shows it: its query and fragment may hold
// what the page keeps secret.
inline std::string shown_address(std::string_view address) {
    const auto end = address.find_first_of("?#");
    if (end == std::string_view::npos) return one_line(address);
    return one_line(address.substr(0, end)) + " (query and fragment left out)";
}

// Said when the top frame was sent to a file of the app that is not a page
// (Navigation::not_a_page): the window keeps the app's page.
inline std::string not_a_page_line(std::string_view address) {
    return "Not showing " + shown_address(address) + " in the window: it is a file of the app, not a page";
}

// Said for every download: the window writes none.
inline std::string refused_download_line(std::string_view address) {
    return "Refused a download of " + (address.empty() ? std::string("(unknown)") : shown_address(address)) +
           ": the page may not save files";
}

// Said when the top frame showed another document than the app's page.
inline std::string left_the_app_line(std::string_view address) {
    return "The page left the app for " + shown_address(address) + "; showing the app's page again";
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

// For a backend whose message handler cannot tell which frame posted.
//
// The isolated world of the top frame's document makes a random key, tells
// the handler `tivaxFrame` which document holds it (`registration`, a JS
// expression over `key`), and hands the key to the page world of the same
// document in a 'tivax-bridge-key' event, once. Page calls then post
// "<key>\n<request>" straight to the page-world handler `tivax`. The key is
// kept on the isolated world's view of the document, which document.open
// keeps and a navigation replaces: one key per document. Frames get no
// script of the bridge at all.
inline std::string frame_key_script(std::string_view registration) {
    return std::string(R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivaxFrame;
  if (!handler || window !== window.top || document.tivaxBridgeKey) return;
  const key = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, '0')).join('');
  document.tivaxBridgeKey = key;
  handler.postMessage()JS") + std::string(registration) + R"JS();
  // Offered until the page world takes it, which it does before any page
  // code runs, whichever of the two scripts runs first.
  const offer = () => {
    if (!document.dispatchEvent(new CustomEvent('tivax-bridge-key', { detail: key, cancelable: true }))) {
      document.removeEventListener('tivax-bridge-hello', offer);
    }
  };
  document.addEventListener('tivax-bridge-hello', offer);
  offer();
})();
)JS";
}

// For a backend that cannot tell which frame navigates. Isolated world of
// the top frame: a link followed or a form submitted there towards another
// http(s) origin is cancelled before WebKit starts it, and its address goes
// to the frame handler as "browse <1 or 0: the user's own event> <address>",
// so no request leaves for that origin from the window (a form's body
// included). A download link is cancelled too, and said as
// "download <address>". It decides after the page's own listeners: what the page
// cancels stays cancelled. Navigations
// it cannot see (script setting location, form.submit()) are left to the
// backend.
inline constexpr const char* top_frame_leaving_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivaxFrame;
  if (!handler || window !== window.top) return;
  const leaves = (address) => {
    try {
      const url = new URL(address, document.baseURI);
      return (url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== location.origin ? url : null;
    } catch (error) { return null; }
  };
  const here = (target) => {
    const name = (target || (document.querySelector('base[target]') || {}).target || '').toLowerCase();
    return name === '' || name === '_self' || name === '_top' || name === '_parent';
  };
  const decideLast = (type, decide) => window.addEventListener(type, (event) => {
    const last = (seen) => {
      window.removeEventListener(type, last);
      if (seen === event && !event.defaultPrevented) decide(event);
    };
    window.addEventListener(type, last);
    setTimeout(() => window.removeEventListener(type, last), 0);
  }, true);
  decideLast('click', (event) => {
    if (event.button !== 0) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement);
    if (!link || !link.hasAttribute('href')) return;
    // A download link is refused here, before WebKit starts a download:
    // of two started in the same moment, the one the other replaces is
    // never reported, so it cannot be cancelled, and it holds WebKit's
    // network process (and so the program's ending) for good.
    if (link.hasAttribute('download')) {
      event.preventDefault();
      handler.postMessage('download ' + link.href);
      return;
    }
    if (!here(link.target)) return;
    const url = leaves(link.href);
    if (!url) return;
    event.preventDefault();
    handler.postMessage('browse ' + (event.isTrusted ? '1 ' : '0 ') + url.href);
  });
  // The prototype's getters: a field named "action" must not stand in for the attribute.
  const formValue = (form, name) => Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, name).get.call(form);
  decideLast('submit', (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    const submitter = event.submitter || null;
    const pick = (name, attribute) =>
      submitter && submitter.hasAttribute(attribute) ? submitter['form' + name[0].toUpperCase() + name.slice(1)] : formValue(form, name);
    if (!here(pick('target', 'formtarget'))) return;
    const method = String(pick('method', 'formmethod')).toLowerCase();
    const url = method === 'dialog' ? null : leaves(pick('action', 'formaction'));
    if (!url) return;
    event.preventDefault();
    // A GET form's fields belong in its address; a POST's body is never sent.
    if (method === 'get') {
      try { url.search = new URLSearchParams(new FormData(form, submitter || undefined)).toString(); } catch (error) {}
    }
    handler.postMessage('browse ' + (event.isTrusted ? '1 ' : '0 ') + url.href);
  });
  // form.submit() fires no submit event, but its entry list fires formdata
  // first: the window hears of it before the request would be made.
  window.addEventListener('formdata', (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement) || !here(formValue(form, 'target'))) return;
    const method = String(formValue(form, 'method')).toLowerCase();
    const url = method === 'dialog' ? null : leaves(formValue(form, 'action'));
    if (!url) return;
    url.search = '';
    url.hash = '';
    handler.postMessage('submitting ' + url.href);
  }, true);
})();
)JS";

// Page world: the send(text, exact) -> Promise of the frame-key transport.
// The handler answers with the call's value itself, which the page's await
// takes straight from WebKit's Promise (each Promise in between costs a good
// part of a round trip). A value carried between processes turns a member
// named __proto__ into its prototype, so `exact` calls, whose value the page
// stored, are answered with its JSON text instead: "<key> json\n<request>".
inline constexpr const char* frame_key_send_function = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivax;
  let key = null;
  const adopt = (event) => {
    if (key !== null || typeof event.detail !== 'string') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    key = event.detail;
    document.removeEventListener('tivax-bridge-key', adopt, true);
  };
  document.addEventListener('tivax-bridge-key', adopt, true);
  document.dispatchEvent(new Event('tivax-bridge-hello'));
  const parse = (text) => {
    try { return JSON.parse(text); } catch (error) { throw new Error('The bridge answered with text that is not JSON'); }
  };
  return (text, exact) => {
    if (!handler || key === null) return Promise.reject(new Error('The bridge is not connected to this frame'));
    return exact ? handler.postMessage(key + ' json\n' + text).then(parse) : handler.postMessage(key + '\n' + text);
  };
})())JS";

// Page world: the send(text) -> Promise that the bridge's page script calls,
// for a backend whose handler lives in an isolated script world.
//
// The two worlds share DOM nodes but no script objects. The isolated world's
// forwarding script makes one detached node per frame and hands it over as
// the relatedTarget of a 'tivax-bridge-node' event on the document (whichever
// script runs second completes the handshake). Calls and answers are then
// CustomEvents on that node, with text details: they are dispatched
// synchronously, and a detached node's listeners survive document.open(),
// which erases those of the document and the window. Holding the node gains
// page code nothing: the isolated world reports its own frame's address and
// place with every call.
//
// A call's detail is "<id> <request>"; an answer's is "<id> 1 <value JSON>"
// or "<id> 0 <error message>".
inline constexpr const char* isolated_world_send_function = R"JS((() => {
  let node = null;
  let last = 0;
  const pending = new Map();
  const waiting = [];
  const receive = (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    const id = Number(detail.slice(0, space));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const text = detail.slice(space + 3);
    if (detail[space + 1] !== '1') { call.reject(new Error(text)); return; }
    let value;
    try { value = JSON.parse(text); } catch (error) { call.reject(new Error('The bridge answered with text that is not JSON')); return; }
    call.resolve(value);
  };
  const dispatch = (detail) => node.dispatchEvent(new CustomEvent('tivax-bridge-call', { detail }));
  const adopt = (event) => {
    const offered = event.relatedTarget;
    if (node || !offered || typeof offered.dispatchEvent !== 'function') return;
    event.stopImmediatePropagation();
    document.removeEventListener('tivax-bridge-node', adopt, true);
    node = offered;
    node.addEventListener('tivax-bridge-reply', receive);
    for (const detail of waiting.splice(0)) dispatch(detail);
  };
  document.addEventListener('tivax-bridge-node', adopt, true);
  document.dispatchEvent(new Event('tivax-bridge-hello'));
  return (text) => new Promise((resolve, reject) => {
    const id = ++last;
    pending.set(id, { resolve, reject });
    const detail = id + ' ' + text;
    if (node) dispatch(detail); else waiting.push(detail);
  });
})())JS";

// Isolated world: passes each call from the page world to the message
// handler `tivax` as `message` (a JS expression over `call.request`) and
// dispatches the answer back on the frame's node.
inline std::string isolated_world_forwarding_script(std::string_view message) {
    return std::string(R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tivax;
  if (!handler) return;
  const node = document.createElement('tivax-bridge');
  const answer = (id, ok, text) =>
    node.dispatchEvent(new CustomEvent('tivax-bridge-reply', { detail: id + (ok ? ' 1 ' : ' 0 ') + text }));
  node.addEventListener('tivax-bridge-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    const id = detail.slice(0, space);
    if (space < 1 || !(Number(id) > 0)) return;
    const call = { request: detail.slice(space + 1) };
    handler.postMessage()JS") + std::string(message) + R"JS()
      .then((value) => answer(id, typeof value === 'string', typeof value === 'string' ? value : 'The bridge call ended without an answer'),
            (error) => answer(id, false, String(error && error.message !== undefined ? error.message : error)));
  });
  const offer = () => document.dispatchEvent(new MouseEvent('tivax-bridge-node', { relatedTarget: node }));
  document.addEventListener('tivax-bridge-hello', offer);
  offer();
})();
)JS";
}

}  // namespace tivax::platform::web_text
