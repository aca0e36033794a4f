// Starting the updated program in place of the running one.
#pragma once

#include <string>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::selfupdate {

// The variable that tells the restarted program it is the new version.
inline constexpr const char* kRestartChildEnv = "PELMO_UPGRADE_RESTART_CHILD";

// True when kRestartChildEnv is exactly "1".
bool IsRestartChild();

// Replaces the process image with the program at executable (the path
// captured at start: after a swap /proc/self/exe names the old file), with
// argv (argv[0] included, as the process got it), the same standard streams
// and process id, and the environment plus kRestartChildEnv=1. Pending
// output is flushed and the signal mask cleared first. Returns only on
// failure ("exec <path>: <reason>"), with the process as it was.
errs::Status Restart(const std::string& executable, const std::vector<std::string>& argv);

// The environment a restarted program gets: env without any earlier
// kRestartChildEnv entry, then kRestartChildEnv=1.
std::vector<std::string> RestartEnvironment(const std::vector<std::string>& env);

}  // namespace pelmo::selfupdate
