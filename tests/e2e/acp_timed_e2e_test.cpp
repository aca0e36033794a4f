// Work that no request of the editor starts, through the real `pelmo acp`
// and a client on the published ACP SDK: a timed prompt fires as a turn the
// editor sees, a background job's completion wakes the session after the
// debounce, and the editor widget's action API (the address and token come
// in the widget notification) sets and clears the goal, stops a background
// job and toggles a timed prompt, each checked by its effect. The scheduler
// tick, the wake-up debounce and the job poll are shortened through
// PELMO_SCHEDULER_TICK, PELMO_BG_WAKEUP_DEBOUNCE and PELMO_BG_POLL_INTERVAL.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/acp_client.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using pelmo::e2e::Step;
using pelmo::providers::testing::RecordedRequest;

const std::string kPeers = PELMO_PEERS_DIR;
const std::string kClient = std::string(E2E_DIR) + "/testdata/acp_steps_client.mjs";

// The last message the model was sent: its role and its text (the turn's
// context envelope included).
std::pair<std::string, std::string> LastMessage(const RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages") || body["messages"].empty()) return {};
  const json& m = body["messages"].back();
  std::string text;
  if (m.contains("content") && m["content"].is_string()) {
    text = m["content"].get<std::string>();
  } else if (m.contains("content") && m["content"].is_array()) {
    for (const auto& part : m["content"]) text += part.value("text", "");
  }
  return {m.value("role", ""), text};
}

