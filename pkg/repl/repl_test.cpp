/*
 * Tests the interruptor of running turns, the loop's rebuild of its agent, and the dashboard
 * callbacks for the command-line session. The fixture gives the last two a HOME of their own, a
 * project root, a config and a fake history daemon. The rebuild test runs the loop on a second
 * thread, feeds it through a pipe and judges it by the connections the daemon sees open and end.
 * The dashboard test runs no loop: it builds a session directly, hands its agent and a scheduler
 * to the dashboard object, and plays a table of actions whose effects add up.
 */
#include "pkg/repl/repl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::repl {
namespace {

TEST(TurnInterruptor, CallsTheStoredCancelOutsideItsLock) {
  TurnInterruptor t;
  EXPECT_FALSE(t.Interrupt()) << "nothing stored";
  EXPECT_FALSE(t.Active());
  int calls = 0;
  // The cancel function may call back in (a UI that clears on cancel).
  t.Set([&] {
    // Asking the interruptor for its state from inside the callback is the point here: std::mutex
    // is not recursive, so an Interrupt that still held the lock would block itself.
    ++calls;
    EXPECT_TRUE(t.Active());
  });
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.Interrupt());
  EXPECT_TRUE(t.Interrupt()) << "stays stored after an interrupt";
  EXPECT_EQ(calls, 2);
  t.Clear();
  EXPECT_FALSE(t.Interrupt());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pelmo::repl

// ---- The loop with a real bundle: replaced agents let go of what they had ----

namespace pelmo::repl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the daemon goes before the temporary directory that
// holds its pid file.
class REPLLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    fs::create_directories(root_ / "home" / ".pelmo");
    testkit::MakeProjectRoot((root_ / "work").string());
    // Copied into a string, because the pointer getenv returned may no longer be valid after the
    // setenv below.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The live history daemon the bundle finds through the pid file.
    std::ofstream(root_ / "home" / ".pelmo" / "mnemor.pid")
        << fmt::format(R"({{"pid":{},"port":{}}})", ::getpid(), daemon_.port());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before config::Load reads it. No test here sends a prompt, so the provider's address need
    // not answer.
    std::ofstream(root_ / "config.toml")
        << "[agent]\ndefault_provider = \"v\"\ndefault_model = \"m\"\nfallback_models = []\n\n"
           "[[providers]]\nname = \"v\"\ntype = \"openai_chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "api_key = \"k\"\nmodels = [\"m\"]\n";
    auto cfg = config::Load((root_ / "work").string(), (root_ / "config.toml").string());
    // A fatal failure here skips the test body, but TearDown still runs and puts HOME back.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = std::move(*cfg);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  testkit::TempDir dir_{"repl-loop"};
  fs::path root_;
  std::optional<std::string> old_home_;
  sessionclient::testing::FakeDaemon daemon_;
  config::Config cfg_;
};

// Each bundle opens one connection to the fake daemon, so counting opened and ended connections
// tells how many bundles were built and how many were closed.
TEST_F(REPLLoop, ARebuildClosesTheAgentAndBundleItReplaces) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  // in_r takes over the pipe's read end, so fclose closes it later. The write end stays a plain
  // descriptor: what is written reaches the loop without buffering, and closing it is the loop's
  // end of input.
  std::FILE* in_r = ::fdopen(in[0], "r");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Options o;
  o.Cfg = &cfg_;
  o.Cwd = (root_ / "work").string();
  o.StdinReader = in_r;
  o.StdoutWriter = out;
  o.StderrWriter = err;
  o.NoColor = true;
  o.DaemonBinary = "/bin/true";  // must exist; the live daemon above is used
  int code = -1;
  std::thread loop([&] { code = RunLegacy(kit::Context::Background(), o); });

  // Waiting for the first connection before typing makes sure that the second one belongs to the
  // rebuild.
  ASSERT_TRUE(testkit::Eventually([&] { return daemon_.Connections() == 1; }, 30s)) << "the first bundle connects";
  ASSERT_EQ(::write(in[1], "/clear\n", 7), 7);
  ASSERT_TRUE(testkit::Eventually([&] { return daemon_.Connections() == 2; }, 30s)) << "the rebuild connects";
  // While the session goes on, the replaced bundle's connection is closed.
  EXPECT_TRUE(daemon_.WaitEnded(1));
  // WaitEnded shows that the old connection went; the exact count shows that the new bundle's
  // connection is still open.
  EXPECT_EQ(daemon_.Ended(), 1);
  ::close(in[1]);  // end of input
  // The loop's thread writes code and uses the three streams, so the status is read and the
  // streams are closed only after the join.
  loop.join();
  EXPECT_EQ(code, kOK);
  EXPECT_TRUE(daemon_.WaitEnded(2)) << "the last bundle is closed at exit";
  std::fclose(in_r);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace pelmo::repl

