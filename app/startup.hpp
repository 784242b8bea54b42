// Start-up: run mode, folders, settings-file path and start address.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/names.hpp"
#include "platform.hpp"

namespace tivax::app {

// Which program is being started. The product runs on Windows and macOS
// only; the Linux preview runs the same shell with Linux folders.
struct Edition {
    std::string process_name;     // compared by the single-instance guard
    bool linux_folders = false;   // resolve "Linux" to $XDG_DATA_HOME instead of refusing it
    // Answers --version and takes its page folder at run time (--page-dir,
    // page_dir_variable); the product reads no arguments and keeps its page
    // beside the program.
    bool preview_options = false;
};

inline const Edition product{names::program, false, false};
inline const Edition linux_preview{"tivax-preview", true, true};

inline constexpr const char* page_dir_variable = "TIVAX_PREVIEW_PAGE_DIR";

// What the preview's command line asks for.
struct Options {
    bool version = false;
    std::optional<std::string> page_dir;
};

// The product reads no arguments. The preview takes `--version` alone or
// `--page-dir DIR`, and throws on anything else, naming it.
Options read_options(const Edition& edition, const std::vector<std::string>& arguments);

// A page folder given at run time, as an absolute path, and the page the
// window shows in its place when it holds the page's sources rather than a
// build (empty otherwise).
struct PageFolder {
    std::string path;
    std::string notice;
};

// Checks a page folder given at run time as the build checks its page
// folder, and as the window's page server answers: throws when it is no
// folder, or has no index.html at its top that the server would serve (a
// link to a file outside the folder is not). A project folder (package.json,
// node_modules) gets one line on `warnings`; when its index.html loads a
// script that only runs once built (TypeScript, JSX, the project's src), the
// line and the notice say that it holds sources and how to build them.
PageFolder checked_page_folder(const std::string& folder, std::ostream& warnings);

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
    std::string page_notice;  // shown in place of the page folder's page (PageFolder::notice)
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
// folders created. Throws on failure. The preview's page folder is
// options.page_dir, else page_dir_variable when set and not empty, else the
// one beside the program.
ProgramValues start_up(platform::System& sys, const Edition& edition, const Options& options = {});

}  // namespace tivax::app
