// Command drivers: what runs one command line of the model's and hands back
// its output. The native driver starts a shell as a child process of ours; a
// background driver (tessmux) can also keep a command running after the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::terminal {

// Options of one command run. A plain value.
struct RunOpts {
  std::string cwd;  // working directory of the child; empty: ours
  // "KEY=value" entries added after our environment; for a key given twice
  // the last entry wins. Entries without "=" or with an empty key are skipped.
  std::vector<std::string> env;
  // Time limit of the run; zero or negative: none. A background driver reads
  // it as the length of its synchronous wait.
  std::chrono::nanoseconds timeout{0};
  std::string shell;  // shell text for this run (see NormalizeShell); empty: the driver's own
};

// What one run gave. A plain value owned by the caller.
struct RunResult {
  // Decoded output (valid UTF-8), each possibly cut to its cap and then
  // ending in "\n[stdout truncated]" / "\n[stderr truncated]".
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;  // -1 when the run timed out or no exit status exists (a signal)
  std::chrono::nanoseconds duration{0};  // start of Run to the end of decoding
  bool timed_out = false;                // ended by its time limit or by the caller's cancellation
  bool truncated = false;                // at least one stream was cut
};

// Runs commands to their end. Implementations hold no mutable state and are
// safe for concurrent use by any number of tool calls.
class Driver {
 public:
  virtual ~Driver() = default;
  // "native" or "tessmux".
  virtual std::string Name() const = 0;
  // Runs the command and waits for it (or its time limit). A non-zero exit or
  // a time-out is a normal result; the error is only for a command that could
  // not be started.
  virtual errs::Result<RunResult> Run(const kit::Context& ctx, std::string_view command,
                                      const RunOpts& opts) const = 0;
};

// A driver that hands synchronous runs to another driver (the tessmux driver
// hands them to its native fallback). Optional interface of a Driver.
class HasFallback {
 public:
  virtual ~HasFallback() = default;
  // The driver synchronous runs go to; may be null.
  virtual std::shared_ptr<Driver> Fallback() const = 0;
};

// The driver that runs synchronous commands for `driver`: its fallback when it
// hands runs on and has one, else the driver itself.
std::shared_ptr<Driver> SyncDriverOf(const std::shared_ptr<Driver>& driver);

// What a tail of a job's output left out: the number of earlier lines (and,
// when the driver did not count the lines of a long output's start, the
// bytes before them) and, when the driver keeps the whole output, the file
// that holds it. A plain value; lines and bytes 0: the output is whole.
struct LeftOut {
  size_t lines = 0;
  std::string full_output;  // empty: not kept
  uint64_t bytes = 0;       // before the lines
};

// Outcome of starting a command in the background. A failed start can still
// carry output worth showing, so the error travels beside the values.
struct BackgroundStart {
  std::string task_id;  // empty: the command finished within the start-up window
  std::string output;   // its recent (or last) output
  std::optional<errs::Error> error;
  // For a command that finished within the window, when the driver knows
  // them: its exit code (-1 when a signal ended it) and how long it ran.
  std::optional<int> exit_code;
  std::optional<std::chrono::nanoseconds> duration;
  // The caller's context ended during the window (an interrupt, or its own
  // deadline): the command was ended, not left running, and task_id is
  // empty. output holds what it wrote until then.
  bool interrupted = false;
  LeftOut left_out = {};  // what output leaves out of the command's output
};

// Outcome of asking about a background job.
struct BackgroundQuery {
  // "ok" (finished), "running", "error" (failed or killed), or "unknown"
  // when the driver cannot tell (its program is missing or broken, or the
  // job's session was lost): the job must then be treated as still running.
  std::string status;
  std::string output;
  std::optional<errs::Error> error;
  std::optional<int> exit_code;  // of a finished job, when the driver knows it
  LeftOut left_out = {};         // what output leaves out of the job's output
};

// A driver that can keep a command running after the call that started it.
// Safe for concurrent use.
class BackgroundDriver {
 public:
  virtual ~BackgroundDriver() = default;
  // Status and recent output of a job: at most tail_lines lines (0: the
  // driver's default), waiting up to wait_seconds for it to finish.
  virtual BackgroundQuery QueryBackground(const kit::Context& ctx, std::string_view task_id, int tail_lines,
                                          int wait_seconds) const = 0;
  // Starts the command and waits up to opts.timeout (whole seconds, at least
  // one) for it; only cwd, timeout and shell of opts are read. When ctx ends
  // during the wait the command is ended (its whole process group) and the
  // answer says interrupted: only a window that ran its full length leaves a
  // command running.
  virtual BackgroundStart StartBackground(const kit::Context& ctx, std::string_view command,
                                          const RunOpts& opts) const = 0;
};

// A background driver that can also end a job. Optional interface.
class BackgroundKiller {
 public:
  virtual ~BackgroundKiller() = default;
  // Ends the job. An error whose text holds "session not found", "task not
  // found" or "session may have exited" means the job was already gone
  // (IsSessionGoneError); any other error means it may still be running.
  virtual errs::Status KillBackground(const kit::Context& ctx, std::string_view task_id) const = 0;
};

// True for the errors of KillBackground that say the job was already gone.
bool IsSessionGoneError(std::string_view error_text);

// True for ids a background driver hands out ("sess_..." or "task_...").
bool IsBackgroundJobId(std::string_view id);

}  // namespace pelmo::terminal
