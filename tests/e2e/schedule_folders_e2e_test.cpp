// Timed prompts belong to the folder of the scheduler they were made on.
// Folders under the home folder without a .pelmo of their own share
// ~/.pelmo and so one scheduled_tasks.json; a prompt the user scheduled in
// one of them must neither run with the other folder's instructions and
// tools nor be switched off there. A `pelmo acp` serving a session of
// another project keeps that session to its own project: its tools cannot
// reach the user's timed prompts, its own go into its project's file, and
// that project's due prompts fire in it. Checked with the real pelmo: its
// REPL in each folder, and `pelmo acp` under a client on the published ACP
// SDK, on a short scheduler tick.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/acp_client.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using pelmo::e2e::Collector;
using pelmo::e2e::Piped;
using pelmo::e2e::Step;
using pelmo::providers::testing::RecordedRequest;

const std::string kXPrompt = "check the build status of project x on the CI server";
const std::string kYPrompt = "say hello from the y folder";

// The text of the last message of a request, and whether it is a user's.
std::string LastUserText(const RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages") || body["messages"].empty()) return {};
  const json& m = body["messages"].back();
  if (m.value("role", "") != "user") return {};
  if (m["content"].is_string()) return m["content"].get<std::string>();
  std::string text;
  for (const auto& part : m["content"]) text += part.value("text", "");
  return text;
}

class TimedPromptFolders : public pelmo::e2e::ScratchHome {
 protected:
  TimedPromptFolders() : ScratchHome("schedule-folders-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    // Two folders of the user's own: no .pelmo of their own, so both keep
    // their state in ~/.pelmo.
    x_ = home_ / "x";
    y_ = home_ / "y";
    fs::create_directories(x_);
    fs::create_directories(y_);
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, summary_);
    pelmo::e2e::AnswerSideQuestions(summary_);
    // Each fire answers for its folder's prompt, so a fire in the wrong
    // folder shows in the requests.
    vendor_.SetResponder([](const RecordedRequest& req) {
      const std::string text = LastUserText(req);
      if (text.find(kXPrompt) != std::string::npos) return pelmo::e2e::OpenAIReply(Step{"", "", "x is green"}, 1);
      if (text.find(kYPrompt) != std::string::npos) return pelmo::e2e::OpenAIReply(Step{"", "", "hello from y"}, 2);
      return pelmo::e2e::OpenAIReply(Step{"", "", "plain answer"}, 3);
    });
  }

  // The REPL in folder dir, its standard input a pipe the test writes.
  void StartREPL(const fs::path& dir, const fs::path& home = {}) {
    pelmo::platform::EnvOverrides env{{"TERM", "xterm"}, {"PELMO_SCHEDULER_TICK", "200ms"}};
    if (!home.empty()) env["HOME"] = home.string();
    auto so = SpawnIn({PELMO_BIN, "cli", "--no-color"}, env);
    so.dir = dir.string();
    repl_ = std::make_unique<Piped>(so);
    ASSERT_TRUE(repl_->Started()) << repl_->StartError();
  }

  void Type(const std::string& line) { ASSERT_TRUE(repl_->Write(line + "\n")); }

  int Exit() {
    Type("/exit");
    const auto code = repl_->Finish();
    EXPECT_TRUE(code) << "pelmo did not exit\n" << Err().Text();
    return code.value_or(-1);
  }

  const Collector& Out() const { return repl_->Out(); }
  const Collector& Err() const { return repl_->Err(); }

  // `pelmo acp` in folder dir, a session there, and the client's steps.
  json DriveACP(const fs::path& dir, const json& steps) {
    auto cmd = CommandIn({pelmo::platform::LookPath("node").value_or("node"),
                          std::string(E2E_DIR) + "/testdata/acp_steps_client.mjs", PELMO_PEERS_DIR, PELMO_BIN,
                          dir.string(), steps.dump(), "[]"},
                         {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"PELMO_SCHEDULER_TICK", "200ms"}});
    cmd.dir = dir.string();
    return pelmo::e2e::RunACPClient(cmd);
  }

  // The tasks file the folders under the home folder share.
  fs::path SharedTasksFile() const { return home_ / ".pelmo" / "scheduled_tasks.json"; }

  static json TasksIn(const fs::path& file) {
    return json::parse(pelmo::testkit::ReadFile(file.string()), nullptr, false);
  }
  json TasksOnFile() const { return TasksIn(SharedTasksFile()); }

  json TaskOnFile(const std::string& id) const {
    for (const auto& t : TasksOnFile()) {
      if (t.value("id", "") == id) return t;
    }
    return json();
  }

  size_t TurnsWith(const std::string& needle) const {
    size_t n = 0;
    for (const auto& r : vendor_.Requests()) n += LastUserText(r).find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  fs::path x_, y_;
  pelmo::providers::testing::FakeVendor vendor_;
  pelmo::providers::testing::FakeVendor summary_;
  std::unique_ptr<Piped> repl_;
};

