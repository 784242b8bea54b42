// Page files as GIO input streams for the app scheme's responses.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "platform.hpp"

namespace tivax::platform {

// A stream that reads `file` in pieces. It cannot be polled, so GIO runs
// each of WebKit's reads on a worker thread: the UI thread only opens files.
GInputStream* page_file_stream_new(std::unique_ptr<OpenFile> file);

}  // namespace tivax::platform
