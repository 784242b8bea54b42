/*
 * Builds and reads the one-line request that a later start sends to the copy already running, and
 * runs both ends of that exchange. show_running_copy sends the request with this start's
 * activation token through System::ask_running_copy and waits until copy_answer_limit from now. It
 * reports a failure or an unwelcome answer as a line on err instead of throwing. On the running
 * side, answer_copy reads the line back and brings the window forward only when the line is well
 * formed.
 */
#include "app/copies.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

namespace tivax::app {
namespace {

constexpr std::string_view request_word = "show-window";

// A token needs at least one byte, and every byte must lie strictly between space and DEL, so it
// can hold neither the separating space nor the closing newline.
bool is_token(std::string_view text) {
    return !text.empty() && text.size() <= max_activation_bytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string show_window_request(const std::string& activation) {
    std::string request(request_word);
    // A token that fails the check is left out, not refused: activation "a b" gives the bare
    // request word followed by a newline.
    if (is_token(activation)) request += " " + activation;
    return request + "\n";
}

std::optional<std::string> read_show_window_request(const std::string& request) {
    std::string_view text(request);
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    if (!text.starts_with(request_word)) return std::nullopt;
    text.remove_prefix(request_word.size());
    // The bare word yields an empty token, while "show-windowx" fails below because the character
    // after the word is not a space.
    if (text.empty()) return std::string();
    if (text.front() != ' ' || !is_token(text.substr(1))) return std::nullopt;
    return std::string(text.substr(1));
}

platform::CopyAnswer show_running_copy(platform::System& sys, platform::ProcessId running, std::ostream& err) {
    const auto deadline = std::chrono::steady_clock::now() + platform::copy_answer_limit;
    platform::CopyAnswer answer = platform::CopyAnswer::not_found;
    try {
        answer = sys.ask_running_copy(running, show_window_request(sys.start_activation()), deadline);
    } catch (const std::exception& error) {
        err << "Cannot ask the running Tivax to show its window: " << error.what() << std::endl;
        return answer;
    }
    switch (answer) {
        case platform::CopyAnswer::done:
        // Nothing listens there: a copy that is still starting or closing,
        // or one of a version that takes no requests.
        case platform::CopyAnswer::not_found: break;
        case platform::CopyAnswer::refused:
            err << "The running Tivax did not show its window" << std::endl;
            break;
        case platform::CopyAnswer::no_answer:
            err << "The running Tivax did not answer within a second; its window is left as it is" << std::endl;
            break;
    }
    return answer;
}

bool answer_copy(platform::Window& window, const std::string& request) {
    const auto activation = read_show_window_request(request);
    return activation && window.bring_to_front(*activation);
}

}  // namespace tivax::app
