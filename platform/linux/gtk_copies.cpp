// Later copies' requests to show the window on Linux: taken on the Unix
// socket of posix_copies.hpp while the window is shown, and answered by
// deiconifying the window and asking the window manager to activate it
// (_NET_ACTIVE_WINDOW on X11, xdg-activation on Wayland), with the later
// start's activation token when it had one. How far the window comes
// forward is the window manager's choice (focus-stealing prevention).
#include <gdk/gdk.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "gtk_window.hpp"

namespace tivax::platform::gtk {
namespace {

// An X11 start notification id ends in "_TIME<server time of the click>";
// the window manager weighs an activation by it. Other tokens carry none.
guint32 time_of(std::string_view token) {
    const auto at = token.rfind("_TIME");
    if (at == token.npos) return GDK_CURRENT_TIME;
    const std::string_view digits = token.substr(at + 5);
    std::uint32_t time = GDK_CURRENT_TIME;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    return error == std::errc{} && end == digits.data() + digits.size() ? time : GDK_CURRENT_TIME;
}

}  // namespace

void GtkWebWindow::answer_copies(std::function<bool(const std::string& request)> answer) {
    answer_copies_ = std::move(answer);
}

void GtkWebWindow::listen_for_copies() {
    copies_ = posix::listen_for_copies([this](std::function<void()> task) { post(std::move(task)); }, answer_copies_);
}

bool GtkWebWindow::bring_to_front(const std::string& activation) {
    if (closed_ || close_requested_ || leaving_page_ || view_ == nullptr) return false;
    GtkWindow* window = GTK_WINDOW(window_);
    // The token becomes this window's: on X11 its time goes with the
    // activation and the launcher's busy cursor ends; on Wayland it is the
    // xdg-activation token GTK hands the compositor.
    if (!activation.empty()) gtk_window_set_startup_id(window, activation.c_str());
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, time_of(activation));
    return true;
}

}  // namespace tivax::platform::gtk
