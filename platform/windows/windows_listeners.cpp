// Listening sockets from the IP helper's TCP tables (the owner's process id
// in each row), their owners from each process's token.
#include "windows_listeners.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "windows_users.hpp"

namespace tivax::platform::windows_listeners {
namespace {

std::string owner_of(DWORD pid) {
    std::string user;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        user = windows_users::token_user(process).sid;
        CloseHandle(process);
    }
    return user.empty() ? "process " + std::to_string(pid) + ", whose user cannot be read" : user;
}

// The table grows between the call that sizes it and the one that fills it
// when a socket opens meanwhile: asked a few times.
std::vector<unsigned char> listener_table(ULONG family) {
    std::vector<unsigned char> table;
    ULONG size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result =
            GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        table.resize(size);
    }
    return {};
}

unsigned port_of(DWORD network_order) { return ntohs(static_cast<u_short>(network_order)); }

}  // namespace

std::vector<dev_server::Listener> read_listeners(unsigned port) {
    std::vector<dev_server::Listener> listeners;
    const auto v4 = listener_table(AF_INET);
    if (v4.size() >= sizeof(MIB_TCPTABLE_OWNER_PID)) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (port_of(row.dwLocalPort) != port) continue;
            listeners.push_back({dev_server::listener_address(reinterpret_cast<const unsigned char*>(&row.dwLocalAddr), 4),
                                 port, owner_of(row.dwOwningPid)});
        }
    }
    const auto v6 = listener_table(AF_INET6);
    if (v6.size() >= sizeof(MIB_TCP6TABLE_OWNER_PID)) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (port_of(row.dwLocalPort) != port) continue;
            listeners.push_back({dev_server::listener_address(row.ucLocalAddr, 16), port, owner_of(row.dwOwningPid)});
        }
    }
    return listeners;
}

std::string current_user() { return windows_users::token_user(GetCurrentProcess()).sid; }

}  // namespace tivax::platform::windows_listeners
