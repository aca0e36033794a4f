// The terminal of the UI: raw mode, the alternate screen, bracketed paste,
// the cursor, and putting all of it back on every way out.
//
// While a TerminalSession is active the terminal is in raw mode (no echo, no
// line editing, no signal keys: Ctrl+C and Ctrl+Z arrive as bytes) and shows
// the modes asked for. It is restored when the session ends, and also when
// the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT (the signal is
// then re-raised with its default action, so the exit status tells it; when
// the program had its own handler for it, for a graceful shutdown, that
// handler is called instead and the UI is told the terminal is gone; an
// ignored signal stays ignored),
// stopped by SIGTSTP (restored before stopping; raw mode and the modes come
// back on SIGCONT and the UI is told to redraw), or crashes with SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGABRT (restored with async-signal-safe calls
// only, then the default action runs and dumps core as usual). SIGWINCH and
// SIGCONT are turned into bytes on a self-pipe that the UI loop polls.
//
// One session at a time per process: signal handlers and their saved state
// are process-wide. The previous signal dispositions come back when the
// session ends.
#pragma once

#include <memory>

#include "pkg/errs/errs.h"

namespace pelmo::tui {

struct TerminalModes {
  bool alt_screen = true;
  bool hide_cursor = true;
  bool bracketed_paste = true;
  bool mouse = false;  // SGR mouse reports of presses and the wheel
  bool focus = false;  // focus in/out reports
};

// What woke the UI from the self-pipe.
struct TerminalSignals {
  bool resized = false;    // SIGWINCH: read the size again
  bool continued = false;  // SIGCONT: the screen must be drawn again in full
  int ended = 0;           // the end signal that gave the terminal back to
                           // the shell (the program's own handler runs on);
                           // the UI must stop drawing
};

class TerminalSession {
 public:
  // Enters raw mode on in_fd (when it is a terminal; a file or a pipe is
  // read as it is) and writes the mode sequences to out_fd. Errors: a second
  // active session, or the terminal refusing its attributes.
  static errs::Result<std::unique_ptr<TerminalSession>> Start(int in_fd, int out_fd, const TerminalModes& modes);
  ~TerminalSession();  // Restore()
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Puts the terminal back (modes off, normal screen, cursor shown, saved
  // attributes) and the signal dispositions. Idempotent.
  void Restore();

  // The read side of the self-pipe (non-blocking); poll it for POLLIN and
  // call TakeSignals when it is readable.
  int SignalFd() const;
  TerminalSignals TakeSignals();

  // Whether in_fd is a terminal in raw mode.
  bool Raw() const;

  // The size of the terminal in cells ({80, 24} when it cannot be read).
  struct Size {
    int width;
    int height;
  };
  Size GetSize() const;

 private:
  TerminalSession() = default;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool restored_ = false;
};

}  // namespace pelmo::tui
