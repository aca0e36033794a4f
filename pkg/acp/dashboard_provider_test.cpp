// The ACP server as the dashboard's provider: one snapshot per open session
// made without holding the session table, the five widget actions against
// the sessions and the scheduler with every refusal they give, and the
// widget notification after /dashboard.
#include "pkg/acp/dashboard_provider.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"
#include "pkg/acp/timed.h"
#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/bundle.h"

namespace pelmo::acp {
namespace {

using namespace testing;

// Opens a session and waits, up to 30 s, until its first usage_update has reached the client, so a
// test starts after the session's opening updates and not among them. On a timeout the failure is
// recorded but the id is still returned, as EXPECT does not end the test.
std::string SettledSession(ServerHarness& h) {
  std::string sid = h.NewSession();
  EXPECT_TRUE(testkit::Eventually([&] { return !h.client().UpdatesOfKind(sid, "usage_update").empty(); }, 30s));
  return sid;
}

// The reference is borrowed from the shared pointer in the core. A test that needs the hooks
// beyond the server's stop has to copy that pointer, as RetiredHooksShowNothingAndRefuseActions
// does.
DashboardHooks& Hooks(ServerHarness& h) { return *h.server().core().dashboard_hooks; }

// The action's result text, or "error: <text>".
std::string Act(ServerHarness& h, const std::string& action, const std::string& session, const std::string& payload) {
  // Success and refusal are folded into one string, so that a table can hold either as its
  // expected value; the "error: " prefix keeps the two apart.
  auto r = Hooks(h).HandleAction(kit::Context::Background(), dashboard::ActionRequest{action, session, payload});
  return r ? *r : "error: " + r.error().Text();
}

// Both intervals are made long, not short: an hour outlasts a test, so a change to a task or job
// comes from the test's own action and not from a periodic pass.
void ShortTick(config::Config&, ServerOptions& o) {
  o.scheduler_tick = std::chrono::hours(1);  // nothing fires by itself
  o.bg_poll_interval = std::chrono::hours(1);
}

TEST(DashboardProvider, OneSnapshotPerOpenSessionLabelledWithItsId) {
  ServerHarness h(ShortTick);
  // The ids go into a set because neither the order of the snapshots nor that of the ids matters
  // to the comparison below.
  std::set<std::string> ids = {SettledSession(h), SettledSession(h), SettledSession(h)};
  std::set<std::string> labels;
  for (const auto& s : Hooks(h).Snapshots()) {
    labels.insert(s.label);
    EXPECT_EQ(s.model, "fake-model");
  }
  EXPECT_EQ(labels, ids);
  // The set is sorted, so this closes the session with the smallest id, which need not be the one
  // opened first. Reading the response before counting makes sure the close was handled.
  auto closed = h.client().Request("session/close", {{"sessionId", *ids.begin()}});
  ASSERT_TRUE(h.client().Response(closed).contains("result"));
  EXPECT_EQ(Hooks(h).Snapshots().size(), 2u);
}

// The old provider converted every agent while holding the session table,
// so a slow conversion held up session lookups (prompts, fires, session/new).
TEST(DashboardProvider, ConvertingAgentsDoesNotHoldTheSessionTable) {
  ServerHarness h(ShortTick);
  std::string sid = SettledSession(h);
  // mu guards the flags that the refresh thread and the test thread share; cv signals both
  // directions, first "converting", then "released".
  std::mutex mu;
  std::condition_variable cv;
  bool converting = false, released = false, gave_up = false;
  // A second hooks object over the same core, with a converter that blocks on demand. The core's
  // own hooks keep their usual converter.
  auto hooks = std::make_shared<DashboardHooks>(
      h.server().core(), [&](std::string label, const std::shared_ptr<agent::Agent>& a) {
        std::unique_lock lock(mu);
        converting = true;
        cv.notify_all();
        // Bounded, so the old behaviour fails the test instead of hanging it.
        gave_up = !cv.wait_for(lock, 5s, [&] { return released; });
        return dashboard::Convert(std::move(label), a);
      });
  // Snapshots needs its own thread, as it does not return until the converter is let go.
  std::thread refresh([&] { (void)hooks->Snapshots(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return converting; }));
  }
  // A lookup while an agent is being converted; only then may the
  // conversion end.
  EXPECT_NE(h.server().core().FindSession(sid), nullptr);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The join comes before gave_up is read, so the read needs no lock: the thread that wrote it has
  // ended.
  refresh.join();
  EXPECT_FALSE(gave_up) << "the lookup waited for the conversion";
}

TEST(DashboardProvider, GoalActions) {
  ServerHarness h(ShortTick);
  std::string sid = SettledSession(h);
  // The agent is kept to read the goal straight from it, so the checks do not rest on the action's
  // reply alone.
  auto agent = h.server().core().FindSession(sid)->RuntimeSnapshot().agent;
  struct Case {
    std::string action, session, payload, want;
  };
  // The rows run in order against one session and its state carries over: the first sets a goal,
  // the clears near the end empty it. The two goal.remove rows fix the order of the checks: with
  // an open session the action is refused as unsupported, with "nope" the session is refused
  // first.
  const std::vector<Case> cases = {
      {"goal.set", sid, R"({"goal":"  ship the release  "})", R"({"goal":"ship the release"})"},
      {"goal.set", sid, R"({"goal":"   "})", "error: payload.goal is required; use goal.clear to remove it"},
      {"goal.set", sid, "", "error: payload is required"},
      {"goal.set", sid, R"({"goal":"x","extra":1})", "error: invalid payload: "},
      {"goal.set", "", R"({"goal":"x"})", "error: session_id is required for this action"},
      {"goal.set", "nope", R"({"goal":"x"})", "error: session \"nope\" is not active"},
      {"goal.clear", sid, R"({"goal":"x"})", "error: invalid payload: "},
      {"goal.clear", sid, "", R"({"goal":""})"},
      {"goal.clear", sid, "{}", R"({"goal":""})"},
      {"goal.remove", sid, "", "error: unsupported widget action \"goal.remove\""},
      {"goal.remove", "nope", "", "error: session \"nope\" is not active"},
  };
  for (const auto& c : cases) {
    const std::string got = Act(h, c.action, c.session, c.payload);
    // An expected text ending in ": " is matched as a prefix only, since the parser's own wording
    // follows it.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.action << " " << c.payload << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.action << " " << c.payload;
    }
  }
  // Refusals change nothing; the last successful action was a clear.
  EXPECT_EQ(agent->UserGoal(), "");
  EXPECT_EQ(Act(h, "goal.set", sid, R"({"goal":"keep CI green"})"), R"({"goal":"keep CI green"})");
  EXPECT_EQ(agent->UserGoal(), "keep CI green");
  // In the format string the doubled braces stand for single ones, giving {"goal":"ggg..."} with
  // 3000 letters. rfind with position 0 looks only at the start, so a result of 0 means the reply
  // begins with the text. The check after it shows that the refused goal did not replace the old
  // one.
  EXPECT_EQ(Act(h, "goal.set", sid, fmt::format(R"({{"goal":"{}"}})", std::string(3000, 'g'))).rfind("error: goal too long", 0), 0u);
  EXPECT_EQ(agent->UserGoal(), "keep CI green");
}

