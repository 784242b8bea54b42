#!/usr/bin/env python3
"""Breaks the Windows window on purpose, one realistic fault at a time, and
runs the Wine window cases meant to catch it: each fault is written into
platform/windows/, tivax.exe is rebuilt, the cases run, and the sources are
put back (also when this script is stopped). A fault the cases leave green is
a gap in the cases or the stand-in.

    break_the_window.py [NAME_PART...]     every fault, or those whose name holds a part

Run from anywhere after one build of scripts/wine-window-test; it runs each
case in a network namespace of its own (unshare -n, as root).
"""
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = "build/windows-cross"
W = "platform/windows/"

# name, [(file, old text, new text)...], the cases (-k patterns) that must fail
FAULTS = [
    ('frame navigations not checked',
     [(W + 'webview2_navigation.cpp',
       '                          if (stranger_could_answer(uri)) args->put_Cancel(TRUE);',
       '                          (void)uri;')],
     ['frame_navigations']),
    ('redirects let through',
     [(W + 'webview2_navigation.cpp',
       '                          const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);\n                          CoTaskMemFree(raw);\n                          // A page',
       '                          const std::string uri = utf8(raw != nullptr ? raw : L"", Conversion::lenient);\n                          CoTaskMemFree(raw);\n                          BOOL redirected = FALSE;\n                          if (SUCCEEDED(args->get_IsRedirected(&redirected)) && redirected) return;\n                          // A page')],
     ['redirects']),
    ('foreign document left in the top frame',
     [(W + 'webview2_page_loading.cpp',
       '            keep_the_app_shown();\n',
       '')],
     ['redirects']),
    ('non-http schemes not refused',
     [(W + 'webview2_navigation.cpp',
       '                          if (own_page_loading_) return;\n',
       '                          if (own_page_loading_) return;\n                          if (uri.rfind("http", 0) != 0 && uri.rfind("tivax", 0) != 0) return;\n')],
     ['redirects']),
    ('unresponsive renderer reloaded',
     [(W + 'webview2_page_loading.cpp',
       '    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {',
       '    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE && false) {')],
     ['process_failures']),
    ('unresponsive said each time',
     [(W + 'webview2_page_loading.cpp',
       '        if (!reported_unresponsive_) std::cerr',
       '        std::cerr')],
     ['process_failures']),
    ('helper process failures reloaded',
     [(W + 'webview2_page_loading.cpp',
       '    if (!browser_gone && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {',
       '    if (false) {')],
     ['process_failures']),
    ('recreated web view without the production settings',
     [(W + 'webview2_window.cpp',
       '    const BOOL development = debug_ ? TRUE : FALSE;',
       '    const BOOL development = debug_ || shown_ ? TRUE : FALSE;')],
     ['browser_process_deaths']),
    ('browser process revived before it exited',
     [(W + 'webview2_page_loading.cpp',
       '        if (environment5_ && !browser_exited_) return;\n',
       '')],
     ['browser_process_deaths']),
    ('failed controller creation not tried again',
     [(W + 'webview2_window.cpp',
       '                           ++creation_retries_ <= creation_retries_allowed;',
       '                           ++creation_retries_ <= 0;')],
     ['failed_creations']),
    ('controller creation tried again after ERROR_INVALID_STATE',
     [(W + 'webview2_window.cpp',
       '        const bool retry = why != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && why != E_ABORT &&',
       '        const bool retry = why != E_ABORT &&')],
     ['creation_failures']),
    ('environment failure leaves a hidden window',
     [(W + 'webview2_window.cpp',
       '        failure_ = start_failure(FAILED(result) ? result : E_POINTER);\n        DestroyWindow(hwnd_);\n        return;',
       '        return;')],
     ['creation_failures']),
    ('headers cut short',
     [(W + 'webview2_scheme.cpp',
       '    for (const auto& [name, value] : page.headers) {\n',
       '    for (const auto& [name, value] : page.headers) {\n        if (name == "Cache-Control") continue;\n')],
     ['headers_of']),
    ("workers' requests left to the deprecated filter",
     [(W + 'webview2_window.cpp',
       '    if (SUCCEEDED(webview_.As(&webview22))) {',
       '    if (false) {')],
     ['headers_of']),
    ('a call answered twice',
     [(W + 'webview2_messages.cpp',
       '    if (outcome.ok && SUCCEEDED(deliver(entry, id + ",\\"ok\\":true,\\"value\\":" + outcome.value + "}"))) return;',
       '    if (outcome.ok) deliver(entry, id + ",\\"ok\\":true,\\"value\\":" + outcome.value + "}");')],
     ['bridge_round']),
    ('frames exempt from the 4 MiB limit',
     [(W + 'webview2_bridge_calls.cpp',
       '    const bool too_large = posted.size() > max_message_bytes;',
       '    const bool too_large = !frame && posted.size() > max_message_bytes;')],
     ['script_contract']),
    ('picker not owned by the window',
     [(W + 'webview2_file_dialog.cpp',
       '    const HRESULT shown = dialog->Show(hwnd_);',
       '    const HRESULT shown = dialog->Show(nullptr);')],
     ['open_picker']),
    ("page's script dialogs off in production",
     [(W + 'webview2_window.cpp',
       '    check(settings->put_AreDefaultScriptDialogsEnabled(TRUE),',
       '    check(settings->put_AreDefaultScriptDialogsEnabled(development),')],
     ['settings_per_mode']),
    ('calls handled inside WebMessageReceived',
     [(W + 'webview2_bridge_calls.cpp',
       '    post([this, key, request = std::move(call->request), caller = std::move(caller)] {\n        dispatch(key, request, caller);\n    });',
       '    dispatch(key, call->request, caller);')],
     ['bridge_round', 'open_picker']),
    ('refusals answered inside the handler',
     [(W + 'webview2_bridge_calls.cpp',
       '        post([replies = replies_, key] { replies->answer(key, {false, call_too_large_message}); });',
       '        replies_->answer(key, {false, call_too_large_message});')],
     ['script_contract']),
    ('the error page after a renderer death taken for a failed load',
     [(W + 'webview2_page_loading.cpp',
       '    if (renderer_died_ && !succeeded) return;\n',
       '')],
     ['renderer_deaths']),
    ("a gone frame's answer handed to the top frame",
     [(W + "webview2_bridge_calls.cpp",
       "    if (frame) {\n        entry.frame = frame;\n    } else {\n        entry.view = webview_;\n    }",
       "    entry.frame = frame;\n    entry.view = webview_;"),
      (W + "webview2_messages.cpp",
       "    if (entry.frame) return entry.frame->PostWebMessageAsJson(text.c_str());",
       "    if (entry.frame && SUCCEEDED(entry.frame->PostWebMessageAsJson(text.c_str()))) return S_OK;")],
     ["script_contract"]),
]