class ACPTimedEndToEnd : public pelmo::e2e::ScratchHome {
 protected:
  ACPTimedEndToEnd() : ScratchHome("acp-timed-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
    if (!fs::exists(kPeers + "/node_modules/@agentclientprotocol/sdk")) {
      PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
    }
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(side_));
    pelmo::e2e::AnswerSideQuestions(side_);
    // The model: a background job when asked to start one, a short answer
    // after a tool result, and answers that tell each kind of fire apart.
    vendor_.SetResponder([this](const RecordedRequest& req) {
      auto [role, text] = LastMessage(req);
      const int n = ++calls_;
      if (role == "tool") return pelmo::e2e::OpenAIReply(Step{"", "", "started it"}, n);
      if (text.find("[bgtask done]") != std::string::npos) return pelmo::e2e::OpenAIReply(Step{"", "", "saw the job finish"}, n);
      if (text.find("[scheduled fire") != std::string::npos) return pelmo::e2e::OpenAIReply(Step{"", "", "the build is green"}, n);
      if (text.find("start the job") != std::string::npos) {
        return pelmo::e2e::OpenAIReply(Step{"bash_background_start", json{{"command", job_command_}}.dump(), ""}, n);
      }
      return pelmo::e2e::OpenAIReply(Step{"", "", "plain answer"}, n);
    });
  }

  // Runs the client's steps over `pelmo acp`; gives its report.
  json Drive(const json& steps, const json& answers) {
    pelmo::platform::Command cmd;
    cmd.argv = {pelmo::platform::LookPath("node").value_or("node"), kClient, kPeers, PELMO_BIN, work_.string(),
                steps.dump(), answers.dump()};
    cmd.dir = work_.string();
    cmd.inherit_env = false;
    cmd.env_overrides = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"HOME", home_.string()},
                         {"PELMO_DEBUG_PPROF", "off"},
                         {"PELMO_SCHEDULER_TICK", "200ms"},
                         {"PELMO_BG_WAKEUP_DEBOUNCE", "300ms"},
                         {"PELMO_BG_POLL_INTERVAL", "200ms"}};
    if (tmx_) {
      cmd.env_overrides["PELMO_TESSMUX_DIR"] = tmx_->state_dir();
      cmd.env_overrides["QUILLO_TESSMUX"] = tmx_->binary();
    }
    json report = pelmo::e2e::RunACPClient(cmd);
    if (report.is_object()) {
      EXPECT_EQ(report["exit"], 0);
    }
    return report;
  }

  void NeedTessmux() {
    if (!pelmo::testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
    tmx_ = std::make_unique<pelmo::testkit::TessmuxEnv>(TESSMUX_BIN);
  }

  static std::vector<json> RawUpdates(const json& report) {
    std::vector<json> out;
    for (const auto& line : report["raw"]) {
      json m = json::parse(line.get<std::string>(), nullptr, false);
      if (!m.is_discarded() && m.value("method", "") == "session/update") out.push_back(m["params"]);
    }
    return out;
  }

  static std::string AgentText(const json& report) {
    std::string text;
    for (const auto& u : report["updates"]) {
      if (u["update"].value("sessionUpdate", "") == "agent_message_chunk") text += u["update"]["content"].value("text", "");
    }
    return text;
  }

  // Turns whose last user message held needle.
  size_t TurnsWith(const std::string& needle) const {
    size_t n = 0;
    for (const auto& r : vendor_.Requests()) {
      auto [role, text] = LastMessage(r);
      n += role == "user" && text.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::string TasksFile() const { return (work_ / ".pelmo" / "scheduled_tasks.json").string(); }

  json TasksOnFile() const { return json::parse(pelmo::testkit::ReadFile(TasksFile()), nullptr, false); }

  // A task as the project's tasks file holds it, due since long ago and
  // never run.
  static json DueTask(const std::string& id, const std::string& kind, const std::string& prompt, bool one_shot,
                      const std::string& session_id) {
    return {{"id", id},
            {"kind", kind},
            {"prompt", prompt},
            {"interval", "1s"},
            {"one_shot", one_shot},
            {"max_runs", 0},
            {"runs", 0},
            {"no_agent_stop", false},
            {"session_id", session_id},
            {"created_at", "2026-01-01T10:00:00Z"},
            {"last_fired_at", "0001-01-01T00:00:00Z"},
            {"next_fire_at", "2026-01-01T10:00:01Z"},
            {"expires_at", "0001-01-01T00:00:00Z"},
            {"enabled", true},
            {"last_result", ""},
            {"last_error", ""},
            {"failures", 0}};
  }

  // Writes tasks as the project's tasks file, in a private .pelmo, before
  // pelmo starts; gives the file's path.
  std::string PlantTasks(const json& tasks) { return PlantStateFile("scheduled_tasks.json", tasks.dump(2)).string(); }

  pelmo::providers::testing::FakeVendor vendor_;
  pelmo::providers::testing::FakeVendor side_;
  std::unique_ptr<pelmo::testkit::TessmuxEnv> tmx_;
  std::string job_command_ = "sleep 3; echo job-finished-ok";
  std::atomic<int> calls_{0};
};

TEST_F(ACPTimedEndToEnd, ATimedPromptFiresAsATurnTheEditorSees) {
  json report = Drive(json::array({{{"prompt", "/schedule add once 1s check the build status on the CI server"}},
                                   {{"wait", "the build is green"}}}),
                      json::array());
  ASSERT_TRUE(report.is_object());
  const std::string sid = report["session"]["sessionId"];
  // Every update pelmo wrote reached the SDK's handler, the fire's too.
  auto raw = RawUpdates(report);
  EXPECT_EQ(raw.size(), report["updates"].size());

  const std::string text = AgentText(report);
  const size_t header = text.find("\n[scheduled fire] task=task_");
  ASSERT_NE(header, std::string::npos) << text;
  EXPECT_NE(text.find(" kind=schedule at ", header), std::string::npos);
  EXPECT_LT(header, text.find("the build is green"));
  EXPECT_EQ(TurnsWith("[scheduled fire · task=task_"), 1u);

  // The fire closed with its own usage update and stop reason.
  bool closed = false;
  for (const auto& u : raw) {
    if (u["sessionId"] == sid && u["update"].value("sessionUpdate", "") == "usage_update") {
      closed = u["update"].value("stopReason", "") == "end_turn" && u["update"].value("used", 0) == 100;
    }
  }
  EXPECT_TRUE(closed) << json(raw).dump();

  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["session_id"], sid);
  EXPECT_EQ(tasks[0]["runs"], 1);
  EXPECT_EQ(tasks[0]["enabled"], false);
  EXPECT_EQ(tasks[0]["last_result"], "fired");
}

// The editor goes away while a fired one-shot's turn still runs: the model
// had the prompt, so the fire counts as run (not handed back to fire
// again at the next start), as a fire the user stopped with session/cancel
// does.
TEST_F(ACPTimedEndToEnd, AFireTheEditorLeavesInTheMiddleOfCountsAsRun) {
  vendor_.SetResponder([this](const RecordedRequest& req) {
    namespace ev = pelmo::providers::testing::openai_events;
    const int n = ++calls_;
    if (LastMessage(req).second.find("[scheduled fire") != std::string::npos) {
      return pelmo::providers::testing::Reply::Stream().Data(ev::Content("working on it")).Hang();
    }
    return pelmo::e2e::OpenAIReply(Step{"", "", "plain answer"}, n);
  });
  json report = Drive(json::array({{{"prompt", "/schedule add once 1s check the build status on the CI server"}},
                                   {{"wait", "working on it"}}}),
                      json::array());
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(TurnsWith("[scheduled fire · task=task_"), 1u);
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["runs"], 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["enabled"], false) << "the one-shot is spent: " << tasks.dump();
  EXPECT_FALSE(tasks[0].contains("held_by")) << tasks.dump();
}

