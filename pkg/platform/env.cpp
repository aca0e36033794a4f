#include "pkg/platform/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

int Env::Stat(const std::string& path, FileInfo& out, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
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

namespace {

constexpr size_t kNoCap = static_cast<size_t>(-1);

// The open and the read of ReadFile and ReadFileNoFollow.
errs::Result<std::optional<std::string>> ReadRegular(Env& env, const std::string& path, int extra_flags,
                                                     size_t max_bytes) {
  UniqueFd fd;
  // O_NONBLOCK: a FIFO under the name must not hang the reader.
  if (const int err = env.Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags, 0, fd); err != 0) {
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP && (extra_flags & O_NOFOLLOW) != 0) {
      return errs::Fail(errs::Errorf("open {}: is a symbolic link, not followed", path));
    }
    return errs::Fail(errs::Errorf("open {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errs::Fail(errs::Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return errs::Fail(errs::Errorf("read {}: not a regular file", path));
  auto too_big = [&] { return errs::Fail(errs::Errorf("read {}: larger than {} bytes", path, max_bytes)); };
  if (max_bytes != kNoCap && static_cast<uint64_t>(st.st_size) > max_bytes) return too_big();
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  if (max_bytes == kNoCap) {
    if (const int err = env.ReadAll(fd.get(), path, data); err != 0) {
      return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
    }
    return std::optional<std::string>(std::move(data));
  }
  // The file may grow after the fstat: never take more than the cap.
  char buf[1 << 16];
  for (;;) {
    size_t got = 0;
    if (const int err = env.ReadSome(fd.get(), path, buf, sizeof buf, got); err != 0) {
      return errs::Fail(errs::Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (got == 0) break;
    if (data.size() + got > max_bytes) return too_big();
    data.append(buf, got);
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace

errs::Result<std::optional<std::string>> Env::ReadFile(const std::string& path) {
  return ReadRegular(*this, path, 0, kNoCap);
}

errs::Result<std::optional<std::string>> Env::ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  return ReadRegular(*this, path, O_NOFOLLOW, max_bytes);
}

errs::Status Env::AppendFile(const std::string& path, std::string_view data, mode_t mode, bool follow_links) {
  UniqueFd fd;
  const int nofollow = follow_links ? 0 : O_NOFOLLOW;
  if (const int err = Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | nofollow, mode & 07777, fd); err != 0) {
    if (err == ELOOP && !follow_links) return errs::Fail(errs::Errorf("open {}: is a symbolic link, not followed", path));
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