def run_cases(patterns):
    selection = " ".join(f"-k '{pattern}'" for pattern in patterns)
    module = (f"python3 tests/webview2_stand_in/test_window_under_wine.py --tivax {BUILD}/tivax.exe "
              f"--loader {BUILD}/tests/webview2_stand_in/loader/WebView2Loader.dll --wine-run {BUILD}/wine-run "
              f"--wine-prefix {BUILD}/wine-prefix {selection}")
    script = (f"ip link set lo up && {BUILD}/wine-run --start && {module}; status=$?; "
              f"{BUILD}/wine-run --stop; exit $status")
    return subprocess.run(["unshare", "-n", "bash", "-c", script], capture_output=True, text=True)


def main():
    os.chdir(ROOT)
    wanted = sys.argv[1:]
    originals = {}

    def restore(*_):
        for path, text in originals.items():
            with open(path, "w") as file:
                file.write(text)
        originals.clear()

    signal.signal(signal.SIGTERM, lambda *_: (restore(), sys.exit(1)))
    caught_all = True
    try:
        for name, edits, patterns in FAULTS:
            if wanted and not any(part in name for part in wanted):
                continue
            for path, old, new in edits:
                text = originals.setdefault(path, open(path).read())
                current = open(path).read()
                if current.count(old) != 1:
                    sys.exit(f"{name}: the code changed, the fault no longer applies to {path}")
                with open(path, "w") as file:
                    file.write(current.replace(old, new))
            try:
                build = subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("TIVAX_JOBS", "2"),
                                        "--target", "tivax"], capture_output=True, text=True)
                if build.returncode != 0:
                    sys.exit(f"{name}: the broken window does not build:\n{build.stdout[-3000:]}")
                started = time.monotonic()
                cases = run_cases(patterns)
                failed = sorted(set(re.findall(r"^(?:FAIL|ERROR): (test_\w+)", cases.stderr, re.M)))
                why = next((line for line in cases.stderr.splitlines() if line.startswith("AssertionError")), "")
                verdict = "caught by " + ", ".join(failed) if cases.returncode != 0 else "NOT CAUGHT"
                caught_all &= cases.returncode != 0
                print(f"{name}: {verdict} ({time.monotonic() - started:.0f} s) {why[:200]}", flush=True)
            finally:
                restore()
    finally:
        restore()
        # The window as it is again.
        subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("TIVAX_JOBS", "2"), "--target", "tivax"],
                       capture_output=True)
    sys.exit(0 if caught_all else 1)


if __name__ == "__main__":
    main()
