// The app origin on Windows: every request for tivax://app is answered from
// the page folder through the bridge's serve_page. The scheme itself is
// registered with the environment (webview2_environment.cpp).
#include "webview2_scheme.hpp"

#include <string>
#include <utility>

#include "webview2_page_stream.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {

using windows_text::Conversion;
using windows_text::utf8;
using windows_text::wide;

std::string app_path(const std::string& address) {
    const std::string prefix = std::string(app_origin);
    if (address.size() < prefix.size() || windows_text::ascii_lower(address.substr(0, prefix.size())) != prefix) {
        return "/";
    }
    std::string rest = address.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    // "tivax://apple/..." shares the prefix but is another host.
    return rest.empty() || rest.front() != '/' ? "/" : rest;
}

void serve_app_request(ICoreWebView2Environment& environment, BridgeHost& host,
                       ICoreWebView2WebResourceRequestedEventArgs& args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    check(args.get_Request(&request), "Cannot read a page request");
    LPWSTR raw_uri = nullptr;
    check(request->get_Uri(&raw_uri), "Cannot read a page request");
    const std::string uri = utf8(raw_uri != nullptr ? raw_uri : L"", Conversion::lenient);
    CoTaskMemFree(raw_uri);

    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
    check(args.get_ResourceContext(&context), "Cannot read a page request");
    PageResponse page = host.serve_page({app_path(uri), context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT});
    // Opened without blocking here; the web view reads it on its own thread.
    // A 404 carries no content at all.
    const ComPtr<IStream> body = page.body ? page_file_stream(std::move(page.body)) : nullptr;
    std::wstring headers;
    for (const auto& [name, value] : page.headers) {
        headers += (headers.empty() ? L"" : L"\r\n") + wide(name) + L": " + wide(value, Conversion::lenient);
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    check(environment.CreateWebResourceResponse(body.Get(), page.status, page.status == 200 ? L"OK" : L"Not Found",
                                                headers.c_str(), &response),
          "Cannot answer a page request");
    check(args.put_Response(response.Get()), "Cannot answer a page request");
}

}  // namespace tivax::platform::webview2
