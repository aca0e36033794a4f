#include "pkg/platform/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/platform/dirs.h"

namespace pelmo::platform {

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

errs::Result<std::optional<std::string>> ReadStateFile(const std::string& path, Env& env) {
  FileInfo info;
  if (const int err = env.Stat(path, info); err != 0) {
    if (err == ENOENT) return std::nullopt;
    return errs::Fail(std::string(std::strerror(err)));
  }
  if (info.type == FileInfo::Type::kDirectory) return errs::Fail(std::string("is a directory"));
  if (info.type != FileInfo::Type::kRegular) return errs::Fail(std::string("not a regular file"));
  UniqueFd fd;
  // O_NONBLOCK: a FIFO swapped in after the stat must not hang the reader.
  if (const int err = env.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, fd); err != 0) {
    // Removed between the stat and the open: as good as never there.
    if (err == ENOENT) return std::nullopt;
    return errs::Fail(std::string(std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return errs::Fail(std::string("not a regular file"));
  std::string data;
  if (info.size > kMaxStateFileBytes) return errs::Fail(std::string("file too large"));
  if (info.size > 0) data.reserve(static_cast<size_t>(info.size));
  if (env.ReadAll(fd.get(), path, data, static_cast<size_t>(kMaxStateFileBytes) + 1) != 0) {
    return errs::Fail(std::string("read failed"));
  }
  if (static_cast<int64_t>(data.size()) > kMaxStateFileBytes) return errs::Fail(std::string("file too large"));
  return data;
}

errs::Result<std::optional<std::string>> ReadOwnStateFile(const std::string& path, Env& env) {
  if (auto own = CheckOwnedByUs(path); !own) return errs::Fail(own.error());
  return ReadStateFile(path, env);
}

errs::Result<FileLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), wait);
  auto lock = FileLock::Acquire(ctx, path + ".lock");
  cancel();
  return lock;
}

}  // namespace pelmo::platform
