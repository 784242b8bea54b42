// The event arguments and small objects the stand-in hands to the window:
// each holds what the event says and records what the window answered.
#pragma once

#include <string>

#include "stand_in.hpp"

namespace stand_in {

// The callback that resumes a deferred request. Complete empties it on the first call, so a second
// Complete, or a Complete on a Deferral built with an empty function, returns
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE) and runs nothing.
class Deferral final : public Object<ICoreWebView2DeferralStubs, ICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> completed) : completed_(std::move(completed)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!completed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // once only
        // std::exchange empties completed_ before the callback is handed to post. The callback is
        // queued rather than called here, so a handler that completes its deferral before
        // returning still has the answer read after the event's handlers.
        post(std::exchange(completed_, nullptr));
        return S_OK;
    }

private:
    std::function<void()> completed_;
};

// One object serves every handler of one navigation step. For an iframe, WebView::frame_navigate
// passes the same instance to the web view's FrameNavigationStarting handlers and then to the
// frame's own, so cancelled() reports the Cancel left by whichever ran last. A redirect gets a new
// instance with the same navigation id and redirected set.
class NavigationStartingArgs final
    : public Object<ICoreWebView2NavigationStartingEventArgsStubs, ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, bool user, UINT64 id, bool redirected = false)
        : uri_(std::move(uri)), user_(user), id_(id), redirected_(redirected) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return com_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override { return read_bool(user_, user); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override { return read_bool(redirected_, redirected); }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return read_bool(cancel_, cancel); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    // Read after the event is raised, to decide whether the navigation goes on. Any nonzero BOOL
    // counts as cancelled.
    bool cancelled() const { return cancel_ != FALSE; }

private:
    std::wstring uri_;
    BOOL user_;
    UINT64 id_;
    BOOL redirected_;
    BOOL cancel_ = FALSE;
};

// The outcome that WebView::completed and Frame::loaded build: success, the web error status, the
// HTTP status and the id of the NavigationStarting that began it. The HTTP status is 0 when
// nothing answered, and for an iframe whenever it failed. The second interface adds only
// get_HttpStatusCode.
class NavigationCompletedArgs final
    : public Object<ICoreWebView2NavigationCompletedEventArgs2Stubs, ICoreWebView2NavigationCompletedEventArgs,
                    ICoreWebView2NavigationCompletedEventArgs2> {
public:
    NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http, UINT64 id)
        : success_(success), status_(status), http_(http), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override { return read_bool(success_, success); }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* http) override {
        if (http == nullptr) return E_POINTER;
        *http = http_;
        return S_OK;
    }

private:
    BOOL success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    int http_;
    UINT64 id_;
};

// IsNewDocument is true only when WebView::commit raises this. same_document and push_state raise
// it with false.
class SourceChangedArgs final
    : public Object<ICoreWebView2SourceChangedEventArgsStubs, ICoreWebView2SourceChangedEventArgs> {
public:
    explicit SourceChangedArgs(bool new_document) : new_document_(new_document) {}
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override { return read_bool(new_document_, value); }

private:
    BOOL new_document_;
};

// IsErrorPage is true for a top-frame answer with status 400 or more, and for the error page after
// a renderer death. Frame::loaded raises this only on success, and always with false.
class ContentLoadingArgs final
    : public Object<ICoreWebView2ContentLoadingEventArgsStubs, ICoreWebView2ContentLoadingEventArgs> {
public:
    ContentLoadingArgs(bool error_page, UINT64 id) : error_page_(error_page), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return read_bool(error_page_, value); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }

private:
    BOOL error_page_;
    UINT64 id_;
};

// Carries only the navigation id. WebView::commit raises it after the new document has been
// numbered and the old frames destroyed.
class DOMContentLoadedArgs final
    : public Object<ICoreWebView2DOMContentLoadedEventArgsStubs, ICoreWebView2DOMContentLoadedEventArgs> {
public:
    explicit DOMContentLoadedArgs(UINT64 id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = id_;
        return S_OK;
    }

private:
    UINT64 id_;
};

// The request a WebResourceRequested handler inspects. Its URI keeps any fragment, although
// filters are matched without it. Its method is always GET.
class WebResourceRequest final
    : public Object<ICoreWebView2WebResourceRequestStubs, ICoreWebView2WebResourceRequest> {
public:
    explicit WebResourceRequest(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return com_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return com_string(L"GET", method); }

private:
    std::wstring uri_;
};

