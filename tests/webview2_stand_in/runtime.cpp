// The stand-in's environment, controller, web view, settings and frames, the
// loader's one export, and the test's commands. What the window does is
// reported as events; what the page and the browser process do comes from
// the test's commands (stand_in.hpp says which order and rules it keeps).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include <winsock2.h>

#include "event_args.hpp"
#include "stand_in.hpp"

namespace stand_in {
namespace {

// Every call on a closed web view, a destroyed frame or a closed controller fails with this, as
// the runtime does with ERROR_INVALID_STATE.
constexpr HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

class WebView;
class Environment;

// The web view the test's commands act on: the one made last.
WebView* current_view = nullptr;
// The milliseconds between the last controller closing, or the browser dying, and
// BrowserProcessExited. The exit_delay command changes it for exits scheduled later.
int browser_exit_delay_ms = 200;
// One counter shared by every web view and frame, including the renderer error page, so ids do not
// repeat. A navigation's id also shows where it stands among all navigations begun.
UINT64 last_navigation = 0;
// Numbers each document the top frame gets, error pages included. Posts from the window are
// reported with the number of the document they would reach.
int last_document = 0;

// The same names serve the reports and the test's fetch commands. Any context without a case here
// reports as "other".
const char* context_name(COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    switch (context) {
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL: return "all";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT: return "document";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT: return "script";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE: return "image";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET: return "stylesheet";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH: return "fetch";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT: return "font";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA: return "media";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST: return "xhr";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST: return "manifest";
        default: return "other";
    }
}

// The inverse of context_name: each context value from ALL to OTHER is tried in turn, and the
// first whose name matches is returned. A name that no listed case gives, such as "ping", falls
// out of the loop as OTHER.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_named(const std::string& name) {
    for (int context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL; context <= COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
         ++context) {
        const auto value = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context);
        if (name == context_name(value)) return value;
    }
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// The filter's wildcard: "a `*` matches zero or more characters and a `?`
// matches exactly one character. These wildcard characters can be escaped
// using a backslash" (AddWebResourceRequestedFilter).
bool matches(const wchar_t* pattern, const wchar_t* text) {
    if (*pattern == L'\0') return *text == L'\0';
    // A star first tries to match nothing, then takes one text character and tries again. For
    // "*.js" against "a.js", the first try compares "." with "a" and fails; the second skips "a"
    // and matches ".js".
    if (*pattern == L'*') return matches(pattern + 1, text) || (*text != L'\0' && matches(pattern, text + 1));
    if (*pattern == L'?') return *text != L'\0' && matches(pattern + 1, text + 1);
    // A backslash escapes only a star or a question mark. It is stepped over, so the next line
    // compares the escaped character literally: a\* matches "a*" but not "ab". A backslash before
    // any other character is compared as itself.
    if (*pattern == L'\\' && (pattern[1] == L'*' || pattern[1] == L'?')) ++pattern;
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Whether something listens at the loopback address `uri` names, as a
// browser would find out; true for any address that is not loopback http.
bool answers(const std::string& uri) {
    const std::string prefix = "http://127.0.0.1:";
    if (uri.rfind(prefix, 0) != 0) return uri.rfind("http://", 0) != 0 || uri.find("localhost") == std::string::npos;
    const int port = std::atoi(uri.c_str() + prefix.size());
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect blocks until the port accepts or refuses, so both callers run this on a detached
    // thread and post the result back. If the socket could not be made, connect fails and nothing
    // counts as listening.
    const bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return open;
}

// What a response stream gave, read as the runtime reads it: rewound,
// measured with Stat, then read to its end.
Json read_stream(IStream* stream) {
    // Records which thread did the reading: a non-agile stream is read on the UI thread, an agile
    // one on a worker thread.
    Json read{{"on_ui_thread", on_ui_thread()}};
    LARGE_INTEGER start{};
    read["rewound"] = SUCCEEDED(stream->Seek(start, STREAM_SEEK_SET, nullptr));
    STATSTG stat{};
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME))) read["stat_size"] = stat.cbSize.QuadPart;
    std::uint64_t total = 0;
    std::uint32_t crc = 0xFFFFFFFFu;  // CRC-32 as zlib makes it, which the test computes too
    std::string head;
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        ULONG got = 0;
        const HRESULT result = stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &got);
        for (ULONG i = 0; i < got; ++i) {
            crc ^= chunk[i];
            // Bitwise CRC-32 with the reflected polynomial. 0u - (crc & 1u) is all ones when the
            // low bit is set and zero otherwise, so the polynomial is XORed in only for a set bit,
            // without a branch. The XOR with all ones after the loop completes the standard value.
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        // Keeps the first 512 bytes across reads. A first read of 700 bytes adds 512, and later
        // reads add nothing.
        if (head.size() < 512) head.append(reinterpret_cast<char*>(chunk.data()), std::min<std::size_t>(got, 512 - head.size()));
        total += got;
        // Bytes that a failing Read reports are still counted and hashed before the failure is
        // recorded. S_FALSE, or a read of zero bytes, ends the stream normally.
        if (FAILED(result)) {
            read["failed"] = static_cast<long>(result);
            break;
        }
        if (result != S_OK || got == 0) break;
    }
    read["size"] = total;
    read["crc32"] = crc ^ 0xFFFFFFFFu;
    read["head"] = head;
    return read;
}

