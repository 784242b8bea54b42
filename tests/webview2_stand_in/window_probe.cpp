// Reads and moves the main window of a running tivax.exe, for the cases
// under Wine, the way the user and the desktop would:
//   window_probe state     one JSON line: found, iconic, visible, foreground
//   window_probe minimize  minimises it, then the same line
//   window_probe cover F   shows a window of its own in the foreground,
//                          writes "covering" into the file F and keeps the
//                          window there until ended
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

HWND main_window() { return FindWindowW(L"TivaxMainWindow", nullptr); }

int print_state() {
    const HWND window = main_window();
    std::printf("{\"found\": %s, \"iconic\": %s, \"visible\": %s, \"foreground\": %s}\n",
                window != nullptr ? "true" : "false", window != nullptr && IsIconic(window) ? "true" : "false",
                window != nullptr && IsWindowVisible(window) ? "true" : "false",
                window != nullptr && GetForegroundWindow() == window ? "true" : "false");
    return window != nullptr ? 0 : 1;
}

int cover(const char* report) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TivaxTestCover";
    RegisterClassW(&window_class);
    const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Cover", WS_OVERLAPPEDWINDOW, 0, 0, 1600,
                                        1200, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return 1;
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    // Said in a file: wine-run hands on the program's output only once it ends.
    if (std::FILE* said = std::fopen(report, "w")) {
        std::fputs(GetForegroundWindow() == window ? "covering\n" : "not in the foreground\n", said);
        std::fclose(said);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "state") == 0) return print_state();
    if (argc == 2 && std::strcmp(argv[1], "minimize") == 0) {
        if (const HWND window = main_window()) ShowWindow(window, SW_MINIMIZE);
        return print_state();
    }
    if (argc == 3 && std::strcmp(argv[1], "cover") == 0) return cover(argv[2]);
    std::fprintf(stderr, "usage: window_probe state|minimize|cover FILE\n");
    return 2;
}
