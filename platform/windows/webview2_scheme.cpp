// The app origin on Windows: every request for tivax://app is answered from
// the page folder through the bridge's serve_page. The scheme itself is
// registered with the environment (webview2_environment.cpp).
#include "webview2_scheme.hpp"

#include <shlwapi.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "windows_text.hpp"

namespace tivax::platform::webview2 {

using windows_text::Conversion;
using windows_text::utf8;
using windows_text::wide;

std::string app_address(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string address = std::string(app_origin) + "/";
    static constexpr char kept[] = "-._~!$&'()*+,;=:@";
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           (c != '\0' && std::string_view(kept).find(static_cast<char>(c)) != std::string_view::npos);
        if (plain) {
            address += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(c));
            address += escaped;
        }
    }
    return address;
}

std::string app_path(const std::string& address) {
    const std::string prefix = std::string(app_origin);
    if (address.size() < prefix.size() || windows_text::ascii_lower(address.substr(0, prefix.size())) != prefix) {
        return "/";
    }
    std::string rest = address.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? "/" : rest;
}

void serve_app_request(ICoreWebView2Environment& environment, BridgeHost& host,
                       ICoreWebView2WebResourceRequestedEventArgs& args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    check(args.get_Request(&request), "Cannot read a page request");
    LPWSTR raw_uri = nullptr;
    check(request->get_Uri(&raw_uri), "Cannot read a page request");
    const std::string uri = utf8(raw_uri != nullptr ? raw_uri : L"", Conversion::lenient);
    CoTaskMemFree(raw_uri);

    const PageResponse page = host.serve_page(app_path(uri));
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
    // The scheme takes part in CORS; only the app origin may read it.
    std::wstring headers = L"Access-Control-Allow-Origin: " + wide(app_origin);
    if (page.status == 200) headers += L"\r\nContent-Type: " + wide(page.content_type, Conversion::lenient);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    check(environment.CreateWebResourceResponse(body.Get(), page.status, page.status == 200 ? L"OK" : L"Not Found",
                                                headers.c_str(), &response),
          "Cannot answer a page request");
    check(args.put_Response(response.Get()), "Cannot answer a page request");
}

}  // namespace tivax::platform::webview2
