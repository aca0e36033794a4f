/*
 * Starts shell commands as background jobs and lets the caller query, list, kill and acknowledge
 * them, each action being one tool behind a factory function at the end. A job enters the registry
 * only when the driver hands back a task id; after that, query copies the driver's answers into
 * the registry, while list and ack work on the registry alone. Query and kill look the id up
 * first, because in-process jobs are served from the registry and never passed to the driver.
 * Driver and registry are the only state the tools share, so a job started by one is visible to
 * the others through them.
 */
#include "pkg/tools/shell/bg_tools.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/shell/bash_tool.h"
#include "pkg/tools/shell/command_common.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_shell_resources.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;

// Upper bound on one query's wait: half an hour. Larger requests are lowered to it rather than
// refused.
constexpr int64_t kMaxWaitSeconds = 1800;
// Longest pause between two looks at an in-process job, so news may be noticed up to half a second
// after it arrives.
constexpr auto kInProcessPoll = 500ms;
// Both list limits count bytes, not characters, and the "..." marker comes on top of them.
constexpr size_t kListCommandBytes = 80;
constexpr size_t kListSnippetBytes = 200;

// Searches a snapshot by id and returns a copy, so the caller's task does not follow later
// registry changes; QueryTool::InProcess calls this again on every tick for that reason. An
// unknown id gives nullopt.
std::optional<bgtask::Task> FindTask(const bgtask::Registry& reg, const std::string& id) {
  for (auto& t : reg.Snapshot()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// Text of exactly n bytes is returned whole and unmarked. A 100-byte ASCII command with n = 80
// becomes 80 bytes plus "...", 83 in all.
std::string Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return textutil::SafeCut(s, n) + "...";
}

// Newlines become spaces before trimming, so a trailing newline is trimmed away like any other
// blank and each job keeps to one "last:" line: "a\nb  " becomes "a b".
std::string OneLineForList(std::string_view s) {
  std::string flat(s);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return Cut(textutil::TrimSpace(flat), kListSnippetBytes);
}

// Walks back one newline per requested line and returns what follows the last one found; n <= 0
// means the whole text. For "l1\nl2\nl3\nl4\n" and n = 2, trimming leaves 11 bytes, the search
// stops at index 8, then 5, and the result is "l3\nl4".
std::string LastLines(std::string_view text, int64_t n) {
  // Without this the final newline would count as a line break of its own and the result would be
  // one line short.
  text = TrimTrailingNewlines(text);
  if (n <= 0) return std::string(text);
  size_t pos = text.size();
  for (int64_t i = 0; i < n; ++i) {
    auto nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    // Fewer than n lines: the whole text is the answer. The pos == 0 test covers text that begins
    // with a newline, where searching from 0 would find that same newline again and again.
    if (nl == std::string_view::npos || pos == 0) return std::string(text);
    pos = nl;
  }
  return std::string(text.substr(pos + 1));
}

// Shared reply format of both query paths. The job's exit code is only printed here; it does not
// make the result an error, since the query itself worked.
Result StatusAnswer(const std::string& status, std::string_view output, std::optional<int> exit_code = std::nullopt,
                    const terminal::LeftOut& left_out = {}) {
  std::string head = "status=" + status;
  if (exit_code) head += fmt::format(" exit_code={}", *exit_code);
  // Trimmed before the emptiness test, so output made of newlines alone also reads as "no output
  // yet".
  output = TrimTrailingNewlines(output);
  if (output.empty()) return TextResult(head + "\n(no output yet)");
  return TextResult(head + "\n--- output ---\n" + WithLeftOutNote(output, left_out));
}

// Common part of the five tools. The name doubles as the key for looking up the description and
// input schema in the shell resources, so renaming a tool means renaming its resources too.
class BaseTool : public Tool, public HasSafety {
 public:
  // Every job tool goes to a task worker by default: a worker manages the
  // jobs it starts.
  BaseTool(std::string name, Safety safety, ToolFacts facts)
      : name_(std::move(name)), safety_(safety), facts_(facts) {
    // Set on the member copy, after initialisation, so it holds whatever facts a subclass passes
    // in.
    facts_.task_worker_default = true;
  }
  std::string Description() const override { return ToolDescription(shell_res::Resource, name_); }
  std::string InputSchema() const override { return ToolInputSchema(shell_res::Resource, name_); }
  std::vector<std::string> Modes() const override { return {kModePrimary, kModeWorker}; }
  std::string Name() const override { return name_; }
  Safety GetSafety() const override { return safety_; }
  ToolFacts Facts() const override { return facts_; }

 private:
  std::string name_;
  Safety safety_;
  ToolFacts facts_;
};

// Polling a job for news gives the same answer while it runs; that is
// waiting, not a loop.
constexpr ToolFacts kPollFacts{.repeat_exempt = true};

// Not bookkeeping: it runs a shell command.
class StartTool final : public BaseTool {
 public:
  StartTool(std::shared_ptr<terminal::BackgroundDriver> driver, std::shared_ptr<bgtask::Registry> reg)
      : BaseTool("bash_background_start", Safety::kBackground, {.kind = ToolKind::kExecute}), driver_(std::move(driver)), reg_(std::move(reg)) {}

  // Validates, applies the destructive-command guard, starts the job, then either reports a
  // command that is already over or registers one that is still running.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override {
    std::string command, cwd;
    bool confirm = false;
    ArgDecoder args(input);
    args.Field("command", &command).Field("cwd", &cwd).Field("confirm_destructive", &confirm);
    if (!args.ok()) return args.InvalidArgs();
    // Trimming serves this test only; the driver receives the command exactly as given, blanks
    // included.
    if (textutil::TrimSpace(command).empty()) return ErrorResult("command required");
    // The same shell as bash's: a command bash would hold is held here too.
    if (auto held = HoldDestructiveCommand(ctx, command, confirm)) return std::move(*held);
    terminal::RunOpts opts;
    // The resolved directory goes into opts because the registry entry below records the same
    // value.
    opts.cwd = cwd.empty() ? env.cwd : cwd;
    terminal::BackgroundStart started = driver_->StartBackground(ctx, command, opts);
    if (started.error) return ErrorResult("start: " + started.error->Text());
    // No task id means the command finished within the start call. There is nothing left to
    // manage, so it is reported here and never registered.
    if (started.task_id.empty()) {
      // The driver knows how it ended: a failing command must not read as a
      // success just because it was quick.
      std::string head = "[completed instantly]";
      // The duration is shown only together with an exit code; a duration alone is dropped.
      if (started.exit_code) {
        head += fmt::format("\nexit_code={}", *started.exit_code);
        if (started.duration) head += " duration=" + MillisDuration(*started.duration);
      }
      std::string text = head + "\n--- output ---\n" +
                         WithLeftOutNote(TrimTrailingNewlines(started.output), started.left_out);
      // An unknown exit code is not treated as a failure; only a known non-zero one turns the
      // result into an error.
      const bool failed = started.exit_code && *started.exit_code != 0;
      return failed ? ErrorResult(std::move(text)) : TextResult(std::move(text));
    }
    // The kind stays at its default, which differs from kKindInProcess, so query and kill send
    // this job to the driver.
    bgtask::Task task;
    task.id = started.task_id;
    task.command = command;
    task.cwd = opts.cwd;
    task.started_at = std::chrono::system_clock::now();
    task.status = bgtask::Status::kRunning;
    // The list tool selects jobs by this session id.
    task.session_id = env.session_id;
    reg_->Register(std::move(task));
    return TextResult(fmt::format(
        "task_id={}\nstatus=running\nuse bash_background_query / list / kill / ack to manage it.", started.task_id));
  }

 private:
  std::shared_ptr<terminal::BackgroundDriver> driver_;
  std::shared_ptr<bgtask::Registry> reg_;
};

