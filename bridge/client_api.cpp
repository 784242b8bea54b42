#include "bridge/client_api.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "store/config_file.hpp"

namespace tivax::bridge {

namespace {
constexpr const char* full_disk_access_link = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
}

ClientAPI::ClientAPI(platform::System& sys, std::string config_file_path, platform::Window* const& window)
    : user_folder(sys.home_folder()), sys_(sys), config_file_path_(std::move(config_file_path)), window_(window) {}

Json ClientAPI::get_user_folder() { return sys_.home_folder(); }

Json ClientAPI::select(platform::DialogKind kind) {
    if (window_ == nullptr) throw std::runtime_error("The window is not open yet");
    auto chosen = window_->open_dialog(kind);
    if (!chosen || chosen->empty()) return nullptr;
    return chosen->front();
}

Json ClientAPI::_select_folder() { return select(platform::DialogKind::choose_folder); }
Json ClientAPI::_select_file() { return select(platform::DialogKind::open_file); }

Json ClientAPI::choose_folder() { return _select_folder(); }
Json ClientAPI::choose_file_to_exclude() { return _select_file(); }
Json ClientAPI::choose_folder_to_exclude() { return _select_folder(); }
Json ClientAPI::py_dorestorebtn() { return Json{{"pathdestination", _select_folder()}}; }
Json ClientAPI::py_dorestoredropboxbtn() { return Json{{"pathdestination", _select_folder()}}; }

Json ClientAPI::py_getdefaultdir() { return user_folder; }

Json ClientAPI::py_get_username() {
    if (auto name = sys_.environment("USERNAME"); name && !name->empty()) return *name;
    if (auto user = sys_.environment("USER")) return *user;
    return nullptr;
}

Json ClientAPI::py_set_token(const Json& tokenparam) {
    store::write_json_config(config_file_path_, tokenparam);
    return nullptr;
}

Json ClientAPI::py_get_token() {
    auto value = store::conf_read(config_file_path_);
    return value ? std::move(*value) : Json(nullptr);
}

Json ClientAPI::py_delete_token() {
    // A store killed mid-write may have left a sealed copy beside the file,
    // with or without the file itself.
    platform::remove_replace_leftovers(config_file_path_);
    std::error_code error;
    std::filesystem::remove(platform::path_from_utf8(config_file_path_), error);
    if (error) throw std::runtime_error("Cannot remove the stored token " + config_file_path_ + ": " + error.message());
    return nullptr;
}

Json ClientAPI::py_open_fullDiskAccess() {
    // Elsewhere an `open` found on the path is another program (Debian's is
    // a link to xdg-open, which would hand the link to every browser).
    if (const auto system = sys_.system_name(); system != "Darwin") {
        throw std::runtime_error("Full Disk Access is a macOS setting: there is nothing to open on " + system);
    }
    sys_.run_command("open", {full_disk_access_link});
    return nullptr;
}

}  // namespace tivax::bridge
