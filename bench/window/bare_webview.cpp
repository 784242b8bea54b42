// The smallest WebKitGTK window that loads a page, and a script message
// handler that answers at once: what the shell is compared with.
//
//   bare_webview <page>                 show the page until the window closes
//   bare_webview <page> roundtrip <n>   answer n calls to "bare", print the
//                                       intervals between them, and exit
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct RoundTrips {
    std::size_t wanted = 0;
    std::vector<Clock::time_point> arrivals;
};

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* trips = static_cast<RoundTrips*>(data);
    trips->arrivals.push_back(Clock::now());
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
    if (trips->arrivals.size() == trips->wanted) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < trips->arrivals.size(); ++i) {
            gaps.push_back(std::chrono::duration<double, std::micro>(trips->arrivals[i] - trips->arrivals[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        std::printf("roundtrip_us median=%.1f p99=%.1f n=%zu\n", gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100],
                    gaps.size());
        std::fflush(stdout);
        std::exit(0);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webview <page> [roundtrip <n>]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    RoundTrips trips;
    auto* manager = webkit_user_content_manager_new();
    if (argc >= 4 && std::string(argv[2]) == "roundtrip") {
        trips.wanted = std::strtoul(argv[3], nullptr, 10);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_call), &trips);
    }
    auto* view = webkit_web_view_new_with_user_content_manager(manager);
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    std::string page = argv[1];
    if (!page.empty() && page.front() == '/') {
        gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
        page = uri;
        g_free(uri);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
