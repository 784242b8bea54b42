#include "bridge/origin.hpp"

#include <algorithm>
#include <cctype>

namespace tivax::bridge {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_windows_drive_path(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// True when any segment of `path` is "." or "..": such a path could climb
// out of the page folder, so it is never accepted.
bool has_dot_segment(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string origin_of(const std::string& address) {
    auto scheme_end = address.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return {};
    auto scheme = lower(address.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return {};
    auto authority_start = scheme_end + 3;
    auto authority_end = address.find_first_of("/?#", authority_start);
    auto authority = lower(address.substr(authority_start, authority_end == std::string::npos ? std::string::npos
                                                                                              : authority_end - authority_start));
    if (authority.find('@') != std::string::npos || authority.empty()) return {};
    const std::string default_port = scheme == "http" ? ":80" : ":443";
    if (authority.ends_with(default_port)) {
        authority.resize(authority.size() - default_port.size());
    }
    return scheme + "://" + authority;
}

std::string path_of_file_url(const std::string& href) {
    if (!starts_with_ignoring_case(href, "file://")) return {};
    auto rest = href.substr(7);
    auto path_start = rest.find('/');
    if (path_start == std::string::npos) return {};
    auto host = lower(rest.substr(0, path_start));
    if (!host.empty() && host != "localhost") return {};
    auto encoded = rest.substr(path_start, rest.find_first_of("?#", path_start) - path_start);

    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return {};
        int high = hex_value(encoded[i + 1]);
        int low = hex_value(encoded[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return {};
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (has_dot_segment(path)) return {};
    // file:///C:/x names the Windows path C:\x.
    if (path.size() >= 4 && path[0] == '/' && is_windows_drive_path(path.substr(1))) {
        path.erase(0, 1);
        std::replace(path.begin(), path.end(), '/', '\\');
    }
    return path;
}

PageOrigin PageOrigin::files_in(std::string folder) {
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return PageOrigin{std::move(folder), {}};
}

PageOrigin PageOrigin::server(const std::string& address) { return PageOrigin{{}, origin_of(address)}; }

bool PageOrigin::allows(const platform::Caller& caller) const {
    if (!caller.top_frame) return false;
    if (!origin.empty()) return caller.origin == origin;
    if (folder.empty()) return false;
    auto path = path_of_file_url(caller.href);
    if (path.empty()) return false;
    const bool windows = is_windows_drive_path(folder);
    const char separator = windows ? '\\' : '/';
    auto prefix = folder + separator;
    if (windows) return path.size() > prefix.size() && lower(path.substr(0, prefix.size())) == lower(prefix);
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace tivax::bridge
