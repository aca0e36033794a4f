// Reading and locking small state files that several processes share: each
// one reads the file under its lock (Env::ReadBounded with StateFileLimits),
// merges in what it knows, and replaces the file whole (WriteFileAtomic).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"

namespace pelmo::platform {

// The directory part of path: "." for a bare name, "/" for an entry of the
// root.
std::string ParentDir(const std::string& path);

// State files are small; a larger one was not written by us.
inline constexpr int64_t kMaxStateFileBytes = 64 << 20;

// What a state file may be read with (Env::ReadBounded): whole, at most
// kMaxStateFileBytes, a link as the file itself refused, and this user's own
// (the state a project folder holds for pelmo to act on: timed prompts,
// background jobs).
ReadLimits StateFileLimits();

// Waits up to `wait` for the lock of the state file at path and holds it. The
// lock is a sibling "<path>.lock": the file itself is replaced by rename, so
// its own inode can't carry the lock. The directory must exist.
errs::Result<FileLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait);

}  // namespace pelmo::platform
