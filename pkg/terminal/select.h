// The choice of command driver for a session and the shell name the system
// prompt reports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/terminal/driver.h"

namespace pelmo::terminal {

// The driver of a session bundle, from the [terminal] settings: the native
// driver of NewNativeDriverFor(default_shell, bash_path), or, when
// prefer_tessmux is on and LocateTessmux finds the program, a TessmuxDriver
// with that native driver as its fallback.
std::shared_ptr<Driver> SelectDriver(bool prefer_tessmux, std::string_view default_shell,
                                     std::string_view bash_path);

// The shell the system prompt describes for the driver's synchronous runs:
// "bash" (a Unix bash), "git-bash" (a Git for Windows bash), "pwsh", "sh" (the
// system's POSIX shell, which the "cmd" word runs here) or empty. A native
// driver with the automatic shell and no bash gives empty, although its runs
// then use pwsh or sh. A driver with a fallback gives its fallback's name;
// null or any other driver gives empty.
std::string ShellName(const Driver* driver);

}  // namespace pelmo::terminal
