#!/usr/bin/env python3
"""Start-up, memory and bridge round trips of the real window.

usage: window_bench.py <build folder> [runs]

Compares the shell with a bare window of the same toolkit built from the same
tree (bare_webview on Linux, bare_webview2 on Windows, bare_wkwebview on
macOS) loading the same page, and the shell's bridge with the bare window's
own script message handler; every figure is the median of `runs` runs (5
unless given), the programs taking turns.

On Linux the shell shows the page through its app origin and the bare window
from the file, under a private Xvfb. On Windows and macOS both load it from a
local server on port 5173, the shell in development mode (that is where it
looks for its page then), with the desktop the runner gives.
"""
import ctypes
import http.server
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM = platform.system()
# About one key derivation: how long the bare handler works before answering.
bare_work_ms = 12
DEV_PORT = 5173


def program(build, *parts):
    path = os.path.join(build, *parts)
    return path + ".exe" if SYSTEM == "Windows" else path


def free_display():
    for number in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise RuntimeError("no free X display number")


def clean_env(root, display):
    env = {k: v for k, v in os.environ.items() if k not in ("APP_MODE", "WAYLAND_DISPLAY")}
    if SYSTEM == "Windows":
        env["APPDATA"] = os.path.join(root, "appdata")
        os.makedirs(env["APPDATA"], exist_ok=True)
        return env
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    if display is not None:
        env.update(DISPLAY=f":{display}", DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1",
                   GSETTINGS_BACKEND="memory")
    return env


