#!/usr/bin/env python3
"""Counts how often the page's web data survives each way of ending, and how
often copies started together leave exactly one window.

usage: measure_endings.py <tivax-preview> [tries] [web|guard|close]
       (20 tries unless given; every part unless some are named)

Run it in a private network namespace, since it takes port 5173:
  unshare -n bash -c 'ip link set lo up && python3 tests/e2e/measure_endings.py build/dev/app/tivax-preview'

Web data: each try writes a fresh value to local storage and ends the
program the moment the page has reported the write back (no pause); the next
start reads it. "group" ends with SIGTERM and sends SIGTERM to the whole
process group as soon as the program itself has exited, as a log-out may.
Close: seconds from the window manager's close key to the program's exit,
for a development page with and without a registered service worker.
Guard: 2 and 5 copies started in the same instant; a try counts when exactly
one window opens and every other copy writes "Yes ..." and ends with 0.
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

YES = "Yes a tivax process was running\n"


def close_key(rig, shell):
    shell.activate()
    rig.display.xdotool("key", "--clearmodifiers", "alt+F4")


ENDINGS = {
    "window close": close_key,
    "SIGTERM": lambda rig, shell: shell.signal(signal.SIGTERM),
    "SIGINT": lambda rig, shell: shell.signal(signal.SIGINT),
    "SIGHUP": lambda rig, shell: shell.signal(signal.SIGHUP),
    "group": lambda rig, shell: shell.signal(signal.SIGTERM),
}


class Rig:
    def __init__(self, binary):
        self.display = harness.Display()
        self.home = harness.Sandbox()
        self.server = harness.PageServer(port=harness.DEV_PORT)
        self.server.folder = harness.make_page_folder(self.home.path("site"))
        self.program = harness.install_copy(binary, self.home)

    def start(self):
        loads = len(self.server.pages)
        shell = harness.Shell(self.program, self.display, self.home, app_mode="dev")
        shell.window()
        return shell, self.server.wait_for_page(count=loads + 1)[-1]

    def stop(self):
        self.server.stop()
        self.home.cleanup()
        self.display.stop()


def web_data(binary, ending, tries):
    """How many of `tries` values written just before the ending were there
    at the next start."""
    rig = Rig(binary)
    kept, statuses = 0, []
    try:
        expected = None
        for attempt in range(tries + 1):
            shell, page = rig.start()
            found = rig.server.evaluate("return localStorage.getItem('measure')", href=page)
            if expected is not None and found == expected:
                kept += 1
            if attempt == tries:
                shell.close()
                shell.stop()
                break
            expected = f"{ending}-{attempt}-{time.monotonic_ns()}"
            rig.server.evaluate(f"localStorage.setItem('measure', {json.dumps(expected)});", href=page)
            ENDINGS[ending](rig, shell)
            status = shell.wait(20)
            if ending == "group":
                try:
                    os.killpg(shell.process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            statuses.append(status)
            if status != 0:
                print(f"  {ending}, try {attempt}: status {status}: {shell.stderr[-300:]!r}", flush=True)
            shell.stop()
    finally:
        rig.stop()
    return kept, statuses


REGISTER = """
    await navigator.serviceWorker.register('/sw.js');
    const worker = (await navigator.serviceWorker.ready).active;
    while (worker.state !== 'activated') {
      await new Promise((resolve) => worker.addEventListener('statechange', resolve, { once: true }));
    }"""


def close_times(binary, tries, service_worker):
    """Seconds from the close key to the exit, and the exit statuses."""
    rig = Rig(binary)
    times, statuses = [], []
    try:
        for _ in range(tries):
            shell, page = rig.start()
            rig.server.evaluate((REGISTER if service_worker else "") + "return 1;", href=page)
            shell.activate()
            began = time.monotonic()
            rig.display.xdotool("key", "--clearmodifiers", "alt+F4")
            statuses.append(shell.wait(20))
            times.append(time.monotonic() - began)
            shell.stop()
    finally:
        rig.stop()
    return sorted(times), statuses


def guard(binary, copies, tries):
    """How many of `tries` starts of `copies` copies at once left exactly one
    window, the other copies saying "Yes" and ending with status 0."""
    good = 0
    with harness.Display() as display, harness.Sandbox() as home:
        program = harness.install_copy(binary, home, name="tivax-preview")
        for _ in range(tries):
            with harness.PidNamespace() as namespace:
                group = harness.Copies(program, display, home, namespace, copies)
                try:
                    ended, windows = group.settle()
                    refused = [run for run in ended if run.status == 0 and run.stdout == YES]
                    if len(windows) == 1 and len(refused) == copies - 1:
                        good += 1
                    else:
                        print(f"  {copies} copies: {len(windows)} windows, ended {[(r.status, r.stdout) for r in ended]}")
                finally:
                    group.stop()
    return good


def main():
    binary = os.path.abspath(sys.argv[1])
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    parts = sys.argv[3:] or ["web", "close", "guard"]
    if "web" in parts:
        for ending in ENDINGS:
            kept, statuses = web_data(binary, ending, tries)
            print(f"web data kept, {ending}: {kept} of {tries} (exit statuses {sorted(set(statuses))})", flush=True)
    if "close" in parts:
        for label, service_worker in (("no service worker", False), ("a service worker", True)):
            times, statuses = close_times(binary, tries, service_worker)
            print(f"close to exit, {label}: min {times[0]:.2f} s, median {times[len(times) // 2]:.2f} s, "
                  f"max {times[-1]:.2f} s (exit statuses {sorted(set(statuses))})", flush=True)
    if "guard" in parts:
        for copies in (2, 5):
            print(f"exactly one window, {copies} copies at once: {guard(binary, copies, tries)} of {tries}", flush=True)


if __name__ == "__main__":
    main()