// ---- The REPL as the dashboard's provider "cli" ----

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/repl/dashboard_cli.h"

namespace pelmo::repl {
namespace {

TEST_F(REPLLoop, DashboardCallbacksActOnTheCurrentAgentAndScheduler) {
  CliDashboard cli;
  // Flattens result and error into one string, so that a table row can hold either as its expected
  // text.
  auto act = [&](std::string action, std::string session, std::string payload) -> std::string {
    auto r = cli.HandleAction(kit::Context::Background(), dashboard::ActionRequest{action, session, payload});
    return r ? *r : "error: " + r.error().Text();
  };
  // Without an agent and a scheduler.
  EXPECT_TRUE(cli.Snapshots().empty());
  EXPECT_TRUE(cli.Tasks().empty());
  EXPECT_EQ(act("schedule.enable", "", R"({"task_id":"t"})"), "error: scheduler is unavailable");
  EXPECT_EQ(act("goal.set", "", R"({"goal":"x"})"), "error: CLI agent is unavailable");
  // The same action gives "unsupported widget action" in the last row of the table below, once an
  // agent is set.
  EXPECT_EQ(act("goal.remove", "", ""), "error: CLI agent is unavailable") << "the agent is looked for first";

  auto built = compose::BuildSession(std::make_shared<config::Config>(cfg_), (root_ / "work").string(), {});
  ASSERT_TRUE(built) << built.error().Text();
  auto agent = built->agent;
  const std::string sid = agent->SessionID();
  bool cancelled = false;
  // An in-process job has no process to kill, so its stop can be seen only through the cancel
  // function registered for it.
  bgtask::Task job;
  job.id = "sub.1";
  job.command = "a sub-agent";
  job.kind = bgtask::kKindInProcess;
  job.session_id = sid;
  built->bundle->bg_tasks->Register(job);
  built->bundle->bg_tasks->RegisterCancel("sub.1", [&] { cancelled = true; });

  auto sched = scheduler::New((root_ / "work" / "tasks.json").string(), std::chrono::nanoseconds(0), nullptr);
  ASSERT_TRUE(sched) << sched.error().Text();
  auto add = [&](std::string session) {
    scheduler::Task t;
    t.kind = scheduler::kKindSchedule;
    t.prompt = "check the build";
    t.interval = std::chrono::minutes(10);
    t.session_id = std::move(session);
    auto id = (*sched)->Add(t);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : std::string();
  };
  // One task belongs to no session and one to "other". The table uses the pair to show that a
  // foreign session may switch the first but not the second, while the label "cli" may switch both
  // kinds of owner's tasks.
  const std::string any = add("");
  const std::string other = add("other");
  cli.SetAgent(agent);
  cli.SetScheduler(*sched);

  // The rows run in order on the same agent and scheduler, and the checks after the loop depend on
  // what they leave behind: a cleared goal, a stopped job, the unowned task off and the other one
  // on again.
  struct Case {
    std::string action, session, payload;
    std::string want;  // the result, or "error: " and the error
  } cases[] = {
      {"goal.set", "", R"({"goal":"  ship it  "})", R"({"goal":"ship it"})"},
      {"goal.set", "", R"({"goal":"   "})", "error: payload.goal is required; use goal.clear to remove it"},
      {"goal.set", "", "", "error: payload is required"},
      {"goal.set", "", R"({"goal":"x","y":1})", "error: invalid payload: unknown field \"y\""},
      {"goal.set", "foreign", R"({"goal":"x"})", "error: session \"foreign\" is not the active CLI session"},
      {"goal.set", "cli", R"({"goal":"by label"})", R"({"goal":"by label"})"},
      {"goal.set", sid, R"({"goal":"by id"})", R"({"goal":"by id"})"},
      {"goal.set", "", "{\"goal\":\"" + std::string(3000, 'g') + "\"}", "error: goal too long: 3000 bytes (max 2048)"},
      {"goal.clear", "", R"({"goal":"x"})", "error: invalid payload: unknown field \"goal\""},
      {"goal.clear", "", "{}", R"({"goal":""})"},
      {"background.stop", "", R"({"task_id":"nope"})", "error: background task \"nope\" not found"},
      {"background.stop", "", R"({"task_id":" "})", "error: payload.task_id is required"},
      {"background.stop", "", R"({"task_id":" sub.1 "})", R"({"task_id":"sub.1","stopped":true})"},
      {"schedule.disable", "", "", "error: payload is required"},
      {"schedule.disable", "", R"({"task_id":"task_nope"})", "error: scheduled task \"task_nope\" not found"},
      {"schedule.disable", "foreign", "{\"task_id\":\"" + other + "\"}",
       "error: scheduled task \"" + other + "\" belongs to session \"other\""},
      {"schedule.disable", "cli", "{\"task_id\":\"" + other + "\"}", "{\"task_id\":\"" + other + "\",\"enabled\":false}"},
      {"schedule.enable", "other", "{\"task_id\":\"" + other + "\"}", "{\"task_id\":\"" + other + "\",\"enabled\":true}"},
      {"schedule.disable", "foreign", "{\"task_id\":\"" + any + "\"}", "{\"task_id\":\"" + any + "\",\"enabled\":false}"},
      {"goal.remove", "", "", "error: unsupported widget action \"goal.remove\""},
  };
  for (const auto& c : cases) EXPECT_EQ(act(c.action, c.session, c.payload), c.want) << c.action << " " << c.payload;

  // Three rows set a goal before goal.clear, and the rows after it leave the goal alone.
  EXPECT_EQ(agent->UserGoal(), "");
  EXPECT_TRUE(cancelled) << "background.stop ended the in-process job";
  auto disabled = (*sched)->Get(any);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->last_result, "disabled by dashboard widget");
  // This task was disabled and then enabled again by the rows above.
  EXPECT_TRUE((*sched)->Get(other)->enabled);

  auto snaps = cli.Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].label, "cli");
  EXPECT_EQ(snaps[0].session_id, sid);
  EXPECT_EQ(snaps[0].state, "IDLE");
  // No turn has run yet, so these figures must be available before the model's first reply.
  EXPECT_GT(snaps[0].context_window, 0);
  EXPECT_GT(snaps[0].tools_tokens, 0);
  ASSERT_EQ(snaps[0].bg_tasks.size(), 1u);
  EXPECT_EQ(snaps[0].bg_tasks[0].id, "sub.1");
  EXPECT_EQ(snaps[0].bg_tasks[0].status, "failed") << "killed";
  // Disabling keeps a task in the list, so both are still there.
  EXPECT_EQ(cli.Tasks().size(), 2u);

  // The agent is taken away from the dashboard before it is closed, so no callback reaches a
  // closed one.
  cli.SetAgent(nullptr);
  EXPECT_TRUE(cli.Snapshots().empty()) << "an ended loop shows no agent";
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(5));
  agent->Close(ctx);
  cancel();
  // The bundle goes last, after the agent that was built with it; the agent's own close gets at
  // most five seconds through its context.
  built->bundle->Close();
}

}  // namespace
}  // namespace pelmo::repl
