// Shell words, the search for a bash to run commands with, and the rewriting
// of Windows drive-letter paths for Git Bash.
//
// On this platform the shells are: "bash" runs bash (Git Bash where one is
// configured by a path ending in bash.exe), "pwsh" runs PowerShell 7 when it
// is installed, and "cmd" runs the system's POSIX shell with "-c".
// Everything here is safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::terminal {

// The shell word of a shell text, after trimming and lower-casing:
// "cmd" -> "cmd"; "bash", "gitbash", "git-bash" -> "bash";
// "pwsh", "powershell" -> "pwsh"; "auto", empty or anything else -> "" (automatic).
std::string NormalizeShell(std::string_view text);

// True when the path, with backslashes as slashes and lower-cased, ends in
// "/bash.exe": a Git for Windows bash, which needs the MSYS variables and
// drive-letter rewriting. A plain Unix bash ("/usr/bin/bash") is not one.
bool IsGitBashPath(std::string_view path);

// Rewrites drive-letter paths outside single quotes for Git Bash:
// `cd D:\work\src && make` becomes `cd D:/work/src && make`. A path runs up to
// white space or one of `"|&;<>()`, so `C:\a b\c.txt` gives `C:/a b\c.txt`.
// A command without a backslash comes back unchanged.
std::string FixWindowsPaths(std::string_view command);

// The bash to run commands with; empty when none was found. The search runs
// once per process (concurrent first callers wait for it) and its answer,
// also an empty one, is kept: a bash installed later is not seen.
std::string DetectGitBash();

// The uncached search behind DetectGitBash, in order: a program "bash" on the
// search path (path_env, our PATH when nullopt); "bin/bash" under the parent
// of the directory that holds a program "git" on the search path; the first
// of `fixed` that is a file. There is no registry to consult on this
// platform. Empty when nothing fits.
std::string SearchBash(const std::optional<std::string>& path_env, const std::vector<std::string>& fixed);

// The fixed places DetectGitBash tries last.
const std::vector<std::string>& DefaultBashCandidates();

}  // namespace pelmo::terminal
