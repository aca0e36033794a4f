// Writing state files so that a crash or a failed write never leaves a torn
// or empty file behind, and setting aside files that can't be read.
// These run on the machine's own files (RealEnv()); the Env methods of the
// same names are the same operations over any Env (env.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

// Replaces the file at path with data in one step: a temporary sibling in the
// same directory is written, flushed to disk and renamed over the target, then
// the directory is flushed (best effort) so the rename survives a crash.
// The file gets exactly `mode` (the umask does not apply). A symbolic link
// at path is refused ("write <path>: is a symbolic link", kLinkRefused) and
// the file it names never written: state files live under folders a project
// or another program can plant links in.
// On any failure the old file is left as it was and the temporary removed.
// The directory must exist (see EnsureDir).
// The temporary is ".<name>.tmp-<12 hex digits>", write-locked (an
// open-file-description lock) from its creation until it has been renamed:
// a writer killed mid-write leaves it behind unlocked, which is how
// RemoveStaleTemps tells it from one a live writer is filling.
errs::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// WriteFileAtomic for a file of the user's own that may be a link into a
// dotfiles folder (their ~/.pelmo/config.toml): the file the link names is
// replaced and the link kept. Never for a file under a project folder.
// Links are followed only where the kernel would (links.h): another
// account's link in a sticky world-writable folder is refused (kForeignLink).
errs::Status WriteFileAtomicThroughLink(const std::string& path, std::string_view data, mode_t mode = 0644);

// Like WriteFileAtomic, but only when nothing is at path yet (not even a
// dangling symbolic link): gives false and leaves what is there alone
// otherwise, also when another process creates it at the same moment.
errs::Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Removes from dir the temporaries of WriteFileAtomic that writers killed
// mid-write left behind: regular files ".<name>.tmp-<12 hex digits>" for
// which ours(<name>) is true, that no writer holds locked and that were last
// modified at least min_age ago (a writer that takes no lock, such as an
// older build, is given that long). Other files, symbolic links and
// temporaries of live writers are never touched. Best effort: gives the
// paths removed; what cannot be inspected or removed is left.
std::vector<std::string> RemoveStaleTemps(const std::string& dir,
                                          const std::function<bool(std::string_view name)>& ours,
                                          std::chrono::seconds min_age = std::chrono::seconds(60));

// Renames a state file that exists but can't be read to
// "<name>.corrupt-<YYYYMMDD-HHMMSS>" (local time) beside it, with "-2", "-3",
// ... appended when that name is taken; never replaces another file. Gives the
// new path.
errs::Result<std::string> MoveAside(const std::string& path);

// Keeps `data` (the bytes just read from path) in a new file
// "<name>.corrupt-<YYYYMMDD-HHMMSS>[-N]" beside path, mode 0600, leaving path
// itself in place: for a file that was read in part and will be rewritten
// from what could be read. When a file of that family already holds exactly
// these bytes, no second copy is made and its path is given.
errs::Result<std::string> KeepCopyAside(const std::string& path, std::string_view data);

// Creates the directory and any missing parents (mkdir -p). Levels it creates
// get exactly `mode`; existing ones are left alone. An existing non-directory
// on the way is an error.
errs::Status EnsureDir(const std::string& path, mode_t mode = 0755);

// EnsureDir with mode 0700 for a directory that holds what only we may see,
// then makes sure the directory itself is ours alone: a directory (not a
// symbolic link) that CheckOwnedByUs takes as the user's (owner.h), its
// group and other bits cleared when it had any. Any other is refused ("<path>
// is not a directory of ours[: <why>]") and left as it is.
errs::Status EnsurePrivateDir(const std::string& path);

}  // namespace pelmo::platform
