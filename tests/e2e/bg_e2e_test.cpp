// Background shell jobs end to end: the composition root finds the real
// tessmux of this build (on a private tmux server), a model faked on loopback
// drives the agent through a long bash command that is promoted to the
// background, bash_background_start, query, list, kill and ack; a finished
// job's news reaches the next turn; a new bundle and agent (a restart) find
// the jobs again through bgtasks.json.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/compose/bundle.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/config/load.h"
#include "pkg/kit/context.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/terminal/driver.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/agent_session.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace agent = pelmo::agent;
namespace bgtask = pelmo::bgtask;
namespace llm = pelmo::llm;
namespace ev = pelmo::providers::testing::openai_events;

const pelmo::kit::Context kBg = pelmo::kit::Context::Background();

class BackgroundJobsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pelmo::testkit::TmuxAvailable()) {
      PELMO_MISSING_PEER() << "tmux is not on PATH";
    }
    tmx_ = std::make_unique<pelmo::testkit::TessmuxEnv>(TESSMUX_BIN);
    pelmo::providers::RegisterAll();
    home_ = fs::path(root_.path()) / "home";
    proj_ = fs::path(root_.path()) / "proj";
    fs::create_directories(home_);
    pelmo::testkit::MakeProjectRoot(proj_.string());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    config_path_ = fs::path(root_.path()) / "config.toml";
    std::ofstream(config_path_) << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
        "[terminal]\nprefer_tessmux = true\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  using Session = pelmo::e2e::AgentSession;
  Session Open() {
    return pelmo::e2e::OpenAgentSession(config_path_, proj_, (fs::path(root_.path()) / "no-mnemor").string(),
                                        "session-1");
  }

  // Queues the model's steps: tool calls (name, JSON args), then a final text.
  void Script(const std::vector<std::pair<std::string, std::string>>& calls, const std::string& final_text) {
    for (const auto& [tool, args] : calls) {
      Reply r = Reply::Stream();
      r.Data(ev::ToolCall(0, fmt::format("call_{}", ++calls_), tool, args)).Data(ev::Finish("tool_calls"));
      r.Data(ev::Usage(100, 10)).Done();
      vendor_.Push(std::move(r));
    }
    Reply r = Reply::Stream();
    r.Data(ev::Content(final_text)).Data(ev::Finish("stop")).Data(ev::Usage(100, 10)).Done();
    vendor_.Push(std::move(r));
  }

  std::string RunTurn(agent::Agent& a, const std::string& input) { return pelmo::e2e::RunTurnText(a, input); }

  // The body of the n-th request (from 0) the model received.
  std::string Body(size_t n) {
    auto reqs = vendor_.Requests();
    return n < reqs.size() ? reqs[n].body : "";
  }

  static std::string IdOf(const bgtask::Registry& reg, const std::string& command_part) {
    for (const auto& t : reg.Snapshot()) {
      if (t.command.find(command_part) != std::string::npos) return t.id;
    }
    return "";
  }
  static std::optional<bgtask::Task> TaskOf(const bgtask::Registry& reg, const std::string& id) {
    for (const auto& t : reg.Snapshot()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }

  pelmo::testkit::TempDir root_{"bg-e2e"};
  std::unique_ptr<pelmo::testkit::TessmuxEnv> tmx_;
  FakeVendor vendor_;
  FakeVendor summary_;
  fs::path home_, proj_, config_path_;
  std::optional<std::string> old_home_;
  int calls_ = 0;
};

