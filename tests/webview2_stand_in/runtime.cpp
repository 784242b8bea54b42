// The stand-in's environment, controller, web view, settings and frames, the
// loader's one export, and the test's commands. What the window does is
// reported as events; what the page and the browser process do comes from
// the test's commands (stand_in.hpp says which order and rules it keeps).
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <winsock2.h>

#include "event_args.hpp"
#include "stand_in.hpp"

namespace stand_in {
namespace {

constexpr HRESULT invalid_state = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

class WebView;
class Environment;

// The web view the test's commands act on: the one made last.
WebView* current_view = nullptr;
int browser_exit_delay_ms = 200;
UINT64 last_navigation = 0;
int last_document = 0;

const char* context_name(COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    switch (context) {
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL: return "all";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT: return "document";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT: return "script";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE: return "image";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET: return "stylesheet";
        case COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH: return "fetch";
        default: return "other";
    }
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_named(const std::string& name) {
    for (int context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL; context <= COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
         ++context) {
        const auto value = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context);
        if (name == context_name(value)) return value;
    }
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// The filter's wildcard: '*' stands for any run of characters.
bool matches(const wchar_t* pattern, const wchar_t* text) {
    if (*pattern == L'\0') return *text == L'\0';
    if (*pattern == L'*') return matches(pattern + 1, text) || (*text != L'\0' && matches(pattern, text + 1));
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
    const bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return open;
}

// What a response stream gave, read as the runtime reads it: rewound,
// measured with Stat, then read to its end.
Json read_stream(IStream* stream) {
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
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        if (head.size() < 512) head.append(reinterpret_cast<char*>(chunk.data()), std::min<std::size_t>(got, 512 - head.size()));
        total += got;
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

class Settings final : public Object<ICoreWebView2Settings3Stubs, ICoreWebView2Settings, ICoreWebView2Settings2,
                                     ICoreWebView2Settings3> {
public:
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
        for (const char* name : {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
                                 "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                                 "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
                                 "AreBrowserAcceleratorKeysEnabled"}) {
            values_[name] = TRUE;
        }
    }
    Json all() const {
        Json out = Json::object();
        for (const auto& [name, value] : values_) out[name] = value != FALSE;
        return out;
    }

private:
    std::map<std::string, BOOL> values_;
};

class Frame final : public Object<ICoreWebView2Frame2Stubs, ICoreWebView2Frame, ICoreWebView2Frame2> {
public:
    Frame(int id, std::wstring name) : id_(id), name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return com_string(name_, name); }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        return messages_.add(handler, token, "FrameWebMessageReceived");
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
        return messages_.remove(token);
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (text == nullptr) return E_INVALIDARG;
        report({{"ev", "posted"}, {"frame", id_}, {"string", utf8(text)}});
        return S_OK;
    }
    void page_posts(const std::wstring& source, const std::wstring& text) {
        messages_.raise(this, make<WebMessageReceivedArgs>(source, text).get());
    }

private:
    int id_;
    std::wstring name_;
    Handlers<ICoreWebView2FrameWebMessageReceivedEventHandler> messages_;
};

// The JSON the page would receive as event.data, or nothing when the text
// is not JSON (which the runtime refuses).
std::optional<Json> posted_json(LPCWSTR json) {
    if (json == nullptr) return std::nullopt;
    Json parsed = Json::parse(utf8(json), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

HRESULT STDMETHODCALLTYPE Frame::PostWebMessageAsJson(LPCWSTR json) {
    const auto parsed = posted_json(json);
    if (!parsed) return E_INVALIDARG;
    report({{"ev", "posted"}, {"frame", id_}, {"json", *parsed}});
    return S_OK;
}

class Environment;

class WebView final : public Object<ICoreWebView2_4Stubs, ICoreWebView2, ICoreWebView2_2, ICoreWebView2_3,
                                    ICoreWebView2_4> {
public:
    explicit WebView(HWND parent) : parent_(parent), settings_(make<Settings>()) {}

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
        if (uri == nullptr || *uri == L'\0') return E_INVALIDARG;
        report({{"ev", "navigate"}, {"uri", utf8(uri)}});
        navigate(uri, false, std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        if (closed_) return invalid_state;
        if (html == nullptr) return E_INVALIDARG;
        // The runtime refuses a string of 2 MB or more.
        if (wcslen(html) >= 2 * 1024 * 1024) return E_INVALIDARG;
        report({{"ev", "own_page"}, {"html", utf8(html)}});
        navigate(L"about:blank", false, std::wstring(html));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (closed_) return invalid_state;
        report({{"ev", "reload"}, {"uri", utf8(source_.c_str())}});
        navigate(source_, false, std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (closed_) return invalid_state;
        if (script == nullptr) return E_INVALIDARG;
        scripts_.emplace_back(script);
        const std::wstring id = std::to_wstring(scripts_.size());
        report({{"ev", "script_added"}, {"script", utf8(script)}});
        Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
        if (done) post([done, id] { done->Invoke(S_OK, id.c_str()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (closed_) return invalid_state;
        report({{"ev", "executed"}, {"script", utf8(script)}});
        Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
        if (done) post([done] { done->Invoke(S_OK, L"null"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (closed_) return invalid_state;
        const auto parsed = posted_json(json);
        if (!parsed) return E_INVALIDARG;
        report({{"ev", "posted"}, {"frame", nullptr}, {"document", document_}, {"json", *parsed}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        if (closed_) return invalid_state;
        if (text == nullptr) return E_INVALIDARG;
        report({{"ev", "posted"}, {"frame", nullptr}, {"document", document_}, {"string", utf8(text)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (closed_) return invalid_state;
        if (uri == nullptr) return E_INVALIDARG;
        filters_.emplace_back(uri, context);
        report({{"ev", "filter"}, {"uri", utf8(uri)}, {"context", context_name(context)}});
        return S_OK;
    }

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
        closed_ = true;
        if (current_view == this) current_view = nullptr;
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
        frames_.clear();
    }
    bool closed() const { return closed_; }
    HWND parent() const { return parent_; }
    const Settings& settings() const { return *settings_.get(); }

    // --- what the page and the browser process do (the test's commands) ---

    // A top-frame navigation: Navigate's, the page's own (a link; `user`
    // when a click started it), or a reload. `html` for NavigateToString.
    void navigate(std::wstring uri, bool user, std::optional<std::wstring> html) {
        const UINT64 id = ++last_navigation;
        navigation_ = id;
        Ref<WebView> self(this);
        post([self, uri, user, html, id] { self->begin(id, uri, user, html); });
    }

    // A request of the page for a resource of its own.
    void fetch(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
        if (!request(uri, context, [](int) {})) {
            report({{"ev", "response"}, {"uri", utf8(uri.c_str())}, {"filtered", false}});
        }
    }

    void page_posts(const Json& command) {
        const std::wstring text = wide(command.value("text", ""));
        const std::wstring source = wide(command.value("source", utf8(source_.c_str())));
        if (command.contains("frame")) {
            const auto found = frames_.find(command["frame"].get<int>());
            if (found != frames_.end()) found->second->page_posts(source, text);
            return;
        }
        web_message_received_.raise(this, make<WebMessageReceivedArgs>(source, text).get());
    }

    void frame_created(const Json& command) {
        const int id = static_cast<int>(frames_.size()) + 1;
        auto frame = make<Frame>(id, wide(command.value("name", "")));
        frames_.emplace(id, frame);
        report({{"ev", "frame"}, {"id", id}, {"listened", !frame_created_.empty()}});
        frame_created_.raise(this, make<FrameCreatedArgs>(frame.get()).get());
    }

    void new_window(const Json& command) {
        const std::wstring uri = wide(command.value("uri", ""));
        auto args = make<NewWindowRequestedArgs>(uri, command.value("user", false));
        new_window_requested_.raise(this, args.get());
        report({{"ev", "new_window"},
                {"uri", utf8(uri.c_str())},
                {"handled", args->handled()},
                {"popup_opened", !args->handled() && !args->new_window()}});
    }

    // history.pushState: the address changes, nothing loads.
    void push_state(const Json& command) {
        source_ = wide(command.value("uri", ""));
        source_changed_.raise(this, make<SourceChangedArgs>().get());
        history_changed_.raise(this, static_cast<IUnknown*>(nullptr));
    }

    void download(const Json& command) {
        const std::wstring uri = wide(command.value("uri", ""));
        auto args = make<DownloadStartingArgs>(uri);
        download_starting_.raise(this, args.get());
        report({{"ev", "download"},
                {"uri", utf8(uri.c_str())},
                {"cancelled", args->cancelled()},
                {"handled", args->handled()}});
    }

    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        process_failed_.raise(this, make<ProcessFailedArgs>(kind).get());
    }

private:
    void begin(UINT64 id, const std::wstring& uri, bool user, const std::optional<std::wstring>& html) {
        if (closed_) return;
        auto args = make<NavigationStartingArgs>(uri, user, id);
        navigation_starting_.raise(this, args.get());
        report({{"ev", "navigation_starting"}, {"id", id}, {"uri", utf8(uri.c_str())}, {"cancelled", args->cancelled()}});
        if (args->cancelled() || navigation_ != id) {
            completed(id, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, {"NavigationStarting"});
            return;
        }
        Ref<WebView> self(this);
        const auto commit = [self, id, uri](int status) { self->commit(id, uri, status); };
        if (html) {
            post([commit] { commit(200); });
        } else if (!request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, commit)) {
            // Not the window's to answer: a server's, probed off this thread.
            std::thread([commit, address = utf8(uri.c_str())] {
                const int status = answers(address) ? 200 : 0;
                post([commit, status] { commit(status); });
            }).detach();
        }
    }

    // Status 0: nothing answered.
    void commit(UINT64 id, const std::wstring& uri, int status) {
        if (closed_) return;
        if (navigation_ != id) {
            completed(id, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, {"NavigationStarting"});
            return;
        }
        if (status == 0) {
            completed(id, uri, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, {"NavigationStarting"});
            return;
        }
        const bool success = status < 400;
        source_ = uri;
        source_changed_.raise(this, make<SourceChangedArgs>().get());
        content_loading_.raise(this, make<ContentLoadingArgs>(!success, id).get());
        history_changed_.raise(this, static_cast<IUnknown*>(nullptr));
        document_ = ++last_document;
        frames_.clear();
        report({{"ev", "document"}, {"document", document_}, {"uri", utf8(uri.c_str())}, {"scripts", scripts_.size()}});
        dom_content_loaded_.raise(this, make<DOMContentLoadedArgs>(id).get());
        completed(id, uri, success, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status,
                  {"NavigationStarting", "SourceChanged", "ContentLoading", "HistoryChanged", "DOMContentLoaded"});
    }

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

    // Raises WebResourceRequested when a filter covers `uri`, reads the
    // answer as the runtime does and hands its status to `done` on the UI
    // thread (0 when there was none); false when no filter covers it.
    bool request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, std::function<void(int)> done) {
        const bool covered = std::any_of(filters_.begin(), filters_.end(), [&](const auto& filter) {
            return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context) &&
                   matches(filter.first.c_str(), uri.c_str());
        });
        if (!covered || web_resource_requested_.empty()) return covered;
        auto args = make<WebResourceRequestedArgs>(uri, context);
        const auto started = std::chrono::steady_clock::now();
        web_resource_requested_.raise(this, args.get());
        const auto handler_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        args->when_answered([args, uri, context, done, handler_ms] {
            Json answer{{"ev", "response"}, {"uri", utf8(uri.c_str())}, {"context", context_name(context)},
                        {"handler_ms", handler_ms}};
            const auto response = args->response();
            if (!response) {
                answer["answered"] = false;
                report(answer);
                done(0);
                return;
            }
            int status = 0;
            response->get_StatusCode(&status);
            LPWSTR reason = nullptr;
            response->get_ReasonPhrase(&reason);
            answer["answered"] = true;
            answer["status"] = status;
            answer["reason"] = utf8(reason);
            CoTaskMemFree(reason);
            if (const auto* ours = dynamic_cast<WebResourceResponse*>(response.get())) {
                answer["headers"] = utf8(ours->headers().c_str());
            }
            Ref<IStream> stream;
            response->get_Content(stream.put());
            if (!stream) {
                answer["body"] = nullptr;
                report(answer);
                done(status);
                return;
            }
            Ref<IAgileObject> agile;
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
    UINT64 navigation_ = 0;
    int document_ = 0;
    std::vector<std::wstring> scripts_;
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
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

class Controller final : public Object<ICoreWebView2ControllerStubs, ICoreWebView2Controller> {
public:
    Controller(Ref<Environment> environment, Ref<WebView> view) : environment_(std::move(environment)), view_(std::move(view)) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        if (view_->closed()) return invalid_state;
        return read_bool(visible_, visible);
    }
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

class Environment final : public Object<ICoreWebView2Environment5Stubs, ICoreWebView2Environment,
                                        ICoreWebView2Environment2, ICoreWebView2Environment3,
                                        ICoreWebView2Environment4, ICoreWebView2Environment5> {
public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (handler == nullptr) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        Ref<Environment> self(this);
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
        ++open_controllers_;
        post([self, done, parent] {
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
        if (--open_controllers_ > 0 || browser_gone_) return;
        browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL, browser_exit_delay_ms);
    }

    // The browser process died: every web view of it fails, then the
    // environment says its processes are gone.
    void browser_died(WebView& view) {
        browser_gone_ = true;
        view.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        view.close();
        browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED, 100);
    }

private:
    void browser_exits(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind, int delay_ms) {
        Ref<Environment> self(this);
        std::thread([self, kind, delay_ms] {
            Sleep(static_cast<DWORD>(delay_ms));
            post([self, kind] {
                report({{"ev", "browser_process_exited"},
                        {"kind", kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL ? "normal" : "failed"},
                        {"listened", !self->exited_.empty()}});
                self->exited_.raise(self.get(), make<BrowserProcessExitedArgs>(kind).get());
            });
        }).detach();
    }

    Handlers<ICoreWebView2BrowserProcessExitedEventHandler> exited_;
    int open_controllers_ = 0;
    bool browser_gone_ = false;
};

HRESULT STDMETHODCALLTYPE Controller::Close() {
    if (view_->closed()) return S_OK;
    view_->close();
    report({{"ev", "controller_closed"}});
    environment_->controller_closed();
    return S_OK;
}

// The scheme registrations the window passed, as the test reads them.
Json schemes_of(ICoreWebView2EnvironmentOptions* options) {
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
    CoTaskMemFree(registrations);
    return schemes;
}

Ref<Environment> current_environment;

}  // namespace

void run_command(const Json& command) {
    const std::string what = command.value("do", "");
    if (what == "exit_delay") {
        browser_exit_delay_ms = command.value("ms", 200);
        return;
    }
    WebView* view = current_view;
    if (view == nullptr) {
        report({{"ev", "stand_in_error"}, {"what", "no web view for " + what}});
        return;
    }
    if (what == "navigate") {
        view->navigate(wide(command.value("uri", "")), command.value("user", false), std::nullopt);
    } else if (what == "fetch") {
        view->fetch(wide(command.value("uri", "")), context_named(command.value("context", "other")));
    } else if (what == "post") {
        view->page_posts(command);
    } else if (what == "frame") {
        view->frame_created(command);
    } else if (what == "new_window") {
        view->new_window(command);
    } else if (what == "download") {
        view->download(command);
    } else if (what == "push_state") {
        view->push_state(command);
    } else if (what == "render_process_exited") {
        view->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    } else if (what == "render_process_unresponsive") {
        view->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    } else if (what == "browser_process_exited") {
        if (current_environment) current_environment->browser_died(*view);
    } else if (what == "settings") {
        report({{"ev", "settings"}, {"values", view->settings().all()}});
    } else if (what == "close_window") {
        PostMessageW(view->parent(), WM_CLOSE, 0, 0);
    } else {
        report({{"ev", "stand_in_error"}, {"what", "unknown command " + what}});
    }
}

}  // namespace stand_in

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace stand_in;
    if (handler == nullptr) return E_POINTER;
    // As the loader answers on a system without the runtime.
    if (!start_driver()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    LPWSTR target = nullptr;
    if (options != nullptr) options->get_TargetCompatibleBrowserVersion(&target);
    report({{"ev", "environment"},
            {"browser_folder", browser_folder != nullptr ? Json(utf8(browser_folder)) : Json(nullptr)},
            {"user_data_folder", user_data_folder != nullptr ? Json(utf8(user_data_folder)) : Json(nullptr)},
            {"target_version", utf8(target)},
            {"schemes", schemes_of(options)}});
    CoTaskMemFree(target);
    auto environment = make<Environment>();
    current_environment = environment;
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    post([done, environment] { done->Invoke(S_OK, environment.get()); });
    return S_OK;
}