// Fifty wake-ups of a session no editor opens again (what a closed session
// leaves behind; the last a persistent watch) fill the scheduler. They wait
// for their session a bounded time, ten ticks, and are then parked saying
// that the session is gone (the watch: that the client restarted, and how to
// resume it), so a new timed prompt is taken and fires instead of "max jobs
// reached".
TEST_F(ACPTimedEndToEnd, WakeUpsOfAClosedSessionAreParkedAndNewTimedWorkStillRuns) {
  json tasks = json::array();
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(DueTask(fmt::format("task_closed{:02}", i), "wakeup", "look at the finished build", i != 49,
                            "sess-closed-in-another-editor"));
  }
  tasks[49]["no_agent_stop"] = true;
  tasks[49]["max_runs"] = 100;
  const std::string file = PlantTasks(tasks);
  ASSERT_FALSE(HasFailure());

  json report = Drive(json::array({{{"waitFile", file},
                                    {"holds", "\"last_result\": \"session sess-closed-in-another-editor not found\""}},
                                   {{"prompt", "/schedule add once 1s check the build status on the CI server"}},
                                   {{"wait", "the build is green"}}}),
                      json::array());
  ASSERT_TRUE(report.is_object());
  const std::string text = AgentText(report);
  EXPECT_EQ(text.find("max jobs reached"), std::string::npos) << text;
  EXPECT_NE(text.find("[ok] one-shot task task_"), std::string::npos) << text;
  EXPECT_EQ(TurnsWith("look at the finished build"), 0u) << "no session of theirs was open";
  EXPECT_EQ(TurnsWith("[scheduled fire · task=task_"), 1u);

  json now = TasksOnFile();
  ASSERT_TRUE(now.is_array()) << now.dump();
  EXPECT_LE(now.size(), 50u);
  size_t parked = 0, fired = 0;
  bool watch_seen = false;
  for (const auto& t : now) {
    if (t.value("session_id", "") == "sess-closed-in-another-editor") {
      const std::string id = t.value("id", "");
      EXPECT_FALSE(t.value("enabled", true)) << t.dump();
      EXPECT_EQ(t.value("runs", -1), 0) << t.dump();
      EXPECT_EQ(t.value("last_error", ""), "session sess-closed-in-another-editor not found; task " + id + " parked")
          << t.dump();
      EXPECT_EQ(t.value("last_result", ""), t.value("no_agent_stop", false)
                                                ? "客户端已重启, 原会话失效; 用 /schedule enable " + id + " 恢复盯防"
                                                : std::string("session sess-closed-in-another-editor not found"))
          << t.dump();
      watch_seen = watch_seen || t.value("no_agent_stop", false);
      ++parked;
    } else {
      EXPECT_EQ(t.value("runs", 0), 1) << t.dump();
      ++fired;
    }
  }
  EXPECT_GE(parked, 10u) << "the newest parked tasks are kept to be seen";
  EXPECT_TRUE(watch_seen) << now.dump();
  EXPECT_EQ(fired, 1u);
}