// Built by Environment::CreateWebResourceResponse. The raw header string is not offered through
// COM. WebView::request reaches it through headers() with a dynamic_cast, so a response object of
// another class is reported without headers.
class WebResourceResponse final
    : public Object<ICoreWebView2WebResourceResponseStubs, ICoreWebView2WebResourceResponse> {
public:
    WebResourceResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        if (content == nullptr) return E_POINTER;
        *content = content_.get();
        if (*content != nullptr) (*content)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        content_ = Ref<IStream>(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return com_string(reason_, reason); }
    const std::wstring& headers() const { return headers_; }

private:
    Ref<IStream> content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

// Outlives the event it belongs to. WebView::request raises the event and then calls
// when_answered, whose callback reads response() once the handlers, or a deferral, are done. The
// request object is made once in the constructor, so every get_Request returns the same instance.
class WebResourceRequestedArgs final
    : public Object<ICoreWebView2WebResourceRequestedEventArgsStubs, ICoreWebView2WebResourceRequestedEventArgs> {
public:
    WebResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : request_(make<WebResourceRequest>(std::move(uri))), context_(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (request == nullptr) return E_POINTER;
        *request = request_.get();
        request_->AddRef();
        return S_OK;
    }
    // Stays null until a handler calls put_Response. An unanswered request is reported as such and
    // gives its navigation or fetch status 0.
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        if (response == nullptr) return E_POINTER;
        *response = response_.get();
        if (*response != nullptr) (*response)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = Ref<ICoreWebView2WebResourceResponse>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override;
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = context_;
        return S_OK;
    }

    // Runs `then` on the UI thread once the handlers are done: after the
    // event when no deferral was taken, after its Complete otherwise.
    void when_answered(std::function<void()> then) {
        // GetDeferral sets deferred_ while the handlers run, and all handlers have returned before
        // WebView::request calls this. Without a deferral, the callback is simply queued.
        if (deferred_) {
            then_ = std::move(then);
        } else {
            post(std::move(then));
        }
    }
    // Read inside the answered callback, so it returns whatever the last put_Response left,
    // including one made from a deferred handler.
    Ref<ICoreWebView2WebResourceResponse> response() const { return response_; }

private:
    Ref<ICoreWebView2WebResourceRequest> request_;
    Ref<ICoreWebView2WebResourceResponse> response_;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
    bool deferred_ = false;
    // Holds the answered callback while a deferral is outstanding. The first Deferral callback to
    // run empties it, which also drops what it captured.
    std::function<void()> then_;
};

// Each call hands out a new Deferral, but all of them share then_. The first Complete to run takes
// and clears it; later ones find it empty and do nothing. The captured self keeps these args alive
// for as long as the Deferral's callback exists, so the deferral can be completed long after the
// event has returned.
inline HRESULT STDMETHODCALLTYPE WebResourceRequestedArgs::GetDeferral(ICoreWebView2Deferral** deferral) {
    if (deferral == nullptr) return E_POINTER;
    deferred_ = true;
    Ref<WebResourceRequestedArgs> self(this);
    auto made = make<Deferral>([self] {
        if (self->then_) std::exchange(self->then_, nullptr)();
    });
    *deferral = made.get();
    made->AddRef();
    return S_OK;
}

// The page's message as plain text, with the page's URI, or a command's own value, as its source.
class WebMessageReceivedArgs final
    : public Object<ICoreWebView2WebMessageReceivedEventArgsStubs, ICoreWebView2WebMessageReceivedEventArgs> {
public:
    WebMessageReceivedArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return com_string(source_, source); }
    // Wraps the text as one JSON string, quoted and escaped, so the text hi "x" reads back as "hi
    // \"x\"". Text that is itself JSON also comes back as a string, not as an object.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
        return com_string(wide(Json(utf8(text_.c_str())).dump()), json);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override { return com_string(text_, text); }

private:
    std::wstring source_;
    std::wstring text_;
};

// Records the window's two possible answers: Handled, and whether it supplied a NewWindow.
// WebView::new_window reports a popup as opened only when neither was given.
class NewWindowRequestedArgs final
    : public Object<ICoreWebView2NewWindowRequestedEventArgsStubs, ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowRequestedArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return com_string(uri_, uri); }
    // Only whether a web view was given is kept; the pointer itself is not stored. A later put
    // with null clears the flag again.
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        new_window_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return read_bool(handled_, handled); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override { return read_bool(user_, user); }
    bool handled() const { return handled_ != FALSE; }
    bool new_window() const { return new_window_; }

private:
    std::wstring uri_;
    BOOL user_;
    BOOL handled_ = FALSE;
    bool new_window_ = false;
};

// Exposes only the download's URI, which DownloadStartingArgs shares with every handler.
class DownloadOperation final
    : public Object<ICoreWebView2DownloadOperationStubs, ICoreWebView2DownloadOperation> {
public:
    explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return com_string(uri_, uri); }

private:
    std::wstring uri_;
};

// Every get_DownloadOperation returns the one operation made with the args. Cancel and Handled
// start false, and WebView::download reports both after all handlers have run.
class DownloadStartingArgs final
    : public Object<ICoreWebView2DownloadStartingEventArgsStubs, ICoreWebView2DownloadStartingEventArgs> {
public:
    explicit DownloadStartingArgs(std::wstring uri) : operation_(make<DownloadOperation>(std::move(uri))) {}
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
        if (operation == nullptr) return E_POINTER;
        *operation = operation_.get();
        operation_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return read_bool(cancel_, cancel); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return read_bool(handled_, handled); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }
    bool handled() const { return handled_ != FALSE; }

