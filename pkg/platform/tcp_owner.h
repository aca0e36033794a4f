// Who answers on a loopback TCP port. Every account of the machine may listen
// on a free loopback port (or on a well-known one before its service starts),
// and TCP says nothing about who answers; the kernel knows. Before a client
// sends a token or a prompt to a loopback port it asks, through the kernel's
// socket diagnostics (netlink NETLINK_SOCK_DIAG, sock_diag(7)), who holds
// the far end of the connection it has just made and the listener behind it.
// Each question is an exact lookup of one socket, so its cost does not grow
// with the number of sockets on the machine (reading /proc/net/tcp does: it
// lists them all).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

// The port is held by another account, or not by the expected process: the
// caller must send nothing on the connection.
inline constexpr errs::Sentinel kNotOurListener{"the port is not ours"};
// The kernel could not say who holds the port (no socket diagnostics, or the
// far end is not a socket of this machine, or it has gone): the caller must
// send nothing either.
inline constexpr errs::Sentinel kListenerUnknown{"cannot tell who holds the port"};

// Whether the TCP socket fd, connected to a port of this machine, reaches a
// listener of this account (the effective uid): the far end of the connection
// must be held by this account (another account may have taken the port),
// and so must the listener that takes the port's connections. When pid is
// above zero, that listener must also be held by process pid (a stale pid
// file names a process that is gone, or a port that has changed hands).
// IPv4, IPv6 and IPv4-mapped IPv6 connections alike.
//
// Ask once per connection, after connect and before the first byte is sent.
// Each call makes one or two exact kernel lookups; the pid check reads that
// one process's descriptor folder, and is remembered per pid (with the
// listener's socket), so reconnects to the same daemon do not read it again.
// Safe for concurrent use.
//
// Errors, each with the port: kNotOurListener ("port <n> is held by uid <u>,
// not by us (uid <me>)", "port <n> is not held by pid <pid>");
// kListenerUnknown (the kernel lacks socket diagnostics: "... refusing to
// send"; the far end is not a socket of this machine or has closed; a socket
// that is not TCP over IP or not connected).
errs::Status VerifyOwnListener(int fd, int64_t pid = 0);

// True when process pid holds the socket with that inode among its
// descriptors. False too when its descriptors cannot be read (another
// account's process, a process that has exited). Reads only that process's
// descriptor folder.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

}  // namespace pelmo::platform
