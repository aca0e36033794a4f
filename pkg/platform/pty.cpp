#include "pkg/platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace pelmo::platform {

errs::Result<PseudoTerminal> OpenPseudoTerminal() {
  PseudoTerminal t;
  t.primary.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.primary) return errs::Fail(errs::Errorf("posix_openpt: {}", ErrnoText(errno)));
  if (::grantpt(t.primary.get()) != 0) return errs::Fail(errs::Errorf("grantpt: {}", ErrnoText(errno)));
  if (::unlockpt(t.primary.get()) != 0) return errs::Fail(errs::Errorf("unlockpt: {}", ErrnoText(errno)));
  char name[128];
  if (int rc = ::ptsname_r(t.primary.get(), name, sizeof(name)); rc != 0) {
    return errs::Fail(errs::Errorf("ptsname: {}", ErrnoText(rc)));
  }
  t.secondary_path = name;
  t.secondary.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.secondary) return errs::Fail(errs::Errorf("open {}: {}", t.secondary_path, ErrnoText(errno)));
  // Reads run in a poll loop that must never block on an empty terminal.
  const int flags = ::fcntl(t.primary.get(), F_GETFL);
  if (flags < 0 || ::fcntl(t.primary.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errs::Fail(errs::Errorf("fcntl: {}", ErrnoText(errno)));
  }
  return t;
}

errs::Status ResizePseudoTerminal(int primary_fd, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(primary_fd, TIOCSWINSZ, &ws) != 0) return errs::Fail(errs::Errorf("resize: {}", ErrnoText(errno)));
  return {};
}

namespace {

// The session id of a process from /proc/<pid>/stat, or -1. The command name
// (field 2) is in parentheses and may hold blanks and parentheses itself, so
// the fields are counted from the last ')'.
pid_t SessionOf(const char* pid_dir) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%s/stat", pid_dir);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return -1;
  // After ")": state, ppid, pgrp, session.
  int ppid = 0, pgrp = 0, sid = 0;
  char state = 0;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return -1;
  return sid;
}

}  // namespace

int SignalSession(pid_t sid, int sig) {
  if (sid <= 1 || sid == ::getsid(0)) return 0;
  int count = 0;
  // The leader's group first: that works even where /proc is not mounted.
  if (::kill(-sid, sig) == 0) ++count;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return count;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (SessionOf(e->d_name) != sid) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (::kill(pid, sig) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace pelmo::platform
