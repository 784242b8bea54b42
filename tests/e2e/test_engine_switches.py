"""The web engine's environment switches: the production preview honours
none of them (no inspector port, the web process still in its sandbox, the
page working, and every other variable as it was), while development keeps
them for page developers."""

import contextlib
import os
import socket
import unittest

import harness
from test_window import Rig

# Each switch with a value that would take effect. The folders and the file
# need not exist for the switch to be read.
def switches(home, inspector_port, http_inspector_port):
    return {
        "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector_port}",
        "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_inspector_port}",
        "WEBKIT_INSPECTOR_RESOURCES_PATH": home.path("inspector"),
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX": "1",
        "WEBKIT_INJECTED_BUNDLE_PATH": home.path(),
        "WEBKIT_EXEC_PATH": home.path("exec"),
        "WEBKIT2_PAUSE_WEB_PROCESS_ON_LAUNCH": "1",
        "WEBKIT_TLS_CAFILE_PEM": home.path("ca.pem"),
        "WEBKIT_GST_ALLOWED_URI_PROTOCOLS": "tivax,ftp",
        "JSC_useSharedArrayBuffer": "1",
        "JSC_exposeInternalModuleLoader": "1",
    }


# Names next to the switches, each with an odd value: they must reach the
# web process exactly as they were.
NEIGHBOURS = {
    # Kept, and it puts the web process in its sandbox, which must still run.
    "WEBKIT_FORCE_SANDBOX": "1",
    "WEBKIT_INSPECTOR_SERVERS": "127.0.0.1:1",
    "XJSC_useJIT": "0",
    "jsc_useSharedArrayBuffer": "1",
    "TIVAX_E2E_EMPTY": "",
    "TIVAX_E2E_LONG": "v" * 65536,
    "TIVAX_E2E_BYTES": os.fsdecode(b"\xff\xfe\x80 not UTF-8"),
}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def program_processes(shell):
    """Pids of the program and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    found, level = [], [shell.pid]
    while level:
        found += level
        level = [pid for pid, parent in parents.items() if parent in level]
    return found


def listening_ports(shell):
    """The TCP ports the program and its children listen on, each read in
    the process's own network namespace (the web process has one of its
    own in its sandbox)."""
    ports = set()
    for pid in program_processes(shell):
        try:
            held = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
            for table in ("tcp", "tcp6"):
                with open(f"/proc/{pid}/net/{table}") as lines:
                    for line in list(lines)[1:]:
                        fields = line.split()
                        if fields[3] == "0A" and f"socket:[{fields[9]}]" in held:  # LISTEN
                            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            continue  # ended meanwhile
    return ports


def process_name(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split("(", 1)[1].rsplit(")", 1)[0]


def web_process(shell):
    found = [pid for pid in program_processes(shell) if process_name(pid) == "WebKitWebProces"]
    if not found:
        raise harness.HarnessError("no web process below the program")
    return found[0]


def sandboxed(shell, pid):
    """Whether `pid` runs in a mount namespace other than the program's,
    as WebKit's bubblewrap sandbox puts it."""
    return os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink(f"/proc/{shell.pid}/ns/mnt")


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as block:
        entries = [entry.split(b"=", 1) for entry in block.read().split(b"\0") if entry]
    return {os.fsdecode(name): os.fsdecode(value) for name, value in entries}


class ProductionTest(unittest.TestCase):
    """The production preview, started with every switch set."""

    def start(self, extra_env):
        rig = Rig(self.addCleanup, extra_env=extra_env)
        shell = rig.start(rig.install_production())
        page = rig.server.wait_for_page()[0]
        # The page works: its bridge answers.
        self.assertEqual(rig.server.call("get_user_folder", href=page), rig.home.home)
        return rig, shell, page

    def assert_nothing_honoured(self, rig, shell, page, switch_names):
        self.assertEqual(listening_ports(shell), set(), "the program listens")
        pid = web_process(shell)
        self.assertTrue(sandboxed(shell, pid), "the web process runs outside its sandbox")
        web_environment = environment_of(pid)
        self.assertEqual(sorted(set(switch_names) & set(web_environment)), [])
        self.assertEqual({name: web_environment.get(name) for name in NEIGHBOURS}, NEIGHBOURS)
        self.assertEqual(rig.server.evaluate("return typeof SharedArrayBuffer", href=page), "undefined")

    def test_every_switch_is_withheld_and_nothing_else_changes(self):
        home = harness.Sandbox()
        self.addCleanup(home.cleanup)
        values = switches(home, free_port(), free_port())
        rig, shell, page = self.start({**values, **NEIGHBOURS})
        self.assert_nothing_honoured(rig, shell, page, values)

    def test_odd_values_are_withheld_alike(self):
        odd = ["", "x" * 65536, os.fsdecode(b"\xff\xfe\x80 not UTF-8")]
        home = harness.Sandbox()
        self.addCleanup(home.cleanup)
        values = {name: odd[n % len(odd)] for n, name in enumerate(switches(home, 0, 0))}
        rig, shell, page = self.start({**values, **NEIGHBOURS})
        self.assert_nothing_honoured(rig, shell, page, values)


class SandboxedEndingTest(unittest.TestCase):
    """With the sandbox on, WebKit's helpers run below bubblewrap: the close
    still waits for the network process, so what the page stored is kept."""

    def test_web_data_written_before_the_close_is_kept(self):
        rig = Rig(self.addCleanup, extra_env={"WEBKIT_FORCE_SANDBOX": "1"})
        program = rig.install_production()
        shell = rig.start(program)
        page = rig.server.wait_for_page()[0]
        self.assertTrue(sandboxed(shell, web_process(shell)))
        rig.server.evaluate("localStorage.setItem('e2e-sandboxed', 'kept');", href=page)
        self.assertEqual(shell.close(), 0, shell.stderr[-2000:])
        loads = len(rig.server.pages)
        shell = rig.start(program)
        page = rig.server.wait_for_page(count=loads + 1)[-1]
        self.assertEqual(rig.server.evaluate("return localStorage.getItem('e2e-sandboxed')", href=page), "kept")
        self.assertEqual(shell.close(), 0)


class DevelopmentTest(unittest.TestCase):
    """Development keeps the switches: each inspector variable opens its
    port, the sandbox can be turned off, the script engine takes its
    options."""

    def test_switches_take_effect(self):
        # With both inspector variables set WebKit serves only the HTTP one
        # at its port, so each has a run of its own.
        for inspector in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"):
            with self.subTest(inspector), contextlib.ExitStack() as stack:
                rig = Rig(stack.callback, app_mode="dev", port=harness.DEV_PORT)
                rig.server.folder = harness.make_page_folder(rig.home.path("site"))
                port = free_port()
                rig.env.update({
                    inspector: f"127.0.0.1:{port}",
                    "WEBKIT_FORCE_SANDBOX": "1",
                    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
                    "JSC_useSharedArrayBuffer": "1",
                })
                shell = rig.start(harness.install_copy(harness.BINARY, rig.home))
                page = rig.server.wait_for_page()[0]
                self.assertEqual(rig.server.evaluate("return typeof SharedArrayBuffer", href=page), "function")
                self.assertFalse(sandboxed(shell, web_process(shell)))
                harness.wait_until(lambda: port in listening_ports(shell), 20, f"the port of {inspector} to open")


if __name__ == "__main__":
    harness.main()
