// Which pages may use the bridge, and where the window may navigate: only the
// shell's own origin, compared exactly.
#pragma once

#include <string>
#include <vector>

#include "platform.hpp"

namespace tivax::bridge {

struct PageOrigin {
    // Production: the app origin the backends serve the page folder at.
    static PageOrigin app();
    // Development: the exact origin of the development server's address;
    // for `localhost`, also the server at its two literal loopback
    // addresses on the same port, which a backend may connect to instead
    // (the Linux window does, to the one its own user listens on).
    static PageOrigin server(const std::string& address);

    // The top frame of a page of exactly this origin.
    bool allows(const platform::Caller& caller) const;

    // Top-frame navigations stay within this origin; other http(s)
    // addresses go to the user's browser; anything else is refused.
    platform::Navigation navigation(const std::string& url) const;

    std::vector<std::string> origins;
};

// "http://Host:80/x" -> "http://host", "tivax://app/x" -> "tivax://app";
// empty when the address has no origin of its own (file:, data:, about:,
// credentials in the authority).
std::string origin_of(const std::string& address);

// The path of an address that has an origin, as it stands (percent-encoded),
// without query or fragment: "tivax://app/a/b?x" -> "/a/b"; "/" for none.
std::string path_of(const std::string& address);

}  // namespace tivax::bridge
