// Start-up: run mode, folders, settings-file path and start address.
#pragma once

#include <string>

#include "app/names.hpp"
#include "platform.hpp"

namespace tivax::app {

// Which program is being started. The product runs on Windows and macOS
// only; the Linux preview runs the same shell with Linux folders.
struct Edition {
    std::string process_name;    // compared by the single-instance guard
    bool linux_folders = false;  // resolve "Linux" to $XDG_DATA_HOME instead of refusing it
    bool version_option = false; // answers --version; the product reads no arguments
};

inline const Edition product{names::program, false, false};
inline const Edition linux_preview{"tivax-preview", true, true};

inline constexpr const char* dev_page_address = "http://localhost:5173/index.html";

// The program-wide values, fixed before the launcher runs.
struct ProgramValues {
    bool MAC = false;
    std::string app_mode;
    std::string html_path;
    std::string wbv_path;
    std::string app_data_path;
    std::string config_file_path;
    std::string url;
};

// Joins with the separator of the named system, so folders can be worked
// out for any system on any machine.
std::string join_path(const std::string& system_name, std::string base, const std::string& name);

std::string get_resource_path(const platform::System& sys, const std::string& relative_path);
std::string get_app_data_path(const platform::System& sys, const Edition& edition = product);
std::string get_webview_data_path(const platform::System& sys, const Edition& edition = product);

// Thrown when AppKit cannot be loaded: the program ends silently.
struct AppFrameworkMissing {};

// Steps up to the launcher: returns the program-wide values, with both
// folders created. Throws on failure.
ProgramValues start_up(platform::System& sys, const Edition& edition);

}  // namespace tivax::app
