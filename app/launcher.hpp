// The window launcher and the program's entry.
#pragma once

#include <string>
#include <vector>

#include "app/startup.hpp"
#include "platform.hpp"

namespace tivax::app {

// The main window's handle: set once the window exists, before its loop runs.
extern platform::Window* window;

platform::WindowSettings window_settings(const ProgramValues& values);
platform::LoopSettings loop_settings(const ProgramValues& values);

// The guard, then the window until it closes. A test run under automation
// skips the guard and tells the window who the program is (`version`).
void run_webview(platform::System& sys, const ProgramValues& values, const Edition& edition,
                 const std::string& version = {});

// The command line, start-up and launcher; returns the exit status.
int run_program(platform::System& sys, const Edition& edition, const std::vector<std::string>& arguments,
                const std::string& version);

}  // namespace tivax::app
