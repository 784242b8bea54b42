#include "app/startup.hpp"

#include <stdexcept>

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

ProgramValues start_up(platform::System& sys, const Edition& edition) {
    ProgramValues v;
    const auto system_name = sys.system_name();
    v.MAC = system_name == "Darwin";
    v.app_mode = sys.environment("APP_MODE").value_or("prod");
    if (v.MAC && !sys.load_app_framework()) throw AppFrameworkMissing{};
    v.html_path = get_resource_path(sys, "htmlui");
    v.wbv_path = get_webview_data_path(sys, edition);
    v.app_data_path = get_app_data_path(sys, edition);
    sys.create_folders(v.wbv_path);
    sys.create_folders(v.app_data_path);
    v.config_file_path = join_path(system_name, v.app_data_path, names::settings_file);
    v.url = v.app_mode == "prod" ? join_path(system_name, v.html_path, "index.html") : dev_page_address;
    return v;
}

}  // namespace tivax::app
