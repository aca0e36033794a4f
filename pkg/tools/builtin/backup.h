// Copies of a file's old content, taken before write_file or edit_file
// replaces it, in the "backups" tree of the project state directory; and
// their expiry.
//
// Where copies go: the backups tree lies in the project state directory of
// the session (the nearest .pelmo of the user's at or above the working
// directory, else <working directory>/.pelmo: ExecEnv::project_dir) and mirrors the
// place of each file below that .pelmo's parent directory; files elsewhere
// go to the tree's top directory. Copies are therefore written exactly where
// the agent's start-up sweep looks, and taking a copy never creates a .pelmo
// that would hide an existing one further up (a project's configuration,
// skills, task lists and memory stay where every later session finds them).
//
// A copy is named "<YYYYMMDD>_<HHMMSS>.<mmm>_<file name>" after the UTC time
// it was taken; expiry is judged by the copy's modification time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::tools::builtin {

// The process-wide retention in days (initially 15; 0 keeps copies forever).
// A negative value is stored as 0. Safe for concurrent use.
void SetBackupRetentionDays(int64_t days);
int64_t BackupRetentionDays();

// The directory that receives the copies of the file at path (absolute)
// for a session whose project state directory is state_dir (see the file
// comment).
std::string BackupDirFor(const std::string& path, const std::string& state_dir);

// The largest file a copy is taken of: copying reads and writes it whole, so
// a sparse terabyte (or a pseudo-file that never ends) would fill the disk
// with it. A larger file is replaced without a copy.
inline constexpr int64_t kBackupMaxBytes = int64_t{256} << 20;

// Copies the file at path into dir, then prunes dir. A missing file is no
// error and leaves no trace (no directory is created). Errors:
// "backup read <path>: ...", "backup mkdir: ...", "backup write <copy>: ..."
// (a file over kBackupMaxBytes: "backup read <path>: read <path>: <size>
// bytes, over <cap>: file too large", before anything is made; one whose
// size said less and that goes on past the cap: "backup write <copy>: file
// too large", the copy removed).
// The copy gets mode 0644, or 0600 when the file is not readable by group
// and others (a secret stays a secret in its copy). A .pelmo directory the
// call has to create gets mode 0700, the levels below it 0755.
errs::Status BackupFile(const std::string& path, const std::string& dir);

// The same with the old bytes already in memory (edit_file has just read
// them); file_mode is the file's mode, for the copy's permission bits.
errs::Status BackupContent(const std::string& path, std::string_view content, mode_t file_mode,
                           const std::string& dir);

// The copy a tool that replaces the file at path (absolute) takes for a
// session whose project state directory is state_dir (empty: the call has
// no session, and no copy is taken): from disk, or from held when the tool
// has read the old bytes already (with the file's mode, for the copy's
// bits). The change is told as one the user can take back only when it is
// one: gives "" when a copy was kept or there was nothing to keep, else the
// line the tool's answer carries, saying that no copy was kept and why.
struct HeldContent {
  std::string_view bytes;
  mode_t mode = 0;
};
std::string BackupBeforeReplacing(const std::string& path, const std::string& state_dir,
                                  const HeldContent* held = nullptr);

// Removes the expired copies directly in dir (subdirectories are not
// entered). Swallows every error.
void PruneBackups(const std::string& dir);

// Removes the expired copies in root and every directory below it (links to
// directories are not followed). Swallows every error; does nothing when
// retention is off.
void SweepBackupsRecursive(const std::string& root);

// True for a name that looks like a copy's: 8 digits, "_", 6 digits, ".",
// 3 digits, "_" and (optionally) more.
bool HasBackupTimestampPrefix(std::string_view name);

// The copy's name for a file name at a moment.
std::string BackupName(std::chrono::system_clock::time_point when, std::string_view file_name);

}  // namespace pelmo::tools::builtin
