// Exclusive locks on a lock file, shared by the threads of one process and by
// separate processes alike (open-file-description locks: each FileLock opens
// the file itself, so two in one process exclude each other as two processes
// do). A lock goes away with its holder, also when the holder crashes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

// The bytes a lock covers. length 0 means from start to the end of the file,
// however long it grows.
struct LockRange {
  off_t start = 0;
  off_t length = 0;
};

// A held lock; releases it when destroyed. Move-only. Not safe for concurrent
// use (one owner at a time).
class FileLock {
 public:
  FileLock() = default;  // holds nothing
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor releases the lock

  // Waits until the lock is free and takes it; gives ctx's error when ctx ends
  // first. The lock file is created (mode 0600) when missing; its directory
  // must exist.
  static errs::Result<FileLock> Acquire(const kit::Context& ctx, const std::string& path,
                                        LockRange range = {});
  // Takes the lock when it is free at once; nullopt when someone holds it.
  static errs::Result<std::optional<FileLock>> TryAcquire(const std::string& path, LockRange range = {});

  // The note of whoever holds a lock on the file at path now (see Rewrite),
  // at most max_note bytes of it, asked of the kernel without taking the
  // lock or creating the file: nullopt when nobody holds one, or there is no
  // file. Closing the descriptor it opens drops no open-file-description
  // lock, this process's own included. Errors: "open lock <path>: ...",
  // "lock <path>: ..." (the kernel would not tell).
  static errs::Result<std::optional<std::string>> HeldNote(const std::string& path, size_t max_note = 256,
                                                           LockRange range = {});

  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  // Releases early; the lock is released anyway on destruction.
  void Unlock();
  // True while the locked file is still the one at path(): false once it
  // was renamed away or replaced (a lock on it then excludes nobody who
  // opens the path now).
  bool StillAt() const;
  // Replaces what the locked file holds with text (a note for those who
  // find it locked, such as the holder's pid). REQUIRES: held().
  errs::Status Rewrite(std::string_view text);

 private:
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// A lock's note (see FileLock::Rewrite) is lines of "<key> <value>", or a
// bare "<key>". The value of the first line with key ("" for a bare key);
// nullopt when no line has it.
std::optional<std::string_view> NoteValue(std::string_view note, std::string_view key);
// The holder's process id, from the note's line "pid <n>"; 0 when there is
// none or it is not a number above zero.
int64_t NotePid(std::string_view note);

}  // namespace pelmo::platform
