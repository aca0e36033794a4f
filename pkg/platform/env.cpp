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

namespace pelmo::platform {

std::chrono::system_clock::time_point Env::Now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point Env::SteadyNow() { return std::chrono::steady_clock::now(); }

int Env::Open(const std::string& path, int flags, mode_t mode, UniqueFd& out) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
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
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Env::RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int Env::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Env::Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int Env::MakeDir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode & 07777) == 0 ? 0 : errno;
}

namespace {

void FillInfo(const struct stat& st, FileInfo& out) {
  out.type = S_ISREG(st.st_mode)   ? FileInfo::Type::kRegular
             : S_ISDIR(st.st_mode) ? FileInfo::Type::kDirectory
             : S_ISLNK(st.st_mode) ? FileInfo::Type::kSymlink
                                   : FileInfo::Type::kOther;
  out.size = static_cast<int64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

int Env::Stat(const std::string& path, FileInfo& out, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  FillInfo(st, out);
  return 0;
}

int Env::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR, e->d_ino};
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      entry.is_dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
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

errs::Result<std::optional<std::string>> Env::ReadFile(const std::string& path) {
  UniqueFd fd;
  // O_NONBLOCK: a FIFO under the name must not hang the reader.
  if (const int err = Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, fd); err != 0) {
    if (err == ENOENT) return std::optional<std::string>();
    return errs::Fail(errs::Errorf("open {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(errs::Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return errs::Fail(errs::Errorf("read {}: not a regular file", path));
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  if (const int err = ReadAll(fd.get(), path, data); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
  }
  return std::optional<std::string>(std::move(data));
}

errs::Error Env::OpenError(const std::string& path, int err, bool links_refused) {
  FileInfo link;
  if (err == ELOOP && links_refused && Stat(path, link, false) == 0 && link.type == FileInfo::Type::kSymlink) {
    return errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kLinkRefused));
  }
  return errs::Errorf("open {}: {}", path, ErrnoText(err));
}

errs::Status Env::OpenRegularFile(const std::string& path, bool follow_links, UniqueFd& out, FileInfo* info) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer,
  // and a device may wait for anything. A regular file reads as usual.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd;
  if (follow_links) {
    // Links are followed only where the kernel would (links.h), whatever
    // the machine's setting.
    std::string why;
    if (const int err = OpenFollowingLinks(path, flags, fd, &why); err != 0) {
      if (!why.empty()) {
        return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kForeignLink, why)));
      }
      return errs::Fail(OpenError(path, err, false));
    }
  } else if (const int err = Open(path, flags, 0, fd); err != 0) {
    return errs::Fail(OpenError(path, err, true));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(errs::Errorf("stat {}: {}", path, ErrnoText(errno)));
  FileInfo seen;
  FillInfo(st, seen);
  if (info != nullptr) *info = seen;
  if (seen.type != FileInfo::Type::kRegular) {
    return errs::Fail(errs::Error::Wrap(fmt::format("read {}", path), errs::Error::Of(kNotRegularFile)));
  }
  out = std::move(fd);
  return {};
}

errs::Result<std::string> Env::ReadFileCapped(const std::string& path, int64_t max_bytes, bool follow_links,
                                              FileInfo* info) {
  FileInfo seen;
  FileInfo* const where = info != nullptr ? info : &seen;
  UniqueFd fd;
  if (auto st = OpenRegularFile(path, follow_links, fd, where); !st) return errs::Fail(st.error());
  auto too_large = [&](int64_t size) {
    where->size = size;
    return errs::Fail(errs::Error::Wrap(fmt::format("read {}: {} bytes, over {}", path, size, max_bytes),
                                        errs::Error::Of(kFileTooLarge)));
  };
  if (where->size > max_bytes) return too_large(where->size);
  std::string data;
  data.reserve(static_cast<size_t>(where->size) + 1);
  if (const int err = ReadAll(fd.get(), path, data, static_cast<size_t>(max_bytes) + 1); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
  }
  if (static_cast<int64_t>(data.size()) > max_bytes) return too_large(static_cast<int64_t>(data.size()));
  return data;
}

errs::Result<std::optional<std::string>> Env::ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  FileInfo info;
  if (Stat(path, info, /*follow_links=*/false) == ENOENT) return std::optional<std::string>();
  auto data = ReadFileCapped(path, static_cast<int64_t>(std::min<size_t>(max_bytes, INT64_MAX)), false);
  if (!data) return errs::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

errs::Result<std::optional<BoundedFile>> Env::ReadBounded(const std::string& path, const ReadLimits& limits) {
  if (limits.max_bytes <= 0) return errs::Fail(errs::Errorf("read {}: no size cap given", path));
  FileInfo seen;
  UniqueFd fd;
  if (auto st = OpenRegularFile(path, limits.follow_links, fd, &seen); !st) {
    // Nothing there, or a link to nothing: as good as absent.
    FileInfo here;
    if (Stat(path, here, /*follow_links=*/true) == ENOENT &&
        (limits.follow_links || Stat(path, here, /*follow_links=*/false) == ENOENT)) {
      return std::optional<BoundedFile>();
    }
    return errs::Fail(st.error());
  }
  if (!limits.inside.empty()) {
    // Judged by what was opened, so a link swapped in after a check of the
    // name cannot carry the read elsewhere.
    if (auto st = CheckInside(fmt::format("/proc/self/fd/{}", fd.get()), limits.inside); !st) {
      return errs::Fail(errs::Error::Wrap(fmt::format("read {}", path), errs::Error::Of(kOutsideFolder)));
    }
  }
  BoundedFile out;
  out.size = seen.size;
  if (seen.size > limits.max_bytes && !limits.keep_prefix) {
    return errs::Fail(errs::Error::Wrap(fmt::format("read {}: {} bytes, over {}", path, seen.size, limits.max_bytes),
                                        errs::Error::Of(kFileTooLarge)));
  }
  const size_t want_total = static_cast<size_t>(limits.max_bytes) + 1;
  out.data.reserve(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(seen.size, 0)), want_total));
  if (const int err = ReadAll(fd.get(), path, out.data, want_total); err != 0) {
    return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
  }
  if (static_cast<int64_t>(out.data.size()) > limits.max_bytes) {
    if (!limits.keep_prefix) {
      return errs::Fail(errs::Error::Wrap(
          fmt::format("read {}: {} bytes, over {}", path, out.data.size(), limits.max_bytes),
          errs::Error::Of(kFileTooLarge)));
    }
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

errs::Result<std::optional<std::string>> Env::ReadOwnFile(const std::string& path, int64_t max_bytes,
                                                          const std::string& inside) {
  ReadLimits limits;
  limits.max_bytes = max_bytes;
  limits.inside = inside;
  auto read = ReadBounded(path, limits);
  if (!read) return errs::Fail(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->data));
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
