// Where pelmo keeps its state: the user state directory (~/.pelmo unless
// overridden) and the project state directory (the nearest .pelmo directory
// at or above a working directory). Nothing here creates a directory;
// callers create what they write into.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::platform {

// Sets the process-wide override of the user state directory (from
// --config-dir or PELMO_CONFIG_DIR). Used as given, not joined with ".pelmo".
void SetUserConfigDir(std::string dir);

// The override when set, else ".pelmo" in the home directory.
std::string UserConfigDir();

// The nearest ".pelmo" directory at or above start (a ".pelmo" that is a file
// is passed over); when no level has one, start/.pelmo whether or not it exists.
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
