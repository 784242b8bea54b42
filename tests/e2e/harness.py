"""Drives the real Tivax window under Xvfb for end-to-end tests.

A test module ends with `harness.main()` and is run as
`python3 test_x.py <path of tivax-preview>`; the path lands in
harness.BINARY. Typical use:

    display = harness.Display()            # Xvfb + openbox
    home = harness.Sandbox()               # temporary HOME and XDG folders
    server = harness.PageServer(port=harness.DEV_PORT)
    server.folder = harness.make_page_folder(home.path("site"))
    shell = harness.Shell(harness.BINARY, display, home, app_mode="dev")
    server.wait_for_page()                 # the test page is up
    assert server.call("get_user_folder") == home.home
    assert shell.close() == 0              # alt+F4, then the exit status
    shell.stop(); server.stop(); home.cleanup(); display.stop()

Pieces:
  Display      Xvfb on a display number it picks, with openbox. xdotool(),
               windows(), geometry(), xprop(), type_text(), screenshot(),
               request_close() (what the close button sends).
  Sandbox      temporary HOME and XDG folders; env() is the clean
               environment (no D-Bus, no accessibility bus, memory
               GSettings). wbv_path and app_data_path name the program's
               folders in it.
  PageServer   HTTP server on loopback (port 0: any free port; DEV_PORT:
               the development address, on 127.0.0.1 and ::1). Serves
               `folder`; runs script in pages that include pages/control.js:
               submit()/evaluate()/call()/navigate(), wait_for_page();
               records every other POST in `posts` (wait_for_post()) and
               the path of every other GET in `gets`.
  make_page_folder  a folder with the test pages, index.html among them.
  install_copy a copy of the program with a page folder beside it as
               htmlui, for production runs with a test page.
  PidNamespace a PID namespace with a /proc of its own (root only). Each
               Shell runs in one, so the single-instance guard sees only the
               copies of its own test; pass one to several Shells to let
               them see each other.
  Stranger     another local user for the test (root only): command()
               runs a program as that user.
  Shell        one run of the program: window(), activate(), close(),
               signal(), wait(), stop(), stdout/stderr. Sanitizer settings
               for ASan builds come from sanitizer_env() and lsan.supp.
  Copies       several copies started in the same instant in one
               PidNamespace, for the single-instance guard's race.
  raw_bridge_call  page script that sends a request text to the bridge
               as it is, past window.tivax.
Every process started here is ended by the object that started it (stop(),
or leaving its `with` block).
"""
import atexit
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

DEV_PORT = 5173
# The window connects to the development server at a literal loopback
# address, the first its own user listens on.
DEV_PAGE = f"http://127.0.0.1:{DEV_PORT}/"
HERE = Path(__file__).resolve().parent
PAGES = HERE / "pages"
STATUS_LINE = "No tivax process was running"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
NSENTER = shutil.which("nsenter") or "/usr/bin/nsenter"


# Name of the program copies that install_copy makes by default. It differs
# from the preview's own name, so that a tivax-preview someone runs on the
# same machine does not trip the single-instance guard of a test run (nor
# the other way round); guard tests pass the real name.
COPY_NAME = "tivax-e2e"

BINARY = None  # the program under test, set by main()


