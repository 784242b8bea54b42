#include "bridge/origin.hpp"

#include <algorithm>
#include <cctype>

namespace tivax::bridge {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string scheme_of(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    auto scheme = lower(address.substr(0, colon));
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                       });
    return valid ? scheme : std::string();
}

}  // namespace

std::string origin_of(const std::string& address) {
    const auto scheme = scheme_of(address);
    if (scheme != "http" && scheme != "https" && scheme != platform::app_scheme) return {};
    if (address.compare(scheme.size(), 3, "://") != 0) return {};
    const auto authority_start = scheme.size() + 3;
    const auto authority_end = address.find_first_of("/?#\\", authority_start);
    auto authority = lower(address.substr(authority_start, authority_end == std::string::npos
                                                               ? std::string::npos
                                                               : authority_end - authority_start));
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    const std::string default_port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
    if (!default_port.empty() && authority.ends_with(default_port)) authority.resize(authority.size() - default_port.size());
    return scheme + "://" + authority;
}

std::string path_of(const std::string& address) {
    const auto authority = address.find("://");
    if (authority == std::string::npos) return "/";
    const auto start = address.find_first_of("/?#\\", authority + 3);
    if (start == std::string::npos || address[start] == '?' || address[start] == '#') return "/";
    const auto end = address.find_first_of("?#", start);
    return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

PageOrigin PageOrigin::app() { return PageOrigin{{platform::app_origin}}; }

PageOrigin PageOrigin::server(const std::string& address) {
    const auto origin = origin_of(address);
    if (origin.empty()) return {};
    const std::string local = "http://localhost:";
    if (!origin.starts_with(local)) return PageOrigin{{origin}};
    const auto port = origin.substr(local.size() - 1);
    return PageOrigin{{origin, "http://127.0.0.1" + port, "http://[::1]" + port}};
}

bool PageOrigin::allows(const platform::Caller& caller) const {
    return caller.top_frame && std::find(origins.begin(), origins.end(), caller.origin) != origins.end();
}

platform::Navigation PageOrigin::navigation(const std::string& url) const {
    const auto target = origin_of(url);
    if (!target.empty() && std::find(origins.begin(), origins.end(), target) != origins.end()) {
        return platform::Navigation::stay;
    }
    const auto scheme = scheme_of(url);
    if ((scheme == "http" || scheme == "https") && !origin_of(url).empty()) return platform::Navigation::open_in_browser;
    return platform::Navigation::refuse;
}

}  // namespace tivax::bridge
