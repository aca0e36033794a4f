#include "pkg/platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <algorithm>

#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/links.h"
#include "pkg/platform/owner.h"
#include "pkg/platform/state_dir.h"

namespace pelmo::platform {
namespace fs = std::filesystem;

namespace {

errs::Error OpError(std::string_view op, const std::string& path, int err) {
  return errs::Errorf("{} {}: {}", op, path, ErrnoText(err));
}

constexpr size_t kSuffixDigits = 12;
constexpr std::string_view kTempMark = ".tmp-";

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

enum class TempLock { kHeld, kLost, kUnsupported };

// Write-locks a new temporary. A cleaner may have judged the file stale
// between its creation and this lock: it then holds a lock of its own (ours
// fails) or has already unlinked the file (no links left). Either way the
// name is lost to it and the writer makes another.
TempLock LockTemp(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return TempLock::kLost;
    // A file system without locks: cleaners cannot lock either, and skip.
    return TempLock::kUnsupported;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return TempLock::kLost;
  return TempLock::kHeld;
}

}  // namespace

namespace {

// A temporary written and flushed, still write-locked through `hold` until
// it has been renamed (or removed).
struct Temp {
  std::string path;
  UniqueFd hold;
};

// Writes data into a new hidden sibling of target: same file system (so a
// rename is atomic), and left-overs of a crash don't look like state files.
// The sibling gets exactly `mode`.
errs::Result<Temp> WriteTempSibling(Env& env, const fs::path& target, std::string_view data, mode_t mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  Temp out;
  UniqueFd fd;
  // A second descriptor of the same open file keeps the lock after fd is
  // closed (its close reports deferred write errors) until the rename is done.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    out.path = (dir / ("." + name + std::string(kTempMark) + RandomSuffix())).string();
    if (const int err = env.Open(out.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777, fd); err != 0) {
      if (err != EEXIST) return errs::Fail(OpError("create", out.path, err));
      continue;
    }
    if (LockTemp(fd.get()) == TempLock::kLost) {
      fd.reset();  // the cleaner that took it removes it
      continue;
    }
    out.hold.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!fd.valid()) return errs::Fail(OpError("create", out.path, EEXIST));

  auto fail = [&](std::string_view op, int err) -> errs::Result<Temp> {
    fd.reset();
    (void)env.Remove(out.path);
    return errs::Fail(OpError(op, out.path, err));
  };
  int err = 0;
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail("chmod", errno);
  if ((err = env.WriteAll(fd.get(), out.path, data)) != 0) return fail("write", err);
  if ((err = env.Sync(fd.get(), out.path)) != 0) return fail("sync", err);
  if (::close(fd.release()) != 0) return fail("close", errno);
  return out;
}

// The new content is in place; flushing the directory only makes the rename
// durable across a power cut, so its failure is not the write's failure.
void SyncParentDir(Env& env, const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  (void)env.SyncDir(dir.string());
}

bool BadFileName(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.empty() || name == "." || name == "..";
}

}  // namespace

errs::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return RealEnv().WriteFileAtomic(path, data, mode);
}

errs::Status WriteFileAtomicThroughLink(const std::string& path, std::string_view data, mode_t mode) {
  return RealEnv().WriteFileAtomicThroughLink(path, data, mode);
}

errs::Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return RealEnv().CreateFileAtomic(path, data, mode);
}

std::vector<std::string> RemoveStaleTemps(const std::string& dir,
                                          const std::function<bool(std::string_view name)>& ours,
                                          std::chrono::seconds min_age) {
  return RealEnv().RemoveStaleTemps(dir, ours, min_age);
}

errs::Result<std::string> MoveAside(const std::string& path) { return RealEnv().MoveAside(path); }

errs::Result<std::string> KeepCopyAside(const std::string& path, std::string_view data) {
  return RealEnv().KeepCopyAside(path, data);
}

errs::Status EnsureDir(const std::string& path, mode_t mode) { return RealEnv().EnsureDir(path, mode); }

errs::Status EnsurePrivateDir(const std::string& path) { return RealEnv().EnsurePrivateDir(path); }

errs::Status Env::WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const fs::path target_path(path);
  if (BadFileName(target_path)) return errs::Fail(OpError("write", path, EISDIR));
  FileInfo info;
  if (const int err = Stat(path, info, /*follow_links=*/false); err == 0 && info.type == FileInfo::Type::kSymlink) {
    return errs::Fail(errs::Error::Wrap(fmt::format("write {}", path), errs::Error::Of(kLinkRefused)));
  } else if (err != 0 && err != ENOENT) {
    return errs::Fail(OpError("stat", path, err));
  }
  auto tmp = WriteTempSibling(*this, target_path, data, mode);
  if (!tmp) return errs::Fail(tmp.error());
  if (const int err = Rename(tmp->path, path); err != 0) {
    (void)Remove(tmp->path);
    return errs::Fail(errs::Errorf("rename {} {}: {}", tmp->path, path, ErrnoText(err)));
  }
  SyncParentDir(*this, target_path);
  return {};
}

