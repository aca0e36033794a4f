/*
 * Turns two model calls into operations on the scheduler of timed prompts. Both Execute methods
 * decode and check their arguments first and look up the scheduler only then, so a bad argument is
 * reported even where there is no scheduler. Refusals and scheduler failures are worded for the
 * model and returned as ordinary tool results. The two tools are linked by the task's
 * no_agent_stop flag: schedule_wakeup sets it on persistent watches, and schedule_cancel reads it
 * to refuse them.
 */
#include "pkg/tools/schedule/schedule_tools.h"

#include <fmt/format.h>

#include "pkg/scheduler/scheduler.h"
#include "pkg/textutil/quote.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_schedule_resources.h"

namespace pelmo::tools::builtin {

namespace {

// The scheduler of the call's environment, or the answer that explains why
// there is none.
struct SchedulerLookup {
  // Null exactly when refusal holds the answer; callers test this pointer and return refusal as it
  // is.
  std::shared_ptr<scheduler::Scheduler> scheduler;
  Result refusal;
};

// Separates two failures: the environment offers no accessor at all, or the accessor yields null.
// In the first case sub_agent_id picks the wording, since a sub-agent gains nothing by trying
// another transport.
SchedulerLookup SchedulerOf(const ExecEnv& env, std::string_view tool) {
  SchedulerLookup out;
  if (!env.scheduler_get) {
    // A sub-agent's conversation ends with its task: no front end would ever
    // bring a timed prompt back to it, whatever the transport.
    out.refusal = ErrorResult(
        env.sub_agent_id.empty()
            ? fmt::format("{} not available on this transport (try the CLI or ACP transport)", tool)
            : fmt::format("{} is not available to sub-agents: a sub-agent's conversation ends with its task, so no "
                          "timed prompt could come back to it. Finish your task and tell the agent that started you "
                          "what should be checked later; it can schedule that itself.",
                          tool));
    return out;
  }
  out.scheduler = env.scheduler_get();
  if (!out.scheduler) out.refusal = ErrorResult("scheduler not initialized");
  return out;
}

// Hours, minutes and seconds, leading zero units left out: 1m30s, 1h0m0s.
std::string DelayText(int64_t seconds) {
  return scheduler::FormatDuration(std::chrono::seconds(seconds));
}

}  // namespace

// Name() is the key under which the description and the schema are looked up in the embedded
// resources, so a renamed tool needs its resources renamed with it.
std::string ScheduleWakeupTool::Description() const { return ToolDescription(schedule_res::Resource, Name()); }
ToolFacts ScheduleWakeupTool::Facts() const {
  return {.bookkeeping =
              "adds a timed prompt to pelmo's scheduler; when it fires, its tool calls pass the gate like any other",
          .task_worker_default = true};
}
std::string ScheduleWakeupTool::InputSchema() const { return ToolInputSchema(schedule_res::Resource, Name()); }
std::string ScheduleCancelTool::Description() const { return ToolDescription(schedule_res::Resource, Name()); }
ToolFacts ScheduleCancelTool::Facts() const {
  return {.bookkeeping = "removes a timed prompt from pelmo's scheduler", .task_worker_default = true};
}
std::string ScheduleCancelTool::InputSchema() const { return ToolInputSchema(schedule_res::Resource, Name()); }

// Checks run from cheap to costly: decoding, prompt, delay range, scheduler, then the overlap with
// an existing watch. Nothing is stored until all have passed. A watch and a one-shot then take
// different paths into the scheduler and get different answers.
errs::Result<Result> ScheduleWakeupTool::Execute(const kit::Context&, std::string_view input, ExecEnv& env) {
  // Fields missing from the input keep these values. An omitted delay is therefore 0 and fails the
  // minimum check, and an omitted max_runs reaches the scheduler as 0.
  int64_t delay = 0, max_runs = 0;
  std::string prompt, reason;
  bool repeat = false, confirm = false;
  ArgDecoder args(input);
  args.Field("delay_seconds", &delay)
      .Field("prompt", &prompt)
      .Field("reason", &reason)
      .Field("repeat_until_stopped", &repeat)
      .Field("max_runs", &max_runs)
      .Field("confirm", &confirm);
  if (!args.ok()) return args.InvalidArgs();
  if (prompt.empty()) return ErrorResult("prompt required");
  // Both limits are inclusive: 60 and 86400 are accepted, 59 and 86401 are refused.
  if (delay < kWakeupMinDelaySeconds) {
    return ErrorResult(fmt::format(
        "delay_seconds={} too short (min 60). Use bash_background_query / a polling tool for sub-minute waits.",
        delay));
  }
  if (delay > kWakeupMaxDelaySeconds) {
    return ErrorResult(fmt::format(
        "delay_seconds={} too long (max 86400 = 24h). For multi-day waits, use /schedule add with a recurring "
        "cron-like interval.",
        delay));
  }
  auto lookup = SchedulerOf(env, Name());
  if (!lookup.scheduler) return lookup.refusal;
  // The reference stays valid because lookup owns a share of the scheduler until the method
  // returns.
  auto& sched = *lookup.scheduler;

  scheduler::Task task;
  task.kind = scheduler::kKindWakeup;
  // The reason is written into the stored prompt, so the turn that runs later sees why it was
  // scheduled. Without a reason the prompt is stored unchanged.
  task.prompt = reason.empty() ? prompt : fmt::format("[scheduled wakeup — {}]\n\n{}", reason, prompt);
  task.interval = std::chrono::seconds(delay);
  // Of the session's project: its scheduler records the folder.
  task.session_id = env.session_id;
  // Marks the task as a watch that only the user may end; schedule_cancel tests this same flag.
  task.no_agent_stop = repeat;
  task.max_runs = max_runs;

  // Only unconfirmed one-shots are held back; a repeated watch is handled by the reuse below. This
  // has to come before Add, since the answer says that nothing was scheduled. It is a plain text
  // result and not an error: the model may call again with confirm=true.
  if (!repeat && !confirm) {
    if (auto watch = sched.ActivePersistentWatch(env.session_id)) {
      return TextResult(fmt::format(
          "NOT scheduled — confirmation needed. This session ALREADY has a persistent watch (id={}) that re-fires "
          "on its own, so a separate one-shot wakeup is usually redundant (it likely overlaps what the watch "
          "already does). If you genuinely need a DISTINCT one-time check IN ADDITION to the watch, re-call "
          "schedule_wakeup with confirm=true. Otherwise do nothing and let the persistent watch keep covering this "
          "session.",
          *watch));
    }
  }

  std::string id;
  bool reused = false;
  if (repeat) {
    // May return an existing watch in place of a new one, so asking twice for the same watch does
    // not leave two running. The reused flag selects the answer below.
    auto added = sched.AddOrReusePersistent(task);
    if (!added) return ErrorResult(fmt::format("scheduler add: {}", added.error().Text()));
    id = added->id;
    reused = added->reused;
  } else {
    auto added = sched.Add(task);
    if (!added) return ErrorResult(fmt::format("scheduler add: {}", added.error().Text()));
    id = *added;
  }

  if (repeat) {
    int64_t limit = max_runs;
    // Reads the limit back from the stored task, because the scheduler may change the requested
    // one: an omitted max_runs would otherwise be announced as "up to 0 times". The requested
    // value is the fallback if the task cannot be found.
    if (auto stored = sched.Get(id)) limit = stored->max_runs;
    const std::string every = DelayText(delay);
    if (reused) {
      return TextResult(fmt::format(
          "A persistent watch with this EXACT prompt and interval is ALREADY active in this session — reusing id={} "
          "instead of creating a duplicate (this prevents piling up immortal watches). It re-fires every {}, up to "
          "{} times, and you still CANNOT stop it — only the USER via /schedule del {} (or disable), or max_runs. "
          "Do NOT call schedule_wakeup again for this watch; it re-arms itself.",
          id, every, limit, id));
    }
    return TextResult(fmt::format(
        "Persistent watch scheduled. id={} re-fires every {}, up to {} times, and you CANNOT stop it — it ends only "
        "when the USER runs /schedule del {} (or disable), or after {} fires. Don't call schedule_cancel on it "
        "(refused) and don't declare 'done' to end it.",
        id, every, limit, id, limit));
  }

  std::string text = fmt::format(
      "Wakeup scheduled. id={} fires in {}s (≈{}).\nUse /schedule list to see all tasks, /schedule del {} to cancel.",
      id, delay, DelayText(delay), id);
  // Measures the caller's prompt without the reason header added above: 149 bytes bring the
  // warning, 150 do not. Watches have already returned, so only one-shots are warned.
  if (prompt.size() < kWakeupShortPromptBytes) {
    text += fmt::format(
        "\n\n⚠️  Prompt is short ({} chars). When this fires (in {}), the conversation history around this turn will "
        "likely be COMPRESSED — concrete details from now (file paths, command flags, task ids, server names, what "
        "to verify) won't be visible to future-you unless they're already inside the prompt itself. If you "
        "mentioned anything specific this turn that isn't in the prompt, consider:\n    schedule_cancel id={}  →  "
        "schedule_wakeup again with the details embedded.",
        prompt.size(), DelayText(delay), id);
  }
  return TextResult(std::move(text));
}

// Cancelling is idempotent: an unknown id gets a plain answer and not an error. Only a missing id,
// a persistent watch, an unavailable scheduler or a failed delete count as errors.
errs::Result<Result> ScheduleCancelTool::Execute(const kit::Context&, std::string_view input, ExecEnv& env) {
  std::string id, reason;
  ArgDecoder args(input);
  args.Field("task_id", &id).Field("reason", &reason);
  if (!args.ok()) return args.InvalidArgs();
  if (id.empty()) return ErrorResult("task_id required");
  auto lookup = SchedulerOf(env, Name());
  if (!lookup.scheduler) return lookup.refusal;
  auto& sched = *lookup.scheduler;

  // Must be read before Delete: the refusal, the "No task" answer and the kind in the final
  // message all depend on what was stored under the id.
  const auto task = sched.Get(id);
  if (task && task->no_agent_stop) {
    return ErrorResult(fmt::format(
        "Task {0} is a persistent watch you cannot stop — it keeps firing until the USER runs `/schedule del {0}` "
        "(or /schedule disable {0}), or it reaches its max_runs. Do NOT try to end it by stopping or declaring "
        "done; just keep doing the work each fire.",
        id));
  }
  // Also called when Get found nothing; an error here means that the deletion itself failed, not
  // that the id was unknown.
  if (auto st = sched.Delete(id); !st) return ErrorResult(fmt::format("scheduler delete: {}", st.error().Text()));
  if (!task) {
    // The id comes straight from the model and matched nothing, so it is quoted to keep odd
    // characters visible as part of the id.
    return TextResult(fmt::format(
        "No task with id {} (already cancelled, fired, or never existed). Nothing to do.", textutil::Quote(id)));
  }
  // The reason is only echoed in the answer; it is not passed to the scheduler.
  return TextResult(fmt::format("Cancelled task {} (kind={}){}.", id, task->kind,
                                reason.empty() ? std::string() : " · reason: " + reason));
}

}  // namespace pelmo::tools::builtin
