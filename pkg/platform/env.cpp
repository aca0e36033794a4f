#include "pkg/platform/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/platform/links.h"
#include "pkg/platform/owner.h"
#include "pkg/platform/state_dir.h"

namespace pelmo::platform {

std::chrono::system_clock::time_point Env::Now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point Env::SteadyNow() { return std::chrono::steady_clock::now(); }

namespace {

// O_NOFOLLOW with O_DIRECTORY tells a link as ENOTDIR: beneath a state
// folder it is told as the link it is, as everywhere else there.
int TellLink(const detail::At& at, int err) { return at.beneath ? detail::LinkAsLoop(at.dir, at.name.c_str(), err) : err; }

}  // namespace

int Env::Open(const std::string& path, int flags, mode_t mode, UniqueFd& out) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  if (at.beneath) flags |= O_NOFOLLOW;
  for (;;) {
    const int fd = ::openat(at.dir, at.name.c_str(), flags, mode);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EINTR) return TellLink(at, errno);
  }
}

int Env::WriteSome(int fd, const std::string& /*path*/, std::string_view data, size_t& wrote) {
  wrote = 0;
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      wrote = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Env::ReadSome(int fd, const std::string& /*path*/, char* buf, size_t size, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Env::Sync(int fd, const std::string& /*path*/) { return ::fsync(fd) == 0 ? 0 : errno; }

int Env::Rename(const std::string& from, const std::string& to) {
  const detail::At a = detail::Locate(from);
  if (a.err != 0) return a.err;
  const detail::At b = detail::Locate(to);
  if (b.err != 0) return b.err;
  return ::renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) == 0 ? 0 : errno;
}

int Env::RenameNoReplace(const std::string& from, const std::string& to) {
  const detail::At a = detail::Locate(from);
  if (a.err != 0) return a.err;
  const detail::At b = detail::Locate(to);
  if (b.err != 0) return b.err;
  return ::renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int Env::Link(const std::string& from, const std::string& to) {
  const detail::At a = detail::Locate(from);
  if (a.err != 0) return a.err;
  const detail::At b = detail::Locate(to);
  if (b.err != 0) return b.err;
  // 0: a link at from is linked itself, never what it names.
  return ::linkat(a.dir, a.name.c_str(), b.dir, b.name.c_str(), 0) == 0 ? 0 : errno;
}

int Env::Remove(const std::string& path) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  return ::unlinkat(at.dir, at.name.c_str(), 0) == 0 ? 0 : errno;
}

int Env::RemoveDir(const std::string& path) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  return ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int Env::ReadLink(const std::string& path, std::string& target) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(at.dir, at.name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int Env::MakeSymlink(const std::string& target, const std::string& path) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  return ::symlinkat(target.c_str(), at.dir, at.name.c_str()) == 0 ? 0 : errno;
}

int Env::MakeDir(const std::string& path, mode_t mode) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  return ::mkdirat(at.dir, at.name.c_str(), mode & 07777) == 0 ? 0 : errno;
}

int Env::SetMode(const std::string& path, mode_t mode) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  // A path descriptor: it names the entry itself (a link too) without
  // opening it, so a FIFO or a device put under the name is never opened.
  UniqueFd entry(::openat(at.dir, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return errno;
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EINVAL;
  // fchmod(2) refuses a path descriptor; its /proc name is that very entry,
  // which no one can redirect.
  const std::string proc = fmt::format("/proc/self/fd/{}", entry.get());
  if (::chmod(proc.c_str(), mode & 07777) == 0) return 0;
  if (errno != ENOENT) return errno;
  // No /proc: the entry opened for reading, and checked to be the same one.
  UniqueFd fd(::openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!fd.valid()) return errno;
  if (::fstat(fd.get(), &now) != 0) return errno;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return EAGAIN;
  return ::fchmod(fd.get(), mode & 07777) == 0 ? 0 : errno;
}

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo out;
  out.type = S_ISREG(st.st_mode)   ? FileInfo::Type::kRegular
             : S_ISDIR(st.st_mode) ? FileInfo::Type::kDirectory
             : S_ISLNK(st.st_mode) ? FileInfo::Type::kSymlink
                                   : FileInfo::Type::kOther;
  out.size = static_cast<int64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

int Env::Stat(const std::string& path, FileInfo& out, bool follow_links) {
  const detail::At at = detail::Locate(path);
  if (at.err != 0) return at.err;
  struct stat st {};
  const int flags = follow_links && !at.beneath ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(at.dir, at.name.c_str(), &st, flags) != 0) return errno;
  out = FileInfoOf(st);
  return 0;
}