errs::Status Env::WriteFileAtomicThroughLink(const std::string& path, std::string_view data, mode_t mode,
                                              const std::function<errs::Status(const std::string& target)>& check) {
  // The file the links name is replaced, not the link (config files are
  // often links into a dotfiles repository); links followed as the kernel
  // would follow them. Beneath the project state folder no link is
  // followed at all.
  if (BeneathStateDir(path)) {
    if (check) {
      if (auto ok = check(path); !ok) return ok;
    }
    return WriteFileAtomic(path, data, mode);
  }
  auto target = ResolveLinks(path);
  if (!target) return errs::Fail(target.error());
  if (check) {
    if (auto ok = check(*target); !ok) return ok;
  }
  const fs::path target_path(*target);
  if (BadFileName(target_path)) return errs::Fail(OpError("write", path, EISDIR));
  auto tmp = WriteTempSibling(*this, target_path, data, mode);
  if (!tmp) return errs::Fail(tmp.error());
  if (const int err = Rename(tmp->path, target_path.string()); err != 0) {
    (void)Remove(tmp->path);
    return errs::Fail(errs::Errorf("rename {} {}: {}", tmp->path, target_path.string(), ErrnoText(err)));
  }
  SyncParentDir(*this, target_path);
  return {};
}

errs::Result<bool> Env::CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const fs::path target_path(path);
  if (BadFileName(target_path)) return errs::Fail(OpError("create", path, EISDIR));
  auto tmp = WriteTempSibling(*this, target_path, data, mode);
  if (!tmp) return errs::Fail(tmp.error());
  // Checking first and renaming after would replace a file that appeared in
  // between (another process writing it at the same moment).
  int err = RenameNoReplace(tmp->path, target_path.string());
  if (err != 0) {
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link can't replace either.
      err = Link(tmp->path, target_path.string());
    }
    (void)Remove(tmp->path);
  }
  if (err == EEXIST) return false;
  if (err != 0) return errs::Fail(errs::Errorf("create {}: {}", path, ErrnoText(err)));
  SyncParentDir(*this, target_path);
  return true;
}

std::vector<std::string> Env::RemoveStaleTemps(const std::string& dir,
                                               const std::function<bool(std::string_view name)>& ours,
                                               std::chrono::seconds min_age) {
  std::vector<std::string> removed;
  std::vector<DirEntry> entries;
  if (ListDir(dir, entries) != 0) return removed;
  const auto now = Now();
  for (const auto& entry : entries) {
    const std::string& file = entry.name;
    // ".<name>.tmp-<12 hex digits>"
    if (file.size() < 1 + kTempMark.size() + kSuffixDigits + 1 || file[0] != '.') continue;
    const size_t mark = file.size() - kSuffixDigits - kTempMark.size();
    if (std::string_view(file).substr(mark, kTempMark.size()) != kTempMark) continue;
    const std::string_view digits = std::string_view(file).substr(mark + kTempMark.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (!ours(std::string_view(file).substr(1, mark - 1))) continue;
    const std::string path = (fs::path(dir) / file).string();
    // O_NONBLOCK: a FIFO under such a name must not hang the cleaner.
    UniqueFd fd;
    if (Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, fd) != 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime < min_age) continue;
    // A live writer holds its write lock until its rename: the read lock is
    // refused. While we hold ours, a writer that created this name just now
    // fails to lock it and gives the name up.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) continue;
    // The name must still be the file we locked (not renamed away and made
    // anew meanwhile).
    FileInfo now_info;
    if (Stat(path, now_info, /*follow_links=*/false) != 0 || now_info.ino != st.st_ino || now_info.dev != st.st_dev) {
      continue;
    }
    if (Remove(path) == 0) removed.push_back(path);
  }
  return removed;
}

namespace {

bool SameContent(Env& env, const std::string& path, std::string_view data) {
  UniqueFd fd;
  // O_NONBLOCK and O_NOFOLLOW: a FIFO or link planted under a set-aside name
  // must not hang or lead the comparison.
  if (env.Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0, fd) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != data.size()) {
    return false;
  }
  std::string got;
  got.reserve(data.size());
  return env.ReadAll(fd.get(), path, got) == 0 && got == data;
}

// "<path>.corrupt-<local time>": the name a damaged file is set aside under.
std::string CorruptName(Env& env, const std::string& path) {
  std::time_t now = std::chrono::system_clock::to_time_t(env.Now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  return path + ".corrupt-" + stamp;
}

}  // namespace

