/*
 * Maps a request's URL path to a regular file inside the page folder and answers it with that file
 * and a fixed set of headers. Each path is split at '/' before its segments are percent-decoded
 * and checked, then canonicalised and required to stay under the canonical folder. A document
 * request that names no usable file falls back to index.html. With a notice, document requests get
 * that text from memory through TextFile, and every other request gets a 404. shows_page runs the
 * same lookup as serve, so the two agree on which file a path names.
 */
#include "bridge/page_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <memory>
#include <system_error>
#include <utility>

#include "bridge/hex_digit.hpp"

namespace tivax::bridge {
namespace {

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// The extension looked up always starts with '.', so an entry left empty in this array could never
// match.
constexpr std::array<ContentType, 22> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
}};

// Fails on a '%' that is not followed by two hex digits: "a%2" and "%zz" give nothing, and "%41"
// gives "A". A '+' is kept as it stands.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both i+1 and i+2 must lie inside the text: for "%41" (size 3, i = 0), 2 < 3 passes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A segment that names a file or folder of its own, on every system.
bool is_plain_segment(std::string_view segment) {
    // Checked after decoding, so "%2E%2E" is refused as well.
    if (segment == "." || segment == "..") return false;
    return std::none_of(segment.begin(), segment.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash separates on Windows, ':' names drives and streams there.
        return byte < 0x20 || c == '\\' || c == ':';
    });
}

// True when `inner` lies inside `outer` (both canonical).
bool is_inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Compares whole components, not text: /srv/pages is not inside /srv/page. The folder itself
    // is not inside itself, since inner must have at least one more component.
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_at != inner.end();
}

// The relative path that `url_path` names, checked segment by segment.
std::optional<std::filesystem::path> relative_page_path(std::string_view url_path) {
    // Traced: "/" and "/a/" end on an empty segment and get index.html (a/index.html for the
    // second). "/a/b" ends on "b" and gets a/b. "//x" skips the empty segment.
    if (url_path.empty() || url_path.front() != '/') return std::nullopt;
    // Separators are split before decoding, so %2F never becomes one.
    std::filesystem::path relative;
    std::size_t start = 1;
    bool names_folder = true;
    // Using <= visits the empty segment after a trailing '/', which sets names_folder.
    while (start <= url_path.size()) {
        auto end = url_path.find('/', start);
        if (end == std::string_view::npos) end = url_path.size();
        const auto encoded = url_path.substr(start, end - start);
        start = end + 1;
        if (encoded.empty()) {
            names_folder = true;
            continue;
        }
        auto segment = percent_decode(encoded);
        // A decoded '/' (from %2F) is refused here, and so is a decoded '\' or ':'.
        if (!segment || !is_plain_segment(*segment) || segment->find('/') != std::string::npos) return std::nullopt;
        relative /= platform::path_from_utf8(*segment);
        names_folder = false;
    }
    if (names_folder) relative /= "index.html";
    return relative;
}

std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative) {
    std::error_code error;
    // canonical fails on a missing path, so a file that does not exist ends here as nothing.
    const auto root = std::filesystem::canonical(folder, error);
    if (error) return std::nullopt;
    auto file = std::filesystem::canonical(root / relative, error);
    // The canonical path has symlinks resolved, so a link leading out of the folder fails
    // is_inside. A folder fails is_regular_file.
    if (error || !is_inside(root, file) || !std::filesystem::is_regular_file(file, error) || error) return std::nullopt;
    return file;
}

// A page held in memory, read as a file is.
class TextFile final : public platform::OpenFile {
public:
    explicit TextFile(std::string text) : text_(std::move(text)) {}
    std::uint64_t size() const override { return text_.size(); }
    std::size_t read(char* into, std::size_t most) override {
        // At or past the end this returns 0. Because seek clamps offset_, the inner min is only a
        // further guard.
        const std::size_t count = std::min(most, text_.size() - std::min(offset_, text_.size()));
        std::copy_n(text_.data() + offset_, count, into);
        offset_ += count;
        return count;
    }
    void seek(std::uint64_t offset) override {
        offset_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, text_.size()));
    }

private:
    std::string text_;
    std::size_t offset_ = 0;
};

}  // namespace

std::string content_type_for(std::string_view file_name) {
    // Only the last extension counts: "x.tar.gz" looks up ".gz". The lookup ignores case, so ".JS"
    // matches, and a name with no dot is octet-stream.
    const auto dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(file_name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : content_types) {
        if (entry.extension == extension) return std::string(entry.type);
    }
    return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_page_request(const std::filesystem::path& folder,
                                                          std::string_view url_path) {
    const auto relative = relative_page_path(url_path);
    if (!relative) return std::nullopt;
    return file_inside(folder, *relative);
}

std::vector<std::pair<std::string, std::string>> page_headers(std::string_view content_type, std::size_t length) {
    return {
        {"Content-Type", std::string(content_type)},
        {"Content-Length", std::to_string(length)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"},
        // The page's own origin: module scripts and fetches marked
        // crossorigin pass on every engine.
        {"Access-Control-Allow-Origin", platform::app_origin},
    };
}

// Content-Length 0 and no body.
platform::PageResponse page_not_found() { return {404, page_headers("text/plain; charset=utf-8", 0), {}}; }

PageFiles::PageFiles(std::filesystem::path folder, std::string notice)
    : folder_(std::move(folder)), notice_(std::move(notice)) {}

std::optional<std::filesystem::path> PageFiles::answer_file(const platform::PageRequest& request) const {
    auto file = resolve_page_request(folder_, request.path);
    // This covers every refusal, including unsafe paths: a document request for "/%2E%2E/x" also
    // gets index.html.
    if (!file && request.document) file = file_inside(folder_, "index.html");
    return file;
}

bool PageFiles::shows_page(std::string_view url_path) const {
    // With a notice, every document request is answered with that HTML.
    if (!notice_.empty()) return true;
    const auto file = answer_file({std::string(url_path), true});
    if (!file) return true;  // a 404, which the window handles as one
    const auto name = file->filename().u8string();
    // The type comes from the canonical file's name, the same name serve uses, so a link is judged
    // by its target.
    return content_type_for(std::string(name.begin(), name.end())).starts_with("text/html");
}

platform::PageResponse PageFiles::serve(const platform::PageRequest& request) const {
    if (!notice_.empty()) {
        if (!request.document) return page_not_found();
        // The length given is notice_.size(), which matches TextFile::size.
        return {200, page_headers("text/html; charset=utf-8", notice_.size()), std::make_unique<TextFile>(notice_)};
    }
    // An exception from the lookup or the open is logged and answered as a 404.
    try {
        const auto file = answer_file(request);
        if (!file) return page_not_found();
        // Opened here, read by the backend off the UI thread: a file of any
        // size, or one that a FIFO replaced after it was found, holds nothing up.
        const auto file_path = platform::utf8_from_path(*file);
        // This can still fail after the lookup succeeded, for example on permissions or a file
        // replaced since.
        auto body = platform::open_regular_file(file_path);
        if (!body) {
            std::cerr << "Cannot read the page file " << file_path << std::endl;
            return page_not_found();
        }
        // Content-Length is taken from the opened body, not from the earlier lookup, so it matches
        // what is read.
        auto headers = page_headers(content_type_for(platform::utf8_from_path(file->filename())), static_cast<std::size_t>(body->size()));
        return {200, std::move(headers), std::move(body)};
    } catch (const std::exception& error) {
        std::cerr << "Cannot serve the page path " << request.path << ": " << error.what() << std::endl;
        return page_not_found();
    }
}

}  // namespace tivax::bridge
