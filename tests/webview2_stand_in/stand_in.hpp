// A stand-in for the WebView2 runtime, loaded by the window as
// WebView2Loader.dll, for tests under Wine. It keeps to the runtime's
// documented contract where the window can tell:
//  - completion handlers and events run on the thread that made the
//    environment (the window's UI thread), from tasks posted through its
//    message loop, never from inside the call that caused them;
//  - a response stream is rewound, measured with Stat and read to its end on
//    a thread of its own when it is agile (on the UI thread otherwise);
//  - one navigation raises NavigationStarting, SourceChanged, ContentLoading,
//    HistoryChanged, DOMContentLoaded and NavigationCompleted in that order;
//    a cancelled or superseded one ends with NavigationCompleted, IsSuccess
//    false and OPERATION_CANCELED; an answer of 400 or more shows its body
//    and ends with IsSuccess false (WebErrorStatus UNKNOWN, the status kept);
//  - after Close, a controller's and its web view's methods answer
//    ERROR_INVALID_STATE; an event handler added twice, a null handler and a
//    PostWebMessageAsJson of text that is not JSON are refused;
//  - interfaces newer than the ones it implements answer E_NOINTERFACE;
//  - a message loop run inside one of its handlers (a modal dialog, a
//    nested GetMessage or PeekMessage), which the threading model does not
//    support, is reported, as is each dialog's owner window.
// The test plays the page and the browser process through a loopback
// connection (driver.cpp) and reads back what the window did.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <WebView2.h>
#include <webview2_uuids.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace stand_in {

using Json = nlohmann::json;

// --- driver.cpp ----------------------------------------------------------

// Connects to the test at the loopback port in TIVAX_WEBVIEW2_STAND_IN and
// makes the calling thread the UI thread; false when there is no test.
bool start_driver();
// One event line to the test, from any thread.
void report(Json event);
// Runs `task` on the UI thread from its message loop.
void post(std::function<void()> task);
bool on_ui_thread();
// What a method the stand-in leaves out answers (the call is reported).
HRESULT not_implemented(const char* name);
// Commands from the test, run on the UI thread (runtime.cpp).
void run_command(const Json& command);

std::string utf8(LPCWSTR text);
std::wstring wide(const std::string& text);
HRESULT com_string(const std::wstring& text, LPWSTR* out);
HRESULT read_bool(BOOL value, BOOL* out);

// While one is alive, the UI thread runs the window's handler `name` (an
// event's or a completion's): a message retrieved meanwhile is a nested
// loop, which the driver reports.
class HandlerScope {
public:
    explicit HandlerScope(const char* name);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    const char* outer_;
};
// The innermost handler running, or null (as JSON for a report).
const char* running_handler();
Json handler_name();
// The window the web view was made in: dialogs are reported by whether
// they are owned by it.
void set_app_window(HWND window);

// --- COM objects ---------------------------------------------------------

#include <webview2_stand_in_stubs.h>

// Reference counting and QueryInterface for an object implementing `Base`
// (a generated stubs class) that answers the interfaces `Offered` (all in
// Base's own chain) and no others.
template <typename Base, typename... Offered>
class Object : public Base {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !(IsEqualIID(iid, __uuidof(Offered)) || ...)) return E_NOINTERFACE;
        *object = static_cast<Base*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(T* raw) : raw_(raw) {  // takes a reference of its own
        if (raw_ != nullptr) raw_->AddRef();
    }
    static Ref adopt(T* raw) {
        Ref made;
        made.raw_ = raw;
        return made;
    }
    Ref(const Ref& other) : Ref(other.raw_) {}
    template <typename Derived>
    Ref(const Ref<Derived>& other) : Ref(static_cast<T*>(other.get())) {}
    Ref(Ref&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~Ref() {
        if (raw_ != nullptr) raw_->Release();
    }
    T* get() const { return raw_; }
    T* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    T** put() {
        *this = Ref();
        return &raw_;
    }

private:
    T* raw_ = nullptr;
};

template <typename T, typename... Args>
Ref<T> make(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// One event's handlers, in the order they were added.
template <typename Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token, const char* event) {
        event_ = event;
        if (handler == nullptr) return E_INVALIDARG;
        if (token == nullptr) return E_POINTER;
        for (const auto& [key, added] : list_) {
            if (added.get() == handler) {
                report({{"ev", "refused"}, {"call", std::string("add_") + event}, {"why", "handler added twice"}});
                return E_INVALIDARG;
            }
        }
        token->value = ++next_;
        list_.emplace_back(token->value, Ref<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    // Only from a posted task: events never run inside the window's own call.
    template <typename... Args>
    void raise(Args... args) {
        const auto snapshot = list_;
        for (const auto& entry : snapshot) {
            HandlerScope running(event_);
            entry.second->Invoke(args...);
        }
    }
    bool empty() const { return list_.empty(); }
    void clear() { list_.clear(); }

private:
    std::vector<std::pair<INT64, Ref<Handler>>> list_;
    INT64 next_ = 0;
    const char* event_ = "";
};

}  // namespace stand_in
