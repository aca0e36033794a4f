// Where a SQLite database of the user's state lives, readied for SQLite to
// open by name.
//
// A state file is refused when its own name is a link, and found through
// folders above it that are links (a home reached through one, as /home
// often is). SQLite's no-follow flag (SQLITE_OPEN_NOFOLLOW) refuses a link
// anywhere in the path it is given, not only the file's own name: opened
// under the path as configured, a database under a linked home could never
// be opened. So SQLite is given the database under its folder's real path,
// and the flag then refuses only a database whose own name is a link,
// including one swapped in after the checks here.
#pragma once

#include <string>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

// Is(err, kNotOurDatabase): the database exists but is not the user's own
// (CheckOwnedByUs): another account's, or writable by others. Refused
// however often it is asked for, until someone changes the file.
inline constexpr errs::Sentinel kNotOurDatabase{"database file is not ours"};

// Readies the database at path and gives the path to open it by, with
// SQLITE_OPEN_NOFOLLOW: path with the links of its folders followed as the
// kernel follows them for this user (ResolveLinks), its own name as it is.
// A missing database is made empty with mode 0600 (SQLite would make it
// with the umask's mode, and gives its -wal and -shm files the database's
// mode). One that exists is taken only when it is a regular file that is
// the user's own. Errors: ResolveLinks's, "is a symbolic link", "not a
// regular file", kNotOurDatabase with CheckOwnedByUs's reason, or the
// system's reason.
//
// Never holds a descriptor of a database that exists: another connection
// of this process may have it open, and closing any descriptor of a file
// drops every POSIX lock the process holds on it, SQLite's included. SQLite
// then believes it still holds its locks while another process (a second
// daemon, the sqlite3 tool) sees none, checkpoints and removes the
// write-ahead log under it, and what was already acknowledged is lost or
// the file damaged. So an existing file is judged by its name alone, and
// only a file made here by O_EXCL, which no SQLite connection can have open
// yet, is ever opened and closed; no other caller in the process reaches
// SQLite with that new file before it is closed. Safe for concurrent use.
errs::Result<std::string> PrepareDatabaseFile(const std::string& path);

}  // namespace pelmo::platform
