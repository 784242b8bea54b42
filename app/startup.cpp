/*
 * Turns the command line and the environment into the values the launcher needs. read_options
 * accepts arguments according to the edition: preview options and, in builds with
 * TIVAX_AUTOMATION, automation ones. start_up then fixes the mode, the page folder and the data
 * folders, creates those folders, and derives the settings file and page address. A normal run
 * keeps its data under a per-system root; an automation run uses the folders it names or a fresh
 * private temporary folder. checked_page_folder vets a preview's page folder and may supply a page
 * that explains a folder of sources.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "bridge/page_files.hpp"

namespace tivax::app {
namespace {

// Throws only when the variable is absent; a variable set to an empty value is returned as it is.
std::string required_environment(const platform::System& sys, const std::string& name) {
    auto value = sys.environment(name);
    if (!value) throw std::runtime_error("The environment variable " + name + " is not set");
    return *value;
}

// The folder that holds both of the program's data folders.
std::string data_root(const platform::System& sys, const std::string& system_name, const Edition& edition) {
    // Windows takes APPDATA as it stands, while Darwin's root is home/Library/Application Support,
    // built with '/' separators.
    if (system_name == "Windows") return required_environment(sys, "APPDATA");
    if (system_name == "Darwin") {
        return join_path(system_name, join_path(system_name, sys.home_folder(), "Library"), "Application Support");
    }
    // Linux is served only for an edition with linux_folders; for any other case the throw below
    // follows.
    if (edition.linux_folders && system_name == "Linux") {
        auto xdg = sys.environment("XDG_DATA_HOME");
        // An empty or relative XDG_DATA_HOME is invalid and must be ignored.
        if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
        return join_path(system_name, join_path(system_name, sys.home_folder(), ".local"), "share");
    }
    throw std::runtime_error("Unsupported OS");
}

}  // namespace

// Adds a separator only when base has none at its end, and on Windows a trailing '/' counts as
// one. ("Windows", "C:\x", "y") gives "C:\x\y", ("Linux", "/a/", "b") gives "/a/b", and an empty
// base gives the name alone.
std::string join_path(const std::string& system_name, std::string base, const std::string& name) {
    const char separator = system_name == "Windows" ? '\\' : '/';
    const bool has_separator = !base.empty() && (base.back() == separator || (separator == '\\' && base.back() == '/'));
    if (!base.empty() && !has_separator) base += separator;
    return base + name;
}

std::string get_resource_path(const platform::System& sys, const std::string& relative_path) {
    return join_path(sys.system_name(), sys.resource_folder(), relative_path);
}

std::string get_app_data_path(const platform::System& sys, const Edition& edition) {
    const auto system_name = sys.system_name();
    return join_path(system_name, data_root(sys, system_name, edition), names::app_folder);
}

std::string get_webview_data_path(const platform::System& sys, const Edition& edition) {
    const auto system_name = sys.system_name();
    return join_path(system_name, data_root(sys, system_name, edition), names::webview_folder);
}

#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
namespace {

constexpr std::string_view port_argument = "--remote-debugging-port=";

// A TCP port in decimal, 1 to 65535, nothing else.
int port_number(const std::string& text) {
    int port = 0;
    const auto digits = std::string_view(text).substr(port_argument.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
        throw std::runtime_error("The argument " + text + " needs a port from 1 to 65535");
    }
    return port;
}

// The arguments of a WebDriver's run; true when `arguments[i]` was one.
bool read_automation_argument(const Edition& edition, const std::vector<std::string>& arguments, std::size_t& i,
                              Options& options) {
    const auto& argument = arguments[i];
    if (edition.automation == AutomationArguments::webkit_driver && argument == "--automation" && !options.automation) {
        options.automation = true;
        return true;
    }
    if (edition.automation == AutomationArguments::remote_debugging && argument.starts_with(port_argument) &&
        !options.automation) {
        options.remote_debugging_port = port_number(argument);
        options.automation = true;
        return true;
    }
    // Names the folder field each option fills, so that both options share one check for a repeat
    // and for a missing or empty folder.
    for (auto [name, folder] : {std::pair{"--app-data", &options.app_data_dir}, std::pair{"--web-data", &options.web_data_dir}}) {
        if (argument != name || *folder) continue;
        if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
            throw std::runtime_error("The argument " + argument + " needs a folder after it");
        }
        *folder = arguments[++i];
        return true;
    }
    return false;
}

std::string automation_usage(const Edition& edition) {
    return edition.automation == AutomationArguments::webkit_driver
               ? ", and for a WebDriver --automation [--app-data <folder>] [--web-data <folder>]"
               : " --remote-debugging-port=<port> [--app-data <folder>] [--web-data <folder>]";
}

}  // namespace
#endif

// An edition with neither preview options nor automation reads no arguments, so whatever is given
// is ignored. --version counts only as the sole argument.
Options read_options(const Edition& edition, const std::vector<std::string>& arguments) {
    Options options;
    if (!edition.preview_options && edition.automation == AutomationArguments::none) return options;
    if (edition.preview_options && arguments.size() == 1 && arguments[0] == "--version") {
        options.version = true;
        return options;
    }
    // Text that names what the edition accepts; it is appended to every unknown-argument error.
    std::string usage = edition.preview_options ? " takes --version, or --page-dir <the folder of the page's build>" : " takes";
#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
    usage += automation_usage(edition);
#endif
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // A second --page-dir is reported as unknown. An empty folder is accepted here, but
        // start_up's check then rejects it as not a folder.
        if (edition.preview_options && arguments[i] == "--page-dir" && !options.page_dir) {
            if (i + 1 == arguments.size()) throw std::runtime_error("The argument --page-dir needs a folder after it");
            options.page_dir = arguments[++i];
            continue;
        }
#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
        if (read_automation_argument(edition, arguments, i, options)) continue;
#endif
        throw std::runtime_error("Unknown argument: " + arguments[i] + " (" + edition.process_name + usage + ")");
    }
#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
    // Folder arguments alone would point a normal run at a test's folders, so they require the
    // automation switch.
    if (!options.automation && (options.app_data_dir || options.web_data_dir)) {
        throw std::runtime_error(std::string("The arguments --app-data and --web-data are for a WebDriver's run: give ") +
                                 (edition.automation == AutomationArguments::webkit_driver
                                      ? "--automation"
                                      : "--remote-debugging-port=<port>") +
                                 " as well");
    }
#endif
    return options;
}

namespace {

// A folder a test names, taken from where it was started when relative.
std::string absolute_folder(const std::string& folder) {
    // The folder is not required to exist; only a failure to make the path absolute is reported.
    std::error_code error;
    const auto absolute = std::filesystem::absolute(platform::path_from_utf8(folder), error);
    if (error) throw std::runtime_error("Cannot find the folder " + folder + ": " + error.message());
    return platform::utf8_from_path(absolute.lexically_normal());
}

namespace fs = std::filesystem;

std::string lower_ascii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The value of `name` in one tag's text (already lower case), quoted or not.
std::string attribute(std::string_view tag, std::string_view name) {
    for (auto at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        const bool starts = at > 0 && std::string_view(" \t\r\n").find(tag[at - 1]) != std::string_view::npos;
        auto rest = tag.substr(at + name.size());
        const auto equals = rest.find_first_not_of(" \t\r\n");
        if (!starts || equals == std::string_view::npos || rest[equals] != '=') continue;
        rest.remove_prefix(equals + 1);
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n")));
        if (rest.empty()) return {};
        if (rest.front() == '"' || rest.front() == '\'') {
            const auto end = rest.find(rest.front(), 1);
            return std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        }
        return std::string(rest.substr(0, rest.find_first_of(" \t\r\n>")));
    }
    return {};
}

// What a development server compiles on the fly and a browser does not run
// as it stands: TypeScript, JSX, a framework's single-file components, or
// anything of the project's src folder, which a build bundles.
bool needs_a_build(std::string_view source) {
    // The query and fragment are cut first, so "/src/app.ts?v=1" is judged as "/src/app.ts". The
    // text was lower-cased by the caller, so ".TS" matches as well.
    source = source.substr(0, source.find_first_of("?#"));
    for (std::string_view extension : {".ts", ".tsx", ".mts", ".cts", ".jsx", ".vue", ".svelte"}) {
        if (source.ends_with(extension)) return true;
    }
    return source.starts_with("/src/") || source.starts_with("src/") || source.starts_with("./src/");
}

// The first script of `index_html` that needs a build, if any. The file
// comes from a folder the user named, so only its first mebibyte is read.
std::string source_script(const fs::path& index_html) {
    // A file that cannot be opened reads zero bytes, leaving the text empty and the result empty.
    std::ifstream file(index_html, std::ios::binary);
    std::string text(1 << 20, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    // Lower-casing everything lets "<SCRIPT" and "SRC=" match; the script name returned is lower
    // case too.
    text = lower_ascii(std::move(text));
    for (auto at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
        const auto end = text.find('>', at);
        const auto tag = std::string_view(text).substr(at + 7, end == std::string::npos ? end : end - at - 7);
        const auto source = attribute(tag, "src");
        if (needs_a_build(source)) return source;
    }
    return {};
}

// The folder and script names come from the user's disk and file, so they are escaped before they
// enter the page.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Shown in the window's place for a project folder: its page would stay blank.
std::string sources_page(const std::string& folder, const std::string& script, const std::string& build) {
    return "<!doctype html><html><head><meta charset='utf-8'><title>Tivax</title>"
           "<style>body{font:16px system-ui,sans-serif;color:#333;display:flex;align-items:center;"
           "justify-content:center;height:90vh;margin:0}main{max-width:40em}code,pre{background:#eee;"
           "border-radius:4px}code{padding:2px 6px}pre{padding:8px 12px;white-space:pre-wrap}</style></head><body><main>"
           "<h1>This folder holds the page's sources, not a build</h1>"
           "<p>The page folder <code>" + escape_html(folder) + "</code> is the page's project: its index.html loads <code>" +
           escape_html(script) + "</code>, which runs only once the page is built.</p>"
           "<p>Build the page, then give the preview the folder the build writes (for Vite):</p>"
           "<pre>cd '" + escape_html(folder) + "'\nnpm install\nnpm run build\ntivax-preview --page-dir '" +
           escape_html(build) + "'</pre></main></body></html>";
}

}  // namespace

TemporaryFolder::~TemporaryFolder() {
    // An empty path leaves nothing to remove, and removal errors are ignored because a destructor
    // cannot report them.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(platform::path_from_utf8(path_), ignored);
}

std::string make_temporary_folder(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto parent = fs::temp_directory_path(error);
    if (error) throw std::runtime_error("Cannot find the folder for temporary files: " + error.message());
    std::random_device random;
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Each attempt appends 12 characters drawn from 36 letters and digits to the prefix. Only an
    // existing name leads to another draw; any other error ends the search at once, and 100
    // existing names in a row also end it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // sizeof letters counts the closing NUL, so one is taken off to draw from the 36 visible
        // characters only.
        for (int i = 0; i < 12; ++i) name += letters[random() % (sizeof letters - 1)];
        const auto folder = parent / platform::path_from_utf8(name);
        // create_directory is false for a name that exists: another is drawn.
        if (!fs::create_directory(folder, error)) {
            if (error) throw std::runtime_error("Cannot make a temporary folder in " + platform::utf8_from_path(parent) +
                                                ": " + error.message());
            continue;
        }
        // Replaces the folder's permissions with the owner's alone. A folder that cannot be made
        // private is removed, not left open.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) {
            fs::remove(folder, error);
            throw std::runtime_error("Cannot make a temporary folder private: " + platform::utf8_from_path(folder));
        }
        return platform::utf8_from_path(folder);
    }
    throw std::runtime_error("Cannot make a temporary folder in " + platform::utf8_from_path(parent));
}

PageFolder checked_page_folder(const std::string& folder, std::ostream& warnings) {
    std::error_code error;
    auto absolute = fs::absolute(fs::path(folder), error).lexically_normal();
    // A trailing separator, as in "site/", normalizes to a path with an empty filename, so the
    // parent is taken to name the folder itself.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    // The error code covers both absolute and is_directory, and an empty folder name is rejected
    // even though it would resolve to the current folder.
    if (error || folder.empty() || !fs::is_directory(absolute, error)) {
        throw std::runtime_error("The page folder " + folder + " is not a folder");
    }
    const auto shown = absolute.string();
    if (!fs::is_regular_file(absolute / "index.html", error)) {
        throw std::runtime_error("The page folder " + shown + " has no index.html at its top: give the folder the "
                                 "page's build writes (for Vite: dist, after npm run build)");
    }
    // What the window's page server would answer for the page: a link that
    // leads out of the folder is not served.
    if (!bridge::resolve_page_request(absolute, "/")) {
        throw std::runtime_error("The page folder " + shown + " holds index.html as a link to a file outside it, "
                                 "which the window does not serve: give the folder that holds the page's files themselves");
    }
    // Built only for the messages: it is the folder a Vite build would write, and nothing checks
    // that it exists.
    const auto build = (absolute / "dist").string();
    // The build output is meant; a project folder holds its sources and node_modules.
    std::string project_files;
    // Builds a phrase like "package.json and node_modules" from the project files found. With none
    // found the folder is taken as a build, with no notice and no warning.
    for (const char* name : {"package.json", "node_modules"}) {
        if (!fs::exists(absolute / name, error)) continue;
        project_files += (project_files.empty() ? "" : " and ") + std::string(name);
    }
    if (project_files.empty()) return {shown, {}};
    // A project folder whose index.html loads a script that needs a build gets a warning and a
    // replacement page. A project folder without such a script only gets the warning, and its
    // files are still served.
    if (const auto script = source_script(absolute / "index.html"); !script.empty()) {
        warnings << "The page folder " << shown << " holds the page's sources, not a build: its index.html loads "
                 << script << ", which runs only once the page is built. Build it (for Vite: npm install, then "
                 << "npm run build in that folder) and give --page-dir the folder the build writes (" << build << ")"
                 << std::endl;
        return {shown, sources_page(shown, script, build)};
    }
    warnings << "The page folder " << shown << " holds " << project_files
             << ": it looks like the page's project folder, not its build output; every file in it is "
                "served as the page. Build the page first and give the folder the build writes (for Vite: "
             << build << ")" << std::endl;
    return {shown, {}};
}

ProgramValues start_up(platform::System& sys, const Edition& edition, const Options& options) {
#if defined(TIVAX_AUTOMATION) && TIVAX_AUTOMATION
    // WebKitWebDriver sets this for the program it starts, and never adds
    // --automation itself: without it, the window would never answer.
    if (edition.automation == AutomationArguments::webkit_driver && !options.automation &&
        sys.environment("WEBKIT_INSPECTOR_SERVER")) {
        throw std::runtime_error("A WebDriver started " + edition.process_name +
                                 " without --automation: add it to the args of webkitgtk:browserOptions");
    }
#endif
    ProgramValues v;
    // Holds a temporary folder so that the folder is removed if start-up throws before it is
    // handed over.
    std::optional<TemporaryFolder> made;  // removed again if start-up fails
    const auto system_name = sys.system_name();
    // MAC is true only when the system name is exactly "Darwin".
    v.MAC = system_name == "Darwin";
    // An unset APP_MODE means "prod"; any other value selects the development page address below.
    v.app_mode = sys.environment("APP_MODE").value_or("prod");
    // Before anything can start the web engine, which reads them first. A
    // WebDriver's run of an automation build (never shipped) keeps them: the
    // driver reaches the window through the inspector server it names there.
    sys.withhold_engine_switches(v.app_mode == "prod" && !options.automation);
    // Thrown before anything else on Darwin, so run_program ends with status 1 without printing or
    // showing a message.
    if (v.MAC && !sys.load_app_framework()) throw AppFrameworkMissing{};
    v.html_path = get_resource_path(sys, "htmlui");
    if (edition.preview_options) {
        auto page_dir = options.page_dir;
        // The option wins over the environment variable. An empty variable is ignored, while an
        // empty option is still checked and rejected.
        if (!page_dir) page_dir = sys.environment(page_dir_variable);
        if (page_dir && (options.page_dir || !page_dir->empty())) {
            auto checked = checked_page_folder(*page_dir, std::cerr);
            v.html_path = std::move(checked.path);
            v.page_notice = std::move(checked.notice);
        }
    }
    if (options.automation) {
        // A test run never reads or replaces the user's own token or web
        // data: the folders it does not name are a fresh pair of its own.
        v.automation = true;
        v.remote_debugging_port = options.remote_debugging_port;
        // A temporary folder is made only when at least one of the two folders is not named; a
        // named folder is made absolute against the current folder.
        if (!options.app_data_dir || !options.web_data_dir) made.emplace(make_temporary_folder("tivax-driven-"));
        if (made) v.temporary_folder = made->path();
        v.app_data_path = options.app_data_dir ? absolute_folder(*options.app_data_dir)
                                               : join_path(system_name, v.temporary_folder, names::app_folder);
        v.wbv_path = options.web_data_dir ? absolute_folder(*options.web_data_dir)
                                          : join_path(system_name, v.temporary_folder, names::webview_folder);
    } else {
        v.wbv_path = get_webview_data_path(sys, edition);
        v.app_data_path = get_app_data_path(sys, edition);
    }
    // Both folders are created before the hand-over below, so a failure here still removes a fresh
    // temporary folder.
    sys.create_folders(v.wbv_path);
    sys.create_folders(v.app_data_path);
    if (made) made->release();  // the caller removes it from here on
    v.config_file_path = join_path(system_name, v.app_data_path, names::settings_file);
    // In prod the page is index.html inside html_path, which is the resources' htmlui or a checked
    // preview folder; otherwise it is dev_page_address.
    v.url = v.app_mode == "prod" ? join_path(system_name, v.html_path, "index.html") : dev_page_address;
    return v;
}

}  // namespace tivax::app
