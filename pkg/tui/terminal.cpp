/*
 * Switches a terminal to raw input and the requested screen modes, and back again on Restore, on
 * ending or crash signals and around a stop. Start fills one global record, marks it active and
 * only then installs the handlers, which read that record. Swapping the active flag to false
 * decides who restores the terminal for good. Resize, continue and handed-on end signals set a
 * flag and write to a pipe, which makes SignalFd readable until TakeSignals drains it and collects
 * the flags.
 */
#include "pkg/tui/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace pelmo::tui {
namespace {

// Everything the signal handlers touch: plain data set up before the
// handlers are installed, so a handler reads it without locks.
struct Global {
  std::atomic<bool> active{false};
  int in_fd = -1;
  int out_fd = -1;
  bool have_termios = false;
  termios saved{};
  termios raw{};
  char enter[160] = {};
  size_t enter_len = 0;
  char leave[160] = {};
  size_t leave_len = 0;
  int pipe_r = -1;
  int pipe_w = -1;
  volatile sig_atomic_t resized = 0;
  volatile sig_atomic_t continued = 0;
  volatile sig_atomic_t ended = 0;
};
Global g;

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kAllSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE,
                               SIGILL, SIGABRT, SIGTSTP, SIGCONT, SIGWINCH};
// The actions found at Start, at the same index as in kAllSignals: OnEnd consults them and
// RemoveHandlers puts them back.
struct sigaction g_old[sizeof(kAllSignals) / sizeof(int)];

// A crash by stack overflow needs a stack of its own to restore on.
alignas(16) char g_alt_stack[64 * 1024];

// Goes on after a short write or EINTR; on another error the rest is dropped without a report.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: write() and tcsetattr() only.
void LeaveTerminal() {
  WriteAll(g.out_fd, g.leave, g.leave_len);
  if (g.have_termios) ::tcsetattr(g.in_fd, TCSANOW, &g.saved);
}

void EnterTerminal() {
  if (g.have_termios) ::tcsetattr(g.in_fd, TCSANOW, &g.raw);
  WriteAll(g.out_fd, g.enter, g.enter_len);
}

// The pipe does not block, so a handler cannot hang here. A full pipe refuses the byte, which
// loses nothing: it is readable already, and the flags carry the news.
void Wake() {
  char c = 1;
  if (g.pipe_w >= 0) (void)!::write(g.pipe_w, &c, 1);
}

