// Reading and locking small state files that several processes share: each
// one reads the file under its lock, merges in what it knows, and replaces
// the file whole (WriteFileAtomic).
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

// The whole file at path; nullopt when there is none. Anything else that
// keeps it from being read (a directory, a FIFO or a device, no access, an
// I/O error, more than kMaxStateFileBytes) is an error whose text is the
// bare reason ("Permission denied", "not a regular file", "file too large"),
// for callers to frame. The open never blocks. The file is read through env.
errs::Result<std::optional<std::string>> ReadStateFile(const std::string& path, Env& env = RealEnv());

// ReadStateFile of a file that must be this user's (CheckOwnedByUs): the
// state a project folder holds for pelmo to act on (timed prompts,
// background jobs). A file another account owns or can write is an error
// whose text says so, and is not read.
errs::Result<std::optional<std::string>> ReadOwnStateFile(const std::string& path, Env& env = RealEnv());

// Waits up to `wait` for the lock of the state file at path and holds it. The
// lock is a sibling "<path>.lock": the file itself is replaced by rename, so
// its own inode can't carry the lock. The directory must exist.
errs::Result<FileLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait);

}  // namespace pelmo::platform