// The ten settings live in one map keyed by name. Every put is reported, so the test sees each
// change the window makes; the settings command reports a snapshot through all().
class Settings final : public Object<ICoreWebView2Settings3Stubs, ICoreWebView2Settings, ICoreWebView2Settings2,
                                     ICoreWebView2Settings3> {
public:
// #Name turns the member name into the map key. It is the same string the constructor seeds, so
// each get finds a stored value from the start.
#define STAND_IN_SETTING(Name)                                                        \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return read_bool(values_[#Name], value); } \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                      \
        values_[#Name] = value;                                                       \
        report({{"ev", "setting"}, {"name", #Name}, {"value", value != FALSE}});      \
        return S_OK;                                                                  \
    }
    // The runtime's defaults: every one on.
    STAND_IN_SETTING(IsScriptEnabled)
    STAND_IN_SETTING(IsWebMessageEnabled)
    STAND_IN_SETTING(AreDefaultScriptDialogsEnabled)
    STAND_IN_SETTING(IsStatusBarEnabled)
    STAND_IN_SETTING(AreDevToolsEnabled)
    STAND_IN_SETTING(AreDefaultContextMenusEnabled)
    STAND_IN_SETTING(AreHostObjectsAllowed)
    STAND_IN_SETTING(IsZoomControlEnabled)
    STAND_IN_SETTING(IsBuiltInErrorPageEnabled)
    STAND_IN_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef STAND_IN_SETTING

    Settings() {
        // This list must name exactly the settings declared above. A name missing here would read
        // FALSE, because operator[] inserts a zero value, instead of the default TRUE.
        for (const char* name : {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
                                 "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                                 "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
                                 "AreBrowserAcceleratorKeysEnabled"}) {
            values_[name] = TRUE;
        }
    }
    // std::map orders the snapshot by name, and each BOOL becomes a JSON boolean.
    Json all() const {
        Json out = Json::object();
        for (const auto& [name, value] : values_) out[name] = value != FALSE;
        return out;
    }

private:
    std::map<std::string, BOOL> values_;
};

// An iframe of the top document. "A frame navigation will raise a
// NavigationStarting event and a CoreWebView2.FrameNavigationStarting event.
// All of the FrameNavigationStarting event handlers for the current frame
// will be run before the NavigationStarting event handlers [...] share a
// common NavigationStartingEventArgs object" (ICoreWebView2Frame2); it is
// destroyed when it is removed or its document goes (ICoreWebView2Frame's
// Destroyed), after which its calls fail.
class Frame final : public Object<ICoreWebView2Frame2Stubs, ICoreWebView2Frame, ICoreWebView2Frame2> {
public:
    // The id comes from next_frame_id. It names the frame in every report and in the test's frame
    // commands.
    Frame(int id, std::wstring name) : id_(id), name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return com_string(name_, name); }
    HRESULT STDMETHODCALLTYPE add_NameChanged(ICoreWebView2FrameNameChangedEventHandler* handler,
                                              EventRegistrationToken* token) override {
        return name_changed_.add(handler, token, "FrameNameChanged");
    }
    HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken token) override {
        return name_changed_.remove(token);
    }
#define STAND_IN_FRAME_EVENT(Name, Handler, list)                                                      \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
        return list.add(handler, token, "Frame" #Name);                                               \
    }                                                                                                 \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override { return list.remove(token); }
    STAND_IN_FRAME_EVENT(WebMessageReceived, ICoreWebView2FrameWebMessageReceivedEventHandler, messages_)
    STAND_IN_FRAME_EVENT(Destroyed, ICoreWebView2FrameDestroyedEventHandler, destroyed_)
    STAND_IN_FRAME_EVENT(NavigationStarting, ICoreWebView2FrameNavigationStartingEventHandler, navigation_starting_)
    STAND_IN_FRAME_EVENT(ContentLoading, ICoreWebView2FrameContentLoadingEventHandler, content_loading_)
    STAND_IN_FRAME_EVENT(NavigationCompleted, ICoreWebView2FrameNavigationCompletedEventHandler,
                         navigation_completed_)
    STAND_IN_FRAME_EVENT(DOMContentLoaded, ICoreWebView2FrameDOMContentLoadedEventHandler, dom_content_loaded_)
#undef STAND_IN_FRAME_EVENT
    HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* destroyed) override { return read_bool(destroyed_now_, destroyed); }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
    // The destroyed check comes first, so a destroyed frame answers ERROR_INVALID_STATE even to a
    // null string. Unlike PostWebMessageAsJson, it does not report the attempt.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (gone_) return invalid_state;
        if (text == nullptr) return E_INVALIDARG;
        report({{"ev", "posted"}, {"frame", id_}, {"string", utf8(text)}, {"inside", handler_name()}});
        return S_OK;
    }
    // The page posting in this frame. Each message gets its own args object; after destroy nothing
    // is raised.
    void page_posts(const std::wstring& source, const std::wstring& text) {
        if (gone_) return;
        messages_.raise(this, make<WebMessageReceivedArgs>(source, text).get());
    }

    // The frame's own navigation; `navigation_starting` raises the web
    // view's FrameNavigationStarting first. Returns whether it went ahead.
    bool navigation_starting(NavigationStartingArgs& args, const std::function<void()>& view_handlers) {
        // The web view's handlers run first and the frame's second, on the same args. A Cancel set
        // by the web view's handler is therefore visible to the frame's handlers, which can still
        // clear it.
        view_handlers();
        navigation_starting_.raise(static_cast<ICoreWebView2Frame*>(this), &args);
        return !args.cancelled();
    }
    // On success the source moves and ContentLoading, then DOMContentLoaded, are raised. On
    // failure only NavigationCompleted is. The HTTP status passed on is 200 for success and 0
    // otherwise, whatever status the answer carried.
    void loaded(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, std::wstring uri) {
        if (gone_) return;
        if (success) {
            source_ = std::move(uri);
            content_loading_.raise(static_cast<ICoreWebView2Frame*>(this), make<ContentLoadingArgs>(false, id).get());
            dom_content_loaded_.raise(static_cast<ICoreWebView2Frame*>(this), make<DOMContentLoadedArgs>(id).get());
        }
        navigation_completed_.raise(static_cast<ICoreWebView2Frame*>(this),
                                    make<NavigationCompletedArgs>(success, status, success ? 200 : 0, id).get());
    }
    // "The Destroyed event is raised when the iframe corresponding to this
    // CoreWebView2Frame object is removed or the document containing that
    // iframe is destroyed"; IsDestroyed "returns true during the Destroyed
    // event".
    void destroy() {
        // Order matters. IsDestroyed turns true before the handlers run, while gone_ stays false
        // until they return, so a Destroyed handler can still post to the frame. Only afterwards
        // are calls refused and the handlers released. A second destroy does nothing.
        if (gone_) return;
        destroyed_now_ = TRUE;
        report({{"ev", "frame_destroyed"}, {"frame", id_}, {"listened", !destroyed_.empty()}});
        destroyed_.raise(static_cast<ICoreWebView2Frame*>(this), static_cast<IUnknown*>(nullptr));
        gone_ = true;
        messages_.clear();
        navigation_starting_.clear();
        content_loading_.clear();
        navigation_completed_.clear();
        dom_content_loaded_.clear();
        destroyed_.clear();
    }
    int id() const { return id_; }
    const std::wstring& name() const { return name_; }
    const std::wstring& source() const { return source_; }

private:
    int id_;
    std::wstring name_;
    std::wstring source_ = L"about:blank";
    BOOL destroyed_now_ = FALSE;
    bool gone_ = false;
    Handlers<ICoreWebView2FrameWebMessageReceivedEventHandler> messages_;
    Handlers<ICoreWebView2FrameNameChangedEventHandler> name_changed_;
    Handlers<ICoreWebView2FrameDestroyedEventHandler> destroyed_;
    Handlers<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2FrameContentLoadingEventHandler> content_loading_;
    Handlers<ICoreWebView2FrameNavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2FrameDOMContentLoadedEventHandler> dom_content_loaded_;
};

// The JSON the page would receive as event.data, or nothing when the text
// is not JSON (which the runtime refuses).
std::optional<Json> posted_json(LPCWSTR json) {
    // parse is called with exceptions off, so bad text becomes a discarded value instead of
    // throwing. {"a":1} parses; {a:1} does not, and the post fails with E_INVALIDARG.
    if (json == nullptr) return std::nullopt;
    Json parsed = Json::parse(utf8(json), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Reports an attempt on a destroyed frame before failing, so the test can see the window tried.
// The destroyed check also comes before the null and JSON checks.
HRESULT STDMETHODCALLTYPE Frame::PostWebMessageAsJson(LPCWSTR json) {
    // The reference says only that a destroyed frame's calls fail.
    if (gone_) {
        report({{"ev", "posted_to_destroyed_frame"}, {"frame", id_}});
        return invalid_state;
    }
    const auto parsed = posted_json(json);
    if (!parsed) return E_INVALIDARG;
    report({{"ev", "posted"}, {"frame", id_}, {"json", *parsed}, {"inside", handler_name()}});
    return S_OK;
}

class Environment;

// Which requests a filter reaches. "Warning: This method is deprecated and
// does not behave as expected for iframes. It will cause the
// WebResourceRequested event to fire only for the main frame and its
// same-origin iframes" (AddWebResourceRequestedFilter); with source kinds,
// DOCUMENT is the "main page including dedicated workers, iframes and main
// script for shared workers", and shared and service workers are kinds of
// their own (COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS).
struct Filter {
    // The wildcard pattern, matched with matches against the request URI with its fragment
    // removed.
    std::wstring uri;
    // ALL reaches requests of every context; any other value reaches only its own.
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> kinds;  // none: the deprecated call
};

// Every source other than the two worker kinds, other_origin_frame included, counts as DOCUMENT
// for a filter with source kinds.
COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind_of_source(const std::string& source) {
    if (source == "shared_worker") return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER;
    if (source == "service_worker") return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;
    return COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
}

// With kinds this is a bit test: a DOCUMENT filter reaches "other_origin_frame" but not
// "service_worker", and a filter with both bits reaches both. Without kinds, only the main
// document, its dedicated workers and same-origin iframes are reached.
bool reaches(const Filter& filter, const std::string& source) {
    if (filter.kinds) return (static_cast<unsigned>(*filter.kinds) & static_cast<unsigned>(kind_of_source(source))) != 0;
    return source == "document" || source == "dedicated_worker" || source == "same_origin_frame";
}

// Response headers as the runtime takes them: "the raw response header
// string delimited by newline" (CreateWebResourceResponse), each line a
// name, a colon and a value. What does not parse is reported apart.
Json parse_headers(const std::string& text, Json& malformed) {
    // Splits on newlines, trims one trailing carriage return per line and skips blank lines. For
    // "A: b\r\nBad header\n" it returns [["A","b"]] and adds "Bad header" to malformed.
    Json pairs = Json::array();
    std::size_t start = 0;
    // start moves one past each newline, and past the end of the text to stop the loop. A text
    // ending in a newline takes one extra pass over an empty line, which is skipped.
    while (start <= text.size() && !text.empty()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line.empty()) continue;
        const auto colon = line.find(':');
        const std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
        // The name must be a nonempty HTTP token: printable ASCII with no spaces and none of the
        // separator characters. A line without a colon has an empty name and is malformed too.
        const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                                std::string_view::npos;
        });
        // The trailing carriage return was already removed, so any carriage return still in the
        // line sits inside it and marks the line malformed.
        if (!token || line.find('\r') != std::string::npos) {
            malformed.push_back(line);
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Spaces and tabs around the value are trimmed, so "X:  1 " gives "1". An all-blank value
        // becomes empty, because both erases then start at zero.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        pairs.push_back(Json::array({name, value}));
    }
    return pairs;
}

