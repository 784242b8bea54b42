// One file dialog at a time per window, shared by the backends.
#pragma once

#include <stdexcept>

namespace tivax::platform {

// Marks the window's dialog as open for its lifetime; refuses a second one,
// so a picker called while a dialog is open fails instead of stacking.
class DialogGuard {
public:
    explicit DialogGuard(bool& open) : open_(open) {
        if (open_) throw std::runtime_error("A file dialog is already open; finish it before opening another");
        open_ = true;
    }
    ~DialogGuard() { open_ = false; }
    DialogGuard(const DialogGuard&) = delete;
    DialogGuard& operator=(const DialogGuard&) = delete;

private:
    bool& open_;
};

}  // namespace tivax::platform
