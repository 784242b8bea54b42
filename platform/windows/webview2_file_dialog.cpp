// The file and folder picker of the Windows window: one at a time, modal to
// the window, and cancelled by an ending (webview2_ending.cpp).
#include <stdexcept>

#include "dialog_guard.hpp"
#include "webview2_window.hpp"
#include "windows_text.hpp"

namespace tivax::platform::webview2 {
using windows_text::utf8;

std::optional<std::vector<std::string>> WebView2Window::open_dialog(DialogKind kind) {
    if (hwnd_ == nullptr) throw std::runtime_error("The window is closed");
    DialogGuard one_at_a_time(dialog_open_);

    ComPtr<IFileOpenDialog> dialog;
    check(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)),
          "Cannot open the file dialog");
    FILEOPENDIALOGOPTIONS options = 0;
    check(dialog->GetOptions(&options), "Cannot set up the file dialog");
    options |= static_cast<FILEOPENDIALOGOPTIONS>(FOS_FORCEFILESYSTEM);
    options |= static_cast<FILEOPENDIALOGOPTIONS>(FOS_PATHMUSTEXIST);
    options |= kind == DialogKind::choose_folder ? static_cast<FILEOPENDIALOGOPTIONS>(FOS_PICKFOLDERS)
                                                 : static_cast<FILEOPENDIALOGOPTIONS>(FOS_FILEMUSTEXIST);
    check(dialog->SetOptions(options), "Cannot set up the file dialog");

    // Modal to the window; its loop keeps dispatching our messages, so
    // bridge calls and posted tasks go on being served. An ending closes
    // it as cancelled, and the window closes once the call has its answer.
    if (close_requested_) return std::nullopt;
    active_dialog_ = dialog;
    const HRESULT shown = dialog->Show(hwnd_);
    active_dialog_.Reset();
    if (close_requested_) {
        if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        return std::nullopt;
    }
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    check(shown, "The file dialog failed");

    ComPtr<IShellItem> item;
    check(dialog->GetResult(&item), "Cannot read the choice from the file dialog");
    PWSTR raw = nullptr;
    check(item->GetDisplayName(SIGDN_FILESYSPATH, &raw), "The chosen item is not a file-system path");
    const std::wstring path = raw != nullptr ? std::wstring(raw) : std::wstring();
    CoTaskMemFree(raw);
    return std::vector<std::string>{utf8(path)};
}

}  // namespace tivax::platform::webview2