// A signal is blocked while its own handler runs, so without the unblock the raise would stay
// pending until the handler returned. For SIGTSTP this call returns after the continue.
void Reraise(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

const struct sigaction* OldAction(int sig) {
  for (size_t i = 0; i < sizeof(kAllSignals) / sizeof(int); ++i)
    if (kAllSignals[i] == sig) return &g_old[i];
  return nullptr;
}

void OnEnd(int sig, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  const struct sigaction* old = OldAction(sig);
  const bool has_siginfo = old != nullptr && (old->sa_flags & SA_SIGINFO);
  if (old != nullptr && !has_siginfo && old->sa_handler == SIG_IGN) {
    errno = saved_errno;
    return;  // ignored before the UI: still ignored
  }
  // The exchange lets one caller alone write the leave bytes: a second signal, or a later Restore,
  // finds false and skips them.
  if (g.active.exchange(false)) LeaveTerminal();
  if (old != nullptr && (has_siginfo || old->sa_handler != SIG_DFL)) {
    // The program shuts down on its own terms (it saves its state first):
    // the terminal is already back, the UI stops drawing.
    g.ended = sig;
    Wake();
    if (has_siginfo) {
      old->sa_sigaction(sig, info, uctx);
    } else {
      old->sa_handler(sig);
    }
    errno = saved_errno;
    return;
  }
  Reraise(sig);
  errno = saved_errno;
}

void OnCrash(int sig) {
  if (g.active.exchange(false)) LeaveTerminal();
  Reraise(sig);
}

void OnStop(int sig);

void InstallStop() {
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

void OnStop(int sig) {
  int saved_errno = errno;
  // A load, not an exchange: the session outlives the stop and is entered again below.
  if (g.active.load()) LeaveTerminal();
  // Stop for real with the default action; execution resumes here on
  // SIGCONT.
  Reraise(sig);
  // Reraise left the default action in place; without this the next SIGTSTP would stop with the
  // terminal still raw.
  InstallStop();
  if (g.active.load()) {
    EnterTerminal();
    g.continued = 1;
    Wake();
  }
  errno = saved_errno;
}

// SIGSTOP cannot be caught, so OnStop does not run for it; after such a stop this handler alone
// sets the modes again.
void OnCont(int) {
  int saved_errno = errno;
  if (g.active.load()) {
    // The shell may have reset the terminal while we were stopped.
    EnterTerminal();
    g.continued = 1;
    Wake();
  }
  errno = saved_errno;
}

void OnWinch(int) {
  int saved_errno = errno;
  g.resized = 1;
  Wake();
  errno = saved_errno;
}

// A sequence that does not fit is left out whole, so the buffer never ends in half an escape.
void Append(char* buf, size_t& len, size_t cap, const char* s) {
  size_t n = std::strlen(s);
  if (len + n > cap) return;
  std::memcpy(buf + len, s, n);
  len += n;
}

void InstallHandlers() {
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < sizeof(kAllSignals) / sizeof(int); ++i) {
    int sig = kAllSignals[i];
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool crash = false;
    for (int c : kCrashSignals) crash = crash || c == sig;
    bool end = false;
    for (int e : kEndSignals) end = end || e == sig;
    if (crash) {
      sa.sa_handler = OnCrash;
      // Replaces SA_RESTART: the handler runs on g_alt_stack, and the action falls back to the
      // default on entry, so the same fault inside the handler ends the process.
      sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    } else if (end) {
      sa.sa_sigaction = OnEnd;
      sa.sa_flags |= SA_SIGINFO;
    } else if (sig == SIGTSTP) {
      sa.sa_handler = OnStop;
    } else if (sig == SIGCONT) {
      sa.sa_handler = OnCont;
    } else {
      sa.sa_handler = OnWinch;
    }
    ::sigaction(sig, &sa, &g_old[i]);
  }
}

void RemoveHandlers() {
  for (size_t i = 0; i < sizeof(kAllSignals) / sizeof(int); ++i) ::sigaction(kAllSignals[i], &g_old[i], nullptr);
}

}  // namespace

