/*
 * Splits paths by text alone, and sets the read limits and lock wait for shared state files.
 */
#include "pkg/platform/state_file.h"

namespace pelmo::platform {

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/tasks.json" slash is 0, and substr would give an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

ReadLimits StateFileLimits() {
  return ReadLimits{.max_bytes = kMaxStateFileBytes, .follow_links = false, .owned_by_us = true};
}

errs::Result<FileLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), wait);
  auto lock = FileLock::Acquire(ctx, path + ".lock");
  // Ends only the wait; an acquired lock stays held.
  cancel();
  return lock;
}

}  // namespace pelmo::platform