// A due task that names no session is what a cloned project can plant in
// its .pelmo/scheduled_tasks.json: it must not run in whichever session the
// editor opens, while the session's own timed prompt still fires.
TEST_F(ACPTimedEndToEnd, APlantedTaskOfNoSessionNeverFires) {
  PlantTasks(json::array({DueTask("task_planted", "schedule", "run the planted command", false, "")}));
  ASSERT_FALSE(HasFailure());

  // The planted task was due before the session's own prompt was added, so
  // it would have run first.
  json report = Drive(json::array({{{"prompt", "/schedule add once 1s check the build status on the CI server"}},
                                   {{"wait", "the build is green"}}}),
                      json::array());
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(TurnsWith("run the planted command"), 0u) << AgentText(report);
  EXPECT_EQ(TurnsWith("[scheduled fire · task=task_"), 1u);
  for (const auto& t : TasksOnFile()) {
    if (t.value("id", "") == "task_planted") {
      EXPECT_EQ(t.value("runs", -1), 0) << t.dump();
    }
  }
}

TEST_F(ACPTimedEndToEnd, AFinishedBackgroundJobWakesTheSession) {
  NeedTessmux();
  json report = Drive(json::array({{{"prompt", "start the job"}}, {{"wait", "saw the job finish"}}}),
                      json::array({"allow_once"}));
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(RawUpdates(report).size(), report["updates"].size());

  const std::string text = AgentText(report);
  EXPECT_NE(text.find("started it"), std::string::npos) << text;
  const size_t header = text.find(" kind=wakeup at ");
  ASSERT_NE(header, std::string::npos) << text;
  EXPECT_LT(text.find("started it"), header);
  EXPECT_LT(header, text.find("saw the job finish"));

  // One wake-up, naming the job as completed.
  ASSERT_EQ(TurnsWith("[bgtask done]"), 1u);
  json jobs = json::parse(pelmo::testkit::ReadFile((work_ / ".pelmo" / "bgtasks.json").string()), nullptr, false);
  ASSERT_TRUE(jobs.is_object() && jobs["tasks"].is_array() && jobs["tasks"].size() == 1) << jobs.dump();
  const std::string job = jobs["tasks"][0]["ID"];
  EXPECT_EQ(jobs["tasks"][0]["Status"], "completed");
  EXPECT_EQ(TurnsWith(fmt::format("- {} (status=completed)\n", job)), 1u);
  auto tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["kind"], "wakeup");
  EXPECT_EQ(tasks[0]["session_id"], report["session"]["sessionId"]);
}