errs::Result<std::unique_ptr<TerminalSession>> TerminalSession::Start(int in_fd, int out_fd,
                                                                      const TerminalModes& modes) {
  if (g.active.load()) return errs::Fail(errs::Error::Plain("terminal session: another session is active"));
  int p[2];
  // Non-blocking on both ends: Wake must not hang in a handler, and the drain loop in TakeSignals
  // ends when the pipe is empty.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
    return errs::Fail(errs::Error::Plain(std::string("terminal session: pipe: ") + std::strerror(errno)));
  g.pipe_r = p[0];
  g.pipe_w = p[1];
  g.in_fd = in_fd;
  g.out_fd = out_fd;
  g.resized = 0;
  g.continued = 0;
  g.ended = 0;
  // Input that is no terminal is accepted: the termios steps are skipped, the escape sequences are
  // still written, and Raw gives false.
  g.have_termios = ::isatty(in_fd) && ::tcgetattr(in_fd, &g.saved) == 0;
  if (g.have_termios) {
    g.raw = g.saved;
    // With ICRNL off Enter arrives as CR, and with ISIG off Ctrl+C arrives as byte 3 instead of
    // raising SIGINT. With OPOST off a line feed no longer returns to column 0, so output needs
    // its own CR or cursor move.
    g.raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    g.raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    g.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    g.raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    g.raw.c_cflag |= CS8;
    // A blocking read returns as soon as one byte is there, with no timeout.
    g.raw.c_cc[VMIN] = 1;
    g.raw.c_cc[VTIME] = 0;
  }
  g.enter_len = g.leave_len = 0;
  if (modes.alt_screen) Append(g.enter, g.enter_len, sizeof g.enter, "\x1b[?1049h\x1b[2J\x1b[H");
  if (modes.hide_cursor) Append(g.enter, g.enter_len, sizeof g.enter, "\x1b[?25l");
  if (modes.bracketed_paste) Append(g.enter, g.enter_len, sizeof g.enter, "\x1b[?2004h");
  if (modes.mouse) Append(g.enter, g.enter_len, sizeof g.enter, "\x1b[?1000h\x1b[?1006h");
  if (modes.focus) Append(g.enter, g.enter_len, sizeof g.enter, "\x1b[?1004h");
  // Leaving turns off everything we may have turned on, whatever the modes:
  // a mode left on (mouse reports, bracketed paste) garbles the shell after us.
  Append(g.leave, g.leave_len, sizeof g.leave,
         "\x1b[?1004l\x1b[?1006l\x1b[?1000l\x1b[?2004l\x1b[0m\x1b[?25h");
  if (modes.alt_screen) Append(g.leave, g.leave_len, sizeof g.leave, "\x1b[?1049l");

  std::unique_ptr<TerminalSession> s(new TerminalSession());
  s->in_fd_ = in_fd;
  s->out_fd_ = out_fd;
  // The terminal is still untouched here. With the flag up and the handlers in place first, an
  // ending signal halfway through the change still puts it back.
  g.active.store(true);
  InstallHandlers();
  if (g.have_termios && ::tcsetattr(in_fd, TCSANOW, &g.raw) != 0) {
    // Restore makes system calls that may overwrite errno.
    int e = errno;
    s->Restore();
    return errs::Fail(errs::Error::Plain(std::string("terminal session: tcsetattr: ") + std::strerror(e)));
  }
  WriteAll(out_fd, g.enter, g.enter_len);
  return s;
}

TerminalSession::~TerminalSession() { Restore(); }

void TerminalSession::Restore() {
  // The destructor calls this again after an explicit Restore; by then the global record may
  // belong to a newer session.
  if (restored_) return;
  restored_ = true;
  if (g.active.exchange(false)) LeaveTerminal();
  // Handlers go before the pipe closes, or Wake could write to a closed descriptor.
  RemoveHandlers();
  ::close(g.pipe_r);
  ::close(g.pipe_w);
  g.pipe_r = g.pipe_w = -1;
}

int TerminalSession::SignalFd() const { return g.pipe_r; }

TerminalSignals TerminalSession::TakeSignals() {
  char buf[64];
  // Drain first, read the flags after: a signal arriving in between writes a new byte and causes
  // another wakeup. The other way round, its byte could be swallowed with its flag unseen.
  while (g.pipe_r >= 0 && ::read(g.pipe_r, buf, sizeof buf) > 0) {
  }
  TerminalSignals s;
  if (g.ended) {
    s.ended = g.ended;
    g.ended = 0;
  }
  if (g.resized) {
    g.resized = 0;
    s.resized = true;
  }
  if (g.continued) {
    g.continued = 0;
    s.continued = true;
    s.resized = true;  // the size may have changed while stopped
  }
  return s;
}

bool TerminalSession::Raw() const { return g.have_termios && !restored_; }

// Asks the output first and the input if that call fails, as when output is redirected. A size
// with zero columns or rows counts as unknown and gives 80 by 24.
TerminalSession::Size TerminalSession::GetSize() const {
  winsize ws{};
  if ((::ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 || ::ioctl(in_fd_, TIOCGWINSZ, &ws) == 0) && ws.ws_col > 0 &&
      ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

}  // namespace pelmo::tui
