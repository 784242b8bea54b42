// Page calls in the Windows window: messages of the top document and of its
// iframes are read, refused when too large, and handed to the bridge from
// the task queue; the transport's format is in webview2_messages.cpp.
#include <exception>
#include <string_view>
#include <utility>

#include "webview2_window.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
using windows_text::Conversion;
using windows_text::utf8;

// Iframes (of the top-level document) get a refusal instead of silence.
// Needs a runtime with ICoreWebView2_4 and ICoreWebView2Frame2; older
// runtimes, and iframes nested deeper, leave such calls unanswered.
void WebView2Window::listen_to_frames() {
    ComPtr<ICoreWebView2_4> webview4;
    if (FAILED(webview_.As(&webview4))) return;
    EventRegistrationToken token{};
    webview4->add_FrameCreated(
        handler<ICoreWebView2FrameCreatedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2Frame> frame;
                ComPtr<ICoreWebView2Frame2> frame2;
                if (FAILED(args->get_Frame(&frame)) || FAILED(frame.As(&frame2))) return S_OK;
                EventRegistrationToken frame_token{};
                return frame2->add_WebMessageReceived(
                    handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
                        [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* message) -> HRESULT {
                            ComPtr<ICoreWebView2Frame2> from;
                            if (FAILED(sender->QueryInterface(IID_PPV_ARGS(&from)))) return S_OK;
                            return guarded([&] { receive(message, from); });
                        })
                        .Get(),
                    &frame_token);
            })
            .Get(),
        &token);
}

// Handled, and refusals answered, later from the task queue: a call may open
// a dialog, whose nested loop WebView2 does not support inside its event
// handlers, and every answer takes the same path.
void WebView2Window::receive(ICoreWebView2WebMessageReceivedEventArgs* args, ComPtr<ICoreWebView2Frame2> frame) {
    LPWSTR raw_source = nullptr;
    std::string source;
    if (SUCCEEDED(args->get_Source(&raw_source)) && raw_source != nullptr) {
        source = utf8(raw_source, Conversion::lenient);
    }
    CoTaskMemFree(raw_source);

    // WebView2 hands the message over only as a copy: it is refused
    // before any further copy when too long.
    LPWSTR raw_text = nullptr;
    const HRESULT got = args->TryGetWebMessageAsString(&raw_text);
    const std::wstring_view posted = SUCCEEDED(got) && raw_text != nullptr ? std::wstring_view(raw_text) : std::wstring_view();
    // A refusal still needs the call's id: the longest one and its space.
    const bool too_large = posted.size() > max_message_bytes;
    auto call = parse_page_call(std::wstring(too_large ? posted.substr(0, max_call_id_length + 1) : posted));
    CoTaskMemFree(raw_text);
    if (!call) return;

    ReplyTable::Entry entry;
    entry.call_id = std::move(call->id);
    if (frame) {
        entry.frame = frame;
    } else {
        entry.view = webview_;
    }
    const auto key = replies_->add(std::move(entry));
    if (too_large) {
        post([replies = replies_, key] { replies->answer(key, {false, call_too_large_message}); });
        return;
    }
    Caller caller = caller_from(source, !frame);
    post([this, key, request = std::move(call->request), caller = std::move(caller)] {
        dispatch(key, request, caller);
    });
}

void WebView2Window::dispatch(std::uint64_t key, const std::string& request, const Caller& caller) {
    std::shared_ptr<ReplyTable> replies = replies_;
    try {
        host_.handle(request, caller, [replies, key](Outcome outcome) { replies->answer(key, outcome); });
    } catch (const std::exception& error) {
        replies->answer(key, {false, error.what()});
    } catch (...) {
        replies->answer(key, {false, "The bridge call failed"});
    }
}

}  // namespace tivax::platform::webview2