class QueryTool final : public BaseTool {
 public:
  QueryTool(std::shared_ptr<terminal::BackgroundDriver> driver, std::shared_ptr<bgtask::Registry> reg)
      : BaseTool("bash_background_query", Safety::kReadOnly, kPollFacts), driver_(std::move(driver)), reg_(std::move(reg)) {}

  // In-process jobs are answered from the registry, everything else by the driver, including ids
  // the registry has never seen. A driver answer is also written back to the registry.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv&) override {
    std::string id;
    int64_t tail_lines = 0, wait_seconds = 0;
    ArgDecoder args(input);
    args.Field("task_id", &id).Field("tail_lines", &tail_lines).Field("wait_seconds", &wait_seconds);
    if (!args.ok()) return args.InvalidArgs();
    // For example, 9999 becomes 1800 and -5 becomes 0. The bound also keeps the wait within int
    // for the cast below.
    wait_seconds = std::clamp<int64_t>(wait_seconds, 0, kMaxWaitSeconds);
    tail_lines = std::max<int64_t>(tail_lines, 0);

    std::optional<bgtask::Task> known = reg_ ? FindTask(*reg_, id) : std::nullopt;
    // Comes before the driver check so that in-process jobs can be queried on a host without a
    // driver. A known task implies reg_ is set, which InProcess relies on.
    if (known && known->kind == bgtask::kKindInProcess) return InProcess(ctx, *known, tail_lines, wait_seconds);
    // A finished job has no news to wait for, but the driver is still asked for its output.
    if (known && wait_seconds > 0 && bgtask::IsFinished(known->status)) wait_seconds = 0;

