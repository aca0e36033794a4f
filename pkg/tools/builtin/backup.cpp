#include "pkg/tools/builtin/backup.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/tools/builtin/paths.h"

namespace pelmo::tools::builtin {
namespace {

std::shared_mutex g_retention_mu;
int64_t g_retention_days = 15;

std::string ErrText(int err) {
  // "backup ...: %w" carries the cause's own text: a path error.
  std::string s = PathErrorText("", "", err);
  return s.substr(s.find(": ") + 2);
}

// Creates dir and its missing ancestors, through Env: beneath the project
// state folder every level is reached through its descriptor, so a
// `backups` that is a link leads nowhere. A ".pelmo" level this call
// creates is made private: it becomes a state directory that will hold
// configuration, logs and conversations later.
errs::Status EnsureBackupDir(platform::Env& env, const std::string& dir) {
  std::vector<std::string> missing;
  std::string cur = dir;
  for (;;) {
    platform::FileInfo info;
    const int err = env.Stat(cur, info);
    if (err == 0) {
      if (info.type == platform::FileInfo::Type::kSymlink) {
        return errs::Fail(
            errs::Errorf("mkdir {}: is a symbolic link, never followed in the project state folder", cur));
      }
      if (info.type != platform::FileInfo::Type::kDirectory) {
        return errs::Fail(errs::Error::Plain(PathErrorText("mkdir", cur, ENOTDIR)));
      }
      break;
    }
    if (err != ENOENT) return errs::Fail(errs::Error::Plain(PathErrorText("mkdir", cur, err)));
    missing.push_back(cur);
    std::string parent(DirName(cur));
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = BaseName(*it) == ".pelmo" ? 0700 : 0755;
    if (const int err = env.MakeDir(*it, mode); err == 0) {
      // The umask must not change what we chose.
      (void)env.SetMode(*it, mode);
    } else if (err != EEXIST) {
      return errs::Fail(errs::Error::Plain(PathErrorText("mkdir", *it, err)));
    }
  }
  return {};
}

mode_t CopyMode(mode_t file_mode) {
  // Owner read/write always; group/other read only when the file had it.
  return 0600 | (file_mode & 0044);
}

std::chrono::system_clock::time_point Cutoff(int64_t days) {
  return std::chrono::system_clock::now() - std::chrono::hours(24 * days);
}

// Lists dir and removes its expired copies, all through Env: a link in the
// tree (or the tree's root being one) is never listed into or deleted
// through, so only copies inside the real backups folder go.
void PruneWithCutoff(platform::Env& env, const std::string& dir, std::chrono::system_clock::time_point cutoff,
                     std::vector<std::string>* subdirs) {
  std::vector<platform::DirEntry> entries;
  if (env.ListDir(dir, entries) != 0) return;
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    platform::FileInfo info;
    if (env.Stat(path, info, /*follow_links=*/false) != 0) continue;
    if (info.type == platform::FileInfo::Type::kDirectory) {
      if (subdirs != nullptr) subdirs->push_back(path);
      continue;
    }
    if (!HasBackupTimestampPrefix(e.name)) continue;
    if (info.mtime < cutoff) (void)env.Remove(path);
  }
}

// Writes a copy of file_name into dir under a fresh timestamped name; on
// failure nothing is left under the copy's name. Two copies of one file
// within the same millisecond must not replace each other (the first would
// be lost), so a taken name moves the stamp on by a millisecond.
errs::Status WriteCopy(platform::Env& env, const std::string& dir, std::string_view file_name, mode_t mode,
                       const std::function<bool(int fd, int* err)>& fill) {
  const auto now = std::chrono::system_clock::now();
  std::string dest;
  platform::UniqueFd out;
  int err = 0;
  for (int step = 0; step < 1000; ++step) {
    dest = dir + "/" + BackupName(now + std::chrono::milliseconds(step), file_name);
    err = env.Open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode, out);
    if (err != EEXIST) break;
  }
  if (err != 0) {
    // nothing was made under the name
  } else if (::fchmod(out.get(), mode) != 0) {
    err = errno;
  } else if (!fill(out.get(), &err)) {
    // err set by fill
  } else if (::close(out.release()) != 0) {
    err = errno;
  }
  if (err != 0) {
    if (out.valid()) {
      out.reset();
      (void)env.Remove(dest);
    }
    return errs::Fail(errs::Errorf("backup write {}: {}", dest, ErrText(err)));
  }
  return {};
}

// Copies the rest of in to out in the kernel where it can (no user-space
// buffer for a large file), else through a buffer; more than max bytes
// fails with EFBIG (what is copied past max tells: a byte, or one buffer,
// as a pseudo-file may refuse a read of one byte).
bool CopyFd(int in, int out, int64_t max, int* err) {
  int64_t copied = 0;
  auto over = [&] {
    *err = EFBIG;
    return false;
  };
  for (;;) {
    if (copied > max) return over();
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(max + 1 - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    *err = errno;
    return false;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (copied > max) return over();
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    copied += n;
    if ((*err = platform::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) != 0) return false;
  }
}

}  // namespace

