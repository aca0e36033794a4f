// The tessmux driver: runs background jobs in sessions of the tessmux
// program (our own, on a private tmux server), so a job outlives the tool
// call, the turn and the agent process. Every call is one short-lived
// tessmux client process; synchronous runs go to the native fallback.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/terminal/driver.h"

namespace pelmo::terminal {

struct ShellInvocation;

// Immutable; safe for concurrent use by every tool call, session and the
// agent's refresh.
class TessmuxDriver final : public Driver, public BackgroundDriver, public BackgroundKiller, public HasFallback {
 public:
  // fallback: the native driver; may be null (a native driver with the
  // automatic shell and no bash then stands in).
  TessmuxDriver(std::string binary_path, std::shared_ptr<Driver> fallback);

  const std::string& binary_path() const { return binary_path_; }
  std::shared_ptr<Driver> Fallback() const override { return fallback_; }

  std::string Name() const override { return "tessmux"; }
  errs::Result<RunResult> Run(const kit::Context& ctx, std::string_view command, const RunOpts& opts) const override;

  // Starts the command in a new session under the fallback's shell choice,
  // waits up to opts.timeout (whole seconds, at least 1) and reads the last
  // 200 lines, all in one tessmux call (its run verb; a tessmux without it,
  // or a start that fails, takes the start, wait and read verbs in turn). A command that ended in the window gives an empty id, its
  // output, and its exit code and duration when tessmux reports them. The
  // job has no tmux session (started detached). When ctx ends during the
  // wait, the job is killed and the answer says interrupted. left_out
  // carries what tessmux says the 200 lines left out.
  // Errors: "tessmux start: <cause> (output: <out>)",
  // "tessmux start: unexpected output <quoted>".
  BackgroundStart StartBackground(const kit::Context& ctx, std::string_view command,
                                  const RunOpts& opts) const override;

  // "sess_" ids: the session's state ("running", "ok" for exit code 0,
  // "error" for a failure or kill, "unknown" when tessmux cannot tell or
  // does not answer) and its last tail_lines lines (200 when 0 or less),
  // with what they left out; never an error. "task_" ids: the query verb. Other ids: the error
  // "invalid task_id <quoted> (expected sess_xxx or task_xxx)".
  BackgroundQuery QueryBackground(const kit::Context& ctx, std::string_view task_id, int tail_lines,
                                  int wait_seconds) const override;

  // Errors: "invalid id <quoted> (expected sess_xxx or task_xxx)" without
  // running anything; "tessmux kill: <cause> (output: <answer>)".
  errs::Status KillBackground(const kit::Context& ctx, std::string_view task_id) const override;

 private:
  // The start, wait and read of StartBackground as three tessmux calls.
  BackgroundStart StartBackgroundInSteps(const kit::Context& ctx, const ShellInvocation& inv, const RunOpts& opts,
                                         int64_t wait_s) const;
  // Ends a job whose window was interrupted and reads its last lines.
  BackgroundStart EndInterrupted(const std::string& id) const;

  std::string binary_path_;
  std::shared_ptr<Driver> fallback_;
};

// The payload of a tessmux answer: the text after a header of status lines
// ("[OK] ...", "[ERR] ...", "[WARN] ...", "[INFO] ..." or the bare words)
// ended by an empty line. An answer without such a header is all payload.
std::string StripTessmuxPrefix(std::string_view answer);

// What a read's (or the run verb's) status lines say a tail left out: the
// line "[INFO] earlier lines left out: <n>; full output: <path>", or
// "[INFO] earlier output left out: <b> bytes[ and the <n> lines after
// them]; full output: <path>", among the lines before the first empty one.
// None: nothing (a tessmux that does not say so reads as whole output).
LeftOut ParseLeftOut(std::string_view answer);

// The status word of a session from the list verb's answer: the first line
// that holds the id decides: "unknown" for "lost" or "unknown", "error" for
// "killed" or "failed", "ok" for "exited", "done" or "completed", "running"
// for "running", else "ok". No line holding the id gives "unknown": tessmux
// does not know the job, which is no proof that it ended.
std::string ParseSessionStatusFromList(std::string_view list, std::string_view id);

// What a "[process exited ...]" line says: the exit code (-1 for a signal)
// and the duration, each when present.
struct ExitInfo {
  std::optional<int> exit_code;
  std::optional<std::chrono::nanoseconds> duration;
};
std::optional<ExitInfo> ParseExitLine(std::string_view answer);

// The full path of "tessmux" (or "tessmux.exe") on PATH, or empty.
std::string DetectTessmux();
// The tessmux program to use: $QUILLO_TESSMUX when set (taken as given),
// else a "tessmux" beside our own executable (the one this build installs
// there; only when tmux, which it runs on, is on PATH), else
// DetectTessmux(); empty when there is none.
std::string LocateTessmux();

}  // namespace pelmo::terminal