TEST(DashboardProvider, BackgroundStopEndsTheSessionsJob) {
  ServerHarness h(ShortTick);
  std::string sid = SettledSession(h);
  // The job is put into the registry of the session's own bundle, as background.stop looks for the
  // id within the named session.
  auto reg = h.server().core().FindSession(sid)->RuntimeSnapshot().bundle->bg_tasks;
  ASSERT_TRUE(reg);
  // Atomic, so the check holds whichever thread runs the cancel callback.
  std::atomic<bool> cancelled{false};
  bgtask::Task t;
  t.id = "sub_job";
  t.kind = bgtask::kKindInProcess;
  t.command = "a worker";
  t.session_id = sid;
  reg->Register(t);
  reg->RegisterCancel("sub_job", [&] { cancelled = true; });

  // The blanks around the id are trimmed before the lookup, and the reply carries the trimmed
  // form.
  EXPECT_EQ(Act(h, "background.stop", sid, R"({"task_id":" sub_job "})"), R"({"task_id":"sub_job","stopped":true})");
  EXPECT_TRUE(cancelled.load());
  bool failed = false;
  // A stopped job is expected to read as failed. && binds tighter than |=, so the flag is set only
  // by an entry that has both this id and that status.
  for (const auto& j : reg->Snapshot()) failed |= j.id == "sub_job" && j.status == bgtask::Status::kFailed;
  EXPECT_TRUE(failed);
  EXPECT_EQ(Act(h, "background.stop", sid, R"({"task_id":"ghost"})"),
            fmt::format("error: background task \"ghost\" not found in session \"{}\"", sid));
  EXPECT_EQ(Act(h, "background.stop", sid, R"({"task_id":""})"), "error: payload.task_id is required");
}

