// A stand-in command for the spawn tests: writes which signals it started
// with ignored and which blocked, as two lines of signal numbers, to the file
// named by SIGNAL_REPORT_FILE (through a temporary file and a rename, so a
// reader never sees half of it).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const char* report = std::getenv("SIGNAL_REPORT_FILE");
    if (report == nullptr) return 2;
    sigset_t blocked;
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return 3;
    std::string ignored_line = "ignored:", blocked_line = "blocked:";
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // " " + std::to_string(...).
    const auto add = [](std::string& line, int number) { line.append(" ").append(std::to_string(number)); };
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) add(ignored_line, number);
        if (sigismember(&blocked, number) == 1) add(blocked_line, number);
    }
    const std::string partial = std::string(report) + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) return 4;
    const bool written = std::fprintf(out, "%s\n%s\n", ignored_line.c_str(), blocked_line.c_str()) > 0;
    if (std::fclose(out) != 0 || !written) return 5;
    return std::rename(partial.c_str(), report) == 0 ? 0 : 6;
}
