#include "pkg/platform/terminal_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "pkg/platform/fd.h"

namespace pelmo::platform {

namespace {

// The terminal fd writes to, by device; nullopt for anything else.
std::optional<dev_t> TerminalOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::isatty(fd) != 1 || ::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_rdev;
}

// One open line at a time: a terminal is one screen, and whoever wrote last
// decides where its cursor stands.
struct OpenLine {
  std::mutex mu;
  bool open = false;
  dev_t terminal = 0;
  int by_fd = -1;
};

OpenLine& State() {
  static OpenLine s;
  return s;
}

void End(int fd, bool others_only) {
  const auto term = TerminalOf(fd);
  if (!term) return;
  OpenLine& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.open || s.terminal != *term || (others_only && s.by_fd == fd)) return;
  (void)WriteAll(fd, "\n");
  s.open = false;
}

}  // namespace

void NoteTerminalWrite(int fd, std::string_view data) {
  if (data.empty()) return;
  const auto term = TerminalOf(fd);
  if (!term) return;
  OpenLine& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (data.back() == '\n') {
    if (s.terminal == *term) s.open = false;
    return;
  }
  s.open = true;
  s.terminal = *term;
  s.by_fd = fd;
}

void EndOthersTerminalLine(int fd) { End(fd, true); }

void EndTerminalLine(int fd) { End(fd, false); }

}  // namespace pelmo::platform