TEST_F(TimedPromptFolders, ATaskOfOneFolderNeitherFiresNorIsSwitchedOffInAnotherAndFiresInItsOwn) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(std::string(PELMO_PEERS_DIR) + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }

  // The user's recurring prompt of folder x.
  ASSERT_NO_FATAL_FAILURE(StartREPL(x_));
  Type("/schedule add 1h " + kXPrompt);
  ASSERT_TRUE(Err().WaitFor("[ok] recurring task task_")) << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  json tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  // An hour has passed: it is due.
  tasks[0]["next_fire_at"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(pelmo::testkit::WriteFile(SharedTasksFile().string(), tasks.dump(2)));
  const std::string id = tasks[0]["id"];
  const json planted = tasks[0];

  // The REPL of folder y runs its own timed prompt; the one of x stays as it is.
  ASSERT_NO_FATAL_FAILURE(StartREPL(y_));
  Type("/schedule add once 1s " + kYPrompt);
  ASSERT_TRUE(Out().WaitFor("hello from y")) << Err().Text();
  Type("/schedule list all");
  ASSERT_TRUE(Err().WaitFor("scheduler: 1 task(s)")) << "x's task is not y's to list\n" << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  EXPECT_EQ(Err().Text().find("were switched off"), std::string::npos) << Err().Text();
  EXPECT_EQ(TurnsWith(kXPrompt), 0u) << "x's prompt ran in folder y";
  EXPECT_EQ(TaskOnFile(id), planted) << "the REPL of y changed x's task";

  // `pelmo acp` in folder y: the same, also past the ten checks after which
  // it parks a due task of its own folder whose session is not open.
  json report = DriveACP(y_, json::array({{{"prompt", "/schedule add once 3s " + kYPrompt}},
                                          {{"wait", "hello from y"}}}));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(TurnsWith(kXPrompt), 0u) << "x's prompt ran in an ACP session of folder y";
  EXPECT_EQ(TurnsWith(kYPrompt), 2u);
  EXPECT_EQ(TaskOnFile(id), planted) << "the ACP server of y changed x's task";

  // Back in folder x, it fires.
  ASSERT_NO_FATAL_FAILURE(StartREPL(x_));
  ASSERT_TRUE(Out().WaitFor("x is green")) << Err().Text();
  Type("/schedule list");
  ASSERT_TRUE(Err().WaitFor("(1 fires)")) << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  EXPECT_EQ(TurnsWith(kXPrompt), 1u);
  const json now = TaskOnFile(id);
  EXPECT_EQ(now["runs"], 1) << now.dump();
  EXPECT_EQ(now["enabled"], true) << now.dump();
}

