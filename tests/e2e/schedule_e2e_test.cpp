// Timed prompts in the plain REPL as users meet them: the real pelmo binary
// with a short scheduler tick (PELMO_SCHEDULER_TICK), typed /schedule and
// /loop commands on a pipe kept open, the model's schedule_wakeup, and the
// model faked on loopback. Checked: the fires reach the model as turns with
// their header, the file on disk, the loop's sentinel, and that Ctrl+C ends a
// fire that is running.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Collector;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
using pelmo::testkit::Eventually;

class ScheduledFires : public pelmo::e2e::ScratchHome {
 protected:
  ScheduledFires() : ScratchHome("schedule-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, summary_);
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
  }

  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++calls_));
  }

  // The REPL, its standard input a pipe the test writes lines into.
  // dir: the working folder; empty: the project's top.
  void StartREPL(const std::vector<std::string>& extra_args = {}, const fs::path& dir = {}) {
    std::vector<std::string> argv = {PELMO_BIN, "cli", "--no-color"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto so = SpawnIn(std::move(argv), {{"TERM", "xterm"}, {"PELMO_SCHEDULER_TICK", "200ms"}});
    if (!dir.empty()) so.dir = dir.string();
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.err = pelmo::platform::Stdio::Pipe();
    auto p = pelmo::platform::Spawn(so);
    ASSERT_TRUE(p) << p.error().Text();
    proc_ = std::move(*p);
    out_ = std::make_unique<Collector>(proc_->stdout_fd());
    err_ = std::make_unique<Collector>(proc_->stderr_fd());
  }

  void Type(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(proc_->stdin_fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Ends the input and waits for the exit status.
  int Finish(bool close_stdin = true) {
    if (close_stdin) proc_->CloseStdin();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = proc_->Wait(ctx);
    cancel();
    out_->Join();
    err_->Join();
    EXPECT_TRUE(st) << "pelmo did not exit\n" << err_->Text();
    return st ? st->exit_code : -1;
  }

  std::string Body(size_t i) const {
    auto reqs = vendor_.Requests();
    return i < reqs.size() ? reqs[i].body : std::string();
  }

  // The last user message the model was sent in request i.
  std::string LastUserText(size_t i) const {
    auto body = nlohmann::json::parse(Body(i), nullptr, false);
    if (body.is_discarded()) return {};
    std::string last;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "user") continue;
      if (m["content"].is_string()) {
        last = m["content"].get<std::string>();
      } else {
        last.clear();
        for (const auto& part : m["content"]) last += part.value("text", "");
      }
    }
    // The turn's context envelope goes in front of the text typed or fired.
    const auto at = last.find("</turn_context>\n\n");
    return at == std::string::npos ? last : last.substr(at + 17);
  }

  nlohmann::json TasksOnFile() const {
    const auto path = work_ / ".pelmo" / "scheduled_tasks.json";
    return nlohmann::json::parse(pelmo::testkit::ReadFile(path.string()), nullptr, false);
  }

  static nlohmann::json TaskOnFile(const nlohmann::json& tasks, const std::string& id) {
    for (const auto& t : tasks) {
      if (t.value("id", "") == id) return t;
    }
    return nlohmann::json();
  }

  // A task of a session the user's store does not know, due one second
  // after it is switched on, planted before pelmo starts.
  void PlantStrangersTask(const std::string& id) {
    pelmo::scheduler::Task t;
    t.id = id;
    t.kind = pelmo::scheduler::kKindSchedule;
    t.prompt = "check the build status on the CI server";
    t.interval = 1s;
    t.one_shot = true;
    t.session_id = "someone-elses-session";
    t.created_at = std::chrono::system_clock::now() - 1h;
    t.next_fire_at = std::chrono::system_clock::now() + 24h;
    t.enabled = true;
    PlantStateFile("scheduled_tasks.json", pelmo::scheduler::EncodeFile({t}));
  }

  // The REPL over a stranger's task, which it switched off at its start;
  // the model answers the fire that taking it over brings.
  void StartWithAStrangersTaskSwitchedOff(const std::string& id) {
    PlantStrangersTask(id);
    ASSERT_FALSE(HasFailure());
    Script({{"", "", "the build is green"}});
    StartREPL();
    ASSERT_TRUE(err_->WaitFor("were switched off: " + id + " (")) << err_->Text();
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  int calls_ = 0;
  std::unique_ptr<pelmo::platform::Process> proc_;
  std::unique_ptr<Collector> out_, err_;
};

TEST_F(ScheduledFires, AScheduledPromptFiresAsATurnAtItsTime) {
  Script({{"", "", "the build is green"}});
  StartREPL();
  Type("/schedule add once 1s check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("[ok] one-shot task task_")) << err_->Text();
  ASSERT_TRUE(err_->WaitFor(" added (once in 1s)\n")) << "a one-shot does not recur: " << err_->Text();
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("the build is green")) << err_->Text();
  EXPECT_TRUE(LastUserText(0).starts_with("[scheduled fire · task=task_")) << LastUserText(0);
  EXPECT_TRUE(LastUserText(0).ends_with("]\n\ncheck the build status on the CI server")) << LastUserText(0);
  EXPECT_NE(err_->Text().find("\n[scheduled fire] task=task_"), std::string::npos);
  EXPECT_NE(err_->Text().find(" kind=schedule at "), std::string::npos);

  Type("/schedule delete task_nope");
  ASSERT_TRUE(err_->WaitFor("[error] /schedule del: task task_nope not found")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(vendor_.RequestCount(), 1u) << "a one-shot fires once";

  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["runs"], 1);
  EXPECT_EQ(tasks[0]["enabled"], false);
  EXPECT_EQ(tasks[0]["last_result"], "fired");
}

TEST_F(ScheduledFires, AFireRunsWhileAQuestionWaitsForItsAnswer) {
  // The plan turn's first answer waits until the scheduler has handed its
  // fire to the REPL, so the fire is queued when the approval question is
  // asked; the fire's own request is told apart by its header.
  std::atomic<int> plan_requests{0};
  vendor_.SetResponder([&](const pelmo::providers::testing::RecordedRequest& req) {
    if (req.body.find("[scheduled fire") != std::string::npos) {
      return pelmo::e2e::OpenAIReply(Step{"", "", "the build is green"}, 90);
    }
    if (plan_requests.fetch_add(1) == 0) {
      // Handed out: the file holds it for its fire.
      EXPECT_TRUE(Eventually([&] {
        auto t = TasksOnFile();
        return t.is_array() && t.size() == 1 && t[0].contains("held_by");
      }, 30s)) << "the scheduler never fired";
      return pelmo::e2e::OpenAIReply(Step{"exit_plan_mode", R"({"plan":"1. look at the build"})", ""}, 91);
    }
    return pelmo::e2e::OpenAIReply(Step{"", "", "plan ready"}, 92);
  });
  StartREPL({"--mode", "plan"});
  Type("/schedule add once 2s check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("[ok] one-shot task task_")) << err_->Text();
  Type("make a plan");
  ASSERT_TRUE(err_->WaitFor("Approve and switch to primary mode? [Y/n] ")) << err_->Text();
  // Not answered yet: the fire runs meanwhile and the question is asked again.
  ASSERT_TRUE(out_->WaitFor("the build is green", 30s)) << "the fire waited for the answer\n" << err_->Text();
  ASSERT_TRUE(Eventually([&] {
    const std::string e = err_->Text();
    const size_t fire = e.find("\n[scheduled fire] task=task_");
    return fire != std::string::npos && e.find("Approve and switch to primary mode? [Y/n] ", fire) != std::string::npos;
  }, 30s)) << err_->Text();
  EXPECT_LT(err_->Text().find("Approve and switch"), err_->Text().find("[scheduled fire] task=task_"))
      << "the fire came after the question";
  Type("n");
  ASSERT_TRUE(err_->WaitFor("[ok] staying in plan mode")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(vendor_.RequestCount(), 3u);
}

TEST_F(ScheduledFires, TheModelsWakeupFiresAsAFreshTurn) {
  const std::string prompt =
      "Run `systemctl status deploy-42` on build01 and report whether release v3.8.1 finished; if it failed, report "
      "the last error lines from /var/log/deploy-42.log.";
  Script({
      {"schedule_wakeup",
       nlohmann::json({{"delay_seconds", 600}, {"prompt", prompt}, {"reason", "check deploy"}}).dump(), ""},
      {"", "", "I will check back in ten minutes."},
      {"", "", "deploy 42 finished"},
  });
  StartREPL();
  Type("watch the deploy for me");
  ASSERT_TRUE(out_->WaitFor("I will check back in ten minutes.")) << err_->Text();
  const std::string err = err_->Text();
  const auto at = err.find("Wakeup scheduled. id=");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string id = err.substr(at + 21, err.find(' ', at + 21) - at - 21);
  ASSERT_TRUE(id.starts_with("task_")) << id;

  // Ten minutes are too long for a test: the user makes it due now.
  Type("/schedule run " + id);
  ASSERT_TRUE(vendor_.WaitRequests(3, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("deploy 42 finished")) << err_->Text();
  const std::string fired = LastUserText(2);
  EXPECT_TRUE(fired.starts_with("[scheduled fire · task=" + id + " · kind=wakeup]\n[continuation protocol: "))
      << fired;
  EXPECT_TRUE(fired.ends_with("[scheduled wakeup — check deploy]\n\n" + prompt)) << fired;
  EXPECT_EQ(Finish(), 0) << err_->Text();
  auto tasks = TasksOnFile();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["session_id"].get<std::string>().empty(), false);
  EXPECT_EQ(tasks[0]["enabled"], false) << "a one-shot wakeup stops itself";
}

TEST_F(ScheduledFires, ALoopEndsOnItsSentinel) {
  Script({{"", "", "first pass, more to do"}, {"", "", "all polished [LOOP-DONE]"}});
  StartREPL();
  Type("/loop --max=5 polish the README until it reads well");
  ASSERT_TRUE(vendor_.WaitRequests(2, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("all polished [LOOP-DONE]")) << err_->Text();
  EXPECT_NE(LastUserText(0).find("· kind=loop · iter=1/5]\n\npolish the README until it reads well"),
            std::string::npos)
      << LastUserText(0);
  EXPECT_NE(LastUserText(1).find("· iter=2/5]"), std::string::npos) << LastUserText(1);
  ASSERT_TRUE(Eventually([&] {
    auto t = TasksOnFile();
    return t.is_array() && t.size() == 1 && t[0]["enabled"] == false;
  })) << TasksOnFile().dump();
  // Several ticks later nothing more has fired (a loop that went on would
  // have asked the model a third time).
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(vendor_.RequestCount(), 2u);
  Type("/schedule list all");
  ASSERT_TRUE(err_->WaitFor("last_result: loop ended: [LOOP-DONE] sentinel")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  auto tasks = TasksOnFile();
  EXPECT_EQ(tasks[0]["runs"], 2);
  EXPECT_EQ(tasks[0]["last_result"], "loop ended: [LOOP-DONE] sentinel");
}

// The loop's marker ends the loop wherever it stands in the answer, also
// after more answer text than the renderer keeps.
TEST_F(ScheduledFires, ALoopEndsOnItsSentinelAfterALongAnswer) {
  namespace ev = pelmo::providers::testing::openai_events;
  vendor_.Push(Reply::Stream()
                   .Data(ev::Content(std::string(70 * 1024, 'x')))
                   // A pause, so that the marker comes as a piece of its own.
                   .Pause(std::chrono::milliseconds(300))
                   .Data(ev::Content("\nall polished [LOOP-DONE]"))
                   .Data(ev::Finish("stop"))
                   .Data(ev::Usage(100, 10))
                   .Done());
  ++calls_;
  Script({{"", "", "second pass"}, {"", "", "third pass"}});
  StartREPL();
  Type("/loop --max=3 polish the README until it reads well");
  ASSERT_TRUE(Eventually([&] {
    auto t = TasksOnFile();
    return t.is_array() && t.size() == 1 && t[0]["enabled"] == false;
  })) << TasksOnFile().dump() << err_->Text();
  auto tasks = TasksOnFile();
  EXPECT_EQ(tasks[0]["last_result"], "loop ended: [LOOP-DONE] sentinel");
  EXPECT_EQ(tasks[0]["runs"], 1);
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(vendor_.RequestCount(), 1u) << "the loop did not go on";
}

// With the model's vendor failing, a fired prompt is not asked again at
// every check: each failure is counted and told, the next try waits longer,
// and after three in a row the task is disabled with a notice.
TEST_F(ScheduledFires, AFireWhoseTurnKeepsFailingIsRetriedLaterThenDisabled) {
  // Every request is refused (status 418, not retried by the client).
  StartREPL();
  Type("/schedule add once 1s check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("failed (1 of 3 in a row)")) << err_->Text();
  ASSERT_TRUE(err_->WaitFor("failed (2 of 3 in a row)")) << err_->Text();
  ASSERT_TRUE(err_->WaitFor("failed 3 times in a row and is now disabled")) << err_->Text();
  // Each failure is told once, with its fire's turn, as an error: the
  // notice after it does not repeat it.
  const std::string told = err_->Text();
  size_t errors = 0;
  for (size_t at = told.find("no scripted reply"); at != std::string::npos; at = told.find("no scripted reply", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 3u) << told;
  ASSERT_TRUE(Eventually([&] {
    auto t = TasksOnFile();
    return t.is_array() && t.size() == 1 && t[0]["enabled"] == false && t[0].value("failures", 0) == 3;
  })) << TasksOnFile().dump();
  const size_t asked = vendor_.RequestCount();
  auto tasks = TasksOnFile();
  EXPECT_EQ(tasks[0]["runs"], 0) << "a failed turn is no run";
  EXPECT_EQ(tasks[0]["last_result"], "disabled after 3 failed fires in a row");
  EXPECT_FALSE(tasks[0].value("last_error", "").empty());
  Type("/schedule list all");
  ASSERT_TRUE(err_->WaitFor("last_error: ")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(vendor_.RequestCount(), asked) << "a disabled task asks the vendor no more";
}

// A timed prompt added in a session that ends before its first turn (so it
// saved none) is still the user's at the next start: the session was made
// known to the user's store when the task was added, so the task is not
// switched off as a stranger's.
TEST_F(ScheduledFires, ATimedPromptAddedBeforeAnyTurnIsStillTheUsersAtTheNextStart) {
  StartREPL();
  Type("/schedule add 1h check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("[ok] recurring task task_")) << err_->Text();
  Type("/exit");
  EXPECT_EQ(Finish(), 0) << err_->Text();
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  const std::string id = tasks[0]["id"];

  StartREPL();
  Type("/schedule list");
  ASSERT_TRUE(err_->WaitFor("  " + id + "  schedule  ")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  const std::string shown = err_->Text();
  EXPECT_EQ(shown.find("were switched off"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  " + id + "  schedule  on "), std::string::npos) << shown;
  tasks = TasksOnFile();
  EXPECT_EQ(tasks[0]["enabled"], true) << tasks.dump();
  EXPECT_FALSE(tasks[0].contains("last_result")) << tasks.dump();
}

// A stranger's task is switched off at the start; /schedule run takes it
// over into this session, as /schedule enable does, and it fires, instead
// of being said to be queued and then switched off again by the next check.
TEST_F(ScheduledFires, RunTakesASwitchedOffTaskOverAndItFires) {
  ASSERT_NO_FATAL_FAILURE(StartWithAStrangersTaskSwitchedOff("task_planted"));
  Type("/schedule run task_planted");
  ASSERT_TRUE(err_->WaitFor("[ok] task task_planted queued for next tick (rebound to this session)"))
      << err_->Text();
  ASSERT_TRUE(out_->WaitFor("the build is green")) << err_->Text();
  EXPECT_TRUE(LastUserText(0).starts_with("[scheduled fire · task=task_planted · kind=schedule")) << LastUserText(0);
  EXPECT_EQ(Finish(), 0) << err_->Text();
  const auto t = TaskOnFile(TasksOnFile(), "task_planted");
  EXPECT_EQ(t["runs"], 1) << t.dump();
  EXPECT_NE(t["session_id"], "someone-elses-session") << t.dump();
}

// The dashboard's schedule.enable takes a switched-off task over as
// /schedule enable does, so the task fires, instead of being switched on for
// a session this REPL never fires and switched off again by the next check.
TEST_F(ScheduledFires, TheDashboardsEnableTakesASwitchedOffTaskOverAndItFires) {
  if (!pelmo::platform::LookPath("curl")) PELMO_MISSING_PEER() << "curl is not on PATH";
  ASSERT_NO_FATAL_FAILURE(StartWithAStrangersTaskSwitchedOff("task_planted"));
  Type("/dashboard on");
  ASSERT_TRUE(err_->WaitFor("widget_collapsible: true")) << err_->Text();
  const std::string shown = err_->Text();
  const size_t url_at = shown.rfind("dashboard_url: ");
  ASSERT_NE(url_at, std::string::npos) << shown;
  const std::string page_url = shown.substr(url_at + 15, shown.find('\n', url_at) - url_at - 15);
  const size_t q = page_url.find("?token=");
  ASSERT_NE(q, std::string::npos) << page_url;
  const std::string base = page_url.substr(0, q), token = page_url.substr(q + 7);

  auto curl = [&](std::vector<std::string> args) {
    pelmo::platform::Command cmd;
    cmd.argv = {"curl", "-sS", "--max-time", "20", "-H", "X-Pelmo-Widget-Token: " + token};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 30s);
    auto r = pelmo::platform::Run(ctx, cmd);
    cancel();
    return r ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
  };
  const nlohmann::json action = {{"action", "schedule.enable"},
                                 {"session_id", "someone-elses-session"},
                                 {"payload", {{"task_id", "task_planted"}}}};
  nlohmann::json op = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", action.dump(),
                            base + "api/widget/v1/actions"});
  ASSERT_TRUE(op.is_object() && op.contains("id")) << op.dump();
  ASSERT_TRUE(Eventually([&] {
    op = curl({base + "api/widget/v1/actions/" + op["id"].get<std::string>()});
    return op.value("status", "") != "queued" && op.value("status", "") != "running";
  })) << op.dump();
  EXPECT_EQ(op["status"], "succeeded") << op.dump();
  ASSERT_TRUE(out_->WaitFor("the build is green")) << err_->Text();
  EXPECT_TRUE(LastUserText(0).starts_with("[scheduled fire · task=task_planted · kind=schedule")) << LastUserText(0);
  Type("/dashboard off");
  ASSERT_TRUE(err_->WaitFor("[ok] dashboard off")) << err_->Text();
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(TaskOnFile(TasksOnFile(), "task_planted")["runs"], 1);
}

// A sub-agent cannot schedule (nothing would bring a timed prompt back to
// its conversation): its schedule_wakeup says so, under the REPL that has
// a scheduler, rather than blaming the transport.
TEST_F(ScheduledFires, ASubAgentIsToldItCannotSchedule) {
  const std::string brief =
      "Run `systemctl status deploy-42` on build01 in ten minutes and report whether release v3.8.1 finished.";
  Script({
      {"task",
       nlohmann::json({{"description", "watch the deploy"},
                       {"prompt", "Watch deploy 42 and check on it again in ten minutes."},
                       {"tools", {"schedule_wakeup"}}})
           .dump(),
       ""},
      {"schedule_wakeup", nlohmann::json({{"delay_seconds", 600}, {"prompt", brief}}).dump(), ""},
      {"", "", "I could not schedule the check; the parent agent should."},
      {"", "", "The sub-agent asked me to schedule the check."},
  });
  StartREPL();
  Type("have a sub-agent watch the deploy");
  ASSERT_TRUE(out_->WaitFor("The sub-agent asked me to schedule the check.")) << err_->Text();
  ASSERT_EQ(vendor_.RequestCount(), 4u);
  // The child's request after its call: the tool's answer comes last.
  const std::string child = Body(2);
  const std::string tail = child.substr(child.size() > 6000 ? child.size() - 6000 : 0);
  EXPECT_NE(child.find("schedule_wakeup is not available to sub-agents"), std::string::npos) << tail;
  EXPECT_EQ(child.find("try the CLI or ACP transport"), std::string::npos) << tail;
  EXPECT_EQ(Finish(), 0) << err_->Text();
  const auto tasks = TasksOnFile();
  EXPECT_TRUE(tasks.is_discarded() || tasks.empty()) << tasks.dump();
}

// A one-shot whose pelmo is killed in the middle of the fire's turn did not
// do its work: it is not spent (switched off, counted as run), and the next
// pelmo of the folder fires it again.
TEST_F(ScheduledFires, AOneShotWhoseFireWasKilledMidTurnFiresAgain) {
  namespace ev = pelmo::providers::testing::openai_events;
  vendor_.Push(Reply::Stream().Data(ev::Content("working on it")).Hang());
  ++calls_;
  Script({{"", "", "the build is green"}});
  StartREPL();
  Type("/schedule add once 1s check the build status on the CI server");
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("working on it")) << err_->Text();
  proc_->Signal(SIGKILL);
  Finish(/*close_stdin=*/false);

  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  const std::string id = tasks[0]["id"];
  EXPECT_EQ(tasks[0]["runs"], 0) << "a fire that never ended is no run: " << tasks.dump();
  EXPECT_EQ(tasks[0]["enabled"], true) << "a one-shot is not spent by a fire that never ended: " << tasks.dump();

  StartREPL();
  ASSERT_TRUE(vendor_.WaitRequests(2, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("the build is green")) << err_->Text();
  EXPECT_TRUE(LastUserText(1).starts_with("[scheduled fire · task=" + id + " · kind=schedule")) << LastUserText(1);
  Type("/exit");
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(vendor_.RequestCount(), 2u) << "fired again once, and then spent";
  tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["runs"], 1);
  EXPECT_EQ(tasks[0]["enabled"], false);
  EXPECT_EQ(tasks[0]["last_result"], "fired");
}

// A tasks file pelmo cannot read when it starts (here: a mode that lets
// others write it, until the user mends it) does not leave the session
// without timed prompts: the scheduler reads the file again at its checks,
// and once it can, the file's due task fires.
TEST_F(ScheduledFires, ATasksFileUnreadableAtTheStartIsReadOnceItCanBeAndItsTaskFires) {
  StartREPL();
  Type("/schedule add 1h check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("[ok] recurring task task_")) << err_->Text();
  Type("/exit");
  ASSERT_EQ(Finish(), 0) << err_->Text();
  // An hour has passed: the task is due.
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  tasks[0]["next_fire_at"] = "2020-01-01T00:00:00Z";
  const fs::path file = PlantStateFile("scheduled_tasks.json", tasks.dump(2));
  fs::permissions(file, fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);

  Script({{"", "", "the build is green"}});
  StartREPL();
  ASSERT_TRUE(err_->WaitFor("[warn] scheduler init: ")) << err_->Text();
  fs::permissions(file, fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s)) << "the file was never read again\n" << err_->Text();
  ASSERT_TRUE(out_->WaitFor("the build is green")) << err_->Text();
  EXPECT_TRUE(LastUserText(0).starts_with("[scheduled fire · task=" + tasks[0]["id"].get<std::string>()))
      << LastUserText(0);
  Type("/schedule list");
  ASSERT_TRUE(err_->WaitFor("(1 fires)")) << err_->Text();
  Type("/exit");
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(TasksOnFile()[0]["runs"], 1);
}

// A project's timed prompts are the project's, wherever in it pelmo runs:
// a REPL in a sub-folder lists the prompt made at the project's top (and
// its /schedule commands reach it), and a prompt an earlier version
// recorded with that sub-folder as its folder still fires there.
TEST_F(ScheduledFires, AREPLInASubFolderSeesAndFiresTheProjectsTimedPrompts) {
  StartREPL();
  Type("/schedule add 1h check the build status on the CI server");
  ASSERT_TRUE(err_->WaitFor("[ok] recurring task task_")) << err_->Text();
  Type("/exit");
  ASSERT_EQ(Finish(), 0) << err_->Text();
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  const std::string top = tasks[0]["id"];
  EXPECT_EQ(tasks[0]["folder"], work_.string());
  // Recorded by an earlier version in the sub-folder, and due.
  const fs::path sub = work_ / "docs" / "api";
  fs::create_directories(sub);
  nlohmann::json legacy = tasks[0];
  legacy["id"] = "task_legacy";
  legacy["prompt"] = "summarise the API docs";
  legacy["folder"] = sub.string();
  legacy["next_fire_at"] = "2020-01-01T00:00:00Z";
  tasks.push_back(legacy);
  PlantStateFile("scheduled_tasks.json", tasks.dump(2));

  Script({{"", "", "the docs are summarised"}});
  StartREPL({}, sub);
  ASSERT_TRUE(out_->WaitFor("the docs are summarised")) << err_->Text();
  EXPECT_TRUE(LastUserText(0).ends_with("summarise the API docs")) << LastUserText(0);
  Type("/schedule list");
  ASSERT_TRUE(err_->WaitFor("scheduler: 2 task(s)")) << err_->Text();
  EXPECT_NE(err_->Text().find("  " + top + "  schedule  on "), std::string::npos) << err_->Text();
  Type("/schedule disable " + top);
  ASSERT_TRUE(err_->WaitFor("[ok] task " + top + " disabled")) << err_->Text();
  Type("/exit");
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(TaskOnFile(TasksOnFile(), top)["enabled"], false);
  EXPECT_EQ(TaskOnFile(TasksOnFile(), "task_legacy")["runs"], 1);
}

// Ctrl+C and SIGTERM end a fire whose turn hangs, as they end a typed turn,
// instead of leaving the REPL waiting for the fire's half-hour limit. The
// REPL ends with it; the model had the fire's prompt, so the stopped fire
// counts as run: the one-shot is spent, and the next start does not send
// it to the model again (its own due prompt, fired by the same first
// check, shows that check has run).
class FireSignals : public ScheduledFires, public ::testing::WithParamInterface<int> {};

TEST_P(FireSignals, EndARunningFireWhichThenCountsAsRun) {
  namespace ev = pelmo::providers::testing::openai_events;
  const std::string kPrompt = "check the build status on the CI server";
  std::atomic<int> fired{0};
  vendor_.SetResponder([&](const pelmo::providers::testing::RecordedRequest& req) {
    if (req.body.find("the next start's own prompt") != std::string::npos) {
      return pelmo::e2e::OpenAIReply(Step{"", "", "the next start's prompt ran"}, 2);
    }
    // The fired turn starts answering and then goes silent.
    if (req.body.find(kPrompt) != std::string::npos && fired.fetch_add(1) == 0) {
      return Reply::Stream().Data(ev::Content("working on it")).Hang();
    }
    return pelmo::e2e::OpenAIReply(Step{"", "", "fired again"}, 3);
  });
  StartREPL();
  Type("/schedule add once 1s " + kPrompt);
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s)) << err_->Text();
  ASSERT_TRUE(out_->WaitFor("working on it")) << err_->Text();
  proc_->Signal(GetParam());
  EXPECT_EQ(Finish(/*close_stdin=*/false), 130) << err_->Text();
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["runs"], 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["enabled"], false) << tasks.dump();
  EXPECT_FALSE(tasks[0].contains("held_by")) << "recorded, not left held: " << tasks.dump();

  // A prompt of the same session, due at the next start.
  nlohmann::json next = tasks[0];
  next["id"] = "task_next";
  next["prompt"] = "the next start's own prompt";
  next["runs"] = 0;
  next["enabled"] = true;
  next["next_fire_at"] = "2020-01-01T00:00:00Z";
  next.erase("last_result");
  tasks.push_back(next);
  PlantStateFile("scheduled_tasks.json", tasks.dump(2));
  StartREPL();
  ASSERT_TRUE(out_->WaitFor("the next start's prompt ran")) << err_->Text();
  Type("/exit");
  EXPECT_EQ(Finish(), 0) << err_->Text();
  EXPECT_EQ(fired.load(), 1) << "the stopped fire was sent to the model again";
}

INSTANTIATE_TEST_SUITE_P(Signals, FireSignals, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

}  // namespace