errs::Result<std::string> Env::KeepCopyAside(const std::string& path, std::string_view data) {
  const std::filesystem::path p(path);
  const std::string family = p.filename().string() + ".corrupt-";
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
  std::vector<DirEntry> entries;
  (void)ListDir(dir.string(), entries);
  for (const auto& entry : entries) {
    if (entry.name.compare(0, family.size(), family) == 0 && SameContent(*this, (dir / entry.name).string(), data)) {
      return (dir / entry.name).string();
    }
  }
  const std::string base = CorruptName(*this, path);
  for (int n = 1; n < 10000; ++n) {
    const std::string dest = n == 1 ? base : fmt::format("{}-{}", base, n);
    UniqueFd fd;
    if (const int open_err = Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd); open_err != 0) {
      if (open_err == EEXIST) continue;
      return errs::Fail(OpError("create", dest, open_err));
    }
    int err = WriteAll(fd.get(), dest, data);
    if (err == 0) err = Sync(fd.get(), dest);
    if (err == 0 && ::close(fd.release()) != 0) err = errno;
    if (err != 0) {
      fd.reset();
      (void)Remove(dest);
      return errs::Fail(OpError("write", dest, err));
    }
    return dest;
  }
  return errs::Fail(errs::Errorf("copy aside {}: no free name", path));
}

errs::Result<std::string> Env::MoveAside(const std::string& path) {
  const std::string base = CorruptName(*this, path);

  for (int n = 1; n < 10000; ++n) {
    std::string dest = n == 1 ? base : fmt::format("{}-{}", base, n);
    // RENAME_NOREPLACE: two processes setting aside at once never clobber each other.
    int err = RenameNoReplace(path, dest);
    if (err == 0) return dest;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link can't replace either.
      err = Link(path, dest);
      if (err == 0) {
        (void)Remove(path);
        return dest;
      }
      if (err == EEXIST) continue;
      // No hard links either (some network and FUSE file systems): check, then rename.
      FileInfo info;
      if (Stat(dest, info, /*follow_links=*/false) == 0) continue;
      err = Rename(path, dest);
      if (err == 0) return dest;
    }
    return errs::Fail(errs::Errorf("move aside {}: {}", path, ErrnoText(err)));
  }
  return errs::Fail(errs::Errorf("move aside {}: no free name", path));
}

errs::Status Env::EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return errs::Fail(errs::Errorf("mkdir: empty path"));
  fs::path p = fs::path(path).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty()) continue;  // trailing separator
    FileInfo info;
    int err = Stat(cur.string(), info);
    if (err == 0) {
      if (info.type != FileInfo::Type::kDirectory) return errs::Fail(OpError("mkdir", cur.string(), ENOTDIR));
      continue;
    }
    if (err != ENOENT) return errs::Fail(OpError("mkdir", cur.string(), err));
    if ((err = MakeDir(cur.string(), mode & 07777)) != 0) {
      if (err == EEXIST) {  // made by someone else meanwhile
        if (Stat(cur.string(), info) == 0 && info.type == FileInfo::Type::kDirectory) continue;
        return errs::Fail(OpError("mkdir", cur.string(), ENOTDIR));
      }
      return errs::Fail(OpError("mkdir", cur.string(), err));
    }
    // mkdir applied the umask; the levels we make get what was asked.
    if ((err = SetMode(cur.string(), mode & 07777)) != 0) return errs::Fail(OpError("chmod", cur.string(), err));
  }
  return {};
}

errs::Status Env::RemoveTree(const std::string& path) {
  FileInfo info;
  if (const int err = Stat(path, info, /*follow_links=*/false); err != 0) {
    if (err == ENOENT) return {};
    return errs::Fail(OpError("remove", path, err));
  }
  if (info.type == FileInfo::Type::kDirectory) {
    std::vector<DirEntry> entries;
    if (const int err = ListDir(path, entries); err != 0) return errs::Fail(OpError("remove", path, err));
    for (const auto& e : entries) {
      if (auto st = RemoveTree((fs::path(path) / e.name).string()); !st) return st;
    }
    if (const int err = RemoveDir(path); err != 0 && err != ENOENT) return errs::Fail(OpError("remove", path, err));
    return {};
  }
  if (const int err = Remove(path); err != 0 && err != ENOENT) return errs::Fail(OpError("remove", path, err));
  return {};
}

errs::Status Env::EnsurePrivateDir(const std::string& path) {
  if (auto made = EnsureDir(path, 0700); !made) return made;
  FileInfo info;
  if (const int err = Stat(path, info, /*follow_links=*/false); err != 0) return errs::Fail(OpError("stat", path, err));
  // Whoever owns the directory, or can write it, can read, replace or plant
  // what we put there.
  if (info.type != FileInfo::Type::kDirectory) return errs::Fail(errs::Errorf("{} is not a directory of ours", path));
  if (auto own = CheckOwnedByUs(info); !own) {
    return errs::Fail(errs::Errorf("{} is not a directory of ours: {}", path, own.error().Text()));
  }
  if ((info.mode & 077) != 0) {
    if (const int err = SetMode(path, 0700); err != 0) return errs::Fail(OpError("chmod", path, err));
  }
  return {};
}

}  // namespace pelmo::platform
