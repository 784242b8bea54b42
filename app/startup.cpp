#include "app/startup.hpp"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace tivax::app {
namespace {

std::string required_environment(const platform::System& sys, const std::string& name) {
    auto value = sys.environment(name);
    if (!value) throw std::runtime_error("The environment variable " + name + " is not set");
    return *value;
}

// The folder that holds both of the program's data folders.
std::string data_root(const platform::System& sys, const std::string& system_name, const Edition& edition) {
    if (system_name == "Windows") return required_environment(sys, "APPDATA");
    if (system_name == "Darwin") {
        return join_path(system_name, join_path(system_name, sys.home_folder(), "Library"), "Application Support");
    }
    if (edition.linux_folders && system_name == "Linux") {
        auto xdg = sys.environment("XDG_DATA_HOME");
        // An empty or relative XDG_DATA_HOME is invalid and must be ignored.
        if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
        return join_path(system_name, join_path(system_name, sys.home_folder(), ".local"), "share");
    }
    throw std::runtime_error("Unsupported OS");
}

}  // namespace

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

Options read_options(const Edition& edition, const std::vector<std::string>& arguments) {
    Options options;
    if (!edition.preview_options) return options;
    if (arguments.size() == 1 && arguments[0] == "--version") {
        options.version = true;
        return options;
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--page-dir" && !options.page_dir) {
            if (i + 1 == arguments.size()) throw std::runtime_error("The argument --page-dir needs a folder after it");
            options.page_dir = arguments[++i];
            continue;
        }
        throw std::runtime_error("Unknown argument: " + arguments[i] + " (" + edition.process_name +
                                 " takes --version, or --page-dir <the folder of the page's build>)");
    }
    return options;
}

std::string checked_page_folder(const std::string& folder, std::ostream& warnings) {
    namespace fs = std::filesystem;
    std::error_code error;
    auto absolute = fs::absolute(fs::path(folder), error).lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    if (error || folder.empty() || !fs::is_directory(absolute, error)) {
        throw std::runtime_error("The page folder " + folder + " is not a folder");
    }
    const auto shown = absolute.string();
    if (!fs::is_regular_file(absolute / "index.html", error)) {
        throw std::runtime_error("The page folder " + shown + " has no index.html at its top: give the folder the "
                                 "page's build writes (for Vite: dist, after npm run build)");
    }
    // The build output is meant; a project folder holds its sources and node_modules.
    std::string project_files;
    for (const char* name : {"package.json", "node_modules"}) {
        if (!fs::exists(absolute / name, error)) continue;
        project_files += (project_files.empty() ? "" : " and ") + std::string(name);
    }
    if (!project_files.empty()) {
        warnings << "The page folder " << shown << " holds " << project_files
                 << ": it looks like the page's project folder, not its build output; every file in it is "
                    "served as the page. Build the page first and give the folder the build writes (for Vite: "
                 << (absolute / "dist").string() << ")" << std::endl;
    }
    return shown;
}

ProgramValues start_up(platform::System& sys, const Edition& edition, const Options& options) {
    ProgramValues v;
    const auto system_name = sys.system_name();
    v.MAC = system_name == "Darwin";
    v.app_mode = sys.environment("APP_MODE").value_or("prod");
    // Before anything can start the web engine, which reads them first.
    sys.withhold_engine_switches(v.app_mode == "prod");
    if (v.MAC && !sys.load_app_framework()) throw AppFrameworkMissing{};
    v.html_path = get_resource_path(sys, "htmlui");
    if (edition.preview_options) {
        auto page_dir = options.page_dir;
        if (!page_dir) page_dir = sys.environment(page_dir_variable);
        if (page_dir && (options.page_dir || !page_dir->empty())) v.html_path = checked_page_folder(*page_dir, std::cerr);
    }
    v.wbv_path = get_webview_data_path(sys, edition);
    v.app_data_path = get_app_data_path(sys, edition);
    sys.create_folders(v.wbv_path);
    sys.create_folders(v.app_data_path);
    v.config_file_path = join_path(system_name, v.app_data_path, names::settings_file);
    v.url = v.app_mode == "prod" ? join_path(system_name, v.html_path, "index.html") : dev_page_address;
    return v;
}

}  // namespace tivax::app
