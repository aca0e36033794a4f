#include "pkg/repl/fire.h"

#include <time.h>

#include <fmt/format.h>

#include "pkg/agent/event.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::repl {

std::string FirePromptPreview(std::string_view prompt) {
  const std::string_view p = textutil::TrimSpace(prompt);
  if (p.size() <= 100) return std::string(p);
  return textutil::SafeCut(p, 100) + "...";
}

std::string FireNotice(const scheduler::FireEvent& ev) {
  const time_t secs = std::chrono::system_clock::to_time_t(ev.now);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("\n[scheduled fire] task={} kind={} at {:02}:{:02}:{:02}\n  prompt: {}\n", ev.task.id,
                     ev.task.kind, local.tm_hour, local.tm_min, local.tm_sec, FirePromptPreview(ev.task.prompt));
}

std::string RecordFire(scheduler::Scheduler& s, const scheduler::FireEvent& ev, const FireOutcome& outcome) {
  const scheduler::Task& task = ev.task;
  const render::StreamResult& res = outcome.res;
  std::string out;
  // A turn that never started has no finish reason, only its error.
  const bool failed = !outcome.loop_done &&
                      (res.FinishReason == agent::FinishReasonName(agent::FinishReason::kError) ||
                       (res.HadError && res.FinishReason.empty()));
  if (failed) {
    // The fire did not do its work: not a run, but a failure, retried later
    // and, after a few in a row, the end of the task.
    auto recorded = s.RecordFailure(ev, res.LastError);
    if (!recorded) {
      out += fmt::format("[warn] scheduler.RecordFailure: {}\n", recorded.error().Text());
    } else if (*recorded) {
      // The error was shown with the turn, just above.
      out += scheduler::FailureNotice(**recorded, /*with_error=*/false);
    }
    return out;
  }
  // The turn has ended: now, and not when it was handed out, the fire is a
  // run, so a fire whose process dies in the middle of it is not spent.
  const std::string error_note = res.HadError ? "stream had errors (finish=" + res.FinishReason + ")" : "";
  const bool done = task.kind == scheduler::kKindLoop && outcome.loop_done;
  if (auto st = s.MarkFired(task.id, scheduler::RunNote(task, done), error_note, done); !st) {
    out += fmt::format("[warn] scheduler.MarkFired: {}\n", st.error().Text());
  }
  if (task.no_agent_stop) {
    if (auto now = s.Get(task.id); now && !now->enabled) {
      out += fmt::format(
          "\n🛑 Persistent watch {0} has fired its full MaxRuns={1} times and is now retired — it will NOT fire "
          "again. Re-enable with /schedule enable {0} if still needed.\n",
          task.id, now->max_runs);
    }
  }
  return out;
}

}  // namespace pelmo::repl
