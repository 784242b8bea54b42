// Listening sockets from libproc: this user's processes, each one's file
// descriptors, and the TCP record of each socket among them.
#include "macos_listeners.hpp"

#include <arpa/inet.h>
#include <libproc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tivax::platform::macos_listeners {
namespace {

// Room for a few more entries than were counted: the table may grow
// between the call that counts and the one that fills.
template <typename Entry, typename Fill>
std::vector<Entry> read_table(int counted_bytes, Fill fill) {
    if (counted_bytes <= 0) return {};
    std::vector<Entry> entries(static_cast<std::size_t>(counted_bytes) / sizeof(Entry) + 16);
    const int filled = fill(entries.data(), static_cast<int>(entries.size() * sizeof(Entry)));
    entries.resize(filled > 0 ? static_cast<std::size_t>(filled) / sizeof(Entry) : 0);
    return entries;
}

}  // namespace

std::vector<dev_server::Listener> read_own_listeners(unsigned port) {
    const uid_t uid = ::getuid();
    const std::string me = dev_server::owner_of_uid(uid);
    std::vector<dev_server::Listener> listeners;
    const auto pids = read_table<pid_t>(proc_listpids(PROC_UID_ONLY, uid, nullptr, 0), [&](pid_t* into, int bytes) {
        return proc_listpids(PROC_UID_ONLY, uid, into, bytes);
    });
    for (const pid_t pid : pids) {
        if (pid <= 0) continue;
        const auto files = read_table<proc_fdinfo>(proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0),
                                                   [&](proc_fdinfo* into, int bytes) {
                                                       return proc_pidinfo(pid, PROC_PIDLISTFDS, 0, into, bytes);
                                                   });
        for (const auto& file : files) {
            if (file.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
            socket_fdinfo info{};
            if (proc_pidfdinfo(pid, file.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != static_cast<int>(sizeof info)) {
                continue;
            }
            if (info.psi.soi_kind != SOCKINFO_TCP || info.psi.soi_proto.pri_tcp.tcpsi_state != TSI_S_LISTEN) continue;
            const in_sockinfo& bound = info.psi.soi_proto.pri_tcp.tcpsi_ini;
            if (ntohs(static_cast<std::uint16_t>(bound.insi_lport)) != port) continue;
            unsigned char address[16];
            static_assert(sizeof bound.insi_laddr == sizeof address);
            std::memcpy(address, &bound.insi_laddr, sizeof address);
            listeners.push_back(socket_listener((bound.insi_vflag & INI_IPV4) != 0, (bound.insi_vflag & INI_IPV6) != 0,
                                                address, port, me));
        }
    }
    return listeners;
}

}  // namespace tivax::platform::macos_listeners
