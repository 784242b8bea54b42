// Where the page of the Linux window may go, and when the browser starts.
//
// WebKitGTK does not say which frame navigates. Links and forms of the top
// frame that leave the page's origin are sent to the browser by the top
// frame's isolated world before any request is made
// (web_text::top_frame_leaving_script, received in gtk_bridge_calls.cpp);
// a script's form.submit() away is announced by its formdata event and
// decided before the request too; other top-frame navigations away are
// decided when the response arrives, or when the host does not answer
// (gtk_page_loading.cpp): the browser gets the address, the page stays.
//
// What a page may not do here: download (every download is refused, since
// WebKitGTK does not say which frame started one; the top frame's download
// links before WebKit starts them), keep another document in
// the top frame than one of the page's own origin, start the browser without
// a user's gesture or more than a few times a minute (BrowserLaunches).
// Every refusal is said within one bound (RefusalLines).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "gtk_window.hpp"
#include "web_text.hpp"

namespace tivax::platform::gtk {
namespace {

using web_text::is_address;

std::string lower_scheme(const char* uri) {
    std::string scheme;
    for (const char* c = uri; *c != '\0' && *c != ':'; ++c) scheme += static_cast<char>(g_ascii_tolower(*c));
    return scheme;
}

// Schemes a frame may load at all; where the top frame may go is decided
// once the response arrives (WebKitGTK does not say which frame navigates).
bool loadable_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == app_scheme || scheme == "about" || scheme == "data" ||
           scheme == "blob";
}

Gesture gesture_of(WebKitNavigationAction* action) {
    return webkit_navigation_action_is_user_gesture(action) ? Gesture::user : Gesture::none;
}

}  // namespace

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    std::string uri;
    Gesture gesture = Gesture::unknown;
    if (self->leaving_page_) {
        // Closing: only the blank page that takes the page's place loads.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
        }
        if (uri == blank_page) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        gesture = self->remembered_gesture(uri);
        if (self->host_.navigation(uri) == Navigation::stay) {
            const guint status = webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
            if (status < 400) return FALSE;
            std::fprintf(stderr, "Cannot load the page %s: the answer was %u\n", uri.c_str(), status);
            // A development server's own error page helps; in production the page stays.
            if (is_address(self->settings_.url)) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    } else {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        gesture = gesture_of(action);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            if (!loadable_scheme(lower_scheme(uri.c_str()))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // The top frame's own form.submit() away: decided before the
            // form's body or fields are sent anywhere.
            if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
                self->announced_form_submission(uri)) {
                webkit_policy_decision_ignore(decision);
                if (self->host_.navigation(uri) == Navigation::open_in_browser) self->open_in_browser(uri, gesture);
                return TRUE;
            }
            // Nothing is asked of a server on the development port that
            // another user may own, from any frame.
            if (self->dev_ && self->host_.navigation(uri) == Navigation::stay) {
                const auto why_not = dev_server::stranger_could_answer(uri, dev_server::read_listeners(),
                                                                       dev_server::owner_of_uid(::getuid()));
                if (!why_not.empty()) {
                    self->say_refusal(refusals::stranger_could_answer, uri,
                                      [&] { return "Not loading " + web_text::shown_address(uri) + ": " + why_not; });
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
            // Whether it reaches the top frame shows only with its response.
            self->remember_gesture(uri, gesture);
            return FALSE;
        }
    }
    // The top frame leaving the page's origin, or a new window: no popups are made.
    const Navigation where = self->host_.navigation(uri);
    webkit_policy_decision_ignore(decision);
    if (where == Navigation::open_in_browser) self->open_in_browser(uri, gesture);
    if (where == Navigation::not_a_page) self->say_refusal(refusals::not_a_page, uri, [&] { return web_text::not_a_page_line(uri); });
    return TRUE;
}

// window.open asks for a new view without a new-window policy decision:
// no popup is made, and an http(s) address goes to the browser. One without
// a gesture WebKit's own popup blocker refuses before it gets here.
GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->leaving_page_) return nullptr;
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const Navigation where = self->host_.navigation(uri);
    if (where == Navigation::open_in_browser) self->open_in_browser(uri, gesture_of(action));
    if (where == Navigation::not_a_page) self->say_refusal(refusals::not_a_page, uri, [&] { return web_text::not_a_page_line(uri); });
    return nullptr;
}

void GtkWebWindow::say_refusal(const RefusalLines::Kind& kind, std::string_view subject,
                              const std::function<std::string()>& line) {
    const auto said = refusals_.refuse(kind, subject, line, RefusalLines::Clock::now());
    if (!said.empty()) std::fprintf(stderr, "%s\n", said.c_str());
}

void GtkWebWindow::open_in_browser(const std::string& address, Gesture gesture) {
    const auto decision = launches_.decide(address, gesture, BrowserLaunches::Clock::now(), refusals_);
    if (!decision.said.empty()) std::fprintf(stderr, "%s\n", decision.said.c_str());
    if (!decision.launch) return;
    try {
        system().launch_browser(address);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
}

// Navigations of any frame, by address, for the response that shows
// whether one reached the top frame. The newest few are enough.
void GtkWebWindow::remember_gesture(const std::string& uri, Gesture gesture) {
    gestures_.emplace_back(uri, gesture);
    if (gestures_.size() > 16) gestures_.pop_front();
}

Gesture GtkWebWindow::remembered_gesture(const std::string& uri) const {
    for (auto entry = gestures_.rbegin(); entry != gestures_.rend(); ++entry) {
        if (entry->first == uri) return entry->second;
    }
    return Gesture::unknown;
}

// The formdata event that announces a form.submit() comes just before that
// form's navigation; an announcement no navigation followed soon expires.
void GtkWebWindow::announce_form_submission(std::string action) {
    announced_form_ = std::move(action);
    announced_form_at_ = g_get_monotonic_time();
}

bool GtkWebWindow::announced_form_submission(const std::string& uri) {
    constexpr gint64 expiry_us = 5 * G_USEC_PER_SEC;
    const bool fresh = !announced_form_.empty() && g_get_monotonic_time() - announced_form_at_ < expiry_us;
    if (!fresh || std::string_view(uri).substr(0, uri.find_first_of("?#")) != announced_form_) return false;
    announced_form_.clear();
    return true;
}

void GtkWebWindow::say_download_refused(const std::string& address) {
    say_refusal(refusals::download, address, [&] { return web_text::refused_download_line(address); });
}

// WebKitGTK does not say which frame started a download, nor whether a
// user asked for it: nothing is written, from any page. The top frame's
// download links are refused before they get here (gtk_bridge_calls.cpp).
void GtkWebWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    webkit_download_cancel(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    static_cast<GtkWebWindow*>(data)->say_download_refused(uri != nullptr ? uri : "");
}

}  // namespace tivax::platform::gtk
