/*
 * Runs slash command lines through a real handler and scheduler, then checks the replies, mostly
 * byte for byte, and the tasks they leave behind. A line is parsed and handed to the handler,
 * which calls the service that Install put in place; the service acts on the scheduler the fixture
 * also holds, so a test can read the result straight from it. Ids come from the scheduler, so
 * expected texts are built from ids returned by Add or List. A test that needs a scheduler makes
 * its own fixture and starts with no tasks, but the steps inside a test build on each other and
 * can't be reordered.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/schedcmd/schedcmd.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::schedcmd {
namespace {

using namespace std::chrono_literals;
using slash::Action;

// Holds one scheduler in three places: the fixture, the handler that /schedule and /loop read it
// from, and the installed services, where /stop's part uses the one given to Install. A test that
// swaps the scheduler has to keep these in step for the commands it runs.
struct Env {
  std::shared_ptr<scheduler::Scheduler> sched = *scheduler::New("", {}, {});
  slash::Handler h;
  Env() {
    h.scheduler = sched;
    Install(h.services, sched);
  }
  // Gives the whole Result, because some tests check the action as well as the text; Out is the
  // short form for those that need only the text.
  slash::Result Run(const std::string& line) {
    auto p = slash::Parse(line);
    return h.Handle(p.name, p.arg);
  }
  std::string Out(const std::string& line) { return Run(line).output; }
};

TEST(Schedule, UsageAndUnknownSubcommands) {
  Env e;
  const std::string usage = e.Out("/schedule");
  EXPECT_TRUE(usage.starts_with("```\n/schedule usage:\n  /schedule                            Show this usage block"))
      << usage;
  EXPECT_NE(usage.find("\n  /schedule add once <delay> <prompt>  One-shot task; fires once after <delay>.\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n\nInterval grammar: 30s / 5m / 2h / 1d (or word forms: 5min, 30seconds, 2hours, "
                              "3days).\n```"));
  // The error line stands before the fenced usage block, which must be the same text that bare
  // /schedule gives.
  EXPECT_EQ(e.Out("/schedule frobnicate x"), "[error] unknown subcommand \"frobnicate\"\n\n" + usage);
  EXPECT_EQ(e.Out("/schedule del"), "```\n[error] /schedule del <id>\n  example: /schedule del task_abcd\n```");
  EXPECT_EQ(e.Out("/schedule clear"),
            "```\n[error] /schedule clear all\n  Removes ALL scheduled tasks across this session. No undo.\n  "
            "example: /schedule clear all\n```");

  // Install is not called for this handler, so its services stay empty and the framework answers.
  // Both lines have complete arguments, which leaves the absent scheduler as the only reason for
  // the error.
  slash::Handler bare;  // a transport without a scheduler
  EXPECT_EQ(bare.Handle("/schedule", "list").output, "[error] scheduler not configured for this transport");
  EXPECT_EQ(bare.Handle("/loop", "go on and on").output, "[error] scheduler not configured for this transport");
}

TEST(Schedule, AddBuildsTasksAndExplainsRefusals) {
  Env e;
  auto ok = e.Out("/schedule add 5m check the build");
  const auto tasks = e.sched->List();
  ASSERT_EQ(tasks.size(), 1u) << ok;
  // Durations are printed with their smaller units even when those are zero, so 5m comes back as
  // 5m0s.
  EXPECT_EQ(ok, "```\n[ok] recurring task " + tasks[0].id + " added (every 5m0s)\n      prompt: check the build\n```");
  EXPECT_EQ(tasks[0].interval, 5min);
  EXPECT_FALSE(tasks[0].one_shot);

  // Covers three things in one line: the keyword once in capitals, a day in word form (1day is
  // printed as 24h0m0s) and a quoted prompt whose first word, rm, is also a /schedule subcommand.
  auto once = e.Out("/schedule add ONCE 1day 'rm -rf is not a command here'");
  ASSERT_EQ(e.sched->List().size(), 2u) << once;
  // Takes the newer task to be the second in List; the recurring one added above stays at index 0.
  const auto t = e.sched->List()[1];
  EXPECT_TRUE(t.one_shot);
  EXPECT_EQ(t.prompt, "rm -rf is not a command here") << "quotes override the checks and are taken off";
  EXPECT_NE(once.find("[ok] one-shot task " + t.id + " added (once in 24h0m0s)"), std::string::npos) << once;

  // Each problem is the text between the command prefix and the usage block. The rows go from
  // missing parts through the interval to the prompt: "once 5m" still lacks a prompt, "5" has no
  // unit, "Stop" is caught despite its capital, "ping" is one short word, and quotes around blanks
  // don't make an empty prompt acceptable.
  struct Case {
    const char* line;
    const char* problem;
  } cases[] = {
      {"/schedule add", "missing interval and prompt"},
      {"/schedule add 5m", "need both interval and prompt"},
      {"/schedule add once 5m", "need both interval and prompt"},
      {"/schedule add 5 check it", "duration \"5\" needs a unit (s/m/h/d) — e.g. 5s"},
      {"/schedule add 5m /loop again", "prompt cannot start with '/' — slash commands aren't valid /schedule add "
                                       "bodies. Wrap in quotes to override."},
      {"/schedule add 5m Stop task_1", "first word \"Stop\" looks like a command, not a prompt. Did you mean "
                                       "/schedule add stop <id>? Wrap in quotes to override."},
      {"/schedule add 5m ping", "prompt \"ping\" looks too short to be a real instruction (single short word). Wrap "
                                "in quotes to override."},
      {"/schedule add 5m \"  \"", "quoted prompt is empty"},
  };
  for (const auto& c : cases) {
    const std::string out = e.Out(c.line);
    // Only the start is compared, up to the heading of the usage block, so the usage lines
    // themselves can change without touching this table.
    EXPECT_TRUE(out.starts_with(std::string("[error] /schedule add: ") + c.problem + "\n\n```\nUsage:\n"))
        << c.line << "\n" << out;
  }
  // The two tasks added above are still the only ones: a refused line must not leave a task
  // behind.
  EXPECT_EQ(e.sched->List().size(), 2u);
  // Goes to the scheduler directly, past the command's prompt checks; a kind, a prompt and a
  // positive interval are enough for Add to accept a recurring task.
  EXPECT_TRUE(e.sched->Add([] {
    scheduler::Task q;
    q.kind = scheduler::kKindSchedule;
    q.prompt = "long enough";
    q.interval = 1h;
    return q;
  }()));
  // The scheduler's own refusals come without the usage.
  auto negative = e.Out("/schedule add -5m check the build");
  // -5m has a unit and passes the duration parser, so the refusal comes from Add. The full
  // comparison proves that no usage block follows it.
  EXPECT_EQ(negative, "[error] /schedule add: recurring schedule needs a positive Interval");
}

TEST(Schedule, ListShowsActiveTasksAndTheNewestCompletedOnes) {
  Env e;
  EXPECT_EQ(e.Out("/schedule list"), "scheduler: no tasks (try /schedule add 10m check the build)");
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    scheduler::Task t;
    t.kind = scheduler::kKindSchedule;
    t.prompt = "prompt " + std::to_string(i);
    t.interval = 1h;
    ids.push_back(*e.sched->Add(t));
    std::this_thread::sleep_for(1ms);  // distinct creation times keep the order
  }
  // Turns off the first five and leaves ids[5] enabled. The reasons "done 0" to "done 4" become
  // each task's last_result, which the list prints.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.sched->Disable(ids[i], "done " + std::to_string(i)));
  // Records one fire with an error but leaves the task on, so its row below shows "on", 1 fire and
  // the last_error line.
  ASSERT_TRUE(e.sched->MarkFired(ids[5], "fired", "it broke", false));
  // no_agent_stop keeps this wakeup recurring, where Add would make a plain one one-shot, and
  // gives its row the lock mark. The prompt of 100 letters is longer than the 80 the list prints
  // before "...".
  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.prompt = std::string(100, 'w');
  watch.interval = 10min;
  watch.no_agent_stop = true;
  const auto wid = *e.sched->Add(watch);

  const std::string list = e.Out("/schedule list");
  // Seven tasks exist, two enabled and five disabled. The list shows both enabled ones and the 3
  // newest disabled ones, 5 in all, and counts the other 2 as hidden.
  EXPECT_TRUE(list.starts_with("```\nscheduler: 5 task(s) shown (2 completed hidden — /schedule list all to see)\n"))
      << list;
  // The two blanks after the id are the column gap of a task row, so this looks for the row and
  // not for a mere mention of the id.
  EXPECT_EQ(list.find(ids[0] + "  "), std::string::npos) << "old completed tasks are hidden";
  EXPECT_EQ(list.find(ids[1] + "  "), std::string::npos);
  EXPECT_NE(list.find(ids[2] + "  "), std::string::npos);
  // A little time passes between arming the task and listing it, so "in 1h0m0s" holds only if the
  // time left is rounded; cutting it off would give 59m59s.
  EXPECT_NE(list.find("  " + ids[5] + "  schedule  on   every=1h0m0s next=in 1h0m0s    (1 fires)\n      prompt: prompt "
                      "5\n      last_error: it broke\n"),
            std::string::npos)
      << list;
  // The test sets no run limit for the watch, so the 100 in "0/100" is a default filled in on Add.
  EXPECT_NE(list.find("  " + wid + "  wakeup    on   every=10m0s  next=in 10m0s     0/100 🔒no-stop(仅用户可 /schedule "
                      "del)\n      prompt: " + std::string(80, 'w') + "...\n"),
            std::string::npos)
      << list;
  // A disabled task has no next fire and shows "-", still padded to the column width; its
  // last_result line carries the reason given to Disable.
  EXPECT_NE(list.find("  " + ids[4] + "  schedule  off  every=1h0m0s next=-           \n      prompt: prompt 4\n      "
                      "last_result: done 4\n"),
            std::string::npos)
      << list;
  EXPECT_TRUE(list.ends_with("\n```"));
  // Both spellings, "--all" and "all" with stray blanks, lift the limit on disabled tasks; the
  // header then has the plain total and no note about hidden ones.
  EXPECT_TRUE(e.Out("/schedule list --all").starts_with("```\nscheduler: 7 task(s)\n"));
  EXPECT_TRUE(e.Out("/schedule list  all ").starts_with("```\nscheduler: 7 task(s)\n"));
}

TEST(Schedule, IdCommandsAndClear) {
  Env e;
  // The session that enable and run bind a task to. The task below is added without one, so the
  // enable step has something to change.
  e.h.session_key = "acp-session";
  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.prompt = "recurring check";
  t.interval = 1h;
  const auto id = *e.sched->Add(t);

  EXPECT_EQ(e.Out("/schedule disable " + id), "[ok] task " + id + " disabled");
  EXPECT_EQ(e.sched->Get(id)->last_result, "disabled by user");
  // The doubled blank before the id and the one after it must be trimmed, or the id would not be
  // found.
  EXPECT_EQ(e.Out("/schedule enable  " + id + " "),
            "[ok] task " + id + " re-enabled (rebound to this session, next fire re-armed)");
  EXPECT_EQ(e.sched->Get(id)->session_id, "acp-session");
  // fire is another name for run. The enable above already bound the task to this session, so the
  // reply has no note about rebinding.
  EXPECT_EQ(e.Out("/schedule fire " + id), "[ok] task " + id + " queued for next tick");
  EXPECT_EQ(e.Out("/schedule run task_nope"), "[error] /schedule run: task task_nope not found");
  // Errors name the main form of a subcommand, whatever alias was typed: resume is reported as
  // enable, delete as del and stop as disable.
  EXPECT_EQ(e.Out("/schedule resume task_nope"), "[error] /schedule enable: task task_nope not found");
  // An unknown id is said to be unknown, never reported deleted or disabled.
  EXPECT_EQ(e.Out("/schedule delete task_nope"), "[error] /schedule del: task task_nope not found");
  EXPECT_EQ(e.Out("/schedule stop task_nope"), "[error] /schedule disable: task task_nope not found");
  EXPECT_EQ(e.Out("/schedule rm " + id), "[ok] task " + id + " deleted");
  EXPECT_FALSE(e.sched->Get(id));

  // Adding the same value twice makes two tasks, since t carries no id and Add gives each its own.
  ASSERT_TRUE(e.sched->Add(t));
  ASSERT_TRUE(e.sched->Add(t));
  auto cleared = e.Run("/schedule clear ALL");
  EXPECT_EQ(cleared.output, "[ok] cleared 2 task(s)；并取消在跑回合/定时触发、终止后台任务（回到 idle）");
  // Clearing tasks also interrupts the running turn, as the reply says. With nothing to clear, the
  // second call must return kNone, so that a clear without effect doesn't cancel running work.
  EXPECT_EQ(cleared.action, Action::kInterrupt);
  auto nothing = e.Run("/schedule clear all");
  EXPECT_EQ(nothing.output, "[ok] no scheduled tasks to clear");
  EXPECT_EQ(nothing.action, Action::kNone);
}

TEST(Loop, FlagsPromptAndOneLoopPerSession) {
  Env e;
  EXPECT_TRUE(e.Out("/loop").starts_with("```\n/loop usage:\n  /loop <prompt>                        Auto-iterate"));
  // Unlike the /schedule add table, want is the whole reply. The rows cover flag syntax, flag
  // values, unknown flags, a prompt missing after the flags, a prompt that looks like a command,
  // and the stop and clear forms without their argument or without a match.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"/loop --max run it", "[error] /loop: flag \"--max\" needs --name=value form"},
      {"/loop --max=0 run it", "[error] /loop: --max needs a positive integer, got \"0\""},
      {"/loop --max=x run it", "[error] /loop: --max needs a positive integer, got \"x\""},
      {"/loop --interval=5 run it", "[error] /loop: --interval: duration \"5\" needs a unit (s/m/h/d) — e.g. 5s"},
      {"/loop --every=5m run it", "[error] /loop: unknown flag --every (try --max=N --interval=DUR)"},
      {"/loop --max=3", "[error] /loop: prompt is empty after flag parsing"},
      {"/loop kill it all", "[error] /loop: first word \"kill\" looks like a command, not a prompt. Did you mean "
                            "/loop stop <id>? Wrap in quotes to override."},
      {"/loop stop", "[error] /loop stop <id>"},
      {"/loop stop task_nope", "[error] /loop stop: task task_nope not found"},
      {"/loop clear", "```\n[error] /loop clear all\n  Removes ALL loop tasks. No undo.\n  example: /loop clear all\n```"},
      {"/loop clear all", "[ok] no loop tasks to clear"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.Out(c.line), c.want) << c.line;
  // No row may have started a loop. The steps below need this too: they take the loop from index
  // 0, and an earlier loop in this session would make the next start fail.
  EXPECT_TRUE(e.sched->List().empty());

  // Runs of blanks and tabs in an unquoted prompt become single blanks here, and of the two --max
  // flags the later one, 7, counts.
  const std::string started = e.Out("/loop --max=5 --interval=2m --max=7 run   the\tsmoke tests");
  ASSERT_EQ(e.sched->List().size(), 1u) << started;
  const auto loop = e.sched->List()[0];
  EXPECT_EQ(loop.kind, "loop");
  EXPECT_EQ(loop.max_runs, 7) << "a repeated flag takes its last value";
  EXPECT_EQ(loop.interval, 2min);
  EXPECT_EQ(loop.prompt, "run the smoke tests");
  EXPECT_EQ(started, "```\n[ok] loop " + loop.id + " started\n      max iterations: 7\n      spacing: 2m0s\n      stop "
                     "with /loop stop " + loop.id + " or have the model emit [LOOP-DONE] in its reply\n      prompt: "
                     "run the smoke tests\n```");

  // One loop may run per session, and the refusal names the running one so that the user can copy
  // its id into /loop stop.
  EXPECT_EQ(e.Out("/loop another long prompt"),
            "[error] /loop: a loop is already running in this session.\n  id:     " + loop.id +
                "\n  prompt: run the smoke tests\nStop it first with: /loop stop " + loop.id);
  // Stopping disables the loop and keeps it stored, so Get still finds it with its reason. A
  // disabled loop no longer blocks a new one, which lets the next start succeed.
  EXPECT_EQ(e.Out("/loop stop " + loop.id), "[ok] loop " + loop.id + " stopped");
  EXPECT_EQ(e.sched->Get(loop.id)->last_result, "stopped by /loop stop");
  const std::string second = e.Out("/loop another long prompt");
  EXPECT_NE(second.find("max iterations: 1000 (default)\n      spacing: back-to-back"), std::string::npos) << second;
  // Counts both the stopped loop and the running one: clear removes loop tasks whether they are
  // enabled or not.
  EXPECT_EQ(e.Out("/loop clear all"), "[ok] cleared 2 loop task(s)");
}

TEST(Stop, DisablesEveryEnabledTaskAndInterrupts) {
  Env e;
  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.prompt = "recurring check";
  t.interval = 1h;
  const auto a = *e.sched->Add(t);
  const auto b = *e.sched->Add(t);
  // Already off before /stop, so it must be neither counted (the reply says 1, not 2) nor given a
  // new last_result.
  ASSERT_TRUE(e.sched->Disable(b, "earlier"));
  auto r = e.Run("/stop");
  EXPECT_EQ(r.action, Action::kInterrupt);
  EXPECT_TRUE(r.output.starts_with("[ok] /stop: 已请求取消当前在跑的回合 / 定时触发，并停用 1 个定时任务（现已回到 idle）。\n"))
      << r.output;
  EXPECT_FALSE(e.sched->Get(a)->enabled);
  EXPECT_EQ(e.sched->Get(a)->last_result, "stopped by /stop");
  EXPECT_EQ(e.sched->Get(b)->last_result, "earlier") << "a task already off keeps its reason";
}

TEST(Helpers, SplitFirstField) {
  EXPECT_EQ(SplitFirstField("  "), std::make_pair(std::string(), std::string()));
  // Tabs and blanks both end the first word and are trimmed around the rest, but the double blank
  // inside the rest stays. The rest can thus be split again without losing the prompt's spacing.
  EXPECT_EQ(SplitFirstField(" add\t 5m  x y "), std::make_pair(std::string("add"), std::string("5m  x y")));
  EXPECT_EQ(SplitFirstField("one"), std::make_pair(std::string("one"), std::string()));
  // The first value of the pair is the prompt with its quotes taken off; the second, checked in
  // the next line, is the problem, empty when the prompt is acceptable.
  EXPECT_EQ(ValidateAndCleanPromptBody("/loop", "\"/stop\"").first, "/stop");
  EXPECT_EQ(ValidateAndCleanPromptBody("/loop", "longword").second, "") << "eight bytes pass";
}

// A one-shot task's interval is the delay before its one fire: the list says
// so instead of showing it as a period.
TEST(Schedule, ListShowsADelayForOneShotTasksAndAPeriodForTheOthers) {
  Env e;
  struct Row {
    const char* kind;
    scheduler::Duration interval;
    bool one_shot;
    bool watch;
    const char* shown;
  };
  // The label follows the task as Add stored it, not as the test filled it in: the plain wakeup
  // has one_shot false here and is still listed with "delay=". A loop with no spacing shows "-".
  // The value is padded to six characters plus a blank, so "10s" is followed by four blanks and
  // "10m0s" by two.
  const Row rows[] = {
      {scheduler::kKindSchedule, 10s, true, false, "delay=10s    next="},
      {scheduler::kKindSchedule, 10s, false, false, "every=10s    next="},
      {scheduler::kKindWakeup, 1min, false, false, "delay=1m0s   next="},  // Add makes a plain wakeup one-shot
      {scheduler::kKindWakeup, 10min, false, true, "every=10m0s  next="},
      {scheduler::kKindLoop, 0s, false, false, "every=-      next="},
  };
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    scheduler::Task t;
    t.kind = r.kind;
    t.prompt = "check the build";
    t.interval = r.interval;
    t.one_shot = r.one_shot;
    t.no_agent_stop = r.watch;
    ids.push_back(*e.sched->Add(t));
  }
  const std::string list = e.Out("/schedule list");
  for (size_t i = 0; i < ids.size(); ++i) {
    // Pads the kind to nine characters as the list does, so "wakeup" gets three blanks and
    // "schedule" one before the gap to "on".
    EXPECT_NE(list.find(fmt::format("  {}  {:<9} on   {}", ids[i], rows[i].kind, rows[i].shown)), std::string::npos)
        << rows[i].shown << "\n"
        << list;
  }
}

// /schedule run takes a task over into this front end's session as
// /schedule enable does: a front end that fires only tasks of its own
// sessions would otherwise switch the task off at its next check instead of
// running it. A session the scheduler refuses to bind is an error, and the
// task stays as it was.
TEST(Schedule, RunAndEnableTakeTheTaskOverIntoThisSession) {
  struct Row {
    const char* line;
    const char* session_key;  // the protocol session; "" in the REPL without an agent
    const char* task_session;
    const char* want;  // with %s for the id
    const char* bound_to;
  };
  // The note about rebinding appears only when the task's session really changes: "acp-1" to
  // "acp-1" has none. An empty session key leaves the old binding alone and still succeeds, while
  // "refused" fails in the bind hook below and keeps "gone-session".
  const Row rows[] = {
      {"/schedule run", "acp-1", "gone-session", "[ok] task {} queued for next tick (rebound to this session)", "acp-1"},
      {"/schedule fire", "acp-1", "acp-1", "[ok] task {} queued for next tick", "acp-1"},
      {"/schedule run", "", "gone-session", "[ok] task {} queued for next tick", "gone-session"},
      {"/schedule enable", "acp-1", "gone-session",
       "[ok] task {} re-enabled (rebound to this session, next fire re-armed)", "acp-1"},
      {"/schedule run", "refused", "gone-session", "[error] /schedule run: session refused is not yours", "gone-session"},
      {"/schedule enable", "refused", "gone-session", "[error] /schedule enable: session refused is not yours",
       "gone-session"},
  };
  for (const auto& r : rows) {
    scheduler::Options o;
    // An empty Status accepts the session; the error text returned here reaches the user behind
    // the command's prefix.
    o.bind_session = [](const std::string& id) -> errs::Status {
      if (id == "refused") return errs::Fail("session refused is not yours");
      return {};
    };
    Env e;
    // Replaces the fixture's scheduler with one that has the bind hook, so h.scheduler has to be
    // set again. The stop service still holds the first scheduler, which doesn't matter as no row
    // runs /stop.
    e.sched = *scheduler::New(std::move(o));
    e.h.scheduler = e.sched;
    e.h.session_key = r.session_key;
    scheduler::Task t;
    t.kind = scheduler::kKindSchedule;
    t.prompt = "check the build";
    t.interval = 1h;
    t.session_id = r.task_session;
    const std::string id = *e.sched->Add(t);
    // Starts from a disabled task, so the enabled flag checked at the end shows whether the
    // command took effect: run switches a parked task on again, and a refused bind leaves it off.
    ASSERT_TRUE(e.sched->Disable(id, "parked"));
    const std::string line = std::string(r.line) + " " + id;
    // want is a format pattern from the table, not a literal, so fmt needs runtime() to accept it;
    // its {} takes the id.
    EXPECT_EQ(e.Out(line), fmt::format(fmt::runtime(r.want), id)) << line;
    const auto now = e.sched->Get(id);
    EXPECT_EQ(now->session_id, r.bound_to) << line;
    EXPECT_EQ(now->enabled, std::string(r.want).starts_with("[ok]")) << line;
  }
}

// /help tells what bare /schedule does (its usage) and where the list is.
TEST(Schedule, HelpSaysWhatBareScheduleDoes) {
  Env e;
  const std::string& help = slash::HelpText();
  const size_t at = help.find("\n  /schedule ");
  ASSERT_NE(at, std::string::npos) << help;
  // Cuts out the one row: at points to the line break before it, so the row begins at at + 1 and
  // its length is the next break minus that. For a last row without a break, find gives npos and
  // substr stops at the end of the text.
  const std::string row = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
  // The search is case-sensitive: it rejects a description that says "List" but allows the
  // "/schedule list" required below.
  EXPECT_EQ(row.find("List"), std::string::npos) << row;
  EXPECT_NE(row.find("usage"), std::string::npos) << row;
  EXPECT_NE(row.find("/schedule list"), std::string::npos) << row;
  EXPECT_TRUE(e.Out("/schedule").starts_with("```\n/schedule usage:\n")) << "bare /schedule shows the usage";
}

}  // namespace
}  // namespace pelmo::schedcmd