// Shared by every web view, so one id names one frame for the whole run, even across windows.
int next_frame_id = 0;

// Top-frame navigations run in posted steps. navigate assigns the id and records it in
// navigation_; begin raises NavigationStarting; the document request or probe yields a status;
// commit raises the loading events. A newer navigation overwrites navigation_, so older steps
// still in flight end as cancelled. The test's commands reach a view through current_view.
class WebView final
    : public Object<ICoreWebView2_22Stubs, ICoreWebView2, ICoreWebView2_2, ICoreWebView2_3, ICoreWebView2_4,
                    ICoreWebView2_5, ICoreWebView2_6, ICoreWebView2_7, ICoreWebView2_8, ICoreWebView2_9,
                    ICoreWebView2_10, ICoreWebView2_11, ICoreWebView2_12, ICoreWebView2_13, ICoreWebView2_14,
                    ICoreWebView2_15, ICoreWebView2_16, ICoreWebView2_17, ICoreWebView2_18, ICoreWebView2_19,
                    ICoreWebView2_20, ICoreWebView2_21, ICoreWebView2_22> {
public:
    // Each web view owns its own Settings, seeded with the runtime's defaults, so settings do not
    // leak between windows.
    explicit WebView(HWND parent) : parent_(parent), settings_(make<Settings>()) {}

    // As a Runtime older than ICoreWebView2_5 when the test asks for one
    // (TIVAX_WEBVIEW2_STAND_IN_OLD_RUNTIME), so the window's fallbacks run.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        // The variable is read once, on the first query, so setting it later in the run has no
        // effect.
        static const bool old_runtime = std::getenv("TIVAX_WEBVIEW2_STAND_IN_OLD_RUNTIME") != nullptr;
        if (old_runtime && object != nullptr &&
            !(IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(ICoreWebView2)) ||
              IsEqualIID(iid, __uuidof(ICoreWebView2_2)) || IsEqualIID(iid, __uuidof(ICoreWebView2_3)) ||
              IsEqualIID(iid, __uuidof(ICoreWebView2_4)))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // A null object pointer skips the refusal above and goes to the base, which decides the
        // answer.
        return Object::QueryInterface(iid, object);
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (closed_) return invalid_state;
        if (settings == nullptr) return E_POINTER;
        *settings = settings_.get();
        settings_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (closed_) return invalid_state;
        return com_string(source_, uri);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (closed_) return invalid_state;
        // An empty URI is refused like a null one. The report is written before the navigation is
        // queued, so it precedes every event of that navigation.
        if (uri == nullptr || *uri == L'\0') return E_INVALIDARG;
        report({{"ev", "navigate"}, {"uri", utf8(uri)}, {"inside", handler_name()}});
        navigate(uri, false, std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        if (closed_) return invalid_state;
        if (html == nullptr) return E_INVALIDARG;
        // The runtime refuses a string of 2 MB or more.
        if (wcslen(html) >= 2 * 1024 * 1024) return E_INVALIDARG;
        report({{"ev", "own_page"}, {"html", utf8(html)}});
        // The HTML travels to begin, which commits it with status 200 and asks no filter. The
        // source becomes about:blank.
        navigate(L"about:blank", false, std::wstring(html));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (closed_) return invalid_state;
        report({{"ev", "reload"}, {"uri", utf8(source_.c_str())}});
        // A reload is a new navigation to the current source, with a new id, so NavigationStarting
        // is raised again and can cancel it.
        navigate(source_, false, std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (closed_) return invalid_state;
        if (script == nullptr) return E_INVALIDARG;
        // Scripts are kept only to be counted: each document report carries how many had been
        // added before it.
        scripts_.emplace_back(script);
        // The id handed back is the 1-based count as text, so the first script gets "1".
        const std::wstring id = std::to_wstring(scripts_.size());
        report({{"ev", "script_added"}, {"script", utf8(script)}});
        Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
        if (done) {
            // The completion is queued with post instead of invoked here. The HandlerScope names
            // it, so calls made from inside the completion are reported with that name.
            post([done, id] {
                HandlerScope running("AddScriptToExecuteOnDocumentCreated completion");
                done->Invoke(S_OK, id.c_str());
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (closed_) return invalid_state;
        report({{"ev", "executed"}, {"script", utf8(script)}});
        Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
        if (done) {
            post([done] {
                HandlerScope running("ExecuteScript completion");
                // Every script yields the JSON text null, whatever it was.
                done->Invoke(S_OK, L"null");
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (closed_) return invalid_state;
        const auto parsed = posted_json(json);
        if (!parsed) return E_INVALIDARG;
        // The document number tells the test which page the message would reach. A post from a
        // ContentLoading handler carries the previous document's number, because commit numbers
        // the new document only after ContentLoading.
        report({{"ev", "posted"}, {"frame", nullptr}, {"document", document_}, {"json", *parsed},
                {"inside", handler_name()}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (closed_) return invalid_state;
        if (text == nullptr) return E_INVALIDARG;
        report({{"ev", "posted"}, {"frame", nullptr}, {"document", document_}, {"string", utf8(text)},
                {"inside", handler_name()}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (closed_) return invalid_state;
        if (uri == nullptr) return E_INVALIDARG;
        // Filters accumulate, duplicates included. A request is covered when any one of them
        // matches.
        filters_.push_back({uri, context, std::nullopt});
        report({{"ev", "filter"}, {"uri", utf8(uri)}, {"context", context_name(context)}, {"kinds", nullptr}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        if (closed_) return invalid_state;
        // NONE would reach nothing, so it is refused as an argument error, like a null URI.
        if (uri == nullptr || kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE) return E_INVALIDARG;
        filters_.push_back({uri, context, kinds});
        report({{"ev", "filter"}, {"uri", utf8(uri)}, {"context", context_name(context)},
                {"kinds", static_cast<unsigned>(kinds)}});
        return S_OK;
    }

// Adding a handler to a closed web view fails. Removing one still goes to the list, which close
// has already emptied.
#define STAND_IN_EVENT(Name, Handler, list)                                                              \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {    \
        if (closed_) return invalid_state;                                                               \
        return list.add(handler, token, #Name);                                                          \
    }                                                                                                    \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override { return list.remove(token); }
    STAND_IN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
    STAND_IN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting_)
    STAND_IN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed_)
    STAND_IN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
    STAND_IN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler, history_changed_)
    STAND_IN_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler, dom_content_loaded_)
    STAND_IN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
    STAND_IN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received_)
    STAND_IN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
    STAND_IN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
    STAND_IN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested_)
    STAND_IN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created_)
    STAND_IN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)
#undef STAND_IN_EVENT

    void close() {
        // closed_ is set first, so calls made from the frames' Destroyed handlers during
        // destroy_frames already fail. Clearing current_view makes later test commands report that
        // there is no web view. The environment is not told here; Controller::Close does that.
        closed_ = true;
        if (current_view == this) current_view = nullptr;
        destroy_frames();
        // The runtime lets go of the window's handlers once closed.
        navigation_starting_.clear();
        frame_navigation_starting_.clear();
        source_changed_.clear();
        content_loading_.clear();
        history_changed_.clear();
        dom_content_loaded_.clear();
        navigation_completed_.clear();
        web_message_received_.clear();
        new_window_requested_.clear();
        process_failed_.clear();
        web_resource_requested_.clear();
        frame_created_.clear();
        download_starting_.clear();
    }
    bool closed() const { return closed_; }
    HWND parent() const { return parent_; }
    const Settings& settings() const { return *settings_.get(); }

    // --- what the page and the browser process do (the test's commands) ---

    // A top-frame navigation: Navigate's, the page's own (a link; `user`
    // when a click started it), or a reload. `html` for NavigateToString.
    // `redirect`: where the answer sends it on. `announced` false: a
    // document that reaches the top frame without NavigationStarting, which
    // the window must still notice.
    void navigate(std::wstring uri, bool user, std::optional<std::wstring> html,
                  std::optional<std::wstring> redirect = std::nullopt, bool announced = true) {
        // The id is assigned and recorded now, before the posted begin runs. Navigate(A) then
        // Navigate(B) from one handler, with no other navigations before, gives ids 1 and 2. A's
        // begin still raises NavigationStarting, finds navigation_ is 2 and completes A as
        // cancelled; then B goes on.
        const UINT64 id = ++last_navigation;
        navigation_ = id;
        // The posted task holds its own reference, so the web view outlives it even if the window
        // releases it meanwhile. begin then returns at once if the view was closed.
        Ref<WebView> self(this);
        post([self, uri, user, html, id, redirect, announced] { self->begin(id, uri, user, html, redirect, announced); });
    }

    // "SourceChanged runs when navigating to a different site or fragment
    // navigations"; "ContentLoading does not trigger if a same page
    // navigation occurs (such as through fragment navigations or
    // history.pushState navigations)", and nothing asks NavigationStarting.
    void same_document(const std::wstring& uri) {
        // Nothing is asked and nothing loads. SourceChanged is raised with IsNewDocument false
        // only when the URI differs; HistoryChanged is raised every time; the document number and
        // the frames stay.
        const bool changed = uri != source_;
        source_ = uri;
        if (changed) source_changed_.raise(this, make<SourceChangedArgs>(false).get());
        history_changed_.raise(this, static_cast<IUnknown*>(nullptr));
        report({{"ev", "same_document"}, {"uri", utf8(uri.c_str())}});
    }

    // A request of the page for a resource of its own, from `source`
    // ("document", "dedicated_worker", "same_origin_frame",
    // "other_origin_frame", "shared_worker", "service_worker").
    void fetch(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const std::string& source) {
        // The callback ignores the status, because request reports a covered request's response
        // itself. An uncovered request is reported at once with filtered false.
        if (!request(uri, context, source, [](int) {})) {
            report({{"ev", "response"}, {"uri", utf8(uri.c_str())}, {"context", context_name(context)},
                    {"source", source}, {"filtered", false}});
        }
    }

    void page_posts(const Json& command) {
        const std::wstring text = wide(command.value("text", ""));
        // The message's source defaults to the web view's current source, the page the test
        // pretends is posting.
        const std::wstring source = wide(command.value("source", utf8(source_.c_str())));
        if (command.contains("frame")) {
            // `then_removed`: the frame goes right after its message, before
            // the window can answer it.
            if (Frame* frame = frame_of(command)) frame->page_posts(source, text);
            if (command.value("then_removed", false)) frame_removed(command);
            return;
        }
        web_message_received_.raise(this, make<WebMessageReceivedArgs>(source, text).get());
    }

    void frame_created(const Json& command) {
        // The frame joins frames_ before FrameCreated is raised, so frame_of already finds it
        // while the event runs. "listened" tells the test whether any handler was there to receive
        // it.
        const int id = ++next_frame_id;
        auto frame = make<Frame>(id, wide(command.value("name", "")));
        frames_.emplace(id, frame);
        report({{"ev", "frame"}, {"id", id}, {"listened", !frame_created_.empty()}});
        frame_created_.raise(this, make<FrameCreatedArgs>(frame.get()).get());
    }

    void frame_removed(const Json& command) {
        Frame* frame = frame_of(command);
        if (frame == nullptr) return;
        // The local reference keeps the frame alive while its Destroyed handlers run, after erase
        // has dropped the map's reference.
        Ref<Frame> kept(frame);
        frames_.erase(frame->id());
        kept->destroy();
    }

    // An iframe's navigation (its src, a link in it, or its script): the
    // web view's FrameNavigationStarting handlers, then the frame's own,
    // on one shared args object; redirects ask again with the same id.
    // With `name` and no `frame`, a new frame does it (in one task, so no
    // other document comes between).
    void frame_navigate(const Json& command) {
        Frame* found = frame_of(command);
        // The new frame has the highest id so far, which is why the last entry of the ordered map
        // is the one just made.
        if (!command.contains("frame") && command.contains("name")) {
            frame_created(command);
            found = frames_.rbegin() != frames_.rend() ? frames_.rbegin()->second.get() : nullptr;
        }
        if (found == nullptr) return;
        Ref<Frame> frame(found);
        const UINT64 id = ++last_navigation;
        std::wstring uri = wide(command.value("uri", ""));
        const bool user = command.value("user", false);
        std::vector<std::wstring> hops{uri};
        if (command.contains("redirect")) hops.push_back(wide(command["redirect"].get<std::string>()));
        // With a redirect, the same id is asked about twice: first the URI with redirected false,
        // then the target with redirected true. A cancel at either hop completes the frame's
        // navigation unsuccessfully, at that hop's URI with OPERATION_CANCELED, and stops.
        for (std::size_t hop = 0; hop < hops.size(); ++hop) {
            auto args = make<NavigationStartingArgs>(hops[hop], user, id, hop > 0);
            const bool went_on = frame->navigation_starting(
                *args.get(), [&] { frame_navigation_starting_.raise(static_cast<ICoreWebView2*>(this), args.get()); });
            report({{"ev", "frame_navigation_starting"}, {"frame", frame->id()}, {"id", id},
                    {"uri", utf8(hops[hop].c_str())}, {"redirected", hop > 0}, {"cancelled", !went_on}});
            if (!went_on) {
                frame->loaded(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, hops[hop]);
                report({{"ev", "frame_navigation_completed"}, {"frame", frame->id()}, {"id", id}, {"success", false}});
                return;
            }
        }
        uri = hops.back();
        // same_origin defaults to true. An other-origin frame's document is reached only by
        // filters with source kinds, as reaches decides.
        const std::string source = command.value("same_origin", true) ? "same_origin_frame" : "other_origin_frame";
        // Status 0 means nothing answered and gives CANNOT_CONNECT; 1 to 399 succeed; 404 fails
        // with UNKNOWN. The captured reference keeps the frame alive until the answer comes, and
        // loaded ignores the answer if the frame was destroyed meanwhile.
        const auto done = [frame, id, uri](int status) {
            frame->loaded(id, status > 0 && status < 400,
                          status == 0 ? COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
                          uri);
            report({{"ev", "frame_navigation_completed"}, {"frame", frame->id()}, {"id", id},
                    {"uri", utf8(uri.c_str())}, {"success", status > 0 && status < 400}});
        };
        if (!request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, source, done)) {
            // No filter covers the frame's document. The address is probed on a detached thread
            // and the status is posted back, so loaded and the report run on the UI thread.
            std::thread([done, address = utf8(uri.c_str())] {
                const int status = answers(address) ? 200 : 0;
                post([done, status] { done(status); });
            }).detach();
        }
    }

    void new_window(const Json& command) {
        const std::wstring uri = wide(command.value("uri", ""));
        // The args are raised synchronously, and the report reads Handled and NewWindow only after
        // every handler has returned.
        auto args = make<NewWindowRequestedArgs>(uri, command.value("user", false));
        new_window_requested_.raise(this, args.get());
        report({{"ev", "new_window"},
                {"uri", utf8(uri.c_str())},
                {"handled", args->handled()},
                {"popup_opened", !args->handled() && !args->new_window()}});
    }

    // history.pushState: the address changes, nothing loads.
    void push_state(const Json& command) {
        // Unlike same_document, SourceChanged is raised even when the URI is unchanged, and
        // nothing is reported.
        source_ = wide(command.value("uri", ""));
        source_changed_.raise(this, make<SourceChangedArgs>(false).get());
        history_changed_.raise(this, static_cast<IUnknown*>(nullptr));
    }

    void download(const Json& command) {
        const std::wstring uri = wide(command.value("uri", ""));
        // The report reads Cancel and Handled after every handler has run. No download takes place
        // either way.
        auto args = make<DownloadStartingArgs>(uri);
        download_starting_.raise(this, args.get());
        report({{"ev", "download"},
                {"uri", utf8(uri.c_str())},
                {"cancelled", args->cancelled()},
                {"handled", args->handled()}});
    }

    // The failure as the runtime raises it. RENDER_PROCESS_EXITED: "Any
    // subframes in the WebView will be gone too. A new render process is
    // created automatically and navigated to an error page."
    // FRAME_RENDER_PROCESS_EXITED: "The content in these frames is replaced
    // with an error page in the frame"; the top document stays.
    void process_failed(ProcessFailure failure) {
        const bool renderer_gone = failure.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
        // Frame infos are taken before destroy_frames, so they describe the frames that died; for
        // a frame renderer failure the frames stay. Other kinds, BROWSER_PROCESS_EXITED among
        // them, carry no frames. Two iframes and RENDER_PROCESS_EXITED give a two-element
        // collection, two frame_destroyed reports before ProcessFailed, then the error page.
        if (renderer_gone) {
            for (const auto& entry : frames_) failure.frames.push_back(make<FrameInfo>(entry.second->name(), entry.second->source()));
            destroy_frames();
        } else if (failure.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
            for (const auto& entry : frames_) failure.frames.push_back(make<FrameInfo>(entry.second->name(), entry.second->source()));
        }
        process_failed_.raise(this, make<ProcessFailedArgs>(failure).get());
        // A ProcessFailed handler may close the controller; the error page then does not follow.
        if (renderer_gone && !closed_) error_page();
    }

private:
    // Returns the frame the command's frame id names, or null when the command has no id or the id
    // is not, or no longer, in frames_.
    Frame* frame_of(const Json& command) {
        if (!command.contains("frame")) return nullptr;
        const auto found = frames_.find(command["frame"].get<int>());
        return found != frames_.end() ? found->second.get() : nullptr;
    }

    void destroy_frames() {
        // frames_ is emptied before any Destroyed handler runs. Handlers that look frames up find
        // none, and the map being walked cannot change under the loop. The moved map keeps each
        // frame alive until the loop ends.
        auto gone = std::exchange(frames_, {});
        for (auto& entry : gone) entry.second->destroy();
    }

    // The runtime's own error page after a renderer death: no
    // NavigationStarting (no one is asked), ContentLoading says it is an
    // error page, and the Source stays the page that died. Where the
    // reference is silent, the navigation ends as an unsuccessful one.
    void error_page() {
        // Takes a new id, which supersedes any navigation in flight. The posted task does nothing
        // if the view closed, or a newer navigation began, before it ran.
        const UINT64 id = ++last_navigation;
        navigation_ = id;
        Ref<WebView> self(this);
        post([self, id] {
            if (self->closed_ || self->navigation_ != id) return;
            self->content_loading_.raise(self.get(), make<ContentLoadingArgs>(true, id).get());
            // The error page counts as a new document and gets a new number, although the source
            // stays the same.
            self->document_ = ++last_document;
            report({{"ev", "document"}, {"document", self->document_}, {"uri", utf8(self->source_.c_str())},
                    {"scripts", self->scripts_.size()}, {"error_page", true}});
            self->completed(id, self->source_, false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 0,
                            {"ContentLoading"});
        });
    }

    void begin(UINT64 id, const std::wstring& first_uri, bool user, const std::optional<std::wstring>& html,
               const std::optional<std::wstring>& redirect, bool announced) {
        // Runs in the task navigate posted. A view closed meanwhile ends here without any event.
        if (closed_) return;
        std::vector<std::wstring> hops{first_uri};
        if (redirect) hops.push_back(*redirect);
        // With announced false the loop does not run at all: no NavigationStarting and no cancel
        // check. A superseded navigation is then caught only by commit.
        for (std::size_t hop = 0; announced && hop < hops.size(); ++hop) {
            // "Redirects raise this event as well, and the navigation id is
            // the same as the original one."
            auto args = make<NavigationStartingArgs>(hops[hop], user, id, hop > 0);
            navigation_starting_.raise(this, args.get());
            report({{"ev", "navigation_starting"}, {"id", id}, {"uri", utf8(hops[hop].c_str())},
                    {"redirected", hop > 0}, {"cancelled", args->cancelled()}});
            // A navigation superseded by a handler's own Navigate completes as cancelled at the
            // current hop, the same as an explicit Cancel.
            if (args->cancelled() || navigation_ != id) {
                completed(id, hops[hop], false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0,
                          {"NavigationStarting"});
                return;
            }
        }
        const std::wstring uri = hops.back();
        Ref<WebView> self(this);
        const auto commit = [self, id, uri](int status) { self->commit(id, uri, status); };
        // NavigateToString's content needs no server. commit is posted with 200, and no
        // WebResourceRequested is raised.
        if (html) {
            post([commit] { commit(200); });
        } else if (!request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, "document", commit)) {
            // Not the window's to answer: a server's, probed off this thread.
            std::thread([commit, address = utf8(uri.c_str())] {
                const int status = answers(address) ? 200 : 0;
                // The probe's status returns to the UI thread through post. There commit checks
                // again whether the view closed or was superseded.
                post([commit, status] { commit(status); });
            }).detach();
        }
    }

    // Status 0: nothing answered.
    void commit(UINT64 id, const std::wstring& uri, int status) {
        // Outcomes, checked in order: a closed view ends silently; a superseded navigation
        // completes as cancelled; status 0 completes as CANNOT_CONNECT with no source change. Any
        // other status commits a document.
        if (closed_) return;
        if (navigation_ != id) {
            completed(id, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, {"NavigationStarting"});
            return;
        }
        if (status == 0) {
            completed(id, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, {"NavigationStarting"});
            return;
        }
        // Status below 400 succeeds. A 404 still commits: the source changes, ContentLoading says
        // error page, and NavigationCompleted reports IsSuccess false, web error UNKNOWN and HTTP
        // 404.
        const bool success = status < 400;
        source_ = uri;
        // SourceChanged, ContentLoading and HistoryChanged run while the old document's frames are
        // still alive. The frames are destroyed only afterwards, just before the new document is
        // numbered and DOMContentLoaded is raised.
        source_changed_.raise(this, make<SourceChangedArgs>(true).get());
        content_loading_.raise(this, make<ContentLoadingArgs>(!success, id).get());
        history_changed_.raise(this, static_cast<IUnknown*>(nullptr));
        destroy_frames();  // the old document's
        document_ = ++last_document;
        report({{"ev", "document"}, {"document", document_}, {"uri", utf8(uri.c_str())}, {"scripts", scripts_.size()}});
        dom_content_loaded_.raise(this, make<DOMContentLoadedArgs>(id).get());
        // The order list names each event raised before NavigationCompleted, so the test can
        // compare it with the order the window saw.
        completed(id, uri, success, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status,
                  {"NavigationStarting", "SourceChanged", "ContentLoading", "HistoryChanged", "DOMContentLoaded"});
    }

    // Every top-frame outcome ends here. NavigationCompleted is raised first; the report then
    // lists the order with NavigationCompleted appended.
    void completed(UINT64 id, const std::wstring& uri, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http,
                   Json order) {
        navigation_completed_.raise(this, make<NavigationCompletedArgs>(success, status, http, id).get());
        order.push_back("NavigationCompleted");
        report({{"ev", "navigation_completed"},
                {"id", id},
                {"uri", utf8(uri.c_str())},
                {"success", success},
                {"web_error_status", static_cast<int>(status)},
                {"http", http},
                {"order", order}});
    }

    // Raises WebResourceRequested when a filter reaches `uri` from
    // `source`, reads the answer as the runtime does and hands its status
    // to `done` on the UI thread (0 when there was none); false when no
    // filter reaches it.
    bool request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const std::string& source,
                 std::function<void(int)> done) {
        const std::wstring unfragmented = uri.substr(0, uri.find(L'#'));
        const bool covered = std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
            return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
                   reaches(filter, source) && matches(filter.uri.c_str(), unfragmented.c_str());
        });
        if (!covered || web_resource_requested_.empty()) return covered;
        auto args = make<WebResourceRequestedArgs>(uri, context);
        // handler_ms is the time the handlers took before returning. Time spent waiting for a
        // deferral to complete is not in it.
        const auto started = std::chrono::steady_clock::now();
        web_resource_requested_.raise(this, args.get());
        const auto handler_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        args->when_answered([args, uri, context, source, done, handler_ms] {
            Json answer{{"ev", "response"}, {"uri", utf8(uri.c_str())}, {"context", context_name(context)},
                        {"source", source}, {"handler_ms", handler_ms}};
            const auto response = args->response();
            // An unanswered request is reported and given status 0, so a document navigation
            // through it fails with CANNOT_CONNECT.
            if (!response) {
                answer["answered"] = false;
                report(answer);
                done(0);
                return;
            }
            int status = 0;
            // Status and reason are read through the interface, so any response object works. The
            // raw headers are read only when the response is this file's own class.
            response->get_StatusCode(&status);
            LPWSTR reason = nullptr;
            response->get_ReasonPhrase(&reason);
            answer["answered"] = true;
            answer["status"] = status;
            answer["reason"] = utf8(reason);
            // get_ReasonPhrase hands over a task-memory string; it is freed once copied into the
            // report.
            CoTaskMemFree(reason);
            if (const auto* ours = dynamic_cast<WebResourceResponse*>(response.get())) {
                const std::string raw = utf8(ours->headers().c_str());
                Json malformed = Json::array();
                answer["headers"] = raw;
                answer["header_list"] = parse_headers(raw, malformed);
                answer["malformed_headers"] = malformed;
            }
            Ref<IStream> stream;
            response->get_Content(stream.put());
            // A response without content still passes its status to done; its body is reported as
            // null.
            if (!stream) {
                answer["body"] = nullptr;
                report(answer);
                done(status);
                return;
            }
            Ref<IAgileObject> agile;
            // An agile stream is read on a worker thread in the multithreaded apartment. A
            // non-agile one is read right here, on the UI thread. The report records which
            // happened, so the test can check the window supplied a stream that survives the
            // worker read.
            const bool is_agile = SUCCEEDED(stream->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(agile.put())));
            answer["agile"] = is_agile;
            const auto finish = [answer, done, status](Json body) {
                Json out = answer;
                out["body"] = std::move(body);
                report(std::move(out));
                done(status);
            };
            if (!is_agile) {
                finish(read_stream(stream.get()));
                return;
            }
            std::thread([stream = std::move(stream), finish]() mutable {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                Json body = read_stream(stream.get());
                stream = Ref<IStream>();  // released here, as the runtime would
                CoUninitialize();
                post([finish, body = std::move(body)] { finish(body); });
            }).detach();
        });
        return true;
    }

    HWND parent_;
    Ref<Settings> settings_;
    bool closed_ = false;
    std::wstring source_ = L"about:blank";
    // The id of the newest top-frame navigation. Any posted step holding another id has been
    // superseded.
    UINT64 navigation_ = 0;
    // The number of the current document; 0 before the first commit.
    int document_ = 0;
    std::vector<std::wstring> scripts_;
    std::vector<Filter> filters_;
    // The live iframes of the current document, keyed by id. Emptied on each commit, on a renderer
    // death and on close.
    std::map<int, Ref<Frame>> frames_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
    Handlers<ICoreWebView2SourceChangedEventHandler> source_changed_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
    Handlers<ICoreWebView2HistoryChangedEventHandler> history_changed_;
    Handlers<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
    Handlers<ICoreWebView2FrameCreatedEventHandler> frame_created_;
    Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
};

