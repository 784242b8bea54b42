// Start-up: run mode, folders, settings-file path and start address.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/names.hpp"
#include "platform.hpp"

namespace tivax::app {

// How a WebDriver reaches the window of an automation build (TIVAX_AUTOMATION);
// the programs of every other build take no automation argument.
enum class AutomationArguments {
    none,
    // `--automation`: WebKitWebDriver's session (the Linux preview).
    webkit_driver,
    // `--remote-debugging-port=<port>`: the WebView2 browser's DevTools
    // port, which Edge WebDriver attaches to (the Windows program).
    remote_debugging,
};

#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
inline constexpr bool automation_build = true;
#else
inline constexpr bool automation_build = false;
#endif

// Which program is being started. The product runs on Windows and macOS
// only; the Linux preview runs the same shell with Linux folders.
struct Edition {
    std::string process_name;     // compared by the single-instance guard
    bool linux_folders = false;   // resolve "Linux" to $XDG_DATA_HOME instead of refusing it
    // Answers --version and takes its page folder at run time (--page-dir,
    // page_dir_variable); the product reads no arguments and keeps its page
    // beside the program.
    bool preview_options = false;
    AutomationArguments automation = AutomationArguments::none;
};

inline const Edition product{names::program, false, false,
                             automation_build ? AutomationArguments::remote_debugging : AutomationArguments::none};
inline const Edition linux_preview{"tivax-preview", true, true,
                                   automation_build ? AutomationArguments::webkit_driver : AutomationArguments::none};

inline constexpr const char* page_dir_variable = "TIVAX_PREVIEW_PAGE_DIR";

// What the preview's command line asks for.
struct Options {
    bool version = false;
    std::optional<std::string> page_dir;
    // Automation builds only: a WebDriver drives the window (`--automation`,
    // or `--remote-debugging-port=<port>`, which sets the port as well).
    bool automation = false;
    int remote_debugging_port = 0;
    // With automation: the folders the test names (`--app-data DIR`,
    // `--web-data DIR`); each one not named is a fresh temporary folder.
    std::optional<std::string> app_data_dir;
    std::optional<std::string> web_data_dir;
};

// The product reads no arguments. The preview takes `--version` alone or
// `--page-dir DIR`, and throws on anything else, naming it. An automation
// build's programs also take their edition's automation argument, and with
// it `--app-data DIR` and `--web-data DIR`.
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
    bool automation = false;
    int remote_debugging_port = 0;
    // Automation: the temporary folder made for the folders the test did not
    // name, removed when the program ends.
    std::string temporary_folder;
    std::string page_notice;  // shown in place of the page folder's page (PageFolder::notice)
};

// Removes, when it goes, a folder start-up made for one run.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string path = {}) : path_(std::move(path)) {}
    ~TemporaryFolder();
    // Keeps the folder: whoever takes the path removes it.
    std::string release() { return std::exchange(path_, {}); }
    const std::string& path() const { return path_; }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
    std::string path_;
};

// A new, empty folder only this user may enter, under the system's folder
// for temporary files, its name starting with `prefix`. Throws on failure.
std::string make_temporary_folder(const std::string& prefix);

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
