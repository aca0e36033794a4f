// The native driver: runs a command line in a shell that is a child process
// of ours, with a time limit, and ends the shell's whole process group when
// the limit passes or the caller cancels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/terminal/driver.h"

namespace pelmo::terminal {

// Bytes kept of each output stream; more is read and dropped.
inline constexpr size_t kNativeOutputCap = 262'144;

// The program and arguments that run one command.
struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;  // after the program
  bool is_bash = false;
};

// Immutable after construction; safe for concurrent use by every tool call
// of a session.
class NativeDriver final : public Driver {
 public:
  // shell: a shell word ("bash", "cmd", "pwsh" or "" for automatic).
  NativeDriver(std::string bash_path, std::string shell)
      : bash_path_(std::move(bash_path)), shell_(std::move(shell)) {}

  // The bash program to use; empty when none is known.
  const std::string& bash_path() const { return bash_path_; }
  // The default shell word.
  const std::string& shell() const { return shell_; }

  std::string Name() const override { return "native"; }

  // Runs the command under the shell PickShell chooses for opts.shell, in
  // opts.cwd, with our environment plus opts.env and stdin on /dev/null.
  // Output is read as it comes, at most kNativeOutputCap bytes of each stream
  // kept. At the time limit or on cancellation the shell's process group is
  // killed (SIGTERM, SIGKILL shortly after) and what arrived is kept:
  // timed_out, exit code -1. After the shell ends by itself, at most 2 s more
  // are spent reading pipes that something it started in the background
  // still holds open; such a process is left running.
  errs::Result<RunResult> Run(const kit::Context& ctx, std::string_view command,
                              const RunOpts& opts) const override;

  // The program and arguments for one run. The word is opts' shell text, or
  // the driver's own when that gives automatic:
  //   bash: bash_path (or "bash" from PATH) with "-c" and the command; a
  //         Git Bash gets "-lc" and the command with drive-letter paths
  //         rewritten;
  //   cmd:  the system shell (/bin/sh) with "-c" and the command;
  //   pwsh: "pwsh" with "-NoProfile", "-NonInteractive", "-Command" and the command;
  //   automatic: bash when bash_path is set, else pwsh when it is on PATH,
  //         else the system shell.
  ShellInvocation PickShell(std::string_view shell_text, std::string_view command) const;

 private:
  std::string bash_path_;
  std::string shell_;
};

// The driver for a default shell text and a configured bash path: the shell
// word of default_shell; bash_path when it names an existing file (not a
// directory), taken as given; otherwise no bash when the word is "pwsh" or
// "cmd", else DetectGitBash's answer.
std::shared_ptr<NativeDriver> NewNativeDriverFor(std::string_view default_shell, std::string_view bash_path);

// The same with the bash search given (tests count its calls).
std::shared_ptr<NativeDriver> NewNativeDriverFor(std::string_view default_shell, std::string_view bash_path,
                                                 const std::function<std::string()>& detect_bash);

}  // namespace pelmo::terminal