// Holds the environment, so Close can tell it a controller went, and forwards everything else to
// the web view. Every call but Close fails once the web view is closed, whether by Close or by the
// browser process dying.
class Controller final : public Object<ICoreWebView2ControllerStubs, ICoreWebView2Controller> {
public:
    Controller(Ref<Environment> environment, Ref<WebView> view) : environment_(std::move(environment)), view_(std::move(view)) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (view_->closed()) return invalid_state;
        return read_bool(visible_, visible);
    }
    // Visibility and bounds are only stored and reported; nothing is drawn.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (view_->closed()) return invalid_state;
        visible_ = visible;
        report({{"ev", "visible"}, {"value", visible != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        if (view_->closed()) return invalid_state;
        if (bounds == nullptr) return E_POINTER;
        *bounds = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (view_->closed()) return invalid_state;
        bounds_ = bounds;
        // Reports width and height, not the rectangle: bounds 10,10,110,60 report 100 by 50.
        report({{"ev", "bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        return view_->closed() ? invalid_state : S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        return view_->closed() ? invalid_state : S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        if (view_->closed()) return invalid_state;
        if (parent == nullptr) return E_POINTER;
        *parent = view_->parent();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        if (view_->closed()) return invalid_state;
        if (view == nullptr) return E_POINTER;
        *view = view_.get();
        view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override;

private:
    Ref<Environment> environment_;
    Ref<WebView> view_;
    RECT bounds_{};
    BOOL visible_ = TRUE;
};

// Creation failures the test plans, per stage ("environment",
// "controller"), each given to one creation, in order.
std::map<std::string, std::deque<HRESULT>> planned_failures;

// Takes the oldest planned failure for the stage, so three planned controller failures fail the
// next three creations, in order. An unknown stage just gets an empty queue.
std::optional<HRESULT> planned_failure(const std::string& stage) {
    auto& planned = planned_failures[stage];
    if (planned.empty()) return std::nullopt;
    const HRESULT failure = planned.front();
    planned.pop_front();
    return failure;
}

// "stage=code,stage=code", codes in hexadecimal, as TIVAX_WEBVIEW2_STAND_IN_FAIL.
void plan_failures(const std::string& text) {
    // Items without '=' are skipped, and a trailing comma adds nothing.
    // "controller=80004004,controller=80004005" plans two controller failures, E_ABORT then
    // E_FAIL; stoul with base 16 also accepts a 0x prefix.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals != std::string::npos) {
            planned_failures[item.substr(0, equals)].push_back(
                static_cast<HRESULT>(std::stoul(item.substr(equals + 1), nullptr, 16)));
        }
        start = end + 1;
    }
}

// Eight zero-padded hex digits: E_ABORT prints as 0x80004004.
std::string hex(HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
    return text;
}

// The browser process of each user data folder, while it runs: "As a
// browser process may be shared among WebViews, WebView creation fails with
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE) if the specified options does not
// match the options of the WebViews that are currently running in the shared
// browser process" (CreateCoreWebView2EnvironmentWithOptions). It holds the
// folder until BrowserProcessExited.
struct BrowserProcess {
    // The options of the environment that started the process, as options_of reads them. A later
    // environment for the same folder must match them exactly.
    Json options;
    bool failed = false;
};
std::map<std::string, BrowserProcess> running_browsers;

class Environment final : public Object<ICoreWebView2Environment5Stubs, ICoreWebView2Environment,
                                        ICoreWebView2Environment2, ICoreWebView2Environment3,
                                        ICoreWebView2Environment4, ICoreWebView2Environment5> {
public:
    // folder_ is this environment's key in running_browsers. The environment counts its open
    // controllers and, once the last one closes, schedules BrowserProcessExited after
    // browser_exit_delay_ms.
    explicit Environment(std::string folder) : folder_(std::move(folder)) {}

    // "The app should retry CreateCoreWebView2Controller upon failure,
    // unless the error code is HRESULT_FROM_WIN32(ERROR_INVALID_STATE)";
    // "The creation will fail with E_ABORT if parentWindow is destroyed
    // before the creation is finished." A planned failure comes the same way.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // A null handler, or a window that does not exist at the time of the call, fails
        // synchronously. Every other outcome goes through the handler.
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        set_app_window(parent);
        Ref<Environment> self(this);
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
        const auto failure = planned_failure("controller");
        // A controller is counted when it is asked for, not when it is made, so a creation that
        // then aborts must be uncounted. A planned failure is never counted.
        if (!failure) ++open_controllers_;
        post([self, done, parent, failure] {
            HandlerScope running("CreateCoreWebView2Controller completion");
            if (failure || !IsWindow(parent)) {
                const HRESULT code = failure ? *failure : E_ABORT;
                // Uncounting can end the browser process when this was the only controller.
                if (!failure) self->controller_closed();
                report({{"ev", "controller_failed"}, {"code", hex(code)}});
                done->Invoke(code, nullptr);
                return;
            }
            auto view = make<WebView>(parent);
            auto controller = make<Controller>(self, view);
            current_view = view.get();
            report({{"ev", "controller"}});
            done->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        // A null reason or null headers become empty strings. A null stream is accepted and yields
        // a response without body.
        auto made = make<WebResourceResponse>(content, status, reason != nullptr ? reason : L"",
                                              headers != nullptr ? headers : L"");
        *response = made.get();
        made->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        return com_string(L"120.0.2210.91", version);
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken* token) override {
        // Accepted but never raised; the token is left as it was.
        if (token == nullptr) return E_POINTER;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        return exited_.add(handler, token, "BrowserProcessExited");
    }
    HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
        return exited_.remove(token);
    }

    // The last controller closed: the browser process ends a while later.
    void controller_closed() {
        // With two controllers, the first close leaves one and returns; the second reaches zero
        // and schedules a normal exit. Once the browser has died, no second exit is scheduled.
        if (--open_controllers_ > 0 || browser_gone_) return;
        browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL, browser_exit_delay_ms);
    }

    // The browser process died: every web view of it fails ("The WebView
    // automatically moves to the Closed state"), then the environment says
    // its processes are gone.
    void browser_died(WebView& view) {
        // browser_gone_ is set first, so a Controller::Close after this schedules no second exit
        // event. The folder's entry stays taken until BrowserProcessExited erases it.
        browser_gone_ = true;
        running_browsers[folder_].failed = true;
        ProcessFailure failure;
        failure.kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        failure.description = L"Browser";
        // The view's ProcessFailed handlers run before it is closed, so they can still make calls
        // on it. Calls made after the close fail.
        view.process_failed(failure);
        view.close();
        browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED, browser_exit_delay_ms);
    }

private:
    void browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind, int delay_ms) {
        Ref<Environment> self(this);
        // The delay runs on a detached thread, so the UI thread keeps working meanwhile. self
        // keeps the environment alive until the posted step has run.
        std::thread([self, kind, delay_ms] {
            Sleep(static_cast<DWORD>(delay_ms));
            post([self, kind] {
                running_browsers.erase(self->folder_);  // the folder is free
                // The folder is freed before the event is raised, so an environment created from a
                // BrowserProcessExited handler for the same folder starts fresh, with any options.
                report({{"ev", "browser_process_exited"},
                        {"kind", kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL ? "normal" : "failed"},
                        {"listened", !self->exited_.empty()}});
                self->exited_.raise(self.get(), make<BrowserProcessExitedArgs>(kind).get());
            });
        }).detach();
    }

    std::string folder_;
    Handlers<ICoreWebView2BrowserProcessExitedEventHandler> exited_;
    int open_controllers_ = 0;
    bool browser_gone_ = false;
};

