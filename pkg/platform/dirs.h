// Where pelmo keeps its state: the user state directory (~/.pelmo unless
// overridden) and the project state directory (the nearest .pelmo directory
// at or above a working directory). Nothing here creates a directory;
// callers create what they write into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {

// Sets the process-wide override of the user state directory (from
// --config-dir or PELMO_CONFIG_DIR). Used as given, not joined with ".pelmo".
void SetUserConfigDir(std::string dir);

// The override when set, else ".pelmo" in the home directory.
std::string UserConfigDir();

// Whether what lies at path may be taken as this user's own state: it is
// owned by the effective user and neither group nor others may write it. A
// link counts as what it points to, and the link itself must be the user's
// too. Another account that can plant a config.toml, a skill or a timed
// prompt where pelmo reads them would have pelmo act on them as this user.
// Nothing at path passes: there is nothing to take. Otherwise the error's
// text says why ("owned by uid 65534, not by this user (uid 1000)",
// "writable by group or others (mode 0777)", or why it cannot be examined).
errs::Status CheckOwnedByUs(const std::string& path);

// The project state directory for a start directory, and the ".pelmo"
// directories the upward search passed over on its way (nearest first), one
// sentence each naming the directory and why.
struct ProjectDirSearch {
  std::string dir;
  std::vector<std::string> passed_over;
};

// The nearest ".pelmo" directory at or above start that CheckOwnedByUs
// accepts; a ".pelmo" that is a file, another account's, or writable by
// others is passed over and the search goes on upward. When no level has an
// acceptable one, start/.pelmo whether or not it exists; but when that is
// itself the folder passed over, a folder of the user's own for this start
// instead: "elsewhere/<UniqueFileName of the absolute start>" in the user
// state directory, so nothing of the user's is written where another
// account reads it, nor read from where it writes.
ProjectDirSearch FindProjectConfigDir(const std::string& start);

// FindProjectConfigDir(start).dir, for callers that have no one to tell.
// A session resolves its folder once where it is built and hands it down.
std::string ProjectConfigDir(const std::string& start);

// ".pelmo" in the home directory, whatever the override says: the history
// daemon's pid file and databases live there for every pelmo process.
std::string HomeStateDir();

// A name taken from outside (a session id) made safe as one file-name
// element: "/", backslash, ".." and control characters (NUL included) each
// become "_", so the name can never leave the folder it is joined to; an
// empty result becomes "unknown".
std::string SafeFileName(std::string_view name);

// Like SafeFileName, but one to one, for names that must never share a file
// (session ids from clients and the command line): a name without "/",
// backslash, "..", "~" or control characters is kept as it is; any other
// name (the empty one too) becomes SafeFileName of it, "~" and the bytes of
// the name in lower-case hex. Kept names hold no "~" and the hex after the
// last "~" gives the name back, so "a/b" and "a_b" never meet.
std::string UniqueFileName(std::string_view name);

}  // namespace pelmo::platform