    if (!driver_) {
      return ErrorResult(fmt::format(
          "task {} not found: no live in-process task with that id, and no background driver (tessmux) is wired to "
          "query external tasks on this host. Use bash_background_list to see active tasks.",
          textutil::Quote(id)));
    }
    terminal::BackgroundQuery q =
        driver_->QueryBackground(ctx, id, static_cast<int>(tail_lines), static_cast<int>(wait_seconds));
    // Returns before the registry update, so a failed query leaves the job's record as it was.
    if (q.error) return ErrorResult(fmt::format("query failed: {}\n{}", q.error->Text(), q.output));
    if (reg_) reg_->UpdateFromQuery(id, bgtask::StatusOfDriverWord(q.status), q.output);
    return StatusAnswer(q.status, q.output, q.exit_code, q.left_out);
  }

 private:
  // Takes the task by value because the loop replaces it with fresher copies. With no wait, or a
  // job no longer running, it answers at once from the copy it was given.
  Result InProcess(const kit::Context& ctx, bgtask::Task task, int64_t tail_lines, int64_t wait_seconds) const {
    if (wait_seconds > 0 && task.status == bgtask::Status::kRunning) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
      // News is measured against the snippet as it stood when the query arrived, so output already
      // present does not end the wait.
      const std::string first_snippet = task.last_snippet;
      while (std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
        // No lock is held while waiting: a fresh copy on every tick.
        ctx.WaitFor(std::min<std::chrono::steady_clock::duration>(kInProcessPoll,
                                                                  deadline - std::chrono::steady_clock::now()));
        auto now = FindTask(*reg_, task.id);
        if (!now) break;  // deleted: the last copy seen stands
        task = *now;
        if (task.status != bgtask::Status::kRunning || task.last_snippet != first_snippet) break;
      }
    }
    return StatusAnswer(task.StatusWord(), LastLines(task.last_snippet, tail_lines));
  }

  std::shared_ptr<terminal::BackgroundDriver> driver_;
  std::shared_ptr<bgtask::Registry> reg_;
};

class ListTool final : public BaseTool {
 public:
  explicit ListTool(std::shared_ptr<bgtask::Registry> reg)
      : BaseTool("bash_background_list", Safety::kReadOnly, kPollFacts), reg_(std::move(reg)) {}

  // Reads only the registry and shows only jobs of the calling session; no driver is asked, so
  // statuses are as fresh as the last update.
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv& env) override {
    if (!reg_) return TextResult("(background tasks not enabled — driver lacks BackgroundDriver capability)");
    bool running_only = false;
    // Blank input and a literal null both count as "no arguments" and skip the decoder.
    if (!textutil::TrimSpace(input).empty() && textutil::TrimSpace(input) != "null") {
      ArgDecoder args(input);
      args.Field("running_only", &running_only);
      if (!args.ok()) running_only = false;  // a bad argument falls back to the default
    }
    std::string out;
    const auto now = std::chrono::system_clock::now();
    for (const auto& t : reg_->SnapshotForSession(env.session_id)) {
      if (running_only && t.status != bgtask::Status::kRunning) continue;
      // The cast drops fractions: 3725.9 seconds is shown as 1h2m5s.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t.started_at);
      out += fmt::format("- {} [{}, {} old, disp={}] {}\n", t.id, t.StatusWord(), textutil::FormatDuration(age),
                         t.disposition, Cut(t.command, kListCommandBytes));
      if (!t.last_snippet.empty()) out += "  last: " + OneLineForList(t.last_snippet) + "\n";
    }
    if (out.empty()) return TextResult("(no background tasks)");
    return TextResult(std::move(out));
  }

 private:
  std::shared_ptr<bgtask::Registry> reg_;
};

// Not bookkeeping: it ends a running process, and a job stopped halfway may
// leave its work half done, so a permission gate asks about it.
class KillTool final : public BaseTool {
 public:
  KillTool(std::shared_ptr<terminal::BackgroundDriver> driver, std::shared_ptr<bgtask::Registry> reg)
      : BaseTool("bash_background_kill", Safety::kMutating, {.kind = ToolKind::kExecute}),
        driver_(std::move(driver)),
        reg_(std::move(reg)) {}