// Closing twice returns S_OK and does nothing the second time, so the environment counts each
// controller's close once.
HRESULT STDMETHODCALLTYPE Controller::Close() {
    if (view_->closed()) return S_OK;
    view_->close();
    report({{"ev", "controller_closed"}});
    environment_->controller_closed();
    return S_OK;
}

// The variables of the process environment that the real loader reads
// (every name beginning WEBVIEW2_, in any letter case), as they stand now.
Json loader_variables() {
    Json variables = Json::object();
    // The block is a run of null-terminated name=value strings, ending with an empty one.
    LPWCH block = GetEnvironmentStringsW();
    if (block == nullptr) return variables;
    for (LPCWSTR entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        const auto equals = text.find(L'=', 1);  // names such as "=C:" begin with '='
        std::wstring name = text.substr(0, equals);
        std::wstring upper = name;
        // Names are compared in upper case, so webview2_x counts too; they are reported as
        // written.
        for (auto& letter : upper) letter = static_cast<wchar_t>(towupper(letter));
        if (upper.rfind(L"WEBVIEW2_", 0) != 0) continue;
        variables[utf8(name.c_str())] = equals == text.npos ? "" : utf8(text.c_str() + equals + 1);
    }
    FreeEnvironmentStringsW(block);
    return variables;
}

