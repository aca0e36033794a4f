// What the REPL says and records about a scheduled fire it runs as a turn:
// the notice before the turn, and after it the loop iteration's record and
// the retirement notice of a persistent watch that has used up its runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/render/render.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::repl {

using scheduler::kFireTurnLimit;
// Fires waiting for the loop; a fire that finds the inbox full is refused
// and fires again at the scheduler's next check.
inline constexpr size_t kFireInboxSlots = 16;

// The prompt trimmed and cut to 100 bytes (never inside a character) plus
// "..." when longer.
std::string FirePromptPreview(std::string_view prompt);

// "\n[scheduled fire] task=<id> kind=<kind> at HH:MM:SS\n  prompt: <preview>\n",
// the time in the local zone.
std::string FireNotice(const scheduler::FireEvent& ev);

// What a fire's turn came to, for RecordFire.
struct FireOutcome {
  render::StreamResult res;
  bool loop_done = false;  // "[LOOP-DONE]" stood anywhere in the answer
};

// After the fire's turn, however it ended (an interrupt or the REPL's end
// included: the model had the prompt), through Scheduler::RecordTurn: the
// run is recorded ("fired"; for a loop the iteration's note, and
// "[LOOP-DONE]" in the answer ends it); a turn that failed (finish reason
// "error", or one that could not start; not an interrupt) is recorded as a
// failure instead, so it is retried later and the task is disabled after a
// few failures in a row; and a persistent watch that the scheduler has now
// retired gets its notice.
// Gives the text for the error writer (empty when there is nothing to say).
std::string RecordFire(scheduler::Scheduler& s, const scheduler::FireEvent& ev, const FireOutcome& out);

}  // namespace pelmo::repl
