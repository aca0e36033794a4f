// Small process-wide facts and settings the entry and the front ends need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::platform {

// True when fd is a terminal.
bool IsTerminal(int fd);

// True when fd is a character device (a terminal, /dev/null, ...). Stdin that
// is not one is a pipe or a file the user redirected. A descriptor that
// cannot be inspected counts as a character device, so nothing is read from
// it as piped input.
bool IsCharDevice(int fd);

// The absolute path of the running executable.
errs::Result<std::string> ExecutablePath();

// The kernel's name of the PID namespace this process lives in, as
// /proc/self/ns/pid reads ("pid:[4026531836]"); empty when it cannot be read
// (no /proc). A process id means something only in the namespace it was
// taken in: a sandboxed terminal (flatpak, bubblewrap, firejail) runs in a
// namespace of its own, where the user's other processes cannot be seen,
// and a number may name another process there.
std::string PidNamespace();

// The process's umask, read without changing it (from /proc/self/status;
// where that is unreadable, set and put back under a lock, with a strict
// value in between so that a file another thread makes meanwhile is never
// more open than it would be).
mode_t CurrentUmask();

// The modes a new file and a new folder get that are made for the user at
// their request (what the model writes for them): 0666 and 0777 less the
// umask, as their own tools would make them. Files that hold secrets or
// state have modes of their own and never take these.
mode_t UserFileMode();
mode_t UserDirMode();

// Ignores the signals a failed write raises, for the whole process: SIGPIPE
// (a write to a closed pipe or socket then fails with EPIPE) and SIGXFSZ (a
// write past the file-size limit, RLIMIT_FSIZE, as shells and batch systems
// set it, then fails with EFBIG). Either would otherwise end the program with
// the write half done; as errors they take the writer's ordinary failure
// path. Idempotent; children get the default dispositions back when they
// start.
void IgnoreWriteSignals();

// Raises the process's soft limit on open descriptors (RLIMIT_NOFILE) to
// want, at most to its hard limit and never lower than it stands, and
// returns the soft limit in effect afterwards. The usual soft limit of 1,024
// is what another local account can exhaust by connecting to our servers.
// Only as far as asked: every program we start inherits the limit, and some
// (select() users, loops that close every descriptor up to the limit) break
// or crawl at the million a hard limit often allows. Best effort: a refusal
// leaves the limit as it was.
uint64_t RaiseOpenFileLimit(uint64_t want);

// Catches SIGINT, SIGTERM and SIGHUP and calls on_signal(signo) for each one that
// arrives, on a thread of its own (never in a signal handler), until ctx ends.
// The handlers stay installed for the life of the process: a signal that
// arrives when no watcher is live is dropped instead of killing the process.
// Several watchers may be live at once; each gets every signal. on_signal must
// not block for long (it delays the other watchers).
void WatchSignals(const kit::Context& ctx, std::function<void(int signo)> on_signal);

}  // namespace pelmo::platform