// The scheme registrations the window passed, as the test reads them.
Json schemes_of(ICoreWebView2EnvironmentOptions* options) {
    // Options without the fourth options interface, or no options at all, register no schemes.
    Json schemes = Json::array();
    Ref<ICoreWebView2EnvironmentOptions4> options4;
    if (options == nullptr || FAILED(options->QueryInterface(__uuidof(ICoreWebView2EnvironmentOptions4),
                                                             reinterpret_cast<void**>(options4.put())))) {
        return schemes;
    }
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    if (FAILED(options4->GetCustomSchemeRegistrations(&count, &registrations))) return schemes;
    for (UINT32 i = 0; i < count; ++i) {
        const auto registration = Ref<ICoreWebView2CustomSchemeRegistration>::adopt(registrations[i]);
        LPWSTR name = nullptr;
        BOOL secure = FALSE;
        BOOL authority = FALSE;
        registration->get_SchemeName(&name);
        registration->get_TreatAsSecure(&secure);
        registration->get_HasAuthorityComponent(&authority);
        UINT32 origin_count = 0;
        LPWSTR* origins = nullptr;
        Json allowed = Json::array();
        if (SUCCEEDED(registration->GetAllowedOrigins(&origin_count, &origins))) {
            for (UINT32 j = 0; j < origin_count; ++j) {
                allowed.push_back(utf8(origins[j]));
                CoTaskMemFree(origins[j]);
            }
            CoTaskMemFree(origins);
        }
        schemes.push_back({{"name", utf8(name)}, {"secure", secure != FALSE}, {"authority", authority != FALSE},
                           {"origins", allowed}});
        CoTaskMemFree(name);
    }
    // The array itself and every string returned are freed with CoTaskMemFree once copied into the
    // JSON.
    CoTaskMemFree(registrations);
    return schemes;
}

