// A stand-in process for the process-list tests, run under whatever file name
// the test copies it to (which becomes its process name).
//
//   process_helper PARENT_PID sleep [NAME]   sets its name to NAME if given,
//                                            writes one byte on stdout, sleeps
//   process_helper PARENT_PID exit           ends at once
//
// It dies with the test: on the parent's death, and after ten minutes at most.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 3;  // the parent is already gone
    if (std::strcmp(argv[2], "exit") == 0) return 0;
    if (std::strcmp(argv[2], "sleep") != 0) return 2;
    if (argc > 3 && prctl(PR_SET_NAME, argv[3]) != 0) return 4;
    alarm(600);
    if (write(STDOUT_FILENO, "r", 1) != 1) return 5;
    for (;;) pause();
}