private:
    Ref<DownloadOperation> operation_;
    BOOL cancel_ = FALSE;
    BOOL handled_ = FALSE;
};

// A snapshot of one iframe's name and source, taken when a process failure is raised. It does not
// follow later changes to the frame.
class FrameInfo final : public Object<ICoreWebView2FrameInfoStubs, ICoreWebView2FrameInfo> {
public:
    FrameInfo(std::wstring name, std::wstring source) : name_(std::move(name)), source_(std::move(source)) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return com_string(name_, name); }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return com_string(source_, source); }

private:
    std::wstring name_;
    std::wstring source_;
};

// next_ is the index of the current element. With two infos, HasCurrent is true at 0; MoveNext
// goes to 1 and answers true; a second MoveNext goes to 2 and answers false, and further calls
// stay at 2. GetCurrent past the end fails with ERROR_INVALID_INDEX.
class FrameInfoIterator final
    : public Object<ICoreWebView2FrameInfoCollectionIteratorStubs, ICoreWebView2FrameInfoCollectionIterator> {
public:
    explicit FrameInfoIterator(std::vector<Ref<FrameInfo>> infos) : infos_(std::move(infos)) {}
    HRESULT STDMETHODCALLTYPE get_HasCurrent(BOOL* has) override { return read_bool(next_ < infos_.size(), has); }
    HRESULT STDMETHODCALLTYPE GetCurrent(ICoreWebView2FrameInfo** info) override {
        if (info == nullptr) return E_POINTER;
        if (next_ >= infos_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
        *info = infos_[next_].get();
        (*info)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        if (next_ < infos_.size()) ++next_;
        return read_bool(next_ < infos_.size(), has);
    }

private:
    std::vector<Ref<FrameInfo>> infos_;
    std::size_t next_ = 0;
};

// Each GetIterator call builds a fresh iterator over its own copy of the list, starting at the
// first element. Two iterators never share a position.
class FrameInfos final : public Object<ICoreWebView2FrameInfoCollectionStubs, ICoreWebView2FrameInfoCollection> {
public:
    explicit FrameInfos(std::vector<Ref<FrameInfo>> infos) : infos_(std::move(infos)) {}
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2FrameInfoCollectionIterator** iterator) override {
        if (iterator == nullptr) return E_POINTER;
        *iterator = new FrameInfoIterator(infos_);
        return S_OK;
    }

private:
    std::vector<Ref<FrameInfo>> infos_;
};

// What one failure says: its kind, and (ProcessFailedEventArgs2) why, the
// exit code, the process and the frames it rendered.
struct ProcessFailure {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    int exit_code = -1073741819;  // an access violation
    std::wstring description;
    std::vector<Ref<FrameInfo>> frames;
};

// Answers every getter from one ProcessFailure, which failure_of builds and
// WebView::process_failed completes with the frame list. Each get_FrameInfosForFailedProcess call
// builds a new collection from that same snapshot.
class ProcessFailedArgs final
    : public Object<ICoreWebView2ProcessFailedEventArgs2Stubs, ICoreWebView2ProcessFailedEventArgs,
                    ICoreWebView2ProcessFailedEventArgs2> {
public:
    explicit ProcessFailedArgs(ProcessFailure failure) : failure_(std::move(failure)) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = failure_.kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
        if (reason == nullptr) return E_POINTER;
        *reason = failure_.reason;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
        if (code == nullptr) return E_POINTER;
        *code = failure_.exit_code;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* description) override {
        return com_string(failure_.description, description);
    }
    HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** frames) override {
        if (frames == nullptr) return E_POINTER;
        *frames = new FrameInfos(failure_.frames);
        return S_OK;
    }

private:
    ProcessFailure failure_;
};

// Only the exit kind varies. The process id is the same fixed value for every exit.
class BrowserProcessExitedArgs final
    : public Object<ICoreWebView2BrowserProcessExitedEventArgsStubs, ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    explicit BrowserProcessExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
        if (id == nullptr) return E_POINTER;
        *id = 4242;
        return S_OK;
    }

private:
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// Holds a reference to the new frame, so the frame outlives the event even if it is removed
// meanwhile. get_Frame gives the caller a reference of its own.
class FrameCreatedArgs final
    : public Object<ICoreWebView2FrameCreatedEventArgsStubs, ICoreWebView2FrameCreatedEventArgs> {
public:
    explicit FrameCreatedArgs(ICoreWebView2Frame* frame) : frame_(frame) {}
    HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override {
        if (frame == nullptr) return E_POINTER;
        *frame = frame_.get();
        frame_->AddRef();
        return S_OK;
    }

private:
    Ref<ICoreWebView2Frame> frame_;
};

}  // namespace stand_in
