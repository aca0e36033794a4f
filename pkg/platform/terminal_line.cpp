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

void End(int fd, dev_t term, bool others_only) {
  OpenLine& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.open || s.terminal != term || (others_only && s.by_fd == fd)) return;
  (void)WriteAll(fd, "\n");
  s.open = false;
}

}  // namespace

namespace detail {

std::optional<dev_t> StartTerminalWrite(int fd) {
  const auto term = TerminalOf(fd);
  if (term) End(fd, *term, /*others_only=*/true);
  return term;
}

void NoteTerminalWrite(int fd, dev_t terminal, std::string_view data) {
  OpenLine& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (data.back() == '\n') {
    if (s.terminal == terminal) s.open = false;
    return;
  }
  s.open = true;
  s.terminal = terminal;
  s.by_fd = fd;
}

}  // namespace detail

void EndTerminalLine(int fd) {
  if (const auto term = TerminalOf(fd)) End(fd, *term, /*others_only=*/false);
}

}  // namespace pelmo::platform
