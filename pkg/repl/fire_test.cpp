#include "pkg/repl/fire.h"

#include <gtest/gtest.h>

namespace pelmo::repl {
namespace {

using namespace std::chrono_literals;

TEST(FireNotice, PreviewsThePrompt) {
  EXPECT_EQ(FirePromptPreview("  " + std::string(100, 'a') + "\n"), std::string(100, 'a')) << "100 bytes stay whole";
  EXPECT_EQ(FirePromptPreview(std::string(150, 'b')), std::string(100, 'b') + "...");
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
  EXPECT_EQ(n.size(), std::string("\n[scheduled fire] task=task_1 kind=wakeup at 00:00:00\n  prompt: check it\n").size());
}

TEST(RecordFire, MarksLoopsAndAnnouncesRetiredWatches) {
  auto s = *scheduler::New("", {}, {});
  scheduler::Task loop;
  loop.kind = scheduler::kKindLoop;
  loop.prompt = "iterate";
  const auto lid = *s->Add(loop);
  const auto task = *s->Get(lid);

  render::StreamResult partial;
  partial.FinalText = "still working";
  partial.HadError = true;
  partial.FinishReason = "error";
  EXPECT_EQ(RecordFire(*s, task, partial), "");
  EXPECT_EQ(s->Get(lid)->last_result, "iteration done, re-firing");
  EXPECT_EQ(s->Get(lid)->last_error, "stream had errors (finish=error)");
  EXPECT_TRUE(s->Get(lid)->enabled);

  render::StreamResult done;
  done.FinalText = "all green [LOOP-DONE]";
  RecordFire(*s, task, done);
  EXPECT_FALSE(s->Get(lid)->enabled);
  EXPECT_EQ(s->Get(lid)->last_result, "loop ended: [LOOP-DONE] sentinel");

  scheduler::Task gone = task;
  gone.id = "task_gone";
  EXPECT_EQ(RecordFire(*s, gone, done), "") << "a loop deleted meanwhile is no error";

  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.prompt = "watch";
  watch.interval = 10min;
  watch.no_agent_stop = true;
  watch.max_runs = 1;
  const auto wid = *s->Add(watch);
  const auto w = *s->Get(wid);
  EXPECT_EQ(RecordFire(*s, w, done), "") << "still enabled: nothing to say";
  ASSERT_TRUE(s->MarkFired(wid, "fired", "", false));
  EXPECT_EQ(RecordFire(*s, w, done),
            "\n🛑 Persistent watch " + wid + " has fired its full MaxRuns=1 times and is now retired — it will NOT fire "
            "again. Re-enable with /schedule enable " + wid + " if still needed.\n");
}

TEST(RecordFire, FailedTurnIsNotCountedAndFiresAgainButAnInterruptedOneIs) {
  struct Case {
    bool no_agent_stop;
    const char* finish;
    bool counted;
  } cases[] = {
      {false, "error", false},     // a one-shot wakeup whose turn failed is not lost
      {true, "error", false},      // nor a watch's run
      {false, "canceled", true},   // Ctrl+C or SIGTERM ended it: the user's choice
      {false, "stop", true},
  };
  for (const auto& c : cases) {
    auto s = *scheduler::New("", {}, {});
    scheduler::Task t;
    t.kind = scheduler::kKindWakeup;
    t.prompt = "check the deploy";
    t.interval = 10min;
    t.no_agent_stop = c.no_agent_stop;
    const auto id = *s->Add(t);
    const auto before = *s->Get(id);
    // What the scheduler's check records when the REPL took the fire.
    ASSERT_TRUE(s->MarkFired(id, "fired", "", false));

    render::StreamResult res;
    res.FinishReason = c.finish;
    res.HadError = std::string(c.finish) == "error";
    const std::string notes = RecordFire(*s, before, res);
    const auto after = *s->Get(id);
    const std::string label = std::string(c.finish) + (c.no_agent_stop ? " watch" : " wakeup");
    if (c.counted) {
      EXPECT_EQ(after.runs, 1) << label;
      EXPECT_EQ(after.enabled, c.no_agent_stop) << label;
      EXPECT_EQ(notes, "") << label;
    } else {
      EXPECT_EQ(after.runs, 0) << label;
      EXPECT_TRUE(after.enabled) << label;
      EXPECT_EQ(after.next_fire_at, before.next_fire_at) << label << ": due again as before";
      EXPECT_EQ(notes, "[scheduled fire] task=" + id + " failed; it fires again at the next check\n") << label;
    }
  }
}

}  // namespace
}  // namespace pelmo::repl
