// The mnemor program around its server: command line, directories, the pid
// file through which pelmo finds the daemon, the idle monitor, and the
// orderly stop on a signal or after a stretch without clients.
//
// Start-up:   open-file limit raised to its hard limit, directories (0700),
//             the folder lock, a fresh random token, server, bound port,
//             pid file (0600, never through a symbolic link), "mnemor
//             listening on 127.0.0.1:<port> (pid=<pid>, base=<dir>)".
// Serving:    until the stop context ends (main ties it to SIGINT/SIGTERM)
//             or the idle monitor has seen no client for the idle time-out.
// Stopping:   HTTP shutdown with kShutdownGrace, then the pid file is removed
//             when it still names this daemon; a second daemon that has
//             since published itself in the same file keeps its entry.
//
// One daemon per base directory: two daemons writing the same databases
// through two processes lose turns each acknowledged whenever one of them
// drops SQLite's locks. The daemon holds an exclusive lock on
// "<base dir>/mnemor.lock" (an open-file-description lock, which the kernel
// lets go when the process dies however it dies) from before it writes its
// pid file until it exits, and writes its pid into that file. A second
// daemon started on the folder exits at start-up naming the first ("another
// mnemor (pid <n>) serves <dir>"), unless the first is stopping: then it
// waits for it to go (kStoppingHolderWait) and takes over.
//
// The token is the daemon's only credential: it lives in memory and in the
// pid file, which only the user can read, and every websocket handshake
// must present it. It never appears in a log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/mnemor/server.h"
#include "pkg/platform/filelock.h"
#include "pkg/sessionproto/folder_lock.h"
#include "pkg/sessionproto/pidfile.h"

namespace pelmo::mnemor {

inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
inline constexpr std::chrono::milliseconds kIdleTick{5000};
inline constexpr std::chrono::seconds kShutdownGrace{5};
// The lock file in the base directory that the serving daemon holds.
using sessionproto::kFolderLockName;
// How long a start waits for a daemon that holds the folder and is
// stopping: its shutdown grace, and as long again for its last steps.
inline constexpr std::chrono::seconds kStoppingHolderWait{2 * kShutdownGrace};

struct DaemonOptions {
  // Empty: <home>/.pelmo/sessions.
  std::string base_dir;
  // Empty: <home>/.pelmo/mnemor.pid.
  std::string pid_file;
  // Stop after this long without a client; zero or less: never.
  std::chrono::milliseconds idle_timeout{kDefaultIdleTimeout};
  // How often the idle monitor looks at the connection count. Tests shorten it.
  std::chrono::milliseconds idle_tick{kIdleTick};
  // The server's ping time-out; zero: its default (60 s).
  std::chrono::milliseconds read_timeout{0};
  // The entry's own lines; none: StderrLogger("", false).
  LineLogger logger;
  // The server's lines; none: StderrLogger("mnemor ", true).
  LineLogger server_logger;
  // Starts Run's serving and idle-monitor threads; empty: the real way.
  kit::ThreadStarter starter;
};

// The pid file's record, text and reader are shared with pelmo.
using sessionproto::EncodePIDFile;
using sessionproto::PIDFile;
using sessionproto::ReadPIDFile;

// Replaces the file at path in one step (a reader sees the old or the new
// complete file), with mode 0600: it holds the token. A new file is written
// beside it without following links and renamed over the name, so a
// symbolic link planted there is never written through; a symbolic link
// (or anything but a regular file) at path is refused ("pid file <path> is
// a symbolic link").
errs::Status WritePIDFile(const std::string& path, const PIDFile& rec);

// Why Run returned.
enum class StopReason { kSignal, kIdle };

// One running daemon. Start, then Run on one thread; everything else is safe
// from any thread while Run runs.
class Daemon {
 public:
  // Settles the paths, creates the directories, takes the folder lock,
  // builds and binds the server and publishes the pid file. Errors carry the
  // texts that main prints behind "mnemor: ": "cannot resolve user home:
  // ...", "mkdir pid dir: ...", "mkdir base dir: ...", "lock base dir: ...",
  // "another mnemor (pid <n>) serves <dir>" (without the pid when the
  // holder is not known), "another mnemor (pid <n>) serves <dir> and is
  // stopping: ..." (it did not go in time, or stop ended first), "new token:
  // ...", "new server: ...", "listen: ...", "write pid file: ...". Nothing is
  // left running, no lock held and no pid file written on failure.
  static errs::Result<std::unique_ptr<Daemon>> Start(DaemonOptions options,
                                                     const kit::Context& stop = kit::Context::Background());
  // Stops serving at once (when Run was never called or has returned, this
  // only releases the server), then lets the folder lock go. Does not touch
  // the pid file.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves until stop ends or the idle monitor fires, then shuts the server
  // down (kShutdownGrace) and removes the pid file when it is still ours.
  // Errors: a thread Run needs could not start ("start <what>: ..."); what
  // did start is shut down and the pid file removed all the same.
  // REQUIRES: called once.
  errs::Result<StopReason> Run(const kit::Context& stop);

  int port() const { return port_; }
  // The secret clients present; tests read it here instead of from the file.
  const std::string& token() const { return token_; }
  const std::string& pid_file() const { return opts_.pid_file; }
  const std::string& base_dir() const { return opts_.base_dir; }
  Server& server() { return *server_; }

 private:
  explicit Daemon(DaemonOptions options) : opts_(std::move(options)) {}

  void Log(std::string_view line) const { opts_.logger(line); }
  // True when the pid file names this process and port.
  bool PIDFileIsOurs() const;

  DaemonOptions opts_;
  // Declared before server_, so it is let go only after every store the
  // server opened is closed.
  platform::FileLock folder_lock_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string token_;
};

// The command line, as main reads it. Each flag may have one or two leading
// dashes and its value after "=" or as the next argument; parsing stops at
// the first argument that is not a flag (and after "--"). "-h"/"-help" ask
// for the usage.
struct FlagResult {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  DaemonOptions options;  // kRun
  std::string message;    // kError: the parser's complaint, one line
};
// args excludes the program name.
FlagResult ParseFlags(const std::vector<std::string>& args);
// The usage text: a heading and the three public flags with their help texts.
std::string Usage();

}  // namespace pelmo::mnemor
