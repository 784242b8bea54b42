/*
 * Runs the program from the command line to the window's close and turns every failure into exit
 * status 1. run_program reads the options, answers --version, and otherwise calls start_up and
 * run_webview. run_webview either prepares an automation run or asks the single-instance guard;
 * when another copy holds the window, it asks that copy to show itself and returns. Otherwise it
 * builds the bridge over the client API, creates the window, publishes it in `window` while the
 * loop runs, and ends the web session afterwards.
 */
#include "app/launcher.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/copies.hpp"
#include "app/guard.hpp"
#include "app/names.hpp"
#include "bridge/bridge.hpp"

namespace tivax::app {

// Null until the main window is created, and null again once its web session has ended.
platform::Window* window = nullptr;

platform::WindowSettings window_settings(const ProgramValues& values) {
    return {.title = names::product,
            .url = values.url,
            .width = 1200,
            .height = 900,
            .min_width = 1024,
            .min_height = 768,
            .confirm_close = false};
}

platform::LoopSettings loop_settings(const ProgramValues& values) {
    platform::LoopSettings loop;
    // Any APP_MODE other than "prod", including an empty value, turns debugging on.
    loop.debug = values.app_mode != "prod";
    loop.private_mode = false;
    loop.storage_path = values.wbv_path;
    return loop;
}

void run_webview(platform::System& sys, const ProgramValues& values, const Edition& edition,
                 const std::string& version) {
    auto loop = loop_settings(values);
    if (values.automation) {
        // A test run has folders of its own, so it neither waits for the
        // user's window nor for another test's; it never starts a browser.
        loop.automation = true;
        loop.program_name = edition.process_name;
        loop.program_version = version;
        loop.remote_debugging_port = values.remote_debugging_port;
        sys.record_browser_launches();
    } else if (const auto guard = check_single_instance(sys, edition.process_name, std::cout); !guard.may_open) {
        show_running_copy(sys, *guard.running_copy, std::cerr);
        return;
    }
    // In prod, start_up builds values.url from html_path and index.html, so this checks the page
    // file itself.
    if (values.app_mode == "prod" && !std::filesystem::is_regular_file(platform::path_from_utf8(values.url))) {
        // The window still opens, but it would stay empty with nothing said.
        std::cerr << "The page file " << values.url << " is missing; the window will stay empty" << std::endl;
    }

    bridge::ClientAPI api(sys, values.config_file_path, window);
    const bool production = values.app_mode == "prod";
    bridge::Bridge bridge(api, production ? bridge::PageOrigin::app() : bridge::PageOrigin::server(values.url),
                          production ? std::optional<bridge::PageFiles>(std::in_place, platform::path_from_utf8(values.html_path),
                                                                    values.page_notice)
                                     : std::nullopt);
    auto main_window = platform::create_window(window_settings(values), bridge);
    window = main_window.get();
    bridge.attach(*main_window);
    // Each request from a later copy is parsed and answered on this window; a malformed line is
    // answered with false.
    main_window->answer_copies([&shown = *main_window](const std::string& request) { return answer_copy(shown, request); });
    main_window->run(loop);
    // However the window was closed, token work still queued finishes and
    // the page's web data reaches the disk before the program ends, both
    // within the one stall limit.
    if (!main_window->end_web_session(bridge.shut_down())) bridge::end_stalled(sys);
    window = nullptr;
}

int run_program(platform::System& sys, const Edition& edition, const std::vector<std::string>& arguments,
                const std::string& version) {
    try {
        // Options are read before start_up, so --version prints without reading the environment or
        // creating any folder.
        const auto options = read_options(edition, arguments);
        if (options.version) {
            std::cout << edition.process_name << " " << version << std::endl;
            return 0;
        }
        auto values = start_up(sys, edition, options);
        // Removes the automation run's temporary folder on leaving scope, after the window closes
        // or on a throw; an empty path removes nothing.
        const TemporaryFolder temporary(values.temporary_folder);
        run_webview(sys, values, edition, version);
        return 0;
    } catch (const AppFrameworkMissing&) {
        return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        sys.show_start_failure(error.what());
        return 1;
    } catch (...) {
        std::cerr << "Start-up failed" << std::endl;
        sys.show_start_failure("Start-up failed");
        return 1;
    }
}

}  // namespace tivax::app
