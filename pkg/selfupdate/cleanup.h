// Removal of what an earlier self-update left beside the executable.
#pragma once

#include <string>

namespace pelmo::selfupdate {

// In the directory of the running executable removes the moved-aside old
// executables ("<name>.old-<12 hex digits>", the executable itself excepted)
// and the download directories (".pelmo-upgrade-tmp-*"), under the
// installation's update lock: while an update holds it (or the lock cannot
// be taken) nothing is removed. Gives the number of entries removed; an
// unreadable directory removes nothing. Never fails.
int CleanupStale(const std::string& exe_path);

}  // namespace pelmo::selfupdate
