// Page calls in the Linux window, and the messages of the shell's own
// scripts.
//
// WebKitGTK does not say which frame posted a script message, so the top
// frame's isolated script world makes a key for its document, tells this
// window which document holds it, and hands it to the document's page world,
// which posts its calls with it (web_text::frame_key_script). Page code cannot
// forge a caller: it holds only its own document's key, and frames get none.
#include <cstdio>
#include <exception>
#include <string_view>

#include "gtk_window.hpp"
#include "web_text.hpp"

namespace tivax::platform::gtk {

std::uint64_t ReplyTable::add(WebKitScriptMessageReply* reply, JSCContext* context, bool as_text) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    open.emplace(++last, Entry{reply, context, as_text});
    return last;
}

void ReplyTable::answer(std::uint64_t id, const Outcome& outcome) {
    auto found = open.find(id);
    if (found == open.end()) return;
    auto entry = found->second;
    open.erase(found);
    JSCValue* value = !outcome.ok      ? nullptr
                      : entry.as_text ? jsc_value_new_string(entry.context, outcome.value.c_str())
                                      : jsc_value_new_from_json(entry.context, outcome.value.c_str());
    if (value != nullptr) {
        webkit_script_message_reply_return_value(entry.reply, value);
        g_object_unref(value);
    } else if (outcome.ok) {
        webkit_script_message_reply_return_error_message(entry.reply, "The bridge's answer is not JSON");
    } else {
        webkit_script_message_reply_return_error_message(entry.reply, outcome.value.c_str());
    }
    release(entry);
}

void ReplyTable::close() {
    for (auto& [id, entry] : open) release(entry);
    open.clear();
}

void ReplyTable::release(Entry& entry) {
    webkit_script_message_reply_unref(entry.reply);
    g_object_unref(entry.context);
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    static_cast<GtkWebWindow*>(data)->receive(message, reply);
    return TRUE;
}

// Only the shell's isolated-world scripts reach this handler: the top
// document's key, "browse <1 or 0: the user's own event> <address>",
// "download <address>" or "submitting <form action>" from the top frame
// (web_text::top_frame_leaving_script).
void GtkWebWindow::on_frame_key(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(message)) return;
    gchar* chars = jsc_value_to_string(message);
    const std::string text = chars;
    g_free(chars);
    constexpr std::string_view browse = "browse ";
    constexpr std::string_view submitting = "submitting ";
    constexpr std::string_view download = "download ";
    if (text.starts_with(download)) {
        self->say_download_refused(text.substr(download.size()));
        return;
    }
    if (text.starts_with(submitting)) {
        self->announce_form_submission(text.substr(submitting.size()));
        return;
    }
    if (!text.starts_with(browse)) {
        self->document_.add(text);
        return;
    }
    const std::string_view rest = std::string_view(text).substr(browse.size());
    if (rest.size() < 2 || rest[1] != ' ') return;
    const std::string address(rest.substr(2));
    const Gesture gesture = rest[0] == '1' ? Gesture::user : Gesture::none;
    if (self->host_.navigation(address) == Navigation::open_in_browser) self->open_in_browser(address, gesture);
}

// The length of a message in UTF-16 units, read without copying it out
// of the script engine; a UTF-8 copy is at least this long.
double GtkWebWindow::units_of(JSCValue* message) {
    JSCContext* context = jsc_value_get_context(message);
    if (context != length_context_) {
        forget_length_function();
        length_context_ = JSC_CONTEXT(g_object_ref(context));
        length_of_ = jsc_context_evaluate(context, "(text) => text.length", -1);
    }
    JSCValue* length = jsc_value_function_call(length_of_, JSC_TYPE_VALUE, message, G_TYPE_NONE);
    const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length != nullptr) g_object_unref(length);
    return units;
}

void GtkWebWindow::forget_length_function() {
    if (length_of_ != nullptr) g_object_unref(length_of_);
    if (length_context_ != nullptr) g_object_unref(length_context_);
    length_of_ = nullptr;
    length_context_ = nullptr;
}

// A call is "<key>\n<request>", answered with the result's value, or
// "<key> json\n<request>", answered with its JSON text.
void GtkWebWindow::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Any frame may post here: an oversized message is refused before
    // it is copied, from whichever frame.
    if (jsc_value_is_string(message) && units_of(message) > max_message_bytes) {
        webkit_script_message_reply_return_error_message(reply, call_too_large_message);
        return;
    }
    std::string text;
    if (jsc_value_is_string(message)) {
        gchar* chars = jsc_value_to_string(message);
        text = chars;
        g_free(chars);
    }
    const auto line_end = text.find('\n');
    auto key = std::string_view(text).substr(0, line_end);
    const bool as_text = key.ends_with(" json");
    if (as_text) key.remove_suffix(5);
    const auto caller = line_end == std::string::npos ? std::nullopt : document_.find(key);
    if (!caller) {
        webkit_script_message_reply_return_error_message(
            reply, "The Tivax bridge only answers calls made through window.tivax of a page it knows");
        return;
    }
    text.erase(0, line_end + 1);
    const std::string& request = text;
    const auto id = replies_->add(reply, jsc_value_get_context(message), as_text);
    std::shared_ptr<ReplyTable> replies = replies_;
    try {
        host_.handle(request, *caller, [replies, id](Outcome outcome) { replies->answer(id, outcome); });
    } catch (const std::exception& error) {
        replies->answer(id, {false, error.what()});
    } catch (...) {
        replies->answer(id, {false, "The bridge call failed"});
    }
}

void GtkWebWindow::on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(message)) return;
    gchar* text = jsc_value_to_string(message);
    std::fprintf(stderr, "page: %s\n", web_text::one_line(text).c_str());
    g_free(text);
}

}  // namespace tivax::platform::gtk