def main():
    """Entry of a test module: `python3 test_x.py <program> [unittest args]`."""
    import sys
    import unittest
    global BINARY
    if len(sys.argv) < 2:
        raise SystemExit(f"usage: {sys.argv[0]} <path of tivax-preview> [unittest arguments]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)


def raw_bridge_call(request_text):
    """Page script that hands `request_text` to the bridge as it is, past
    window.tivax's encoding: the page world posts each call to the message
    handler as "<key>\\n<request>", so the script swaps the request text of
    the next such post. Resolves or rejects like a window.tivax call."""
    return f"""
      const prototype = Object.getPrototypeOf(window.webkit.messageHandlers.tivax);
      const post = prototype.postMessage;
      prototype.postMessage = function (message) {{
        prototype.postMessage = post;
        return post.call(this, message.slice(0, message.indexOf('\\n') + 1) + {json.dumps(request_text)});
      }};
      try {{
        return await window.tivax.get_user_folder();
      }} finally {{
        prototype.postMessage = post;
      }}"""


class HarnessError(AssertionError):
    pass


class PageError(Exception):
    """A script run in the page threw; the message is the page's."""


def wait_until(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def _group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def _end_group(process, grace=5):
    """Ends `process` and every process of its session (it was started with
    start_new_session, so its group id is its pid). The leader may be a
    wrapper that ends before the rest, so the whole group is waited for."""
    if process is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + grace
        while True:
            process.poll()  # reaps the leader, which is our child
            if not _group_alive(process.pid) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if not _group_alive(process.pid):
            break
    if process.poll() is None:
        process.wait(timeout=grace)


def _children(pid):
    """Pids of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _namespace_pid(pid):
    """The pid of process `pid` (as seen here) inside its own PID namespace."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise HarnessError(f"no NSpid for process {pid}")


class PidNamespace:
    """A PID namespace with a /proc of its own, so that programs started in
    it see no process but those of the same namespace: the single-instance
    guard of a test's copy is not tripped by a copy running elsewhere on the
    machine, and the copies of one test see each other. Its first process
    (the namespace's init) reaps the orphans; ending it ends every process
    of the namespace. As root it is a plain PID namespace; anyone else gets
    one inside a user namespace of their own (unprivileged user namespaces
    are on in Debian)."""

    _INIT = ("import os, sys, time\n"
             "print('ready', flush=True)\n"
             "while True:\n"
             "    try:\n"
             "        os.wait()\n"
             "    except ChildProcessError:\n"
             "        time.sleep(0.2)\n")

    def __init__(self):
        self._keeper = subprocess.Popen(
            [UNSHARE, *([] if os.geteuid() == 0 else ["--user", "--map-root-user"]),
             "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable, "-c", self._INIT],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        atexit.register(self.stop)
        try:
            ready = self._keeper.stdout.readline()
            if ready != b"ready\n":
                raise HarnessError(f"no PID namespace: {self._keeper.stderr.read().decode(errors='replace').strip()}")
            self._keeper.stdout.close()
            self._keeper.stderr.close()
            self.init_pid = _children(self._keeper.pid)[0]
        except BaseException:
            self.stop()
            raise

    def command(self, argv, cwd):
        """`argv` run inside the namespace, in folder `cwd`."""
        return [NSENTER, f"--target={self.init_pid}", "--pid", "--mount", f"--wd={cwd}", "--", *argv]

    def stop(self):
        atexit.unregister(self.stop)
        if self._keeper is not None and self._keeper.poll() is None:
            # unshare holds off SIGTERM; SIGKILL to the init ends the namespace.
            os.killpg(self._keeper.pid, signal.SIGKILL)
            self._keeper.wait()
        self._keeper = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Stranger:
    """Another local user, made for a test and removed with it (root only,
    with useradd and setpriv): `uid`, and `command(argv)` to run argv as
    that user, without this user's groups."""

    _made = 0

    def __init__(self):
        # Users are the machine's, not a namespace's: test runs beside each
        # other each need a name of their own (one name for all had a second
        # run's useradd fail, or its userdel remove the first run's user).
        Stranger._made += 1
        self.name = f"tivax-e2e-{os.getpid()}-{Stranger._made}"
        subprocess.run(["userdel", self.name], capture_output=True)  # left by a killed run of the same pid
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                       check=True, capture_output=True)
        self.uid = int(subprocess.run(["id", "-u", self.name], check=True, capture_output=True, text=True).stdout)

    def command(self, argv):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", *argv]

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


STRANGER_TOOLS = os.geteuid() == 0 and shutil.which("useradd") and shutil.which("setpriv")


class Sandbox:
    """A temporary HOME with its own XDG folders."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tivax-e2e-")
        self.root = Path(self._dir.name)
        self.home = str(self.root / "home")
        self.data = str(self.root / "home/.local/share")
        self.config = str(self.root / "home/.config")
        self.cache = str(self.root / "home/.cache")
        self.runtime = str(self.root / "runtime")
        for folder in (self.data, self.config, self.cache, self.runtime):
            os.makedirs(folder, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    def path(self, *parts):
        return str(self.root.joinpath(*parts))

    @property
    def wbv_path(self):
        return os.path.join(self.data, "WBV_Tivax")

    @property
    def app_data_path(self):
        return os.path.join(self.data, "Tivax")

    def env(self):
        """The clean environment: nothing from the caller but PATH, the
        locale and the sanitizer options."""
        env = {
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def cleanup(self):
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def _unused_display_number():
    """A display number whose socket file no X server has made. Tests run
    in network namespaces of their own, where the abstract socket of display
    :0 is always free, so Xvfb's own choice would be :0 in each of them; but
    /tmp/.X11-unix is shared, and WebKit's sandboxed web process (in a
    network namespace of its own too) can reach its display only through
    that file."""
    import random
    for _ in range(1000):
        number = random.randrange(100, 30000)
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise HarnessError("no free X display number")


class Display:
    """Xvfb on a display number of its own, with openbox managing it."""

    def __init__(self, width=1600, height=1200):
        self._sandbox = Sandbox()
        self.claimed = set()  # main windows of runs on this display
        self._xvfb = None
        self._wm = None
        read_end, write_end = os.pipe()
        try:
            # -noreset: the server is not reset when its last client goes, a
            # moment at which it would turn the next one away.
            with open(self._sandbox.path("xvfb.log"), "wb") as xvfb_log:
                self._xvfb = subprocess.Popen(
                    ["Xvfb", f":{_unused_display_number()}", "-displayfd", str(write_end), "-screen", "0",
                     f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=xvfb_log, start_new_session=True)
            os.close(write_end)
            write_end = None
            number = b""
            with os.fdopen(read_end, "rb") as reader:
                read_end = None
                while not number.endswith(b"\n"):
                    chunk = reader.read(1)
                    if not chunk:
                        raise HarnessError("Xvfb ended before it named its display")
                    number += chunk
            self.name = ":" + number.decode().strip()
            self.env = dict(self._sandbox.env(), DISPLAY=self.name)
            atexit.register(self.stop)  # also when a test run dies half-way
            wm_log = Path(self._sandbox.path("openbox.log"))
            with open(wm_log, "wb") as log:
                self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=log, stderr=log,
                                            start_new_session=True)
            # A bound for a start that must come, well above its time on a
            # machine whose cores are all busy several times over.
            try:
                wait_until(self._wm_running, 60, "openbox to manage the display")
            except HarnessError as error:
                xvfb_log = Path(self._sandbox.path("xvfb.log")).read_text(errors="replace")[-1000:]
                raise HarnessError(f"{error} on {self.name} (openbox: status {self._wm.poll()},"
                                   f" said {wm_log.read_text(errors='replace')[-1000:]!r}; Xvfb: status"
                                   f" {self._xvfb.poll()}, said {xvfb_log!r})") from None
        except BaseException:
            if write_end is not None:
                os.close(write_end)
            if read_end is not None:
                os.close(read_end)
            self.stop()
            raise

    def _wm_running(self):
        result = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return result.returncode == 0 and "window id" in result.stdout

    def run(self, command, check=True, timeout=30):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise HarnessError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    def xdotool(self, *args, check=True):
        return self.run(["xdotool", *args], check=check).stdout

    def windows(self, name_pattern, pid=None):
        """Ids of the visible windows whose title matches the pattern."""
        args = ["search", "--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", name_pattern]
        return [line for line in self.xdotool(*args, check=False).split() if line]

    def type_text(self, text):
        """Types into the focused widget. xdotool cannot type characters
        outside the keymap, so those go through GTK's Unicode entry
        (ctrl+shift+u, hex digits, space)."""
        plain = ""
        for char in text + "\0":
            if char != "\0" and ord(char) < 128:
                plain += char
                continue
            if plain:
                self.xdotool("type", "--delay", "15", plain)
                plain = ""
            if char != "\0":
                self.xdotool("key", "--delay", "60", "ctrl+shift+u", *f"{ord(char):x}", "space")

    def geometry(self, window):
        """(width, height) of an X window, as xwininfo reports it."""
        out = self.run(["xwininfo", "-id", window]).stdout
        size = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            if key in ("Width", "Height"):
                size[key] = int(value)
        return size["Width"], size["Height"]

    def xprop(self, window, name):
        return self.run(["xprop", "-id", window, name]).stdout

    def request_close(self, window):
        """Sends `window` the request to close that the window manager sends
        for its close button (WM_DELETE_WINDOW), whatever holds the focus."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):  # XEvent: 24 longs
            _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

        connection = xlib.XOpenDisplay(self.name.encode())
        if not connection:
            raise HarnessError(f"cannot open display {self.name}")
        try:
            event = Event()
            event.message.type = 33  # ClientMessage
            event.message.window = int(window, 0)
            event.message.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
            event.message.format = 32
            event.message.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
            xlib.XSendEvent(connection, int(window, 0), 0, 0, ctypes.byref(event))
            xlib.XFlush(connection)
        finally:
            xlib.XCloseDisplay(connection)

    def screenshot(self, path):
        self.run(["import", "-window", "root", str(path)])

    def stop(self):
        atexit.unregister(self.stop)
        _end_group(self._wm)
        _end_group(self._xvfb)
        self._wm = self._xvfb = None
        self._sandbox.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_page_folder(folder, server_url="", index="control.html"):
    """A page folder holding the test pages, with `index` as index.html.
    `server_url` is the PageServer that control.js talks to; empty means
    the page's own origin."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for page in PAGES.iterdir():
        if page.is_dir():
            shutil.copytree(page, folder / page.name, dirs_exist_ok=True)
        else:
            shutil.copy(page, folder / page.name)
    shutil.copy(PAGES / index, folder / "index.html")
    (folder / "server.js").write_text(f"window.TIVAX_TEST_SERVER = {json.dumps(server_url)};\n")
    return str(folder)


def install_copy(binary, sandbox, page_folder=None, name=COPY_NAME):
    """Copies the program into a folder of the sandbox with `page_folder`
    (default: the folder beside `binary`) beside it as htmlui, so a
    production run loads that page."""
    target = Path(sandbox.path("install"))
    target.mkdir(exist_ok=True)
    page_folder = page_folder or Path(binary).parent / "htmlui"
    copy = target / name
    shutil.copy2(binary, copy)
    if (target / "htmlui").exists():
        shutil.rmtree(target / "htmlui")
    shutil.copytree(page_folder, target / "htmlui")
    return str(copy)


class _Pending:
    def __init__(self, server, command_id):
        self._server = server
        self.id = command_id

    def result(self, timeout=20):
        reply = self._server._wait_result(self.id, timeout)
        if not reply["ok"]:
            raise PageError(reply["message"])
        return reply["value"]


class PageServer:
    """Loopback HTTP server for test pages.

    GET serves files from `folder`; GET /control/next and POST
    /control/result carry scripts to pages running pages/control.js and
    their results back; every other POST is recorded in `posts` as
    (path, body text), and the path of every other GET in `gets`.
    `port=0` picks a free port; DEV_PORT takes the development address. It
    listens on `hosts`, both loopback addresses unless told otherwise; its
    origin is at the first."""

    def __init__(self, folder=None, port=0, start=True, hosts=("127.0.0.1", "::1")):
        self.folder = folder
        self.port = port
        self.hosts = hosts
        self.posts = []
        self.gets = []
        self.pages = []  # location.href of every page that asked for work
        self._lock = threading.Condition()
        self._commands = []
        self._results = {}
        self._handed = {}  # command id -> (page id, command) given to a poll
        self._next_id = 0
        self._page_ids = []  # (page id, href) in the order pages came up
        self._closing = False
        self._servers = []
        if start:
            self.start()

    @property
    def origin(self):
        host = self.hosts[0]
        return f"http://{'[' + host + ']' if ':' in host else host}:{self.port}"

    def url(self, path="/"):
        return self.origin + path

    def start(self):
        handler = self._handler_class()
        for host in self.hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            try:
                server = _Server((host, self.port), handler, family)
            except OSError:
                if family == socket.AF_INET6 and self._servers:
                    continue  # no IPv6 loopback here
                raise
            self._servers.append(server)
            self.port = server.server_address[1]
        for server in self._servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        with self._lock:
            self._closing = True
            self._lock.notify_all()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- driving pages ---------------------------------------------------
    def submit(self, code, href=None):
        """Queues `code`, the body of an async function, for the page that
        announced itself last (with location.href `href`, when given);
        returns a handle whose result() is the function's value."""
        with self._lock:
            self._next_id += 1
            self._commands.append({"id": self._next_id, "code": code, "href": href})
            self._lock.notify_all()
            return _Pending(self, self._next_id)

    def evaluate(self, code, timeout=20, href=None):
        return self.submit(code, href).result(timeout)

    def call(self, name, *args, timeout=20, href=None):
        """window.tivax.<name>(...args) in the page: its value, or PageError."""
        return self.evaluate(f"return await window.tivax[{json.dumps(name)}](...{json.dumps(list(args))});",
                             timeout, href)

    def navigate(self, url, timeout=30, href=None):
        """Sends the page (the one at `href`, when given) to `url` and waits
        until a page there (served by this server) has come up."""
        seen = len(self.pages)
        self.submit(f"setTimeout(() => {{ location.href = {json.dumps(url)}; }}, 0);", href).result()
        return self.wait_for_page(timeout, count=seen + 1)[-1]

    def wait_for_page(self, timeout=30, count=1):
        """Waits until `count` page loads have asked for work; their hrefs.
        Scripts go to the page that came up last."""
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.pages) >= count, timeout):
                raise HarnessError(f"no page of {self.origin} came up within {timeout}s (seen: {self.pages})")
            return list(self.pages)

    def wait_for_post(self, path, timeout=20):
        with self._lock:
            found = lambda: [body for p, body in self.posts if p == path]
            if not self._lock.wait_for(found, timeout):
                raise HarnessError(f"nothing was posted to {path} within {timeout}s (posts: {self.posts})")
            return found()

    def _wait_result(self, command_id, timeout):
        with self._lock:
            if not self._lock.wait_for(lambda: command_id in self._results, timeout):
                raise HarnessError(f"the page gave no result for command {command_id} within {timeout}s")
            return self._results.pop(command_id)

    def _next_command(self, page, href, got):
        """Hands a script to `page` when it is the latest page with the
        href the script wants; polls of a page that has gone away get none.
        `got` is the last script the page received: scripts handed to it
        after that one went to a poll it gave up, and are queued again."""
        with self._lock:
            if href is not None:
                self.pages.append(href)
                self._page_ids.append((page, href))
                self._lock.notify_all()
            for command_id, (holder, command) in sorted(self._handed.items()):
                if holder == page:
                    del self._handed[command_id]
                    if command_id > got:
                        self._commands.append(command)
            self._commands.sort(key=lambda command: command["id"])

            def mine():
                for command in self._commands:
                    wanted = [pid for pid, seen in self._page_ids if command["href"] in (None, seen)]
                    if wanted and wanted[-1] == page:
                        return command
                return None

            self._lock.wait_for(lambda: self._closing or mine(), 5)
            command = None if self._closing else mine()
            if command is not None:
                self._commands.remove(command)
                self._handed[command["id"]] = (page, command)
            return command

    def _handler_class(self):
        owner = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=owner.folder or os.devnull, **kwargs)

            def log_message(self, *args):
                pass

            def end_headers(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def _reply(self, status, body=b"", kind="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/control/next":
                    query = urllib.parse.parse_qs(url.query)
                    command = owner._next_command(query.get("id", [None])[0], query.get("href", [None])[0],
                                                  int(query.get("got", ["0"])[0]))
                    if command is None:
                        self._reply(204)
                    else:
                        self._reply(200, json.dumps(command).encode(), "application/json")
                    return
                with owner._lock:
                    owner.gets.append(self.path)
                if owner.folder is None:
                    self._reply(404)
                    return
                super().do_GET()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                path = urllib.parse.urlsplit(self.path).path
                with owner._lock:
                    if path == "/control/result":
                        reply = json.loads(body)
                        owner._results[reply["id"]] = reply
                        owner._handed.pop(reply["id"], None)
                    else:
                        owner.posts.append((path, body))
                    owner._lock.notify_all()
                self._reply(204)

        return Handler


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, family):
        self.address_family = family
        super().__init__(address, handler)

    def handle_error(self, request, client_address):
        pass  # pages that navigate away drop their long polls

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


class Copies:
    """`count` copies of the program started in the same instant inside
    `namespace`, sharing `sandbox` as their home, as a launcher that fires
    twice starts them. A launcher in the namespace forks one child per copy;
    each child waits on one pipe and execs the program once the pipe
    closes. `runs[i]` holds copy i's pid in the namespace, its output and,
    once it has ended, its exit status."""

    _LAUNCH = ("import os, sys\n"
               "binary, count, logs = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
               "go, ready = os.pipe()\n"
               "pids = []\n"
               "for i in range(count):\n"
               "    pid = os.fork()\n"
               "    if pid == 0:\n"
               "        os.close(ready)\n"
               "        for fd, name in ((1, 'out'), (2, 'err')):\n"
               "            os.dup2(os.open(f'{logs}/{i}.{name}', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), fd)\n"
               "        os.read(go, 1)\n"
               "        os.execv(binary, [binary])\n"
               "    pids.append(pid)\n"
               "os.close(go)\n"
               "print(*pids, flush=True)\n"
               "os.close(ready)\n"
               "for _ in pids:\n"
               "    pid, status = os.wait()\n"
               "    print(pid, os.waitstatus_to_exitcode(status), flush=True)\n")

    class Run:
        def __init__(self, pid, logs, index):
            self.pid = pid
            self.status = None
            self._out = Path(logs) / f"{index}.out"
            self._err = Path(logs) / f"{index}.err"

        @property
        def stdout(self):
            return self._out.read_text(errors="replace") if self._out.exists() else ""

        @property
        def stderr(self):
            return self._err.read_text(errors="replace") if self._err.exists() else ""

    def __init__(self, binary, display, sandbox, namespace, count):
        self.display = display
        environment = dict(sandbox.env(), DISPLAY=display.name)
        environment.update(sanitizer_env(environment))
        logs = tempfile.mkdtemp(prefix="copies-", dir=sandbox.path())
        self._launcher = subprocess.Popen(
            namespace.command([sys.executable, "-c", self._LAUNCH, binary, str(count), logs], sandbox.home),
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, cwd=sandbox.home,
            start_new_session=True)
        atexit.register(self.stop)
        pids = [int(pid) for pid in self._launcher.stdout.readline().split()]
        if len(pids) != count:
            self.stop()
            raise HarnessError("the launcher did not start the copies")
        self.runs = [self.Run(pid, logs, index) for index, pid in enumerate(pids)]
        self._by_pid = {run.pid: run for run in self.runs}
        self._collector = threading.Thread(target=self._collect, daemon=True)
        self._collector.start()

    def _collect(self):
        for line in self._launcher.stdout:
            pid, status = map(int, line.split())
            self._by_pid[pid].status = status

    def windows(self):
        return self.display.windows(Shell.TITLE)

    def settle(self, timeout=60):
        """Waits until every copy has either ended or shown a window and
        returns (the copies that ended, the windows shown)."""
        def settled():
            ended = [run for run in self.runs if run.status is not None]
            windows = self.windows()
            return (ended, windows) if len(ended) + len(windows) >= len(self.runs) else None
        return wait_until(settled, timeout, "every copy to end or show its window", interval=0.05)

    def stop(self):
        atexit.unregister(self.stop)
        _end_group(self._launcher)
        if self._launcher.stdout is not None and not self._launcher.stdout.closed:
            if getattr(self, "_collector", None) is not None:
                self._collector.join(5)  # the launcher has gone: its output ends
            self._launcher.stdout.close()


def sanitizer_env(env):
    """Sanitizer settings for a run of an ASan build: full stacks, so that
    lsan.supp can tell the system libraries' leaks from ours, and UBSan's
    stacks for any report."""
    asan = env.get("ASAN_OPTIONS", "")
    lsan = env.get("LSAN_OPTIONS", "")
    ubsan = env.get("UBSAN_OPTIONS", "")
    if "fast_unwind_on_malloc" not in asan:
        asan = ":".join(filter(None, [asan, "fast_unwind_on_malloc=0"]))
    if "suppressions" not in lsan:
        lsan = ":".join(filter(None, [lsan, f"suppressions={HERE / 'lsan.supp'}", "print_suppressions=0"]))
    if "print_stacktrace" not in ubsan:
        ubsan = ":".join(filter(None, [ubsan, "print_stacktrace=1"]))
    return {"ASAN_OPTIONS": asan, "LSAN_OPTIONS": lsan, "UBSAN_OPTIONS": ubsan}


class Shell:
    """One run of the program on a Display, with a Sandbox as its home.

    The program runs in `namespace` (a PidNamespace; by default one of its
    own, ended with the run). `process` is the wrapper that entered the
    namespace: its exit status is the program's, and its process group
    holds the program and WebKit's processes. `pid` is the program's pid
    here (for signals), `window_pid` the one its windows carry."""

    TITLE = "^Tivax$"

    def __init__(self, binary, display, sandbox, app_mode=None, env=None, namespace=None, args=()):
        self.display = display
        self.sandbox = sandbox
        environment = dict(sandbox.env(), DISPLAY=display.name)
        environment.update(sanitizer_env(environment))
        if app_mode is not None:
            environment["APP_MODE"] = app_mode
        environment.update(env or {})
        logs = Path(sandbox.path("logs"))
        logs.mkdir(exist_ok=True)
        run = len(list(logs.glob("*.out")))
        self._out_path = logs / f"{run}.out"
        self._err_path = logs / f"{run}.err"
        self._own_namespace = namespace is None
        self.namespace = namespace or PidNamespace()
        self._window = None
        with open(self._out_path, "wb") as out, open(self._err_path, "wb") as err:
            self.process = subprocess.Popen(self.namespace.command([binary, *args], sandbox.home), env=environment,
                                            stdout=out, stderr=err, cwd=sandbox.home, start_new_session=True)
        atexit.register(self.stop)
        self.pid = self.window_pid = None
        # The wrapper forks the program into the namespace; a program that
        # ends at once (the guard's refusal) may be gone before it is seen.
        def started():
            children = _children(self.process.pid)
            return children[0] if children else self.process.poll() is not None
        found = wait_until(started, 10, "the program to start", interval=0.01)
        if found is not True:
            self.pid = found
            try:
                self.window_pid = _namespace_pid(found)
            except (OSError, HarnessError):
                pass  # it has ended already

    @property
    def stdout(self):
        return self._out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self._err_path.read_text(errors="replace")

    def window(self, timeout=30):
        """The main window's X id, once it is mapped. Pids inside different
        namespaces may be equal, so windows that another run on the same
        display has claimed are passed over."""
        if self._window is None:
            def find():
                if self.process.poll() is not None:
                    raise HarnessError(f"the program ended ({self.process.returncode}) before its window showed;"
                                       f" stdout: {self.stdout.strip()!r}; stderr: {self.stderr[-2000:]}")
                if self.window_pid is None:
                    return None
                found = [window for window in self.display.windows(self.TITLE, pid=self.window_pid)
                         if window not in self.display.claimed]
                return found[0] if found else None
            self._window = wait_until(find, timeout, "the Tivax window")
            self.display.claimed.add(self._window)
        return self._window

    def activate(self):
        self.display.xdotool("windowactivate", "--sync", self.window())

    def close(self, timeout=20):
        """Closes the main window as a user does (the window manager's close
        key) and returns the exit status."""
        self.activate()
        self.display.xdotool("key", "--clearmodifiers", "alt+F4")
        return self.wait(timeout)

    def signal(self, number):
        """Sends signal `number` to the program itself."""
        os.kill(self.pid, number)

    def wait(self, timeout=20):
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the program did not end within {timeout}s") from None
        self._forget_window()
        return status

    def _forget_window(self):
        if self._window is not None:
            self.display.claimed.discard(self._window)
            self._window = None

    def stop(self):
        atexit.unregister(self.stop)
        _end_group(self.process)
        self._forget_window()
        if self._own_namespace:
            self.namespace.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
