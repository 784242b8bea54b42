// The web engines' own environment switches that the shipped program does
// not honour: one table per engine, and which of them a run mode removes.
//
// Each engine reads these from the process environment, ahead of anything
// the program asks for. In production every one listed here is removed from
// the program's own environment before the first web view exists, so its web
// processes never see them either; development keeps them all, since page
// developers use the inspector. A variable whose effect reaches no further
// than the person who set it (the loader's LD_* and DYLD_*, toolkit modules,
// logging) is not listed: whoever sets those already runs code as the user.
#pragma once

#include <span>
#include <string_view>

namespace tivax::platform::engine_switches {

enum class Engine { webkitgtk, webview2, wkwebview };

struct Switch {
    std::string_view name;
    bool prefix = false;     // covers every variable whose name begins with `name`
    std::string_view effect;  // what it would do, for the README's table and reviews
};

// WebKitGTK 4.1 (read in its 2.50 source). Some act only in WebKit's
// developer builds; they are removed all the same, so a build that honours
// them cannot be opened up either. WEBKIT_FORCE_SANDBOX stays: it can only
// turn the web processes' sandbox on.
inline constexpr Switch webkitgtk[] = {
    {"WEBKIT_INSPECTOR_SERVER", false, "opens the remote inspector on a TCP address"},
    {"WEBKIT_INSPECTOR_HTTP_SERVER", false, "opens the remote inspector over HTTP and WebSocket on a TCP address"},
    {"WEBKIT_INSPECTOR_RESOURCES_PATH", false, "serves the inspector's own pages from another folder"},
    {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", false, "runs the web processes without their sandbox"},
    {"WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX", false, "lets sandboxed web processes trace and profile"},
    {"WEBKIT_INJECTED_BUNDLE_PATH", false, "loads the injected bundle library into every web process from another folder"},
    {"WEBKIT_EXEC_PATH", false, "developer builds: starts the web and network processes from another folder"},
    {"WEBKIT2_PAUSE_WEB_PROCESS_ON_LAUNCH", false, "developer builds: each web process waits 30 s for a debugger"},
    {"WEBKIT_TLS_CAFILE_PEM", false, "developer builds: trusts the certificate authorities of another file"},
    {"WEBKIT_GST_ALLOWED_URI_PROTOCOLS", false, "lets media elements open more URL schemes"},
    {"JSC_", true, "sets the script engine's options (JSC_useSharedArrayBuffer, JSC_exposeInternalModuleLoader, ...)"},
};

// The WebView2 loader (CreateCoreWebView2EnvironmentWithOptions). Windows
// compares variable names without regard to letter case.
inline constexpr Switch webview2[] = {
    {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", false,
     "adds browser arguments, --remote-debugging-port among them"},
    {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", false, "runs the browser processes from another folder"},
    {"WEBVIEW2_USER_DATA_FOLDER", false, "keeps the web data in another folder"},
    {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", false, "prefers a preview channel of the Runtime"},
    {"WEBVIEW2_RELEASE_CHANNELS", false, "picks the channels of the Runtime that may be used"},
    {"WEBVIEW2_CHANNEL_SEARCH_KIND", false, "searches the preview channels of the Runtime first"},
    {"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", false, "opens a pipe for a script debugger"},
    {"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", false, "makes the page wait for a script debugger"},
};

// WKWebView: the app's own process runs under the hardened runtime, which
// ignores DYLD_*. The script engine reads its options in every process, and
// libxpc hands the variables named __XPC_<name> to WebKit's XPC services as
// <name>.
inline constexpr Switch wkwebview[] = {
    {"JSC_", true, "sets the script engine's options"},
    {"__XPC_", true, "passes variables on to WebKit's web, network and GPU processes"},
};

inline constexpr std::span<const Switch> table(Engine engine) {
    switch (engine) {
        case Engine::webkitgtk: return webkitgtk;
        case Engine::webview2: return webview2;
        case Engine::wkwebview: return wkwebview;
    }
    return {};
}

// What a run mode removes: the whole table in production, nothing in
// development.
inline constexpr std::span<const Switch> withheld(Engine engine, bool production) {
    return production ? table(engine) : std::span<const Switch>{};
}

// Whether `name` (a variable's name, compared byte for byte) is one of `switches`.
inline constexpr bool covers(std::span<const Switch> switches, std::string_view name) {
    for (const Switch& entry : switches) {
        if (entry.prefix ? name.starts_with(entry.name) : name == entry.name) return true;
    }
    return false;
}

}  // namespace tivax::platform::engine_switches
