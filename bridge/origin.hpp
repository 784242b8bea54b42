// Which pages may use the bridge: only the shell's own page, in the top frame.
#pragma once

#include <string>

#include "platform.hpp"

namespace tivax::bridge {

struct PageOrigin {
    // Production: the page folder; any file inside it may call.
    // Development: the exact origin of the development server.
    static PageOrigin files_in(std::string folder);
    static PageOrigin server(const std::string& address);

    bool allows(const platform::Caller& caller) const;

    std::string folder;  // empty in development
    std::string origin;  // empty in production
};

// "http://Host:80/x" -> "http://host"; empty when the address has no origin.
std::string origin_of(const std::string& address);
// "file:///a/b%20c" -> "/a/b c", "file:///C:/x" -> "C:\x"; empty when not a local file address.
std::string path_of_file_url(const std::string& href);

}  // namespace tivax::bridge