// Everything of the options a browser process is started with.
Json options_of(ICoreWebView2EnvironmentOptions* options) {
    // The whole object is compared with a running browser's options. Any difference, such as the
    // language or one scheme's origins, makes a second environment for the same folder fail.
    Json all{{"schemes", schemes_of(options)}};
    if (options == nullptr) return all;
    // value is freed whatever the call returned, which is why it is reset to null before each
    // call. A failed read shows as "(unreadable)".
    const auto text = [](HRESULT got, LPWSTR value) {
        std::string out = SUCCEEDED(got) ? utf8(value) : std::string("(unreadable)");
        CoTaskMemFree(value);
        return out;
    };
    LPWSTR value = nullptr;
    HRESULT got = options->get_AdditionalBrowserArguments(&value);
    all["arguments"] = text(got, value);
    value = nullptr;
    got = options->get_Language(&value);
    all["language"] = text(got, value);
    value = nullptr;
    got = options->get_TargetCompatibleBrowserVersion(&value);
    all["target_version"] = text(got, value);
    BOOL single_sign_on = FALSE;
    options->get_AllowSingleSignOnUsingOSPrimaryAccount(&single_sign_on);
    all["single_sign_on"] = single_sign_on != FALSE;
    return all;
}

// The environment made last; the browser_process_exited command acts on it.
Ref<Environment> current_environment;

