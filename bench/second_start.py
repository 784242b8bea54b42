#!/usr/bin/env python3
"""Times a second start of tivax-preview while the first one runs.

usage: second_start.py <tivax-preview> [tries]   (10 tries unless given)

Run it in a private network namespace, as the end-to-end tests:
  unshare -n bash -c 'ip link set lo up && python3 bench/second_start.py build/preview/tivax-preview'

For each try the first copy's window is minimised, and the second start is
timed from its start to its exit ("ends"), and to the moment the window
manager (openbox under Xvfb) shows the first window active again ("front").
The same second start against a first copy that is stopped (SIGSTOP) gives
the bound of a copy that does not answer. Medians, in seconds.
"""
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def active_window(display):
    out = display.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout
    return [int(word.rstrip(","), 16) for word in out.split() if word.startswith("0x")]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ends, fronts, stopped = [], [], []
    with harness.Display() as display, harness.PidNamespace() as namespace, harness.Sandbox() as home:
        first = harness.Shell(binary, display, home, namespace=namespace)
        try:
            window = first.window()
            for _ in range(tries):
                display.xdotool("windowminimize", "--sync", window)
                harness.wait_until(lambda: "_NET_WM_STATE_HIDDEN" in display.xprop(window, "_NET_WM_STATE"), 10,
                                   "the window to be minimised")
                started = time.monotonic()
                second = harness.Shell(binary, display, home, namespace=namespace)
                assert second.wait(30) == 0, second.stderr
                ends.append(time.monotonic() - started)
                harness.wait_until(lambda: active_window(display) == [int(window)], 10,
                                   f"the window in front (try {len(fronts) + 1}: {second.stdout!r} {second.stderr[-300:]!r})",
                                   interval=0.005)
                fronts.append(time.monotonic() - started)
                second.stop()
            for _ in range(max(1, tries // 3)):
                first.signal(signal.SIGSTOP)
                started = time.monotonic()
                second = harness.Shell(binary, display, home, namespace=namespace)
                status = second.wait(30)
                stopped.append(time.monotonic() - started)
                os.killpg(first.process.pid, signal.SIGCONT)
                assert status == 0, second.stderr
                second.stop()
        finally:
            first.stop()
    print(f"second start, answered: ends {statistics.median(ends):.3f} s, window in front "
          f"{statistics.median(fronts):.3f} s ({tries} tries)")
    print(f"second start, first copy stopped: ends {statistics.median(stopped):.3f} s ({len(stopped)} tries)")


if __name__ == "__main__":
    main()
