// The production page: the files of the page folder, served at the app
// origin. The rule that maps a request to a file lives here once, for every
// backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace tivax::bridge {

// The Content-Type for a file name, by its extension; octet-stream for any
// other, so that nothing is sniffed into a script.
std::string content_type_for(std::string_view file_name);

// The file inside `folder` that the URL path `url_path` names: percent-decoded,
// "/" and ".../" meaning index.html, an absolute path such as /assets/x.js
// resolving inside the folder. Nothing for a path that could leave the folder
// (dot segments, encoded separators, NUL, drive or stream names, a symlink
// pointing outside) and for anything that is not an existing regular file.
std::optional<std::filesystem::path> resolve_page_request(const std::filesystem::path& folder,
                                                          std::string_view url_path);

// The headers of every answer at the app origin, the same on every backend.
// no-cache: after an update the new page is served, never a cached old one.
std::vector<std::pair<std::string, std::string>> page_headers(std::string_view content_type, std::size_t length);

// 404 with an empty body.
platform::PageResponse page_not_found();

class PageFiles {
public:
    // With a `notice` (a page of its own), every document request is
    // answered with it and every other request is a 404: the folder's
    // own page cannot run (PageFolder::notice).
    explicit PageFiles(std::filesystem::path folder, std::string notice = {});

    // 200 with the file the path names. A document request for a path that
    // names no file gets index.html, whatever its last segment holds (a route
    // of the page's own router: /settings, /restore/2026.12.17), as a
    // development server answers it; any other request for a missing file
    // is a 404 with an empty body. A file that exists but cannot be read is
    // reported on the error stream.
    platform::PageResponse serve(const platform::PageRequest& request) const;

    // True when a document request for `url_path` is answered with a page
    // (HTML), or with a 404; false for a file of the app that is not a page,
    // such as a script or JSON, which the top frame must not be left showing.
    bool shows_page(std::string_view url_path) const;

private:
    std::optional<std::filesystem::path> answer_file(const platform::PageRequest& request) const;

    std::filesystem::path folder_;
    std::string notice_;
};

}  // namespace tivax::bridge
