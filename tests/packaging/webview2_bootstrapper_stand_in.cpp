// Stands in for Microsoft's WebView2 bootstrapper in the installer's test:
// "installs" the Runtime the way the real one shows it, as the per-user
// client key's version (pv), and keeps its command line beside it so the
// test sees how the installer ran it.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    HKEY key = nullptr;
    const wchar_t* client = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    if (RegCreateKeyExW(HKEY_CURRENT_USER, client, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 2;
    wchar_t arguments[512] = L"";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) wcsncat(arguments, L" ", 511 - wcslen(arguments));
        wcsncat(arguments, argv[i], 511 - wcslen(arguments));
    }
    const wchar_t version[] = L"120.0.2210.91";
    auto set = [key](const wchar_t* name, const wchar_t* text) {
        auto bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
    };
    bool ok = set(L"pv", version) && set(L"stand-in arguments", arguments);
    RegCloseKey(key);
    return ok ? 0 : 3;
}