  // In-process jobs are cancelled through the registry. For others the driver must end the process
  // first, and only then is the registry told, so a failed kill leaves the job recorded as
  // running.
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv&) override {
    std::string id;
    ArgDecoder args(input);
    args.Field("task_id", &id);
    if (!args.ok()) return args.InvalidArgs();
    if (id.empty()) return ErrorResult("task_id required");

    if (reg_ && reg_->KindOf(id) == bgtask::kKindInProcess) {
      if (reg_->Kill(id)) return TextResult("killed " + id + " (in-process task cancelled)");
      return ErrorResult("unknown task_id: " + id);
    }

    // Killing is a separate interface that a driver may lack. The cast also yields null for a null
    // driver, so both cases share the branch below.
    const auto* killer = dynamic_cast<const terminal::BackgroundKiller*>(driver_.get());
    if (killer == nullptr) {
      // Nothing can reach the process: say so rather than claim a kill.
      if (reg_ && reg_->Kill(id)) {
        return TextResult("stopped tracking " + id +
                          ": no background driver (tessmux) is wired on this host, so its process, if still "
                          "running, was not touched");
      }
      return ErrorResult("unknown task_id: " + id);
    }

    bool already_gone = false;
    if (auto st = killer->KillBackground(ctx, id); !st) {
      // Any other failure means the process may still be alive, so it returns before touching the
      // registry.
      if (!terminal::IsSessionGoneError(st.error().Text())) return ErrorResult("driver kill failed: " + st.error().Text());
      already_gone = true;
      // It ended by itself: record how, so a finished job is not marked as
      // killed over a real outcome.
      if (reg_) {
        // Must run before reg_->Kill below. Zero wait and zero tail lines: only the final state is
        // wanted. If this query fails too, the job is simply marked by Kill.
        terminal::BackgroundQuery q = driver_->QueryBackground(ctx, id, 0, 0);
        if (!q.error) reg_->UpdateFromQuery(id, bgtask::StatusOfDriverWord(q.status), q.output);
      }
    }
    const std::string suffix = already_gone ? " (was already terminated by the system)" : "";
    // Without a registry the driver's word is enough. With one, Kill also tells whether the id was
    // known, which decides between the two answers below.
    if (!reg_ || reg_->Kill(id)) return TextResult("killed " + id + suffix);
    // The driver did end something, so this is a success even though the registry had no such job.
    // If it was already gone as well, nobody knew the id and the error below applies.
    if (!already_gone) return TextResult("killed " + id + " (it was not in the background-task registry)");
    return ErrorResult("unknown task_id: " + id);
  }

 private:
  std::shared_ptr<terminal::BackgroundDriver> driver_;
  std::shared_ptr<bgtask::Registry> reg_;
};

class AckTool final : public BaseTool {
 public:
  explicit AckTool(std::shared_ptr<bgtask::Registry> reg)
      : BaseTool("bash_background_ack", Safety::kMutating,
                 {.kind = ToolKind::kExecute,
                  .bookkeeping = "marks a job seen and sets how pelmo treats it later (acknowledged, keep_running, "
                                 "cleanup_close): only pelmo's job records change, the job is not touched"}), reg_(std::move(reg)) {}

  // Changes nothing until the disposition has been checked, so a misspelt word leaves the job
  // unacknowledged.
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv&) override {
    std::string id, disposition;
    ArgDecoder args(input);
    args.Field("task_id", &id).Field("disposition", &disposition);
    if (!args.ok()) return args.InvalidArgs();
    if (!reg_) return ErrorResult("background registry unavailable");
    if (disposition.empty()) disposition = bgtask::kDispositionAcknowledged;
    if (disposition != bgtask::kDispositionAcknowledged && disposition != bgtask::kDispositionKeepRunning &&
        disposition != bgtask::kDispositionCleanupClose) {
      return ErrorResult("invalid disposition: " + disposition);
    }
    // Ack also serves as the existence test; an empty id has no check of its own and ends here as
    // unknown.
    if (!reg_->Ack(id)) return ErrorResult("unknown task_id: " + id);
    // Written after Ack so that the requested disposition is the last one set.
    reg_->SetDisposition(id, disposition);
    return TextResult(fmt::format("ack {} with disposition={}", id, disposition));
  }

 private:
  std::shared_ptr<bgtask::Registry> reg_;
};

}  // namespace

// Both pointers must be set: Execute uses them without a null test, unlike the query and kill
// tools.
std::shared_ptr<Tool> NewBashBackgroundStartTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                 std::shared_ptr<bgtask::Registry> reg) {
  return std::make_shared<StartTool>(std::move(driver), std::move(reg));
}
std::shared_ptr<Tool> NewBashBackgroundQueryTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                 std::shared_ptr<bgtask::Registry> reg) {
  return std::make_shared<QueryTool>(std::move(driver), std::move(reg));
}
// Takes no driver, since listing reports what the registry already holds.
std::shared_ptr<Tool> NewBashBackgroundListTool(std::shared_ptr<bgtask::Registry> reg) {
  return std::make_shared<ListTool>(std::move(reg));
}
std::shared_ptr<Tool> NewBashBackgroundKillTool(std::shared_ptr<terminal::BackgroundDriver> driver,
                                                std::shared_ptr<bgtask::Registry> reg) {
  return std::make_shared<KillTool>(std::move(driver), std::move(reg));
}
std::shared_ptr<Tool> NewBashBackgroundAckTool(std::shared_ptr<bgtask::Registry> reg) {
  return std::make_shared<AckTool>(std::move(reg));
}

}  // namespace pelmo::tools::builtin
