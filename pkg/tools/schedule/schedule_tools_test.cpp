/*
 * Calls both tools with JSON arguments against a real scheduler and checks two things: the text
 * the model gets and the tasks the scheduler then holds. No test waits for a task to fire. Many
 * answers are compared word for word or by their opening words, so a change of wording in the
 * tools must be made here too. The last tests cover environments without a working scheduler and
 * what the tools declare about themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/scheduler/scheduler.h"
#include "pkg/tools/schedule/schedule_tools.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;

// Exactly kWakeupShortPromptBytes long, the shortest prompt that brings no warning.
const std::string kLongPrompt(150, 'p');

// An environment with its own scheduler, new for each test, so task counts start from zero.
struct Env {
  std::shared_ptr<scheduler::Scheduler> sched = *scheduler::New("", {}, {});
  ExecEnv env;
  Env() {
    env.session_id = "sess-1";
    // The accessor holds its own share of the same scheduler, so tasks added by a tool are visible
    // to the test through sched.
    env.scheduler_get = [s = sched] { return s; };
  }
};

// The rows follow the order of Execute's checks. The second has an empty prompt and no delay, and
// the prompt error must win.
TEST(ScheduleWakeup, ChecksArgumentsInOrder) {
  Env e;
  ScheduleWakeupTool tool;
  struct Case {
    json args;
    bool error;
    // Only the beginning is compared, because an accepted call goes on with a task id that is not
    // known in advance.
    const char* want_prefix;
  } cases[] = {
      {json{{"delay_seconds", "soon"}, {"prompt", "x"}}, true, "invalid args: "},
      {json{{"prompt", ""}}, true, "prompt required"},
      {json{{"prompt", kLongPrompt}}, true, "delay_seconds=0 too short (min 60)."},
      {json{{"delay_seconds", 59}, {"prompt", kLongPrompt}}, true,
       "delay_seconds=59 too short (min 60). Use bash_background_query / a polling tool for sub-minute waits."},
      {json{{"delay_seconds", 86401}, {"prompt", kLongPrompt}}, true, "delay_seconds=86401 too long (max 86400 = 24h)."},
      {json{{"delay_seconds", 60}, {"prompt", kLongPrompt}}, false, "Wakeup scheduled. id=task_"},
      {json{{"delay_seconds", 86400}, {"prompt", kLongPrompt}}, false, "Wakeup scheduled. id=task_"},
  };
  for (const auto& c : cases) {
    auto r = Call(tool, e.env, c.args);
    EXPECT_EQ(r.is_error, c.error) << c.args.dump();
    EXPECT_TRUE(r.Text().starts_with(c.want_prefix)) << c.args.dump() << "\n" << r.Text();
  }
  // All rows share one scheduler, so this counts the two accepted ones, at 60 and 86400 seconds;
  // no refused call may leave a task behind.
  EXPECT_EQ(e.sched->List().size(), 2u);
}

TEST(ScheduleWakeup, BuildsTheTaskAndWarnsAboutShortPrompts) {
  Env e;
  ScheduleWakeupTool tool;
  // 149 bytes is one below the warning limit. The stored prompt is longer because of the reason
  // header, yet the warning must still appear and say 149.
  auto r = Call(tool, e.env, json{{"delay_seconds", 90}, {"prompt", std::string(149, 'q')}, {"reason", "check deploy"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  const auto tasks = e.sched->List();
  // An ASSERT, since tasks[0] is read next.
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks[0];
  EXPECT_EQ(t.kind, "wakeup");
  EXPECT_EQ(t.prompt, "[scheduled wakeup — check deploy]\n\n" + std::string(149, 'q'));
  EXPECT_EQ(t.interval, 90s);
  EXPECT_EQ(t.session_id, "sess-1");
  // Execute does not set this field itself; it sets no_agent_stop to false for a one-shot.
  EXPECT_TRUE(t.one_shot);
  EXPECT_EQ(r.Text(), "Wakeup scheduled. id=" + t.id + " fires in 90s (≈1m30s).\nUse /schedule list to see all tasks, "
                          "/schedule del " + t.id + " to cancel.\n\n⚠️  Prompt is short (149 chars). When this fires (in "
                          "1m30s), the conversation history around this turn will likely be COMPRESSED — concrete "
                          "details from now (file paths, command flags, task ids, server names, what to verify) won't "
                          "be visible to future-you unless they're already inside the prompt itself. If you mentioned "
                          "anything specific this turn that isn't in the prompt, consider:\n    schedule_cancel id=" +
                          t.id + "  →  schedule_wakeup again with the details embedded.");

  // The first task is a one-shot and no watch, so this second one needs no confirm.
  auto long_one = Call(tool, e.env, json{{"delay_seconds", 3600}, {"prompt", kLongPrompt}});
  EXPECT_EQ(long_one.Text().find("Prompt is short"), std::string::npos) << "150 bytes is long enough";
  EXPECT_NE(long_one.Text().find("(≈1h0m0s)"), std::string::npos);
  // Index 1 is the task added second, so this relies on List giving tasks in the order they were
  // added.
  EXPECT_EQ(e.sched->Get(e.sched->List()[1].id)->prompt, kLongPrompt) << "no reason, no header";
}

// Follows one session through five calls: a new watch, the same watch again, a different watch, a
// one-shot that is held back, and the same one-shot confirmed. The task count after the steps goes
// 1, 1, 2, 2, 3.
TEST(ScheduleWakeup, PersistentWatchesAreReusedCappedAndGuardOneShots) {
  Env e;
  ScheduleWakeupTool tool;
  const json watch{{"delay_seconds", 600}, {"prompt", "tail the log"}, {"repeat_until_stopped", true}};
  auto first = Call(tool, e.env, watch);
  ASSERT_FALSE(first.is_error) << first.Text();
  const std::string id = e.sched->List()[0].id;
  // The call gave no max_runs, so the 100 in the answer is the scheduler's default, read back from
  // the stored task. 600 seconds read as 10m0s.
  EXPECT_EQ(first.Text(), "Persistent watch scheduled. id=" + id + " re-fires every 10m0s, up to 100 times, and you "
                          "CANNOT stop it — it ends only when the USER runs /schedule del " + id +
                          " (or disable), or after 100 fires. Don't call schedule_cancel on it (refused) and don't "
                          "declare 'done' to end it.");
  // The prompt is just 12 bytes long, but watches return before the length check.
  EXPECT_EQ(first.Text().find("Prompt is short"), std::string::npos);

  auto again = Call(tool, e.env, watch);
  EXPECT_TRUE(again.Text().starts_with("A persistent watch with this EXACT prompt and interval is ALREADY active in "
                                       "this session — reusing id=" + id))
      << again.Text();
  EXPECT_EQ(e.sched->List().size(), 1u);

  json capped = watch;
  // The prompt stays the same and only the interval differs, which is enough to make it a separate
  // watch.
  capped["delay_seconds"] = 700;
  // Above the scheduler's upper limit. The answer must name the 9999 that was stored and not the
  // 20000 asked for.
  capped["max_runs"] = 20000;
  auto other = Call(tool, e.env, capped);
  EXPECT_NE(other.Text().find("up to 9999 times"), std::string::npos) << other.Text();
  EXPECT_EQ(e.sched->List().size(), 2u) << "another interval is another watch";

  const json one_shot{{"delay_seconds", 120}, {"prompt", kLongPrompt}};
  auto refused = Call(tool, e.env, one_shot);
  // Being held back is no error; the unchanged count below shows that nothing was added.
  EXPECT_FALSE(refused.is_error);
  EXPECT_TRUE(refused.Text().starts_with("NOT scheduled — confirmation needed. This session ALREADY has a persistent "
                                         "watch (id=task_"))
      << refused.Text();
  EXPECT_EQ(e.sched->List().size(), 2u);
  json confirmed = one_shot;
  confirmed["confirm"] = true;
  EXPECT_TRUE(Call(tool, e.env, confirmed).Text().starts_with("Wakeup scheduled."));
  EXPECT_EQ(e.sched->List().size(), 3u);
}

// Adds its tasks directly to the scheduler, so cancelling is tested without going through
// schedule_wakeup.
TEST(ScheduleCancel, RefusesWatchesAndCancelsEverythingElse) {
  Env e;
  ScheduleCancelTool cancel;
  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.prompt = "watch";
  watch.interval = 10min;
  // This flag alone makes the task refusable; its kind is the same as that of a one-shot wakeup,
  // which may be cancelled.
  watch.no_agent_stop = true;
  const std::string wid = *e.sched->Add(watch);
  scheduler::Task loop;
  loop.kind = scheduler::kKindLoop;
  loop.prompt = "loop";
  // Differs from the session of Env, "sess-1"; the cancel below still succeeds, because the task
  // is chosen by its id alone.
  loop.session_id = "someone else";
  const std::string lid = *e.sched->Add(loop);

  auto refused = Call(cancel, e.env, json{{"task_id", wid}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.Text().starts_with("Task " + wid + " is a persistent watch you cannot stop — it keeps firing "
                                         "until the USER runs `/schedule del " + wid + "` (or /schedule disable " +
                                         wid + ")"))
      << refused.Text();
  // A refusal must leave the watch in place.
  EXPECT_TRUE(e.sched->Get(wid));

  auto done = Call(cancel, e.env, json{{"task_id", lid}, {"reason", "user asked to stop"}});
  EXPECT_FALSE(done.is_error);
  EXPECT_EQ(done.Text(), "Cancelled task " + lid + " (kind=loop) · reason: user asked to stop.");
  EXPECT_FALSE(e.sched->Get(lid));

  // The id contains a double quote, so the expected answer shows it escaped inside the quoted id.
  auto unknown = Call(cancel, e.env, json{{"task_id", "task_\"x"}});
  EXPECT_FALSE(unknown.is_error);
  EXPECT_EQ(unknown.Text(), "No task with id \"task_\\\"x\" (already cancelled, fired, or never existed). Nothing to do.");

  // Without task_id the decoded id stays empty, which is refused before the scheduler is asked.
  auto empty = Call(cancel, e.env, json{{"reason", "x"}});
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(empty.Text(), "task_id required");
}

TEST(ScheduleTools, SayWhenThereIsNoScheduler) {
  ScheduleWakeupTool wakeup;
  ScheduleCancelTool cancel;
  // Has neither an accessor nor a sub_agent_id, which leads to the transport wording. The
  // arguments are valid, as otherwise their own errors would come first.
  ExecEnv none;  // one-shot mode, the HTTP API
  EXPECT_EQ(Call(wakeup, none, json{{"delay_seconds", 60}, {"prompt", "x"}}).Text(),
            "schedule_wakeup not available on this transport (try the CLI or ACP transport)");
  EXPECT_EQ(Call(cancel, none, json{{"task_id", "t"}}).Text(),
            "schedule_cancel not available on this transport (try the CLI or ACP transport)");
  ExecEnv broken;  // the front end's scheduler could not be made
  // Here the accessor exists but yields null, the second of the two cases SchedulerOf tells apart.
  broken.scheduler_get = [] { return std::shared_ptr<scheduler::Scheduler>(); };
  auto r = Call(cancel, broken, json{{"task_id", "t"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "scheduler not initialized");
  EXPECT_EQ(Call(wakeup, broken, json{{"delay_seconds", 60}, {"prompt", "x"}}).Text(), "scheduler not initialized");
}

TEST(ScheduleTools, DeclareThemselves) {
  ScheduleWakeupTool wakeup;
  ScheduleCancelTool cancel;
  // The element type is spelled out because the two pointers have different types, from which a
  // braced list cannot deduce a common one.
  for (Tool* t : std::initializer_list<Tool*>{&wakeup, &cancel}) {
    EXPECT_EQ(SafetyOf(t), Safety::kBackground);
    EXPECT_EQ(t->Modes(), std::vector<std::string>{"primary"});
    // Parsing throws on malformed JSON, so a broken schema resource fails the test at this line.
    auto schema = json::parse(t->InputSchema());
    EXPECT_EQ(schema["type"], "object");
    EXPECT_FALSE(t->Description().empty());
  }
  // The required names are compared as a JSON array, so their order in the schema matters too.
  EXPECT_EQ(json::parse(wakeup.InputSchema())["required"], json({"delay_seconds", "prompt"}));
  EXPECT_EQ(json::parse(cancel.InputSchema())["required"], json({"task_id"}));
  // Ties the test to phrases in the description resources, so that rewording them cannot silently
  // drop this guidance to the model.
  EXPECT_NE(wakeup.Description().find("CRITICAL"), std::string::npos);
  EXPECT_NE(cancel.Description().find("Idempotent — cancelling an unknown / already-fired id is a no-op."),
            std::string::npos);
}

}  // namespace
}  // namespace pelmo::tools::builtin