int Env::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  const detail::At at = detail::Locate(dir);
  if (at.err != 0) return at.err;
  const int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at.beneath ? O_NOFOLLOW : 0));
  if (fd < 0) return TellLink(at, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR, e->d_ino};
    if (e->d_type == DT_UNKNOWN || (e->d_type == DT_LNK && !at.beneath)) {
      struct stat st {};
      entry.is_dir = ::fstatat(::dirfd(d), e->d_name, &st, at.beneath ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
                     S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

int Env::SyncDir(const std::string& dir) {
  UniqueFd fd;
  if (const int err = Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd); err != 0) return err;
  return Sync(fd.get(), dir);
}

int Env::WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    size_t wrote = 0;
    if (const int err = WriteSome(fd, path, data, wrote); err != 0) return err;
    // write(2) gives 0 only for an empty request; never spin on it.
    if (wrote == 0) return EIO;
    data.remove_prefix(wrote);
  }
  return 0;
}

int Env::ReadAll(int fd, const std::string& path, std::string& out, size_t limit) {
  char buf[1 << 16];
  while (out.size() < limit) {
    size_t got = 0;
    if (const int err = ReadSome(fd, path, buf, std::min(sizeof buf, limit - out.size()), got); err != 0) return err;
    if (got == 0) return 0;
    out.append(buf, got);
  }
  return 0;
}

errs::Error Env::OpenError(const std::string& path, int err, bool links_refused) {
  FileInfo link;
  if (err == ELOOP && links_refused && Stat(path, link, false) == 0 &&
      link.type == FileInfo::Type::kSymlink) {
    return errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kLinkRefused));
  }
  return errs::Errorf("open {}: {}", path, ErrnoText(err));
}

errs::Error FileTooLarge(const std::string& path, int64_t size, int64_t max_bytes) {
  return errs::Error::Wrap(fmt::format("read {}: {} bytes, over {}", path, size, max_bytes),
                           errs::Error::Of(kFileTooLarge));
}

errs::Status Env::OpenRegularFile(const std::string& path, bool follow_links, UniqueFd& out, FileInfo* info,
                                  int* open_err_out, bool folders_hold_ours) {
  int ignored = 0;
  int& open_err = open_err_out != nullptr ? *open_err_out : ignored;
  open_err = 0;
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer,
  // and a device may wait for anything. A regular file reads as usual.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd;
  if (folders_hold_ours && !follow_links) {
    return errs::Fail(errs::Errorf("open {}: its folders are judged only on a walk that follows links", path));
  }
  // Beneath the project state folder no link is followed at all (Open goes
  // through its descriptor); elsewhere links are followed only where the
  // kernel would (links.h), whatever the machine's setting.
  if (follow_links && !BeneathStateDir(path)) {
    std::string why;
    const WalkFolders folders = folders_hold_ours ? WalkFolders::kHoldOurs : WalkFolders::kAny;
    if (const int err = OpenFollowingLinks(path, flags, fd, &why, folders); err != 0) {
      if (!why.empty()) {
        const errs::Sentinel& refused = err == EPERM ? kNotOurs : kForeignLink;
        return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(refused, why)));
      }
      open_err = err;
      return errs::Fail(OpenError(path, err, false));
    }
  } else if (const int err = Open(path, flags, 0, fd); err != 0) {
    open_err = err;
    return errs::Fail(OpenError(path, err, true));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(errs::Errorf("stat {}: {}", path, ErrnoText(errno)));
  const FileInfo seen = FileInfoOf(st);
  if (info != nullptr) *info = seen;
  if (seen.type != FileInfo::Type::kRegular) {
    return errs::Fail(errs::Error::Wrap(fmt::format("read {}", path), errs::Error::Of(kNotRegularFile)));
  }
  out = std::move(fd);
  return {};
}

