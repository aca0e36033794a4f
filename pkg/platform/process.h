// Child processes: the one runner every package uses to start programs.
//
// Every child starts in a process group of its own (or a session of its own),
// with an empty signal mask, every signal at its default disposition and no
// descriptor of ours but the three standard streams it was given. Killing a
// child always means killing its whole group, so grandchildren that a shell
// started go with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

// The cause of every "program not found" error: Is(err, kExecNotFound).
inline constexpr errs::Sentinel kExecNotFound{"executable file not found in $PATH"};

// Variables set in the child on top of (or instead of) our environment.
using EnvOverrides = std::map<std::string, std::string>;

// The path of the program a command names: a name with a slash is taken as
// it is when it is an executable file; a bare name is searched in the
// directories of path_env (our own PATH when nullopt). Relative directories
// in the search path are skipped, so a bare name never runs a program of the
// current directory. Errors: Is(err, kExecNotFound) when nothing fits.
errs::Result<std::string> LookPath(std::string_view name,
                                   const std::optional<std::string>& path_env = std::nullopt);

// How one standard stream of a spawned child is connected.
struct Stdio {
  enum class Kind { kNull, kPipe, kInherit, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // kFd only: a descriptor of the caller's, duplicated for the child

  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  // argv[0] is the program. A bare name is looked up as LookPath does, in the
  // PATH the child gets (the override when there is one, else ours; with
  // neither, /usr/local/bin:/usr/bin:/bin). REQUIRES: not empty.
  std::vector<std::string> argv;
  std::string dir;  // working directory; empty: ours
  EnvOverrides env_overrides;
  bool inherit_env = true;  // false: the child sees only env_overrides
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  bool stderr_to_stdout = false;  // the child's stderr is whatever its stdout is
  // A new session instead of a new process group (setsid): no controlling
  // terminal, and the terminal's interrupt keys don't reach it.
  bool new_session = false;
  // When set, the child starts a new session and this terminal (a
  // pseudo-terminal's secondary side) becomes its controlling terminal and its
  // three standard streams; in/out/err are then ignored.
  std::string tty_path;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;   // the code it exited with; -1 when a signal ended it
  int term_signal = 0;  // the signal that ended it; 0 when it exited
  bool Success() const { return term_signal == 0 && exit_code == 0; }
};

// A started child. Owns the parent ends of its pipes (close-on-exec, blocking).
// Destroying a Process whose child was not reaped kills the child's whole
// group and reaps it, so no zombie outlives the handle.
// Safe for concurrent use: one thread may Wait while another signals.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Also the id of the child's process group (and session, when new).
  pid_t pid() const { return pid_; }

  // The parent ends of piped streams; -1 when the stream is not a pipe or its
  // end was released. Still owned by the Process.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  // Hands the end over to the caller, who closes it.
  UniqueFd ReleaseStdin() { return std::move(stdin_); }
  UniqueFd ReleaseStdout() { return std::move(stdout_); }
  UniqueFd ReleaseStderr() { return std::move(stderr_); }
  void CloseStdin() { stdin_.reset(); }

  // Blocks until the child exits and reaps it. When ctx ends first, gives
  // ctx's error and leaves the child running.
  errs::Result<ExitStatus> Wait(const kit::Context& ctx);
  // The status when the child has exited (reaping it), else nullopt.
  std::optional<ExitStatus> TryWait();
  // The status once reaped.
  std::optional<ExitStatus> status() const;
  // True once the child has exited, without reaping it: until it is reaped
  // its id keeps naming its group, so the group can still be signalled.
  bool HasExited() const;

  // Sends sig to the child's whole group. Does nothing once the child was
  // reaped (its id may already belong to another process).
  void Signal(int sig);
  // Ends the group: SIGTERM, up to grace for the child to exit, then SIGKILL
  // to the group (which also takes members that ignored SIGTERM); reaps.
  ExitStatus Terminate(std::chrono::milliseconds grace);

  // A descriptor that becomes readable when the child exits (a pidfd), or -1
  // when the kernel has none; then TryWait must be polled.
  int exit_fd() const { return pidfd_.get(); }

 private:
  friend errs::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  Process() = default;
  // REQUIRES: mu_ held.
  std::optional<ExitStatus> ReapLocked(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;  // set once reaped
};

// Starts a child. Errors: Is(err, kExecNotFound) when the program is not
// found; other start failures (working directory missing, not executable)
// as "fork/exec <path>: <reason>". Never throws.
errs::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);

// One run of a program to its end, collecting its output.
struct Command {
  std::vector<std::string> argv;  // as SpawnOptions::argv
  std::string dir;
  EnvOverrides env_overrides;
  bool inherit_env = true;
  std::optional<std::string> stdin_data;  // nullopt: stdin is /dev/null
  // Bytes kept per stream (0: all). Output past it is still read, so the child
  // never blocks on a full pipe, and dropped; the stream's truncated flag says so.
  size_t output_cap = 0;
  bool merge_stderr = false;  // stderr goes to the same pipe as stdout (`out`)
  // Called on the calling thread with every chunk as it is read, cap or not.
  std::function<void(std::string_view chunk, bool is_stderr)> on_output;
  // After SIGTERM, how long the child has before its group gets SIGKILL.
  std::chrono::milliseconds kill_grace{1000};
  // After the child ended, how long to keep reading while something it left
  // behind (a background grandchild) still holds the pipes open.
  std::chrono::milliseconds drain_grace{500};
};

struct ProcessResult {
  int exit_code = -1;     // the child's exit code; -1 when a signal ended it or it never ran
  int term_signal = 0;    // the signal that ended it, 0 when it exited
  bool timed_out = false;  // ctx's deadline passed first and the group was killed
  bool canceled = false;   // ctx was cancelled first and the group was killed
  std::string out, err;   // at most output_cap bytes each when a cap is set
  bool out_truncated = false, err_truncated = false;
  uint64_t out_bytes = 0, err_bytes = 0;  // everything the child wrote, kept or not
  std::chrono::milliseconds duration{0};

  // Exited by itself with code 0.
  bool Success() const { return !timed_out && !canceled && term_signal == 0 && exit_code == 0; }
};

// Runs a command to its end. When ctx ends first, the child's whole group is
// killed (SIGTERM, then SIGKILL after kill_grace) and the result says timed_out
// or canceled; a ctx that has already ended starts nothing and says so the same
// way. The error is only for a child that could not be started. The child is
// always reaped. Safe to call from many threads at once.
errs::Result<ProcessResult> Run(const kit::Context& ctx, const Command& cmd);

// Sends sig to every process of the group. A group that no longer exists is
// not an error. REQUIRES: pgid > 1 (0 and 1 would mean our own group or every
// process; those give an error instead).
errs::Status KillProcessGroup(pid_t pgid, int sig = SIGKILL);

// Starts a program that lives on its own: a new session, stdin/stdout/stderr
// on /dev/null, no other descriptor of ours, our environment plus env, our
// working directory unless dir is given. Nobody needs to wait for it: a
// thread of ours reaps it when it ends. Gives its pid.
// stderr_fd, when not -1, becomes its standard error instead (the caller
// keeps its own descriptor): a pipe through which the caller hears why a
// program refused to start.
errs::Result<pid_t> StartDetached(const std::vector<std::string>& argv,
                                  const EnvOverrides& env = {}, const std::string& dir = "", int stderr_fd = -1);

}  // namespace pelmo::platform
