// Who holds a TCP socket of this machine, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6). A loopback port is open to every
// account of the machine, and TCP says nothing about who answers; these
// tables do: each socket's owning uid, its state and its inode, which the
// holding process's descriptors name ("socket:[<inode>]" under
// /proc/<pid>/fd).
//
// A socket that the kernel has accepted but its listener has not yet taken
// from the queue already has its row, with the listener's uid and inode 0.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

// One row of a socket table. Addresses are IPv6, an IPv4 one mapped
// (::ffff:a.b.c.d), so rows of both tables compare alike.
struct TcpSocketRow {
  using Address = std::array<uint8_t, 16>;
  Address local{};
  uint16_t local_port = 0;
  Address remote{};
  uint16_t remote_port = 0;
  int state = 0;  // the kernel's TCP state: 1 established, 10 listen
  uid_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no process holds yet
};

inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

// The rows of one table's text (v6: the tcp6 table's layout). The header line
// and malformed lines are skipped.
std::vector<TcpSocketRow> ParseTcpTable(std::string_view text, bool v6);

// The rows of both tables of this machine (a missing tcp6 table, on a system
// without IPv6, counts as empty). Errors: "read /proc/net/tcp: <reason>".
errs::Result<std::vector<TcpSocketRow>> ReadTcpTables();

// The owner of the far end of the connected TCP socket fd, when that end is
// on this machine (the kernel's row whose local end is fd's peer and whose
// remote end is fd's own address). Errors: "peer socket: <reason>", "peer
// socket not found" (the far end is not on this machine, or has gone).
errs::Result<TcpSocketRow> LocalPeerSocket(int fd);

// The listening sockets on port (any local address).
std::vector<TcpSocketRow> ListenersOn(const std::vector<TcpSocketRow>& rows, uint16_t port);

// True when process pid holds the socket with that inode among its
// descriptors. False too when its descriptors cannot be read (another
// account's process, a process that has exited).
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

}  // namespace pelmo::platform