void SetBackupRetentionDays(int64_t days) {
  std::unique_lock lock(g_retention_mu);
  g_retention_days = days < 0 ? 0 : days;
}

int64_t BackupRetentionDays() {
  std::shared_lock lock(g_retention_mu);
  return g_retention_days;
}

std::string BackupDirFor(const std::string& path, const std::string& state_dir) {
  const std::string state = CleanPath(state_dir);
  const std::string root(DirName(state));
  std::string rel;
  if (root == "/") {
    if (path.size() > 1 && path[0] == '/') rel = path.substr(1);
  } else if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    rel = path.substr(root.size() + 1);
  }
  // Outside the tree (or a path still holding ".." after cleaning): the
  // tree's top directory.
  if (rel.empty() || rel == ".." || rel.compare(0, 3, "../") == 0) rel = std::string(BaseName(path));
  std::string_view sub = DirName(rel);
  return CleanPath(state + "/backups/" + std::string(sub));
}

std::string BackupName(std::chrono::system_clock::time_point when, std::string_view file_name) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}.{:03d}_{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000), file_name);
}

errs::Status BackupFile(const std::string& path, const std::string& dir) {
  platform::Env& env = platform::RealEnv();
  // The file the model edits, opened as read_file opens it (a link followed,
  // a FIFO never waited on).
  platform::UniqueFd in;
  platform::FileInfo info;
  int open_err = 0;
  if (auto opened = env.OpenRegularFile(path, /*follow_links=*/true, in, &info, &open_err); !opened) {
    if (open_err == ENOENT) return {};  // nothing there yet: nothing to keep
    if (errs::Is(opened.error(), platform::kNotRegularFile)) {
      return errs::Fail(errs::Errorf("backup read {}: {}", path, PathErrorText("read", path, EISDIR)));
    }
    return errs::Fail(errs::Errorf("backup read {}: {}", path, opened.error().Text()));
  }
  if (info.size > kBackupMaxBytes) {
    return errs::Fail(
        errs::Errorf("backup read {}: {}", path, platform::FileTooLarge(path, info.size, kBackupMaxBytes).Text()));
  }
  if (auto made = EnsureBackupDir(env, dir); !made) return errs::Fail(errs::Error::Wrap("backup mkdir", made.error()));
  auto written = WriteCopy(env, dir, BaseName(path), CopyMode(info.mode),
                           [&](int fd, int* err) { return CopyFd(in.get(), fd, kBackupMaxBytes, err); });
  if (!written) return written;
  PruneBackups(dir);
  return {};
}

errs::Status BackupContent(const std::string& path, std::string_view content, mode_t file_mode,
                           const std::string& dir) {
  platform::Env& env = platform::RealEnv();
  if (auto made = EnsureBackupDir(env, dir); !made) return errs::Fail(errs::Error::Wrap("backup mkdir", made.error()));
  auto written = WriteCopy(env, dir, BaseName(path), CopyMode(file_mode),
                           [&](int fd, int* err) { return (*err = platform::WriteAll(fd, content)) == 0; });
  if (!written) return written;
  PruneBackups(dir);
  return {};
}

std::string BackupBeforeReplacing(const std::string& path, const std::string& state_dir, const HeldContent* held) {
  errs::Status kept;
  if (state_dir.empty()) {
    kept = errs::Fail("this call has no project state folder to keep it in");
  } else if (held != nullptr) {
    kept = BackupContent(path, held->bytes, held->mode, BackupDirFor(path, state_dir));
  } else {
    kept = BackupFile(path, BackupDirFor(path, state_dir));
  }
  if (kept) return "";
  return fmt::format("no backup of the old content was kept, so it cannot be restored: {}", kept.error().Text());
}

void PruneBackups(const std::string& dir) {
  const int64_t days = BackupRetentionDays();
  if (days < 1) return;
  PruneWithCutoff(platform::RealEnv(), dir, Cutoff(days), nullptr);
}

void SweepBackupsRecursive(const std::string& root) {
  const int64_t days = BackupRetentionDays();
  if (days < 1) return;
  const auto cutoff = Cutoff(days);
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    PruneWithCutoff(platform::RealEnv(), dir, cutoff, &pending);
  }
}

bool HasBackupTimestampPrefix(std::string_view name) {
  if (name.size() < 20) return false;
  auto digits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  return digits(0, 8) && name[8] == '_' && digits(9, 15) && name[15] == '.' && digits(16, 19) && name[19] == '_';
}

}  // namespace pelmo::tools::builtin
