#include "app/launcher.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/guard.hpp"
#include "app/names.hpp"
#include "bridge/bridge.hpp"

namespace tivax::app {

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
    return {.debug = values.app_mode != "prod", .private_mode = false, .storage_path = values.wbv_path};
}

void run_webview(platform::System& sys, const ProgramValues& values, const Edition& edition) {
    if (!single_instance_guard(sys, edition.process_name, std::cout)) return;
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
    main_window->run(loop_settings(values));
    // However the window was closed, token work still queued finishes and
    // the page's web data reaches the disk before the program ends, both
    // within the one stall limit.
    if (!main_window->end_web_session(bridge.shut_down())) bridge::end_stalled(sys);
    window = nullptr;
}

int run_program(platform::System& sys, const Edition& edition, const std::vector<std::string>& arguments,
                const std::string& version) {
    try {
        const auto options = read_options(edition, arguments);
        if (options.version) {
            std::cout << edition.process_name << " " << version << std::endl;
            return 0;
        }
        auto values = start_up(sys, edition, options);
        run_webview(sys, values, edition);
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