TEST_F(BackgroundJobsE2E, PromoteQueryListKillAckNewsAndRestart) {
  Session s = Open();
  ASSERT_TRUE(s.bundle->bg_driver) << "the tessmux of this build was found";
  ASSERT_NE(s.bundle->tools->Get("bash_background_start"), nullptr);

  // Turn 1: a long bash command is promoted; two jobs start in the background.
  // The promoted job finishes when the test lets it (the gate file appears),
  // so its news belongs to the turn after that, however slow the turns are.
  const fs::path gate = fs::path(root_.path()) / "release-build";
  const std::string build =
      fmt::format("echo begin; until [ -e '{}' ]; do sleep 0.1; done; echo finished", gate.string());
  Script({{"bash", nlohmann::json{{"command", build}, {"timeout_seconds", 1}}.dump()},
          {"bash_background_start", R"({"command":"echo serving; sleep 300"})"},
          {"bash_background_start", R"({"command":"echo keeper; sleep 301"})"}},
         "Started.");
  EXPECT_EQ(RunTurn(*s.agent, "Run the build and start the servers."), "Started.");
  EXPECT_NE(Body(1).find("[promoted to background after 1s"), std::string::npos) << Body(1);
  EXPECT_NE(Body(2).find("task_id=sess_"), std::string::npos) << Body(2);
  bgtask::Registry& reg = *s.bundle->bg_tasks;
  const std::string promoted = IdOf(reg, "echo begin"), server = IdOf(reg, "sleep 300"), keeper = IdOf(reg, "sleep 301");
  ASSERT_EQ(promoted.rfind("sess_", 0), 0u);
  ASSERT_EQ(server.rfind("sess_", 0), 0u);
  ASSERT_EQ(keeper.rfind("sess_", 0), 0u);
  EXPECT_EQ(TaskOf(reg, promoted)->kind, "bash");

  // Turn 2: poll, list, kill and acknowledge the server.
  const size_t before2 = vendor_.RequestCount();
  Script({{"bash_background_query", fmt::format(R"({{"task_id":"{}"}})", server)},
          {"bash_background_list", "{}"},
          {"bash_background_kill", fmt::format(R"({{"task_id":"{}"}})", server)},
          {"bash_background_ack", fmt::format(R"({{"task_id":"{}"}})", server)}},
         "Handled.");
  EXPECT_EQ(RunTurn(*s.agent, "Check on the server, then stop it."), "Handled.");
  EXPECT_NE(Body(before2 + 1).find("status=running\\n--- output ---\\nserving"), std::string::npos)
      << Body(before2 + 1);
  EXPECT_NE(Body(before2 + 2).find("- " + keeper + " [running"), std::string::npos) << Body(before2 + 2);
  EXPECT_NE(Body(before2 + 3).find("killed " + server), std::string::npos) << Body(before2 + 3);
  EXPECT_NE(Body(before2 + 4).find("ack " + server + " with disposition=acknowledged"), std::string::npos);
  EXPECT_EQ(TaskOf(reg, server)->status, bgtask::Status::kFailed);
  EXPECT_EQ(s.bundle->bg_driver->QueryBackground(kBg, server, 0, 0).status, "error") << "really ended";

  // The promoted command finishes once released; the next turn is told.
  EXPECT_EQ(TaskOf(reg, promoted)->status, bgtask::Status::kRunning) << "still waiting for its gate";
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(pelmo::testkit::Eventually(
      [&] { return s.bundle->bg_driver->QueryBackground(kBg, promoted, 0, 0).status == "ok"; }, 60s));
  const size_t before3 = vendor_.RequestCount();
  Script({}, "Noted.");
  EXPECT_EQ(RunTurn(*s.agent, "Anything new?"), "Noted.");
  const std::string envelope = Body(before3);
  EXPECT_NE(envelope.find("Events since last turn"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("- " + promoted + " [completed]: begin finished"), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("Currently running:\\n- " + keeper), std::string::npos) << envelope;

  // A restart: a new bundle and agent find the jobs through bgtasks.json.
  Session again = Open();
  auto kept = TaskOf(*again.bundle->bg_tasks, keeper);
  ASSERT_TRUE(kept.has_value()) << "loaded from bgtasks.json";
  EXPECT_EQ(kept->status, bgtask::Status::kRunning);
  EXPECT_EQ(TaskOf(*again.bundle->bg_tasks, promoted)->status, bgtask::Status::kCompleted);
  const size_t before4 = vendor_.RequestCount();
  Script({{"bash_background_query", fmt::format(R"({{"task_id":"{}","tail_lines":1}})", keeper)}}, "Still up.");
  EXPECT_EQ(RunTurn(*again.agent, "Is the keeper alive?"), "Still up.");
  EXPECT_NE(Body(before4 + 1).find("status=running\\n--- output ---\\nkeeper"), std::string::npos)
      << Body(before4 + 1);

  EXPECT_TRUE(again.agent->KillBgTask(kBg, keeper));
  EXPECT_EQ(again.bundle->bg_driver->QueryBackground(kBg, keeper, 0, 0).status, "error");
  EXPECT_TRUE(agent::Agent::WaitTurnThreads(30s));
}

// A command's output longer than the tail bash hands the model: the model
// reads the last 200 lines after a line saying how many came before them and
// which file holds them all, so a count printed first is never lost unseen.
TEST_F(BackgroundJobsE2E, ALongOutputReachesTheModelWithWhatItsTailLeftOut) {
  Session s = Open();
  ASSERT_TRUE(s.bundle->bg_driver) << "the tessmux of this build was found";
  Script({{"bash", R"({"command":"seq 1 300"})"}}, "Counted.");
  EXPECT_EQ(RunTurn(*s.agent, "Count to 300."), "Counted.");
  auto body = nlohmann::json::parse(Body(1), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << Body(1);
  std::string result;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  const std::string marker = "\n--- output ---\n";
  const size_t at = result.find(marker);
  ASSERT_NE(at, std::string::npos) << result;
  const std::string output = result.substr(at + marker.size());
  const std::string note = "[100 earlier lines left out; the last 200 follow. Full output: ";
  ASSERT_EQ(output.rfind(note, 0), 0u) << result;
  const size_t note_end = output.find("]\n");
  ASSERT_NE(note_end, std::string::npos) << result;
  const std::string full = output.substr(note.size(), note_end - note.size());
  std::string from_101;
  for (int i = 101; i <= 300; ++i) from_101 += std::to_string(i) + (i < 300 ? "\n" : "");
  EXPECT_EQ(output.substr(note_end + 2), from_101);
  std::string all;
  for (int i = 1; i <= 300; ++i) all += std::to_string(i) + "\n";
  EXPECT_EQ(pelmo::testkit::ReadFile(full), all) << "the file the model is pointed to holds every line: " << full;
}

}  // namespace
