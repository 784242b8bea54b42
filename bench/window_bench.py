#!/usr/bin/env python3
"""Start-up, memory and bridge round trips of the real window, under Xvfb.

usage: window_bench.py <build folder> [runs]

Compares tivax-preview with a bare WebKitGTK window (bare_webview) loading
the same page, and the shell's bridge with a bare script message handler;
every figure is the median of `runs` runs (5 unless given), the programs
taking turns.
"""
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# About one key derivation: how long the bare handler works before answering.
bare_work_ms = 12


def free_display():
    for number in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise RuntimeError("no free X display number")


def clean_env(root, display):
    env = {k: v for k, v in os.environ.items() if k not in ("APP_MODE", "WAYLAND_DISPLAY")}
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.update(DISPLAY=f":{display}", DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
    return env


class LoadSignal(http.server.BaseHTTPRequestHandler):
    arrived = threading.Event()

    def do_GET(self):
        LoadSignal.arrived.set()
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def time_to_load(command, env):
    LoadSignal.arrived.clear()
    started = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not LoadSignal.arrived.wait(60):
            raise RuntimeError(f"{command[0]} never loaded its page")
        elapsed = time.perf_counter() - started
        time.sleep(0.3)  # let the first frame settle before reading memory
        return elapsed * 1000, peak_rss_kib(process.pid)
    finally:
        process.terminate()
        process.wait(10)


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    root = tempfile.mkdtemp(prefix="tivax-bench-")
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoadSignal)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.05)
        env = clean_env(root, display)

        # The same page for both: it reports its load event to our server.
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "htmlui"))
        shutil.copy(os.path.join(build, "tivax-preview"), app)
        page = os.path.join(app, "htmlui", "index.html")
        with open(page, "w") as out:
            out.write("<!doctype html><title>load</title><p>loaded</p><script>addEventListener('load', () => "
                      f"fetch('http://127.0.0.1:{server.server_port}/loaded'));</script>")

        bare_webview = os.path.join(build, "bench", "window", "bare_webview")
        shell, bare, bare_message = [], [], []
        for _ in range(runs):
            shell.append(time_to_load([os.path.join(app, "tivax-preview")], env))
            bare.append(time_to_load([bare_webview, page], env))
            bare_message.append(time_to_load([bare_webview, page, "message"], env))

        def median(rows, column):
            return statistics.median(row[column] for row in rows)

        print(f"startup_to_load_ms tivax-preview={median(shell, 0):.0f} bare={median(bare, 0):.0f} "
              f"ratio={median(shell, 0) / median(bare, 0):.2f} runs={runs}")
        # The first script message makes WebKitGTK start a JavaScript engine in
        # the UI process to hand the value over; every bridge pays it.
        print(f"ui_peak_rss_mib tivax-preview={median(shell, 1) / 1024:.1f} bare={median(bare, 1) / 1024:.1f} "
              f"ratio={median(shell, 1) / median(bare, 1):.2f}; "
              f"bare after one script message={median(bare_message, 1) / 1024:.1f} "
              f"ratio={median(shell, 1) / median(bare_message, 1):.2f}")

        # Round trips: the shell and the bare handler take turns, several
        # times, since one run alone moves by a fifth on a shared machine.
        pages = os.path.join(HERE, "window", "pages")
        pairs = []
        for turn in range(runs):
            scratch = os.path.join(root, f"scratch-{turn}")
            os.makedirs(scratch)
            ours = subprocess.run([os.path.join(build, "bench", "window", "bench_bridge"), pages, scratch], env=env,
                                  capture_output=True, text=True, timeout=300)
            floor = subprocess.run([bare_webview, os.path.join(pages, "bare.html"), "roundtrip", "3001"], env=env,
                                   capture_output=True, text=True, timeout=300)
            # A bare handler that answers from another thread after as long
            # as a key derivation: what waking the page's side costs then.
            late = subprocess.run([bare_webview, os.path.join(pages, "bare.html"), "roundtrip", "41",
                                   str(bare_work_ms)], env=env, capture_output=True, text=True, timeout=300)
            results = {}
            for label, run in (("tivax", ours), ("bare", floor), ("late", late)):
                if run.returncode != 0:
                    raise RuntimeError(f"{label} round trips failed: {run.stderr[-2000:]}")
                for line in run.stdout.splitlines():
                    key, *fields = line.split()
                    results[(label, key)] = {name: float(value) for name, value in
                                             (field.split("=") for field in fields)}
            pairs.append(results)

        def middle(label, key, field):
            return statistics.median(pair[(label, key)][field] for pair in pairs)

        ratios = sorted(pair[("tivax", "roundtrip_us")]["median"] / pair[("bare", "roundtrip_us")]["median"]
                        for pair in pairs)
        print(f"bridge_roundtrip_us median tivax={middle('tivax', 'roundtrip_us', 'median'):.1f} "
              f"bare={middle('bare', 'roundtrip_us', 'median'):.1f} ratio={statistics.median(ratios):.2f} "
              f"(per run {' '.join(f'{r:.2f}' for r in ratios)}); "
              f"p99 tivax={middle('tivax', 'roundtrip_us', 'p99'):.1f} bare={middle('bare', 'roundtrip_us', 'p99'):.1f} "
              f"n={int(pairs[0][('tivax', 'roundtrip_us')]['n'])} x {runs} runs; "
              f"native side of a call median={middle('tivax', 'trivial_native_us', 'median'):.1f} us")
        def gap(label):
            return statistics.median(pair[(label, "roundtrip_us")]["median"] - pair[(label, "worked_us")]["median"]
                                     for pair in pairs) / 1000

        floor = gap("late")
        for kind in ("store", "read"):
            page_ms, native_ms = middle("tivax", f"token_{kind}_ms", "page"), middle("tivax", f"token_{kind}_ms", "native")
            print(f"token_{kind}_ms page={page_ms:.2f} native={native_ms:.2f} gap={page_ms - native_ms:.2f} "
                  f"ratio={page_ms / native_ms:.2f} "
                  f"n={int(pairs[0][('tivax', f'token_{kind}_ms')]['n'])} x {runs} runs")
        print(f"token_gap_floor_ms bare handler answering from a thread after {bare_work_ms} ms={floor:.2f}")
        print(f"token_op_ui_thread_busy_us median={middle('tivax', 'token_ui_busy_us', 'median'):.1f} "
              f"max={max(pair[('tivax', 'token_ui_busy_us')]['max'] for pair in pairs):.1f} "
              f"n={int(pairs[0][('tivax', 'token_ui_busy_us')]['n'])} x {runs} runs; "
              f"whole call median={middle('tivax', 'token_call_us', 'median'):.1f} us")
    finally:
        server.shutdown()
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
