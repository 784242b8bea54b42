// The app origin on Windows: every request for tivax://app is answered from
// the page folder through the bridge's serve_page. The scheme itself is
// registered with the environment (webview2_environment.cpp).
#include "webview2_scheme.hpp"

#include <shlwapi.h>

#include <string>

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
    const PageResponse page = host.serve_page({app_path(uri), context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT});
    // Opened without blocking; read whole here, still on the UI thread.
    std::string bytes;
    if (page.body) {
        bytes.resize(static_cast<std::size_t>(page.body->size()));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto got = page.body->read(bytes.data() + done, bytes.size() - done);
            if (got == 0) break;
            done += got;
        }
        bytes.resize(done);
    }
    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
    if (!body) throw std::runtime_error("Out of memory for a page response");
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
