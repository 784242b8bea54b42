// The smallest WebKitGTK window that loads a page, and a script message
// handler that answers at once: what the shell is compared with.
//
//   bare_webview <page>                 show the page until the window closes
//   bare_webview <page> message         the same, and the page posts one
//                                       script message as it starts: the
//                                       least a WebKitGTK bridge costs
//   bare_webview <page> roundtrip <n> [<ms>]
//                                       answer n calls to "bare", print the
//                                       intervals between them, and exit;
//                                       with <ms>, each answer comes from
//                                       another thread after <ms> of work,
//                                       as the shell answers token calls
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "round_trips.hpp"

namespace {

using bench::Clock;

struct RoundTrips {
    std::size_t wanted = 0;
    int work_ms = 0;
    std::vector<Clock::time_point> arrivals;
    std::vector<double> worked_us;  // from arrival to the answer's posting
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const RoundTrips& trips) {
    bench::print_round_trips(trips.arrivals);
    if (!trips.worked_us.empty()) std::printf("worked_us median=%.1f\n", median(trips.worked_us));
    std::fflush(stdout);
    std::exit(0);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    g_free(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
}

struct Answer {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

gboolean send_answer(gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    webkit_script_message_reply_return_value(answer->reply, jsc_value_new_null(answer->context));
    webkit_script_message_reply_unref(answer->reply);
    g_object_unref(answer->context);
    delete answer;
    return G_SOURCE_REMOVE;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* trips = static_cast<RoundTrips*>(data);
    const auto arrived = Clock::now();
    if (trips->arrivals.size() == trips->wanted) report(*trips);
    trips->arrivals.push_back(arrived);
    if (trips->work_ms == 0) {
        webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
        return TRUE;
    }
    auto* answer = new Answer{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::thread([trips, answer, arrived] {
        const auto until = arrived + std::chrono::milliseconds(trips->work_ms);
        while (Clock::now() < until) {
        }
        trips->worked_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - arrived).count());
        g_idle_add(send_answer, answer);
    }).detach();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webview <page> [message | roundtrip <n> [<ms>]]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    const std::string mode = argc >= 3 ? argv[2] : "";
    RoundTrips trips;
    auto* manager = webkit_user_content_manager_new();
    if (mode == "roundtrip" && argc >= 4) {
        trips.wanted = std::strtoul(argv[3], nullptr, 10);
        if (argc >= 5) trips.work_ms = std::atoi(argv[4]);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_call), &trips);
    } else if (mode == "message") {
        webkit_user_content_manager_register_script_message_handler(manager, "bare");
        g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
        auto* script = webkit_user_script_new("window.webkit.messageHandlers.bare.postMessage('started')",
                                              WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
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
