/*
 * Words the notice shown before a scheduled fire's turn and, once the turn is over, turns its
 * outcome into the scheduler's record and a text to show. RecordFire first sorts the outcome into
 * failed or run, hands that to Scheduler::RecordTurn, and then picks its text from the task that
 * comes back. The copy in the event dates from before the record, so it cannot tell whether the
 * task is still enabled.
 */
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
  // localtime_r fills this call's own struct, where localtime would use one static buffer shared
  // by the threads.
  localtime_r(&secs, &local);
  return fmt::format("\n[scheduled fire] task={} kind={} at {:02}:{:02}:{:02}\n  prompt: {}\n", ev.task.id,
                     ev.task.kind, local.tm_hour, local.tm_min, local.tm_sec, FirePromptPreview(ev.task.prompt));
}

std::string RecordFire(scheduler::Scheduler& s, const scheduler::FireEvent& ev, const FireOutcome& outcome) {
  const render::StreamResult& res = outcome.res;
  scheduler::TurnEnd end;
  end.loop_done = outcome.loop_done;
  // A turn that never started has no finish reason, only its error.
  end.failed = !outcome.loop_done && (res.FinishReason == agent::FinishReasonName(agent::FinishReason::kError) ||
                                      (res.HadError && res.FinishReason.empty()));
  // The loop marker overrules an error, so such a turn is no failure. Finish "stop" with HadError
  // is a run too, noted as "stream had errors (finish=stop)"; an empty finish with HadError is a
  // failure that carries LastError.
  if (end.failed) {
    end.error_text = res.LastError;
  } else if (res.HadError) {
    end.error_text = "stream had errors (finish=" + res.FinishReason + ")";
  }
  auto recorded = s.RecordTurn(ev, end);
  if (!recorded) {
    return fmt::format("[warn] scheduler.{}: {}\n", end.failed ? "RecordFailure" : "MarkFired",
                       recorded.error().Text());
  }
  // No task comes back when the scheduler no longer has it, such as a loop deleted during its
  // turn; that is not an error.
  if (!recorded->task) return {};
  const scheduler::Task& now = *recorded->task;
  // The error was shown with the turn, just above.
  if (recorded->failed) return scheduler::FailureNotice(now, /*with_error=*/false);
  if (ev.task.no_agent_stop && !now.enabled) {
    return fmt::format(
        "\n🛑 Persistent watch {0} has fired its full MaxRuns={1} times and is now retired — it will NOT fire "
        "again. Re-enable with /schedule enable {0} if still needed.\n",
        ev.task.id, now.max_runs);
  }
  return {};
}

}  // namespace pelmo::repl
