// Pseudo-terminals: the console an interactive program is driven through.
// The program is started with Spawn and SpawnOptions::tty_path set to the
// secondary side, so it gets the terminal as its controlling one in a
// session of its own; we keep the primary side to read its output and type
// its input.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

// Both sides of a fresh pseudo-terminal, close-on-exec. The primary side is
// non-blocking. The secondary side stays open here too: while we hold it the
// terminal never hangs up under a reader, so output written just before the
// program exits is read in full, and end of output is the program's exit.
struct PseudoTerminal {
  UniqueFd primary;
  UniqueFd secondary;
  std::string secondary_path;  // what the child opens (SpawnOptions::tty_path)
};

// Errors: "<call>: <reason>" of the call that failed (posix_openpt, grantpt,
// unlockpt, ptsname, open).
errs::Result<PseudoTerminal> OpenPseudoTerminal();

// Sets the window size in character cells; the foreground program gets
// SIGWINCH.
errs::Status ResizePseudoTerminal(int primary_fd, int cols, int rows);

// Sends sig to every process of the session sid (a terminal's programs: the
// leader, its process group, and the job groups an interactive shell made),
// found through /proc. Gives how many processes were signalled. REQUIRES:
// sid > 1; never signals our own session.
int SignalSession(pid_t sid, int sig = SIGKILL);

}  // namespace pelmo::platform
