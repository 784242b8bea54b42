// The object whose operations the page calls.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform.hpp"

namespace tivax::bridge {

using Json = nlohmann::ordered_json;

class ClientAPI {
public:
    // `window` is the program-wide handle, set once the window exists; the
    // pickers read it at each call.
    ClientAPI(platform::System& sys, std::string config_file_path, platform::Window* const& window);

    std::string user_folder;

    Json get_user_folder();
    Json choose_folder();
    Json choose_file_to_exclude();
    Json choose_folder_to_exclude();
    Json py_dorestorebtn();
    Json py_dorestoredropboxbtn();
    Json py_getdefaultdir();
    Json py_get_username();
    Json py_set_token(const Json& tokenparam);
    Json py_get_token();
    Json py_delete_token();
    Json py_open_fullDiskAccess();

    Json _select_folder();
    Json _select_file();

    platform::System& system() const { return sys_; }

private:
    Json select(platform::DialogKind kind);

    platform::System& sys_;
    std::string config_file_path_;
    platform::Window* const& window_;
};

}  // namespace tivax::bridge