class LoadSignal(http.server.BaseHTTPRequestHandler):
    arrived = threading.Event()
    page = b""  # served at / and /index.html where the page comes from this server

    def do_GET(self):
        if self.path == "/loaded":
            LoadSignal.arrived.set()
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
        elif self.path in ("/", "/index.html") and LoadSignal.page:
            # The shell opens the development server's root.
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(LoadSignal.page)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(LoadSignal.page)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    """Answers on both 127.0.0.1 and ::1, whichever "localhost" names."""
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def peak_memory_kib(process):
    """The process's peak resident memory: VmHWM on Linux, the peak working
    set on Windows, the lifetime peak physical footprint on macOS."""
    if SYSTEM == "Windows":
        class Counters(ctypes.Structure):
            _fields_ = [("cb", ctypes.c_ulong), ("PageFaultCount", ctypes.c_ulong)] + [
                (name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]
        counters = Counters()
        counters.cb = ctypes.sizeof(Counters)
        if not ctypes.windll.kernel32.K32GetProcessMemoryInfo(ctypes.c_void_p(int(process._handle)),
                                                              ctypes.byref(counters), counters.cb):
            raise ctypes.WinError()
        return counters.PeakWorkingSetSize // 1024
    if SYSTEM == "Darwin":
        # struct rusage_info_v4: a 16-byte UUID, then 64-bit fields, the
        # 29th of them ri_lifetime_max_phys_footprint.
        libproc = ctypes.CDLL("/usr/lib/libproc.dylib")
        buffer = ctypes.create_string_buffer(512)
        if libproc.proc_pid_rusage(process.pid, 4, buffer) != 0:
            raise OSError(f"proc_pid_rusage failed for {process.pid}")
        return int.from_bytes(buffer.raw[16 + 28 * 8:16 + 29 * 8], "little") // 1024
    with open(f"/proc/{process.pid}/status") as status:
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
        return elapsed * 1000, peak_memory_kib(process)
    finally:
        end(process)


def end(process):
    if SYSTEM != "Windows":
        process.terminate()
        process.wait(10)
        return
    # A window close (WM_CLOSE), so that WebView2's own processes, which
    # share the data folder with the next run, end with their host.
    subprocess.run(["taskkill", "/PID", str(process.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)
    time.sleep(1)


def load_page(signal_url):
    return ("<!doctype html><title>load</title><p>loaded</p><script>addEventListener('load', () => "
            f"fetch('{signal_url}'));</script>")


def start_up_commands(build, root, server_port):
    """The shell, the bare window, and (where it tells something) the bare
    window that took one script message, each loading the same page."""
    if SYSTEM == "Linux":
        app = os.path.join(root, "app")
        os.makedirs(os.path.join(app, "htmlui"))
        shutil.copy(os.path.join(build, "tivax-preview"), app)
        page = os.path.join(app, "htmlui", "index.html")
        with open(page, "w") as out:
            out.write(load_page(f"http://127.0.0.1:{server_port}/loaded"))
        bare = program(build, "bench", "window", "bare_webview")
        return [os.path.join(app, "tivax-preview")], [bare, page], [bare, page, "message"], {}
    LoadSignal.page = load_page("/loaded").encode()
    url = f"http://localhost:{DEV_PORT}/index.html"
    if SYSTEM == "Windows":
        shell, bare = program(build, "tivax"), program(build, "bench", "window", "bare_webview2")
    else:
        shell, bare = os.path.join(build, "Tivax.app", "Contents", "MacOS", "tivax"), \
            program(build, "bench", "window", "bare_wkwebview")
    return [shell], [bare, url], None, {"APP_MODE": "dev"}


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    root = tempfile.mkdtemp(prefix="tivax-bench-")
    display, xvfb = None, None
    if SYSTEM == "Linux":
        display = free_display()
        xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoadSignal)
    else:
        server = DualStackServer(("::", DEV_PORT), LoadSignal)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for _ in range(100):
            if display is None or os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.05)
        env = clean_env(root, display)

        shell_command, bare_command, message_command, shell_env = start_up_commands(build, root, server.server_port)
        shell, bare, bare_message = [], [], []
        for _ in range(runs):
            shell.append(time_to_load(shell_command, dict(env, **shell_env)))
            bare.append(time_to_load(bare_command, env))
            if message_command:
                bare_message.append(time_to_load(message_command, env))

        def median(rows, column):
            return statistics.median(row[column] for row in rows)

        print(f"startup_to_load_ms tivax={median(shell, 0):.0f} bare={median(bare, 0):.0f} "
              f"ratio={median(shell, 0) / median(bare, 0):.2f} runs={runs}")
        memory = (f"ui_peak_memory_mib tivax={median(shell, 1) / 1024:.1f} bare={median(bare, 1) / 1024:.1f} "
                  f"ratio={median(shell, 1) / median(bare, 1):.2f}")
        if bare_message:
            # The first script message makes WebKitGTK start a JavaScript
            # engine in the UI process to hand the value over; every bridge
            # pays it.
            memory += (f"; bare after one script message={median(bare_message, 1) / 1024:.1f} "
                       f"ratio={median(shell, 1) / median(bare_message, 1):.2f}")
        print(memory)

        # Round trips: the shell and the bare handler take turns, several
        # times, since one run alone moves by a fifth on a shared machine.
        pages = os.path.join(HERE, "window", "pages")
        bare_page = os.path.join(pages, "bare_webview2.html" if SYSTEM == "Windows" else "bare.html")
        bare_program = bare_command[0]
        pairs = []
        for turn in range(runs):
            scratch = os.path.join(root, f"scratch-{turn}")
            os.makedirs(scratch)
            programs = {
                "tivax": [program(build, "bench", "window", "bench_bridge"), pages, scratch],
                "bare": [bare_program, bare_page, "roundtrip", "3001"],
            }
            if SYSTEM == "Linux":
                # A bare handler that answers from another thread after as
                # long as a key derivation: what waking the page's side
                # costs then.
                programs["late"] = [bare_program, bare_page, "roundtrip", "41", str(bare_work_ms)]
            results = {}
            for label, command in programs.items():
                run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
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
        # Gap and ratio within each run, where page and store took turns.
        for kind in ("store", "read"):
            key = ("tivax", f"token_{kind}_ms")
            gap = statistics.median(pair[key]["page"] - pair[key]["native"] for pair in pairs)
            ratio = statistics.median(pair[key]["page"] / pair[key]["native"] for pair in pairs)
            print(f"token_{kind}_ms page={middle(*key, 'page'):.2f} native={middle(*key, 'native'):.2f} "
                  f"gap={gap:.2f} ratio={ratio:.2f} n={int(pairs[0][key]['n'])} x {runs} runs")
        if SYSTEM == "Linux":
            floor = statistics.median(pair[("late", "roundtrip_us")]["median"] - pair[("late", "worked_us")]["median"]
                                      for pair in pairs) / 1000
            print(f"token_gap_floor_ms bare handler answering from a thread after {bare_work_ms} ms={floor:.2f}")
        print(f"token_op_ui_thread_busy_us median={middle('tivax', 'token_ui_busy_us', 'median'):.1f} "
              f"max={max(pair[('tivax', 'token_ui_busy_us')]['max'] for pair in pairs):.1f} "
              f"n={int(pairs[0][('tivax', 'token_ui_busy_us')]['n'])} x {runs} runs; "
              f"whole call median={middle('tivax', 'token_call_us', 'median'):.1f} us")
    finally:
        server.shutdown()
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
