#include "pkg/platform/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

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

int Env::ReadAll(int fd, const std::string& path, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    size_t got = 0;
    if (const int err = ReadSome(fd, path, buf, sizeof buf, got); err != 0) return err;
    if (got == 0) return 0;
    out.append(buf, got);
  }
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

errs::Status Env::OpenRegularFile(const std::string& path, bool follow_links, UniqueFd& out, FileInfo* info) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer,
  // and a device may wait for anything. A regular file reads as usual.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd;
  if (const int err = Open(path, flags, 0, fd); err != 0) {
    FileInfo link;
    if (err == ELOOP && !follow_links && Stat(path, link, false) == 0 && link.type == FileInfo::Type::kSymlink) {
      return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kLinkRefused)));
    }
    return errs::Fail(errs::Errorf("open {}: {}", path, ErrnoText(err)));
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
  // Reads go on to one byte past the cap at most, so a file that grew since
  // fstat shows it without more than that being held.
  char buf[1 << 16];
  for (;;) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(max_bytes) + 1 - data.size());
    size_t n = 0;
    if (const int err = ReadSome(fd.get(), path, buf, want, n); err != 0) {
      return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) return data;
    data.append(buf, n);
    if (static_cast<int64_t>(data.size()) > max_bytes) return too_large(static_cast<int64_t>(data.size()));
  }
}

errs::Result<std::optional<std::string>> Env::ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  FileInfo info;
  if (Stat(path, info, /*follow_links=*/false) == ENOENT) return std::optional<std::string>();
  auto data = ReadFileCapped(path, static_cast<int64_t>(std::min<size_t>(max_bytes, INT64_MAX)), false);
  if (!data) return errs::Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

errs::Status Env::AppendFile(const std::string& path, std::string_view data, mode_t mode, bool follow_links) {
  UniqueFd fd;
  const int nofollow = follow_links ? 0 : O_NOFOLLOW;
  if (const int err = Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | nofollow, mode & 07777, fd); err != 0) {
    if (err == ELOOP && !follow_links) {
      return errs::Fail(errs::Error::Wrap(fmt::format("open {}", path), errs::Error::Of(kLinkRefused)));
    }
    return errs::Fail(errs::Errorf("open {}: {}", path, ErrnoText(err)));
  }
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
