// A stand-in process for the Windows process-list test, run under whatever
// file name the test copies it to. It waits for the test to end it, and
// ends itself after a minute at most.
#include <windows.h>

int main() {
    Sleep(60 * 1000);
    return 0;
}
