/*
 * Wraps one non-blocking inotify descriptor. Add registers directories on it and Drain empties its
 * queue into Event values, so all watches share one queue and are told apart by the watch id. The
 * descriptor lives as long as the object, and closing it ends the watches too.
 */
#include "pkg/platform/dirwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/platform/fd.h"

namespace pelmo::platform {

namespace {

// Entry changes, and the directory itself going away. In-place writes are
// seen when the writer closes the file: a change a reader could parse.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

errs::Result<std::unique_ptr<DirWatch>> DirWatch::New() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::Errorf("inotify_init1: {}", ErrnoText(errno)));
  return std::unique_ptr<DirWatch>(new DirWatch(fd));
}

DirWatch::~DirWatch() { ::close(fd_); }

errs::Result<int> DirWatch::Add(const std::string& dir) {
  // IN_ONLYDIR in the mask makes a path that is not a directory fail here.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return errs::Fail(errs::Errorf("watch {}: {}", dir, ErrnoText(errno)));
  return wd;
}

errs::Result<std::vector<DirWatch::Event>> DirWatch::Drain() {
  std::vector<Event> out;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return out;
    if (n <= 0) return errs::Fail(errs::Errorf("read inotify events: {}", n == 0 ? "end of file" : ErrnoText(errno)));
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      Event e;
      e.watch = ev.wd;
      // len counts the NUL padding after the name, so strnlen finds where the name really ends.
      if (ev.len > 0) e.name = std::string(buf + at + sizeof ev, ::strnlen(buf + at + sizeof ev, ev.len));
      e.is_dir = (ev.mask & IN_ISDIR) != 0;
      // IN_IGNORED and IN_UNMOUNT arrive without being in kMask. A removed directory gives
      // IN_DELETE_SELF and then IN_IGNORED, so one removal can yield two dir_gone events.
      e.dir_gone = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0;
      // An overflow record carries wd -1, which matches no id from Add.
      e.lost = (ev.mask & IN_Q_OVERFLOW) != 0;
      out.push_back(std::move(e));
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}

}  // namespace pelmo::platform