// Maps the test's command names to failure kinds. run_command checks it only after its named
// commands.
const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND>& failure_kinds() {
    static const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND> kinds{
        {"render_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED},
        {"render_process_unresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE},
        {"frame_render_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED},
        {"utility_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED},
        {"sandbox_helper_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED},
        {"gpu_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED},
        {"ppapi_plugin_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED},
        {"ppapi_broker_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED},
        {"unknown_process_exited", COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED},
    };
    return kinds;
}

// What the args of each kind say besides the kind. "The exit code is always
// STILL_ACTIVE (259) when ProcessFailedKind is
// COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE"
// (ICoreWebView2ProcessFailedEventArgs2).
ProcessFailure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    // Other kinds keep ProcessFailure's defaults: reason CRASHED and its default exit code. Only
    // the GPU and utility kinds get a description.
    ProcessFailure failure;
    failure.kind = kind;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        failure.reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE;
        failure.exit_code = STILL_ACTIVE;
    }
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED) failure.description = L"GPU Process";
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED) failure.description = L"Network Service";
    return failure;
}

}  // namespace

void run_command(const Json& command) {
    const std::string what = command.value("do", "");
    if (what == "exit_delay") {
        browser_exit_delay_ms = command.value("ms", 200);
        return;
    }
    if (what == "fail") {
        // {"do":"fail","stage":"controller","code":"80004004"} becomes "controller=80004004",
        // planned exactly as the environment variable would plan it.
        plan_failures(command.value("stage", "") + "=" + command.value("code", ""));
        return;
    }
    WebView* view = current_view;
    if (view == nullptr) {
        report({{"ev", "stand_in_error"}, {"what", "no web view for " + what}});
        return;
    }
    if (what == "navigate") {
        std::optional<std::wstring> redirect;
        if (command.contains("redirect")) redirect = wide(command["redirect"].get<std::string>());
        // Only the test's own navigations can carry a redirect or be unannounced; Navigate always
        // announces.
        view->navigate(wide(command.value("uri", "")), command.value("user", false), std::nullopt, redirect,
                       command.value("announced", true));
    } else if (what == "same_document") {
        view->same_document(wide(command.value("uri", "")));
    } else if (what == "fetch") {
        view->fetch(wide(command.value("uri", "")), context_named(command.value("context", "other")),
                    command.value("source", "document"));
    } else if (what == "post") {
        view->page_posts(command);
    } else if (what == "frame") {
        view->frame_created(command);
    } else if (what == "frame_navigate") {
        view->frame_navigate(command);
    } else if (what == "frame_removed") {
        view->frame_removed(command);
    } else if (what == "new_window") {
        view->new_window(command);
    } else if (what == "download") {
        view->download(command);
    } else if (what == "push_state") {
        view->push_state(command);
    } else if (what == "browser_process_exited") {
        // Without an environment nothing happens and nothing is reported.
        if (current_environment) current_environment->browser_died(*view);
    } else if (failure_kinds().contains(what)) {
        view->process_failed(failure_of(failure_kinds().at(what)));
    } else if (what == "settings") {
        report({{"ev", "settings"}, {"values", view->settings().all()}});
    } else if (what == "close_window") {
        // WM_CLOSE is posted, so the window closes when its message loop gets to it, not during
        // this command.
        PostMessageW(view->parent(), WM_CLOSE, 0, 0);
    } else {
        report({{"ev", "stand_in_error"}, {"what", "unknown command " + what}});
    }
}

}  // namespace stand_in

// The loader's export. Every documented failure comes through the
// completion handler, as the runtime's do; only a missing runtime (no test
// listening) is answered at once, as the loader does.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace stand_in;
    if (handler == nullptr) return E_POINTER;
    if (!start_driver()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    static bool planned_at_start = false;
    // The environment variable's plan is read on the first call only, so the test sets it before
    // the window starts.
    if (!std::exchange(planned_at_start, true)) {
        if (const char* planned = std::getenv("TIVAX_WEBVIEW2_STAND_IN_FAIL")) plan_failures(planned);
    }
    // A null user data folder is keyed as the empty string, so all such environments share one
    // browser entry.
    const std::string folder = user_data_folder != nullptr ? utf8(user_data_folder) : "";
    const Json settings = options_of(options);
    const auto running = running_browsers.find(folder);
    // A planned failure comes first. Only without one is a mismatch with a running browser's
    // options turned into ERROR_INVALID_STATE. Either way the environment report is written, with
    // "failed" added on failure.
    std::optional<HRESULT> failure = planned_failure("environment");
    Json event{{"ev", "environment"},
               {"browser_folder", browser_folder != nullptr ? Json(utf8(browser_folder)) : Json(nullptr)},
               {"user_data_folder", user_data_folder != nullptr ? Json(folder) : Json(nullptr)},
               {"target_version", settings["target_version"]},
               {"browser_arguments", settings.value("arguments", "")},
               {"schemes", settings["schemes"]},
               {"options", settings},
               {"browser_running", running != running_browsers.end()},
               {"loader_variables", loader_variables()}};
    if (!failure && running != running_browsers.end() && running->second.options != settings) {
        failure = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    if (failure) {
        event["failed"] = hex(*failure);
        report(event);
        post([done, code = *failure] {
            HandlerScope running_handler("CreateCoreWebView2EnvironmentWithOptions completion");
            done->Invoke(code, nullptr);
        });
        return S_OK;
    }
    report(event);
    // The first environment for a folder records its options; later matching ones leave them as
    // they are.
    if (running == running_browsers.end()) running_browsers[folder] = {settings, false};
    auto environment = make<Environment>(folder);
    // From here on, browser_process_exited commands act on this environment.
    current_environment = environment;
    post([done, environment] {
        HandlerScope running_handler("CreateCoreWebView2EnvironmentWithOptions completion");
        done->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
