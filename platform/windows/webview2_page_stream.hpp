// A page file as the IStream a WebView2 response carries.
#pragma once

#include <memory>

#include "platform.hpp"
#include "webview2_com.hpp"

namespace tivax::platform::webview2 {

// A read-only stream over `file` that reads nothing until asked. It is
// agile (free-threaded marshalling), so the web view reads it on its own
// thread and never through the UI thread. Seekable; Stat gives the size.
ComPtr<IStream> page_file_stream(std::unique_ptr<OpenFile> file);

}  // namespace tivax::platform::webview2
