#include "pkg/platform/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pelmo::platform {

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

errs::Result<std::optional<std::string>> ReadStateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errs::Fail(std::string(std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return errs::Fail(std::string("is a directory"));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Removed between the stat and the open: as good as never there.
    if (errno == ENOENT) return std::nullopt;
    return errs::Fail(std::string(std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errs::Fail(std::string("read failed"));
  return ss.str();
}

errs::Result<FileLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), wait);
  auto lock = FileLock::Acquire(ctx, path + ".lock");
  cancel();
  return lock;
}

}  // namespace pelmo::platform