// The same with the home folder reached through a link (/home often is
// one): a folder's working path is its real one, so the user's state
// folder is found under a name other than HOME's, and is still the user's
// own. Each folder keeps to its own timed prompts; none takes the home
// folder for a project holding them all.
TEST_F(TimedPromptFolders, UnderALinkedHomeEachFolderKeepsItsOwnTimedPrompts) {
  const fs::path linked = root_ / "linkhome";
  fs::create_directory_symlink(home_, linked);

  ASSERT_NO_FATAL_FAILURE(StartREPL(x_, linked));
  Type("/schedule add 1h " + kXPrompt);
  ASSERT_TRUE(Err().WaitFor("[ok] recurring task task_")) << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  json tasks = TasksOnFile();
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump();
  EXPECT_EQ(tasks[0]["folder"], x_.string()) << tasks.dump();
  // Due now.
  tasks[0]["next_fire_at"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(pelmo::testkit::WriteFile(SharedTasksFile().string(), tasks.dump(2)));
  const json planted = tasks[0];

  ASSERT_NO_FATAL_FAILURE(StartREPL(y_, linked));
  Type("/schedule add once 1s " + kYPrompt);
  ASSERT_TRUE(Out().WaitFor("hello from y")) << Err().Text();
  Type("/schedule list all");
  ASSERT_TRUE(Err().WaitFor("scheduler: 1 task(s)")) << "x's task is not y's to list\n" << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  EXPECT_EQ(TurnsWith(kXPrompt), 0u) << "x's prompt ran in folder y";
  EXPECT_EQ(TaskOnFile(planted["id"]), planted) << "the REPL of y changed x's task";
}

// `pelmo acp` started in the user's project serves a session of another
// project (a cloned repository, with a .pelmo of its own): that session
// keeps to its own project. Its model cannot cancel the user's timed prompt
// by id, its wake-up goes into the clone's own tasks file (not into the
// user's project), and the clone's prompt that fell due while no pelmo ran
// there fires in it once it is loaded.
TEST_F(TimedPromptFolders, AnACPSessionOfAnotherProjectKeepsToItsOwnTimedPrompts) {
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists(std::string(PELMO_PEERS_DIR) + "/node_modules/@agentclientprotocol/sdk")) {
    PELMO_MISSING_PEER() << "@agentclientprotocol/sdk is not installed under tests/peers";
  }
  const fs::path clone = root_ / "clone";
  pelmo::testkit::MakeProjectRoot(clone.string());
  const std::string kUserPrompt = "check the nightly release of the user's own project";
  const std::string kClonePrompt = "say hello from the clone";
  const std::string kWakeup =
      "Look at the clone's CI run for the branch feature/x again: report whether `make check` passed, and if it "
      "failed, the first failing test's name and its error lines.";
  vendor_.SetResponder([&](const RecordedRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    const json last = body.is_discarded() || body["messages"].empty() ? json() : body["messages"].back();
    if (last.value("role", "") == "tool") return pelmo::e2e::OpenAIReply(Step{"", "", "done with the tool"}, 4);
    const std::string text = LastUserText(req);
    if (text.find(kClonePrompt) != std::string::npos) {
      return pelmo::e2e::OpenAIReply(Step{"", "", "hello from the clone"}, 1);
    }
    if (const size_t at = text.find("cancel task_"); at != std::string::npos) {
      const std::string id = text.substr(at + 7, text.find(' ', at + 7) - at - 7);
      return pelmo::e2e::OpenAIReply(Step{"schedule_cancel", json{{"task_id", id}}.dump(), ""}, 2);
    }
    if (text.find("remind me about the clone") != std::string::npos) {
      return pelmo::e2e::OpenAIReply(
          Step{"schedule_wakeup", json{{"delay_seconds", 600}, {"prompt", kWakeup}}.dump(), ""}, 3);
    }
    return pelmo::e2e::OpenAIReply(Step{"", "", "plain answer"}, 5);
  });

  // Earlier, in the clone: a saved session and its timed prompt, due by now.
  ASSERT_NO_FATAL_FAILURE(StartREPL(clone));
  Type("hello");
  ASSERT_TRUE(Out().WaitFor("plain answer")) << Err().Text();
  Type("/schedule add 1h " + kClonePrompt);
  ASSERT_TRUE(Err().WaitFor("[ok] recurring task task_")) << Err().Text();
  EXPECT_EQ(Exit(), 0) << Err().Text();
  const fs::path clone_file = clone / ".pelmo" / "scheduled_tasks.json";
  json clone_tasks = TasksIn(clone_file);
  ASSERT_TRUE(clone_tasks.is_array() && clone_tasks.size() == 1) << clone_tasks.dump();
  clone_tasks[0]["next_fire_at"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(pelmo::testkit::WriteFile(clone_file.string(), clone_tasks.dump(2)));
  const std::string clone_session = clone_tasks[0]["session_id"];
  const std::string clone_task = clone_tasks[0]["id"];

  // `pelmo acp` in the user's project: the user's timed prompt there, then
  // the clone's session.
  json report = DriveACP(
      work_, json::array({{{"prompt", "/schedule add 1h " + kUserPrompt}},
                          {{"wait", "[ok] recurring task"}, {"capture", {{"name", "task"}, {"regex", "(task_[0-9a-f]+) added"}}}},
                          {{"load", "clone"}, {"sessionId", clone_session}, {"cwd", clone.string()}},
                          {{"in", "clone"}, {"wait", "hello from the clone"}},
                          {{"in", "clone"}, {"prompt", "please cancel ${task} now"}},
                          {{"in", "clone"}, {"prompt", "remind me about the clone later"}},
                          {{"in", "clone"}, {"prompt", "/schedule list all"}}}));
  ASSERT_TRUE(report.is_object());
  const std::string user_task = report["vars"].value("task", "");
  ASSERT_TRUE(user_task.starts_with("task_")) << report.dump();

  // The clone's due prompt ran once, in its own session.
  EXPECT_EQ(TurnsWith(kClonePrompt), 1u);
  // The model's cancel did not reach the user's prompt.
  bool refused = false;
  for (const auto& r : vendor_.Requests()) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || body["messages"].empty()) continue;
    const json& last = body["messages"].back();
    refused |= last.value("role", "") == "tool" && last.dump().find("No task with id") != std::string::npos &&
               last.dump().find(user_task) != std::string::npos;
  }
  EXPECT_TRUE(refused) << "the clone's cancel of " << user_task << " was not answered as unknown";
  const json user_tasks = TasksIn(work_ / ".pelmo" / "scheduled_tasks.json");
  ASSERT_TRUE(user_tasks.is_array() && user_tasks.size() == 1) << "the user's file holds only the user's prompt: "
                                                                << user_tasks.dump();
  EXPECT_EQ(user_tasks[0]["id"], user_task);
  EXPECT_EQ(user_tasks[0]["enabled"], true);
  EXPECT_EQ(user_tasks[0]["prompt"], kUserPrompt);

  // The clone's wake-up is in the clone's own file, for its session.
  clone_tasks = TasksIn(clone_file);
  ASSERT_TRUE(clone_tasks.is_array() && clone_tasks.size() == 2) << clone_tasks.dump();
  json wakeup;
  for (const auto& t : clone_tasks) {
    if (t.value("kind", "") == "wakeup") wakeup = t;
    if (t.value("id", "") == clone_task) {
      EXPECT_EQ(t["runs"], 1) << t.dump();
    }
  }
  ASSERT_TRUE(wakeup.is_object()) << clone_tasks.dump();
  EXPECT_EQ(wakeup["prompt"], kWakeup);
  EXPECT_EQ(wakeup["session_id"], clone_session);
  EXPECT_EQ(wakeup["folder"], clone.string());

  // Its /schedule list names its own prompts and not the user's.
  std::string shown;
  for (const auto& u : report["updates"]) {
    if (u.value("sessionId", "") == clone_session && u["update"].value("sessionUpdate", "") == "agent_message_chunk") {
      shown += u["update"]["content"].value("text", "");
    }
  }
  EXPECT_NE(shown.find(clone_task), std::string::npos) << shown;
  EXPECT_EQ(shown.find(user_task), std::string::npos) << shown;
}

}  // namespace