errs::Result<std::optional<BoundedFile>> Env::ReadBounded(const std::string& path, const ReadLimits& limits,
                                                          FileInfo* info) {
  if (limits.max_bytes <= 0) return errs::Fail(errs::Errorf("read {}: no size cap given", path));
  FileInfo seen;
  FileInfo* const where = info != nullptr ? info : &seen;
  UniqueFd fd;
  int open_err = 0;
  if (auto st = OpenRegularFile(path, limits.follow_links, fd, where, &open_err, limits.folders_hold_ours); !st) {
    // Nothing there, or a link to nothing: as good as absent. Told by the
    // open itself: a second look at the name may find a file another
    // process made since, and turn an absent file into an error.
    if (open_err == ENOENT) return std::optional<BoundedFile>();
    return errs::Fail(st.error());
  }
  if (limits.owned_by_us) {
    // Judged by what was opened: a file swapped in after a check of the
    // name would pass a check by name.
    if (auto own = CheckOwnedByUs(*where); !own) {
      return errs::Fail(errs::Error::Wrap(fmt::format("read {}: {}", path, own.error().Text()),
                                          errs::Error::Of(kNotOurs)));
    }
  }
  if (!limits.inside.empty()) {
    // Judged by what was opened, so a link swapped in after a check of the
    // name cannot carry the read elsewhere.
    if (auto st = CheckInside(fmt::format("/proc/self/fd/{}", fd.get()), limits.inside); !st) {
      return errs::Fail(errs::Error::Wrap(fmt::format("read {}", path), errs::Error::Of(kOutsideFolder)));
    }
  }
  auto too_large = [&](int64_t size) {
    where->size = size;
    return errs::Fail(FileTooLarge(path, size, limits.max_bytes));
  };
  BoundedFile out;
  out.size = where->size;
  if (where->size > limits.max_bytes && !limits.keep_prefix) return too_large(where->size);
  // One byte past the cap tells a file that grew beyond it meanwhile.
  const size_t want_total = static_cast<size_t>(limits.max_bytes) + 1;
  out.data.reserve(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(where->size, 0)), want_total));
  if (const int err = ReadAll(fd.get(), path, out.data, want_total); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
  }
  if (static_cast<int64_t>(out.data.size()) > limits.max_bytes) {
    if (!limits.keep_prefix) return too_large(static_cast<int64_t>(out.data.size()));
    out.data.resize(static_cast<size_t>(limits.max_bytes));
    out.size = std::max<int64_t>(out.size, limits.max_bytes + 1);
  } else {
    out.size = std::max<int64_t>(out.size, static_cast<int64_t>(out.data.size()));
    if (out.size > static_cast<int64_t>(out.data.size()) && out.size <= limits.max_bytes) {
      out.size = static_cast<int64_t>(out.data.size());  // shrank while read
    }
  }
  return std::optional<BoundedFile>(std::move(out));
}

namespace {

// The path with every link resolved; for a path that does not exist, its
// nearest existing ancestor resolved with the missing rest appended.
std::optional<std::string> Resolved(const std::string& path) {
  std::string head = path;
  std::string rest;
  for (int i = 0; i < 256 && !head.empty(); ++i) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return out;
    }
    if (errno != ENOENT) return std::nullopt;
    const size_t slash = head.find_last_of('/');
    std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
    // ".." over a missing level cannot be judged without it: refuse.
    if (last == "..") return std::nullopt;
    if (!last.empty() && last != ".") rest = rest.empty() ? last : last + "/" + rest;
    if (slash == std::string::npos) head = ".";
    else head = slash == 0 ? "/" : head.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

errs::Status Env::CheckInside(const std::string& path, const std::string& folder) {
  auto outside = [&] {
    return errs::Fail(errs::Error::Wrap(fmt::format("{} (not inside {})", path, folder), errs::Error::Of(kOutsideFolder)));
  };
  const auto root = Resolved(folder);
  const auto real = Resolved(path);
  if (!root || !real) return outside();
  if (*root == "/") return {};
  if (real->compare(0, root->size(), *root) != 0) return outside();
  if (real->size() != root->size() && (*real)[root->size()] != '/') return outside();
  return {};
}

errs::Status Env::OpenForAppend(const std::string& path, mode_t mode, UniqueFd& out) {
  UniqueFd fd;
  // O_NONBLOCK: opening a FIFO for writing otherwise waits for a reader.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  bool created = false;
  int err = Open(path, flags | O_EXCL, mode & 07777, fd);
  if (err == 0) created = true;
  else if (err == EEXIST) err = Open(path, flags, mode & 07777, fd);
  if (err == ENXIO) {  // a FIFO nobody reads
    return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kNotRegularFile)));
  }
  if (err != 0) return errs::Fail(OpenError(path, err, /*links_refused=*/true));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(errs::Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) {
    return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kNotRegularFile)));
  }
  // A file we made gets exactly mode, whatever the umask.
  if (created && ::fchmod(fd.get(), mode & 07777) != 0) {
    return errs::Fail(errs::Errorf("chmod {}: {}", path, ErrnoText(errno)));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errs::Fail(errs::Errorf("open {}: {}", path, ErrnoText(errno)));
  }
  out = std::move(fd);
  return {};
}

errs::Status Env::AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd;
  if (auto st = OpenForAppend(path, mode, fd); !st) return st;
  if (const int err = WriteAll(fd.get(), path, data); err != 0) {
    return errs::Fail(errs::Errorf("write {}: {}", path, ErrnoText(err)));
  }
  return {};
}

Env& RealEnv() {
  // Never destroyed: a store may still write while static objects are torn
  // down at exit.
  static Env* const env = new Env();
  return *env;
}

}  // namespace pelmo::platform
