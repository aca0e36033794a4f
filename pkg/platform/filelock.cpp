#include "pkg/platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/platform/env.h"

namespace pelmo::platform {
namespace {

errs::Result<UniqueFd> OpenLockFile(const std::string& path) {
  // Lock files sit beside state files under project folders: a planted link
  // is not followed, a FIFO does not hang the open, and only a regular file
  // is taken as the lock. Through Env: beneath a state folder no link on
  // the way is followed either.
  UniqueFd fd;
  if (const int err = RealEnv().Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600, fd);
      err != 0) {
    return errs::Fail(errs::Errorf("open lock {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errs::Fail(errs::Errorf("open lock {}: not a regular file", path));
  }
  return fd;
}

// An OFD write lock request over range.
struct flock WriteLockOn(LockRange range) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = range.start;
  fl.l_len = range.length;
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

// true: taken; false: held by someone else.
errs::Result<bool> TryLock(int fd, const std::string& path, LockRange range) {
  struct flock fl = WriteLockOn(range);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return errs::Fail(errs::Errorf("lock {}: {}", path, ErrnoText(errno)));
  }
}

}  // namespace

errs::Result<FileLock> FileLock::Acquire(const kit::Context& ctx, const std::string& path, LockRange range) {
  auto fd = OpenLockFile(path);
  if (!fd) return errs::Fail(fd.error());
  // Polling instead of F_OFD_SETLKW: a blocked fcntl can't be woken by the
  // context. Short waits first (the usual holder is a quick read-merge-write),
  // then at most 50 ms between tries.
  auto wait = std::chrono::milliseconds(1);
  for (;;) {
    auto got = TryLock(fd->get(), path, range);
    if (!got) return errs::Fail(got.error());
    if (*got) return FileLock(std::move(*fd), path);
    if (ctx.WaitFor(wait)) return errs::Fail(errs::Error::Wrap("lock " + path, *ctx.Err()));
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
}

errs::Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path, LockRange range) {
  auto fd = OpenLockFile(path);
  if (!fd) return errs::Fail(fd.error());
  auto got = TryLock(fd->get(), path, range);
  if (!got) return errs::Fail(got.error());
  if (!*got) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(*fd), path));
}

errs::Result<std::optional<std::string>> FileLock::HeldNote(const std::string& path, size_t max_note,
                                                            LockRange range) {
  UniqueFd fd;
  if (const int err = RealEnv().Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, fd); err != 0) {
    if (err == ENOENT) return std::optional<std::string>();
    return errs::Fail(errs::Errorf("open lock {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errs::Fail(errs::Errorf("open lock {}: not a regular file", path));
  }
  struct flock fl = WriteLockOn(range);
  while (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return errs::Fail(errs::Errorf("lock {}: {}", path, ErrnoText(errno)));
  }
  if (fl.l_type == F_UNLCK) return std::optional<std::string>();
  // Read from the descriptor that was asked: the file the lock is on, even
  // should the name be replaced meanwhile.
  std::string note(max_note, '\0');
  size_t got = 0;
  while (got < max_note) {
    const ssize_t n = ::pread(fd.get(), note.data() + got, max_note - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  note.resize(got);
  return std::optional<std::string>(std::move(note));
}

void FileLock::Unlock() { fd_.reset(); }

bool FileLock::StillAt() const {
  if (!fd_.valid()) return false;
  struct stat held {};
  FileInfo now;
  if (::fstat(fd_.get(), &held) != 0 || RealEnv().Stat(path_, now) != 0) return false;
  return held.st_dev == now.dev && held.st_ino == now.ino;
}

errs::Status FileLock::Rewrite(std::string_view text) {
  if (!fd_.valid()) return errs::Fail(errs::Errorf("rewrite {}: not held", path_));
  // Shorten first, then write at the start: a reader between the two sees
  // an empty note (and waits for it), never the tail of an older one.
  if (::ftruncate(fd_.get(), 0) != 0) return errs::Fail(errs::Errorf("rewrite {}: {}", path_, ErrnoText(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errs::Fail(errs::Errorf("rewrite {}: {}", path_, ErrnoText(n < 0 ? errno : EIO)));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::optional<std::string_view> NoteValue(std::string_view note, std::string_view key) {
  while (!note.empty()) {
    const size_t nl = note.find('\n');
    std::string_view line = note.substr(0, nl);
    note = nl == std::string_view::npos ? std::string_view() : note.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.empty()) return line;
    if (line.front() == ' ') return line.substr(1);
  }
  return std::nullopt;
}

int64_t NotePid(std::string_view note) {
  const auto text = NoteValue(note, "pid");
  if (!text) return 0;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  return ec == std::errc() && end == text->data() + text->size() && pid > 0 ? pid : 0;
}

}  // namespace pelmo::platform