TEST(DashboardProvider, ScheduleActions) {
  ServerHarness h(ShortTick);
  // Two sessions, so that a request can come from one that does not own the task: the task belongs
  // to b, and a is the stranger.
  std::string a = SettledSession(h);
  std::string b = SettledSession(h);
  auto sched = h.server().core().timed->scheduler();
  ASSERT_TRUE(sched);
  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.interval = std::chrono::minutes(5);
  t.prompt = "check the build";
  t.session_id = b;
  auto id = sched->Add(t);
  ASSERT_TRUE(id);

  // An empty session is accepted for the schedule actions, unlike goal.set, which demands one. The
  // task id alone finds the task.
  EXPECT_EQ(Act(h, "schedule.disable", "", fmt::format(R"({{"task_id":"{}"}})", *id)),
            fmt::format(R"({{"task_id":"{}","enabled":false}})", *id));
  auto now = sched->Get(*id);
  EXPECT_FALSE(now->enabled);
  EXPECT_EQ(now->last_result, "disabled by dashboard widget");

  // Naming an open session that is not the owner is refused and the owner is named; the task has
  // to stay disabled after it.
  EXPECT_EQ(Act(h, "schedule.enable", a, fmt::format(R"({{"task_id":"{}"}})", *id)),
            fmt::format("error: scheduled task \"{}\" belongs to session \"{}\"", *id, b));
  EXPECT_FALSE(sched->Get(*id)->enabled);
  // Taken before the action, so it is a lower bound for the moment of enabling. If before is
  // 12:00:00, the next fire must be 12:05:00 or later: a full interval counted from the enabling,
  // not a time left over from before the disable.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(Act(h, "schedule.enable", b, fmt::format(R"({{"task_id":"{}"}})", *id)),
            fmt::format(R"({{"task_id":"{}","enabled":true}})", *id));
  now = sched->Get(*id);
  EXPECT_TRUE(now->enabled);
  EXPECT_GE(now->next_fire_at, before + std::chrono::minutes(5));

  EXPECT_EQ(Act(h, "schedule.enable", "", R"({"task_id":"task_nope"})"), "error: scheduled task \"task_nope\" not found");
  EXPECT_EQ(Act(h, "schedule.enable", "", "{}"), "error: payload.task_id is required");
  // The refused requests for unknown or absent ids have added no task.
  EXPECT_EQ(Hooks(h).ScheduledTasks().size(), 1u);
}

// The widget switches a task on in a session that will run it: the one the
// request names (which must be open; a task of no session becomes that
// session's), or its own when that is open. A task whose session is gone
// would only wait and be parked again, never having run: that is refused,
// saying how to take it over.
TEST(DashboardProvider, EnableBindsTheTaskToAnOpenSessionOrSaysWhyNot) {
  ServerHarness h(ShortTick);
  const std::string open = SettledSession(h);
  auto sched = h.server().core().timed->scheduler();
  ASSERT_TRUE(sched);
  // error is a format string and not the final text, because the task id is known only after Add.
  // bound_to is the session the task must have afterwards, on refusal as well as on success.
  struct Row {
    const char* name;
    std::string task_session;
    std::string request_session;
    std::string error;  // {0}: the task id; empty: enabled
    std::string bound_to;
  };
  const Row rows[] = {
      {"its open session, named", open, open, "", open},
      {"its open session, not named", open, "", "", open},
      {"no session, an open one named", "", open, "", open},
      {"a gone session, none named", "gone-session", "",
       "error: scheduled task \"{0}\" belongs to session \"gone-session\", which is not open; /schedule enable {0} "
       "in an open session takes it over",
       "gone-session"},
      {"no session, none named", "", "",
       "error: scheduled task \"{0}\" belongs to no session, which is not open; /schedule enable {0} in an open "
       "session takes it over",
       ""},
      {"no session, a closed one named", "", "closed-session", "error: session \"closed-session\" is not active", ""},
  };
  for (const auto& r : rows) {
    scheduler::Task t;
    t.kind = scheduler::kKindSchedule;
    t.interval = std::chrono::minutes(5);
    t.prompt = "check the build";
    t.session_id = r.task_session;
    const std::string id = *sched->Add(t);
    // Each row gets a task of its own and switches it off first, so that an enabled task at the
    // end can only be the action's doing.
    ASSERT_TRUE(sched->Disable(id, "parked"));
    const std::string got = Act(h, "schedule.enable", r.request_session, fmt::format(R"({{"task_id":"{}"}})", id));
    if (r.error.empty()) {
      EXPECT_EQ(got, fmt::format(R"({{"task_id":"{}","enabled":true}})", id)) << r.name;
    } else {
      // fmt::runtime is needed because the format string comes from the table and is not a
      // compile-time constant. The last row has no {0}; fmt ignores the unused argument.
      EXPECT_EQ(got, fmt::format(fmt::runtime(r.error), id)) << r.name;
    }
    const auto now = sched->Get(id);
    EXPECT_EQ(now->enabled, r.error.empty()) << r.name;
    // For the task of no session enabled from an open one this shows the takeover, "" becoming
    // that session's id. For refused rows it shows the binding was left alone.
    EXPECT_EQ(now->session_id, r.bound_to) << r.name;
  }
}