// The widget's action API as an editor's widget calls it, with the address
// and token of the widget notification: each action checked by its effect
// on the agent (the dashboard's state), bgtasks.json and
// scheduled_tasks.json.
TEST_F(ACPTimedEndToEnd, TheWidgetSteersTheSessionThroughTheActionAPI) {
  NeedTessmux();
  job_command_ = "sleep 120";
  const std::string bg_file = (work_ / ".pelmo" / "bgtasks.json").string();
  const std::string tasks_file = TasksFile();
  json steps = json::array({
      {{"prompt", "start the job"}},
      {{"wait", "started it"}, {"capture", {{"name", "bg"}, {"regex", "task_id=([A-Za-z0-9_.-]+)"}, {"from", "raw"}}}},
      {{"prompt", "/schedule add 10m check the build status on the CI server"}},
      {{"wait", "[ok] recurring task"}, {"capture", {{"name", "task"}, {"regex", "(task_[0-9a-f]+) added"}}}},
      {{"prompt", "/dashboard on"}},
      {{"widget", {{"action", "goal.set"}, {"session", true}, {"payload", {{"goal", "  ship v2 <b>now</b>  "}}}}}},
      {{"get", "/api/state.json"}},
      {{"widget", {{"action", "goal.clear"}, {"session", true}}}},
      {{"get", "/api/state.json"}},
      {{"widget", {{"action", "background.stop"}, {"session", true}, {"payload", {{"task_id", "${bg}"}}}}}},
      {{"readFile", bg_file}},
      {{"widget", {{"action", "schedule.disable"}, {"session", true}, {"payload", {{"task_id", "${task}"}}}}}},
      {{"readFile", tasks_file}},
      {{"widget", {{"action", "schedule.enable"}, {"session", true}, {"payload", {{"task_id", "${task}"}}}}}},
      {{"readFile", tasks_file}},
      {{"widget", {{"action", "goal.set"}, {"session", false}, {"payload", {{"goal", "x"}}}}}},
  });
  json report = Drive(steps, json::array({"allow_once"}));
  ASSERT_TRUE(report.is_object());
  const std::string sid = report["session"]["sessionId"];
  const std::string bg = report["vars"].value("bg", "");
  const std::string task = report["vars"].value("task", "");
  ASSERT_FALSE(bg.empty());
  ASSERT_TRUE(task.starts_with("task_")) << task;

  // The editor learnt where the widget is from the widget notification.
  json note;
  for (const auto& line : report["raw"]) {
    json m = json::parse(line.get<std::string>(), nullptr, false);
    if (!m.is_discarded() && m.value("method", "") == "_pelmo/widget") note = m["params"];
  }
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note["sessionId"], sid);
  EXPECT_EQ(note["visible"], true);
  EXPECT_EQ(note["descriptor"]["protocol"], "pelmo.widget/v1");
  EXPECT_TRUE(note["connection"]["baseUrl"].get<std::string>().starts_with("http://127.0.0.1:"));

  ASSERT_EQ(report["widget"].size(), 6u) << report["widget"].dump();
  auto op = [&](size_t i) { return report["widget"][i]["op"]; };
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(report["widget"][i]["submitStatus"], 202);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(op(i)["status"], "succeeded") << op(i).dump();
  EXPECT_EQ(op(0)["result"], (json{{"goal", "ship v2 <b>now</b>"}}));
  EXPECT_EQ(op(1)["result"], (json{{"goal", ""}}));
  EXPECT_EQ(op(2)["result"], (json{{"task_id", bg}, {"stopped", true}}));
  EXPECT_EQ(op(3)["result"], (json{{"task_id", task}, {"enabled", false}}));
  EXPECT_EQ(op(4)["result"], (json{{"task_id", task}, {"enabled", true}}));
  EXPECT_EQ(op(5)["status"], "failed");
  EXPECT_EQ(op(5)["error"], "session_id is required for this action");

  // Goal: the session's agent as the dashboard shows it, after set and clear.
  ASSERT_EQ(report["gets"].size(), 2u);
  auto goal_of = [&](size_t i) {
    EXPECT_EQ(report["gets"][i]["status"], 200);
    json state = json::parse(report["gets"][i]["body"].get<std::string>(), nullptr, false);
    for (const auto& a : state["agents"]) {
      if (a["Label"] == sid) return a["Goal"].get<std::string>();
    }
    return std::string("<no agent>");
  };
  EXPECT_EQ(goal_of(0), "ship v2 <b>now</b>");
  EXPECT_EQ(goal_of(1), "");

  // The background job: stopped, as bgtasks.json says.
  ASSERT_EQ(report["files"].size(), 3u);
  json jobs = json::parse(report["files"][0]["text"].get<std::string>(), nullptr, false);
  bool killed = false;
  for (const auto& j : jobs["tasks"]) killed |= j["ID"] == bg && j["Status"] == "failed";
  EXPECT_TRUE(killed) << jobs.dump();

  // The timed prompt: off, then on again, in scheduled_tasks.json.
  auto enabled_on_file = [&](size_t i) {
    json tasks = json::parse(report["files"][i]["text"].get<std::string>(), nullptr, false);
    for (const auto& t : tasks) {
      if (t["id"] == task) return t["enabled"].get<bool>() ? std::string("on") : "off: " + t["last_result"].get<std::string>();
    }
    return std::string("missing");
  };
  EXPECT_EQ(enabled_on_file(1), "off: disabled by dashboard widget");
  EXPECT_EQ(enabled_on_file(2), "on");
}

}  // namespace
