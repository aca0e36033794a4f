/*
 * Checks the fire texts and what RecordFire leaves in a real scheduler, with turn outcomes made by
 * hand instead of by an agent. The helpers Fire and Outcome build the two inputs; each step then
 * records one turn and reads the task back with Get. Tasks are fetched as copies, so a test has to
 * fetch again to see what a record changed.
 */
#include "pkg/repl/fire.h"

#include <gtest/gtest.h>

namespace pelmo::repl {
namespace {

using namespace std::chrono_literals;

TEST(FireNotice, PreviewsThePrompt) {
  // Trimming comes before the length check: 103 bytes go in, and the 100 left after the spaces and
  // the line break get no dots.
  EXPECT_EQ(FirePromptPreview("  " + std::string(100, 'a') + "\n"), std::string(100, 'a')) << "100 bytes stay whole";
  EXPECT_EQ(FirePromptPreview(std::string(150, 'b')), std::string(100, 'b') + "...");
  // Each wide character takes three bytes, so the first one fills bytes 100 to 102 and a cut at
  // 100 would split it. The cut falls back to 99.
  std::string wide(99, 'c');
  wide += "界界";
  EXPECT_EQ(FirePromptPreview(wide), std::string(99, 'c') + "...") << "never cut inside a character";

  scheduler::FireEvent ev;
  ev.task.id = "task_1";
  ev.task.kind = "wakeup";
  ev.task.prompt = "check it";
  ev.now = std::chrono::system_clock::now();
  const std::string n = FireNotice(ev);
  EXPECT_TRUE(n.starts_with("\n[scheduled fire] task=task_1 kind=wakeup at ")) << n;
  EXPECT_TRUE(n.ends_with("\n  prompt: check it\n")) << n;
  // The clock and the local zone vary from run to run, so the time itself is not compared. With
  // prefix and suffix fixed, the equal total length shows that it takes eight characters, zeros in
  // front included.
  EXPECT_EQ(n.size(), std::string("\n[scheduled fire] task=task_1 kind=wakeup at 00:00:00\n  prompt: check it\n").size());
}

scheduler::FireEvent Fire(const scheduler::Task& t) { return scheduler::FireEvent{t, std::chrono::system_clock::now()}; }

FireOutcome Outcome(const char* finish, bool had_error, const std::string& text = "",
                    const std::string& error = "") {
  FireOutcome o;
  o.res.FinishReason = finish;
  o.res.HadError = had_error;
  o.res.FinalText = text;
  o.res.LastError = error;
  // The flag is worked out from the text given here; a test of an answer whose marker is missing
  // from the kept text must set loop_done itself.
  o.loop_done = text.find(scheduler::kLoopDoneSentinel) != std::string::npos;
  return o;
}

TEST(RecordFire, RecordsRunsAndAnnouncesRetiredWatches) {
  auto s = *scheduler::New("", {}, {});
  scheduler::Task loop;
  loop.kind = scheduler::kKindLoop;
  loop.prompt = "iterate";
  const auto lid = *s->Add(loop);
  // A copy from before the first run; it is used again below as the base of a task the scheduler
  // does not have.
  const auto task = *s->Get(lid);

  // An error on the way that did not end the turn: the iteration counts.
  EXPECT_EQ(RecordFire(*s, Fire(task), Outcome("stop", true, "still working")), "");
  EXPECT_EQ(s->Get(lid)->last_result, "iteration done, re-firing");
  // HadError with finish "stop" takes RecordFire's second branch: the error text is stored on the
  // task, yet the run is counted and nothing is printed.
  EXPECT_EQ(s->Get(lid)->last_error, "stream had errors (finish=stop)");
  EXPECT_EQ(s->Get(lid)->runs, 1);
  EXPECT_TRUE(s->Get(lid)->enabled);

  FireOutcome done = Outcome("stop", false, "all green [LOOP-DONE]");
  RecordFire(*s, Fire(*s->Get(lid)), done);
  EXPECT_FALSE(s->Get(lid)->enabled);
  EXPECT_EQ(s->Get(lid)->last_result, "loop ended: [LOOP-DONE] sentinel");

  // The marker anywhere in the answer ends the loop, also where the kept
  // answer text no longer reaches.
  const auto long_id = *s->Add(loop);
  // The text is all "x" up to the cap, so Outcome leaves loop_done false and the next line sets
  // it. RecordFire has to go by the flag and not search FinalText.
  FireOutcome far = Outcome("stop", false, std::string(render::kFinalTextCap, 'x'));
  far.loop_done = true;
  RecordFire(*s, Fire(*s->Get(long_id)), far);
  EXPECT_EQ(s->Get(long_id)->last_result, "loop ended: [LOOP-DONE] sentinel");

  // The id was never added, so RecordTurn succeeds without a task and RecordFire returns before it
  // looks at one.
  scheduler::Task gone = task;
  gone.id = "task_gone";
  EXPECT_EQ(RecordFire(*s, Fire(gone), done), "") << "a loop deleted meanwhile is no error";

  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.prompt = "watch";
  watch.interval = 10min;
  watch.no_agent_stop = true;
  watch.max_runs = 2;
  const auto wid = *s->Add(watch);
  const auto w = *s->Get(wid);
  // The outcome "done" carries the loop marker, yet this watch goes on: the marker does not retire
  // a task with no_agent_stop. Only the run count does, here 1 of 2.
  EXPECT_EQ(RecordFire(*s, Fire(w), done), "") << "still enabled: nothing to say";
  EXPECT_EQ(s->Get(wid)->runs, 1) << "a watch's run is recorded when its turn has ended";
  // The second run reaches max_runs = 2, so the task comes back disabled and the retirement notice
  // is due.
  EXPECT_EQ(RecordFire(*s, Fire(*s->Get(wid)), done),
            "\n🛑 Persistent watch " + wid + " has fired its full MaxRuns=2 times and is now retired — it will NOT fire "
            "again. Re-enable with /schedule enable " + wid + " if still needed.\n");

  // A one-shot is spent only now that its turn has ended.
  scheduler::Task once;
  once.kind = scheduler::kKindSchedule;
  once.prompt = "remind me";
  once.interval = 10min;
  once.one_shot = true;
  const auto oid = *s->Add(once);
  // The one-shot also comes back disabled, but it has no no_agent_stop, so there is no retirement
  // notice.
  EXPECT_EQ(RecordFire(*s, Fire(*s->Get(oid)), Outcome("stop", false, "reminded")), "");
  EXPECT_EQ(s->Get(oid)->runs, 1);
  EXPECT_FALSE(s->Get(oid)->enabled);
  EXPECT_EQ(s->Get(oid)->last_result, "fired");
}

// Kind by finish reason: whether the fire counts as a run, counts as a
// failure (retried later, disabled after a few in a row, the user told), or
// neither.
TEST(RecordFire, AFailedTurnIsCountedAsAFailureRetriedLaterAndFinallyDisabled) {
  enum class Want { kRun, kFailure };
  struct Case {
    const char* kind;
    bool no_agent_stop;
    const char* finish;  // "" with an error: the turn could not start
    bool had_error;
    Want want;
  } cases[] = {
      {scheduler::kKindWakeup, false, "error", true, Want::kFailure},
      {scheduler::kKindWakeup, true, "error", true, Want::kFailure},
      {scheduler::kKindSchedule, false, "error", true, Want::kFailure},
      {scheduler::kKindLoop, false, "error", true, Want::kFailure},
      {scheduler::kKindWakeup, false, "", true, Want::kFailure},
      {scheduler::kKindLoop, false, "", true, Want::kFailure},
      // The interrupt key ended it: the user's choice, a run. (A REPL that
      // ends in the middle of the turn gives the fire back instead.)
      {scheduler::kKindWakeup, false, "canceled", false, Want::kRun},
      {scheduler::kKindLoop, false, "canceled", false, Want::kRun},
      {scheduler::kKindWakeup, true, "stop", false, Want::kRun},
      {scheduler::kKindSchedule, false, "stop", true, Want::kRun},
  };
  // Each row gets a scheduler of its own, so failures counted in one row cannot bring another
  // closer to being disabled.
  for (const auto& c : cases) {
    const std::string label = std::string(c.kind) + (c.no_agent_stop ? " watch" : "") + " finish=" + c.finish;
    SCOPED_TRACE(label);
    auto s = *scheduler::New("", {}, {});
    scheduler::Task t;
    t.kind = c.kind;
    t.prompt = "check the deploy";
    // The std::string on one side makes == compare the characters; two plain C strings would
    // compare as pointers.
    t.interval = c.kind == std::string(scheduler::kKindLoop) ? 0min : 10min;
    t.no_agent_stop = c.no_agent_stop;
    // This makes the failing "schedule" row a one-shot, which must stay enabled for a retry
    // although a successful turn would have spent it.
    t.one_shot = c.kind == std::string(scheduler::kKindSchedule);
    const auto id = *s->Add(t);
    // A failing row records the same task round after round until the limit disables it; a row
    // that counts as a run stops after the first round.
    for (int64_t round = 1; round <= scheduler::kMaxFailuresInRow; ++round) {
      const auto before = *s->Get(id);
      // Taken before the record, so the scheduler's own time can only be the same or later. That
      // makes this time plus the backoff a lower bound for next_fire_at, with no need for an exact
      // match.
      const auto fired_at = std::chrono::system_clock::now();
      // The error text is passed for the run rows too, but RecordFire uses LastError only for a
      // failure.
      const std::string notes = RecordFire(*s, Fire(before), Outcome(c.finish, c.had_error, "", "status 503"));
      const auto after = *s->Get(id);
      if (c.want == Want::kRun) {
        EXPECT_EQ(after.runs, 1);
        EXPECT_EQ(after.failures, 0);
        EXPECT_EQ(notes, "");
        break;
      }
      EXPECT_EQ(after.runs, 0) << "round " << round << ": a failed turn is no run";
      EXPECT_EQ(after.failures, round);
      EXPECT_EQ(after.last_error, "status 503");
      if (round < scheduler::kMaxFailuresInRow) {
        EXPECT_TRUE(after.enabled) << "round " << round;
        EXPECT_GE(after.next_fire_at, fired_at + scheduler::FailureBackoff(s->tick(), round))
            << "round " << round << ": not again at the next check";
        EXPECT_EQ(notes, scheduler::FailureNotice(after, /*with_error=*/false));
        EXPECT_TRUE(notes.starts_with("[scheduled fire] task=" + id + " failed (")) << notes;
      } else {
        EXPECT_FALSE(after.enabled) << "disabled after failing " << round << " times in a row";
        EXPECT_NE(notes.find("is now disabled"), std::string::npos) << notes;
      }
      // The turn showed the error; the notice does not repeat it.
      EXPECT_EQ(notes.find("status 503"), std::string::npos) << notes;
    }
  }
}

}  // namespace
}  // namespace pelmo::repl
