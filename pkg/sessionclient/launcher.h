// Finding the history daemon (mnemor), and starting it when none runs.
//
// One mnemor serves every pelmo process of the user. It announces itself in
// a pid file (JSON with the loopback port it listens on) and answers
// GET /health there. EnsureRunning reads that file, checks the daemon's
// health and, when no healthy daemon is found, starts one as a detached
// background process and polls until it has published itself (or has
// exited, saying why on its standard error). It keeps no state between
// calls. Launchers that find no daemon at the same moment, in one process or
// in many, start one between them: the one holding the launch lock (a file
// beside the pid file, LaunchLockPath) looks again, starts the daemon and
// waits for it, and the others wait for the lock and then find that daemon.
// The daemon holds a lock of its own in its base directory for its life, so
// a daemon started beside a running one (by hand, or with another pid file)
// exits saying which one serves the folder.
//
// Only the loopback interface is ever contacted, and a port counts as the
// daemon only when it is verified as ours before anything is sent to it: the
// pid file may be stale (the daemon killed) and its port taken since by any
// account of the machine, which could answer /health just like mnemor. So
// every connection to the port, the health check's and the websocket's,
// first asks the kernel who holds the socket's far end
// (platform::VerifyOwnListener): it must belong to our own account, and the
// port's listener to the process the pid file names. Only then is the
// token sent (with the health question as with the websocket handshake,
// so that the daemon counts both as its owner's), and only then does the
// health answer count. A pelmo in a PID namespace of its own (a flatpak, bubblewrap or
// firejail terminal: same account, files and network) cannot see the
// daemon's process: where the pid file says the daemon's pid was taken in
// another namespace, or where the folder's lock says its holder is the
// process the pid file names, the listener being our account's is what is
// checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/sessionproto/pidfile.h"

namespace pelmo::sessionclient {

// The settings of one EnsureRunning call. A field left at its zero value
// takes its default when the call begins; negative numbers stay as they are.
struct SpawnOptions {
  // The daemon executable. Default: "mnemor" beside the running executable.
  std::string daemon_binary;
  // Default: "mnemor.pid" in the home state directory (~/.pelmo), which the
  // user-state-directory override does not move: every pelmo process of the
  // user must find the same daemon.
  std::string pid_file_path;
  // Passed to the daemon as --base-dir when set; empty lets it choose.
  std::string base_dir;
  // With the two durations below, how long a started daemon is waited for:
  // spawn_wait + (max_attempts - 1) * poll_interval (default 3, so 1.8 s);
  // below 1 nothing is checked or started. The daemon is started at most
  // once per call, and checked at short intervals meanwhile (kFirstPoll).
  int max_attempts = 0;
  // Default 500 ms.
  std::chrono::milliseconds poll_interval{0};
  // The first part of the wait, during which the caller's context is not
  // looked at (default 800 ms).
  std::chrono::milliseconds spawn_wait{0};
};

inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kDefaultPollInterval{500};
inline constexpr std::chrono::milliseconds kDefaultSpawnWait{800};
// The checks after a start: the first comes this soon, each later one half
// as long again after the one before, up to kMaxPoll apart. mnemor
// publishes itself some 50 ms after its start.
inline constexpr std::chrono::milliseconds kFirstPoll{10};
inline constexpr std::chrono::milliseconds kMaxPoll{50};
// The longest reason taken from the daemon's standard error.
inline constexpr size_t kReasonBytes = 300;
// The whole health exchange, connect included; it does not watch the
// caller's context.
inline constexpr std::chrono::milliseconds kHealthTimeout{1500};

// The record the daemon publishes in its pid file; the port and the token
// are used.
using sessionproto::PIDFile;
using sessionproto::ReadPIDFile;

// Where a running daemon is reached: its websocket address and the secret
// its pid file holds, which the connection presents on its handshake (see
// ClientOptions::token).
struct Endpoint {
  std::string url;    // "ws://127.0.0.1:<port>/ws"; empty: none
  std::string token;
  // The daemon's process, as its pid file names it, for the peer check of
  // every connection; 0 when it cannot be seen from here (the check then
  // proves the account alone).
  int64_t pid = 0;
};

// Makes sure a healthy daemon runs and gives its address and token, the url
// "ws://127.0.0.1:<port>/ws". Checks at once; when that fails starts the
// daemon (with "--pid-file <path>" and, when base_dir is set,
// "--base-dir <dir>") and checks again at short intervals (kFirstPoll,
// growing to kMaxPoll) until it answers, until it has exited, or until
// spawn_wait plus (max_attempts - 1) poll intervals have passed since the
// start. ctx is looked at only once spawn_wait has passed (and when the
// daemon has exited); then it gives ctx's own error. What the daemon writes
// on its standard error while it starts is the reason given when it never
// answers. Errors: those of ApplySpawnDefaults unchanged,
// "spawn daemon: <cause>", the context's error, or
// "mnemor unreachable after <n> attempts (bin=<path>, pidfile=<path>)",
// followed by ": <the daemon's last line>" when it said anything (see
// DaemonReason). max_attempts below 1 checks nothing and starts nothing.
// While another launcher of the same pid file is starting a daemon, waits
// for it within ctx (ctx's own error when ctx ends first), then looks again.
// Before it starts one, asks the lock of the folder the pid file's daemon
// serves: while the process the file names holds it (and is not stopping),
// that daemon is used when it answers and its listener is our account's,
// whatever the pid check could see; while another holds the folder a
// started daemon would serve (base_dir, else ~/.pelmo/sessions), nothing
// is started and the reason is "another mnemor (pid <n>) serves <dir>".
// Safe for concurrent use.
errs::Result<Endpoint> EnsureRunning(const kit::Context& ctx, SpawnOptions options);

// The steps of EnsureRunning, for callers that need only one of them.

// The lock file that launchers of the daemon of pid_file_path hold while one
// of them looks for it and starts it: "<pid file>.launch".
std::string LaunchLockPath(const std::string& pid_file_path);

// Fills the zero fields of options with their defaults, then checks that
// something exists at daemon_binary. Errors: "user home: <cause>" (no
// absolute home directory, only when pid_file_path is empty), "executable
// path: <cause>" (only when daemon_binary is empty), "daemon binary missing:
// <path>".
errs::Status ApplySpawnDefaults(SpawnOptions& options);

// The address and token of the daemon the pid file names, when that daemon
// answers its health check as mnemor; an empty url otherwise (no file, a
// symbolic link, a file another account owns, an unreadable or undecodable
// file, no pid, a port outside 1-65535, a port that
// platform::VerifyOwnListener does not pass for the file's pid (for our
// account alone when the file says that pid was taken in another PID
// namespace: sessionproto::PidSeenHere), no answer within kHealthTimeout, a
// status other than 200, or an answer that is not mnemor's).
Endpoint TryReachable(const std::string& pid_file_path);

// Starts the daemon detached: a session of its own, standard streams on
// /dev/null (standard error on stderr_fd when that is not -1), no other
// descriptor of ours, our environment and working directory. Nobody waits
// for it; it outlives pelmo. The start error is returned unchanged.
errs::Status SpawnDaemon(const std::string& binary, const std::vector<std::string>& args, int stderr_fd = -1);

// The reason in what a daemon wrote on its standard error before it gave
// up: its last non-blank line, trimmed, cut at a character boundary to
// kReasonBytes with "…" appended; empty when it wrote nothing.
std::string DaemonReason(std::string_view said);

}  // namespace pelmo::sessionclient