// A tasks file that does not decode at the start does not leave the server
// without timed prompts for its life: the scheduler's first check sets the
// file aside (kept whole, reported), and the schedule actions work on.
TEST(DashboardProvider, ADamagedTasksFileAtStartIsSetAsideAndTheActionsWork) {
  testkit::TempDir dir("acp-dash");
  const std::string bad = dir / "scheduled_tasks.json";
  // The damaged file has to be in place before the harness is built, as the server meets it at its
  // start.
  ASSERT_TRUE(testkit::WriteFile(bad, "{not json"));
  ServerHarness h([&](config::Config& c, ServerOptions& o) {
    // The tick stays at an hour, so a file set aside within the 30 s below was not waiting for a
    // full tick to pass.
    ShortTick(c, o);
    o.scheduled_tasks_path = bad;
  });
  ASSERT_NE(h.server().core().timed->scheduler(), nullptr);
  std::string aside;
  // The suffix after "corrupt-" is not fixed by the test, so the directory is searched by prefix
  // until a match appears.
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("scheduled_tasks.json.corrupt-")) aside = e.path().string();
    }
    return !aside.empty();
  }, 30s));
  EXPECT_EQ(testkit::ReadFile(aside), "{not json") << "the damaged file is kept whole";
  // "Not found" is the good outcome here: the scheduler answered with an empty task list in place
  // of failing on the file.
  EXPECT_EQ(Act(h, "schedule.disable", "", R"({"task_id":"task_1"})"), "error: scheduled task \"task_1\" not found");
}

TEST(DashboardProvider, RetiredHooksShowNothingAndRefuseActions) {
  ServerHarness h(ShortTick);
  std::string sid = SettledSession(h);
  // This copy of the shared pointer keeps the hooks alive past Stop, as a dashboard still holding
  // them would.
  auto hooks = h.server().core().dashboard_hooks;
  h.Stop();
  EXPECT_TRUE(hooks->Snapshots().empty());
  // The session id and payload were valid while the server ran, so the refusal comes from the
  // shutdown and not from the request.
  auto r = hooks->HandleAction(kit::Context::Background(), {"goal.set", sid, R"({"goal":"x"})"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the ACP server is shutting down");
}

TEST(DashboardProvider, DashboardCommandSendsTheWidgetNotification) {
  ServerHarness h(ShortTick);
  std::string sid = SettledSession(h);
  // Collects afresh from all lines received so far, so the count only grows: one entry after "on",
  // two after "off", with the newest last. Responses carry no "method", hence the empty default.
  auto widget_notes = [&] {
    std::vector<json> out;
    for (const auto& m : h.client().Lines()) {
      if (m.value("method", "") == kWidgetMethod) out.push_back(m["params"]);
    }
    return out;
  };
  ASSERT_EQ(h.Prompt(sid, "/dashboard on")["result"]["stopReason"], "end_turn");
  // The notification is polled for, so the test does not depend on whether it arrives before or
  // after the prompt's reply.
  ASSERT_TRUE(testkit::Eventually([&] { return widget_notes().size() == 1; }));
  json on = widget_notes()[0];
  EXPECT_EQ(on["sessionId"], sid);
  EXPECT_EQ(on["protocol"], "pelmo.widget/v1");
  EXPECT_EQ(on["visible"], true);
  EXPECT_EQ(on["descriptor"]["id"], dashboard::kWidgetID);
  // Only the start is compared, since the port may differ from run to run.
  EXPECT_TRUE(on["descriptor"]["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(on["connection"]["accessToken"].get<std::string>().empty());
  EXPECT_TRUE(on["descriptor"]["url"].get<std::string>().starts_with(on["connection"]["baseUrl"].get<std::string>()));

  ASSERT_EQ(h.Prompt(sid, "/dashboard off")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testkit::Eventually([&] { return widget_notes().size() == 2; }));
  json off = widget_notes()[1];
  EXPECT_EQ(off["visible"], false);
  // Hiding the widget also blanks its address and token, so the client is left with no connection
  // details to use.
  EXPECT_EQ(off["connection"]["baseUrl"], "");
  EXPECT_EQ(off["connection"]["accessToken"], "");
}

}  // namespace
}  // namespace pelmo::acp
