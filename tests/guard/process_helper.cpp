// A stand-in process for the process-list tests, run under whatever file name
// the test copies it to (which becomes its process name).
//
//   process_helper PARENT_PID sleep [NAME]   sets its name to NAME if given
//                                            (Linux only), writes one byte on
//                                            stdout, sleeps
//   process_helper PARENT_PID sleep-as UID   runs as user UID (real, effective
//                                            and saved; root only), then as sleep
//   process_helper PARENT_PID exit           ends at once
//   process_helper PARENT_PID churn PROGRAM  starts PROGRAM (another helper)
//                                            to end at once, again and again,
//                                            until it is ended
//
// It dies with the test: soon after the parent's death, and after ten minutes
// at most.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const auto parent = static_cast<pid_t>(std::atol(argv[1]));
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) return 3;  // the parent is already gone
    if (std::strcmp(argv[2], "exit") == 0) return 0;
    // Until it runs PROGRAM, each child runs this helper's file: started
    // from here, not from the test, it is never a copy of the test itself.
    if (std::strcmp(argv[2], "churn") == 0 && argc == 4) {
        std::string self = std::to_string(getpid()), mode = "exit";
        char* child_argv[] = {argv[3], self.data(), mode.data(), nullptr};
        alarm(600);
        if (write(STDOUT_FILENO, "r", 1) != 1) return 5;
        while (getppid() == parent) {
            pid_t child = 0;
            if (posix_spawn(&child, argv[3], nullptr, nullptr, child_argv, environ) != 0) return 7;
            waitpid(child, nullptr, 0);
        }
        return 0;
    }
    if (std::strcmp(argv[2], "sleep-as") == 0) {
        // Changing users clears the death signal; the loop below still ends it.
        const auto user = static_cast<uid_t>(std::atol(argc > 3 ? argv[3] : ""));
        if (argc != 4 || setgid(user) != 0 || setuid(user) != 0) return 6;
    } else if (std::strcmp(argv[2], "sleep") != 0) {
        return 2;
    } else {
#ifdef __linux__
        if (argc > 3 && prctl(PR_SET_NAME, argv[3]) != 0) return 4;
#else
        if (argc > 3) return 4;
#endif
    }
    alarm(600);
    if (write(STDOUT_FILENO, "r", 1) != 1) return 5;
    // Where no death signal can be asked for, an orphan sees its new parent.
    while (getppid() == parent) sleep(1);
    return 0;
}
