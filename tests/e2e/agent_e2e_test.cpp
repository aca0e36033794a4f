// A whole session as a front end builds it: the composition root with a real
// config.toml, the real mnemor beside the agent, the built-in tools with the
// real bash, and a model vendor faked on loopback (OpenAI-compatible and
// Anthropic wires). One multi-step turn reads, edits and runs a command in a
// temporary project; the session file is checked, resumed by a new agent that
// carries on, then undone and forked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/compose/bundle.h"
#include "pkg/config/load.h"
#include "pkg/kit/context.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/agent_session.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace agent = pelmo::agent;
namespace llm = pelmo::llm;

using pelmo::e2e::Step;
using pelmo::e2e::Wire;

class AgentE2E : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    pelmo::providers::RegisterAll();
    root_ = fs::temp_directory_path() / fmt::format("agent-e2e-{}-{}", ::getpid(), GetParam().name);
    fs::remove_all(root_);
    home_ = root_ / "home";
    proj_ = root_ / "proj";
    fs::create_directories(home_);
    pelmo::testkit::MakeProjectRoot(proj_.string());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    // The daemon the launcher starts inherits our environment: its state and
    // pid file land in this home, not the user's.
    ::setenv("HOME", home_.c_str(), 1);
    std::ofstream(proj_ / "notes.txt") << "hello world\n";
    config_path_ = root_ / "config.toml";
    // Keyword extraction and skill prediction after each turn ask the
    // summary model; it has a vendor of its own, so the main vendor's script
    // and request count stay the conversation's.
    std::ofstream(config_path_) << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
        "[summary_model]\nprovider = \"summ\"\nmodel = \"model-s\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"{0}\"\nbase_url = \"{1}{2}\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n\n"
        "[[providers]]\nname = \"summ\"\ntype = \"{0}\"\nbase_url = \"{3}{2}\"\napi_key = \"sk-test\"\n"
        "models = [\"model-s\"]\n",
        GetParam().type, vendor_.BaseURL(), GetParam().path_suffix, summary_.BaseURL());
    for (int i = 0; i < 16; ++i) summary_.Push(GetParam().reply(Step{"", "", "NONE"}, 1000 + i));
  }
  void TearDown() override {
    pelmo::e2e::StopHistoryDaemon(home_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }


  using Session = pelmo::e2e::AgentSession;
  Session Open(const std::string& session_id = {}) {
    return pelmo::e2e::OpenAgentSession(config_path_, proj_, MNEMOR_BIN, session_id);
  }

  std::string RunTurn(agent::Agent& a, const std::string& input) {
    std::string text = pelmo::e2e::RunTurnText(a, input);
    EXPECT_TRUE(agent::Agent::WaitTurnThreads(std::chrono::seconds(30))) << "the turn thread never ended";
    return text;
  }

  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(GetParam().reply(s, ++calls_));
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  fs::path root_, home_, proj_, config_path_;
  std::optional<std::string> old_home_;
  int calls_ = 0;
};

TEST_P(AgentE2E, MultiStepTurnSavedResumedUndoneAndForked) {
  Script({
      {"read_file", R"({"path":"notes.txt"})", ""},
      {"edit_file", R"({"path":"notes.txt","old_string":"hello","new_string":"goodbye"})", ""},
      {"bash", R"({"command":"wc -c < notes.txt > count.txt && echo counted"})", ""},
      {"", "", "I changed the greeting and counted the bytes."},
  });
  std::string id;
  std::vector<llm::Message> first_history;
  {
    Session s = Open();
    ASSERT_NE(s.bundle->session_client, nullptr) << "the real mnemor beside the test runs and accepts us";
    const std::string answer = RunTurn(*s.agent, "Change hello to goodbye in notes.txt and count its bytes.");
    EXPECT_NE(answer.find("I changed the greeting"), std::string::npos) << answer;
    id = s.agent->SessionID();
    first_history = s.agent->Messages();
    s.agent->Close(pelmo::kit::Context::Background());
  }
  EXPECT_EQ(vendor_.RequestCount(), 4u);

  // The work on disk: the edit, and the command's effect through real bash.
  EXPECT_EQ(pelmo::testkit::ReadFile(proj_ / "notes.txt"), "goodbye world\n");
  EXPECT_EQ(pelmo::testkit::ReadFile(proj_ / "count.txt"), "14\n");

  // The model saw each tool's answer: the file's text, then the command's output.
  const auto reqs = vendor_.Requests();
  EXPECT_NE(reqs[1].body.find("hello world"), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[3].body.find("counted"), std::string::npos) << reqs[3].body;

  // The saved session: private file, every message, the manifest.
  pelmo::session::FileStore store((home_ / ".pelmo" / "projects").string());
  const std::string path = store.SessionPath(proj_.string(), id);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = store.Load(proj_.string(), id);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  ASSERT_EQ(saved->messages.size(), 8u);  // user, 3 x (call, result), answer
  EXPECT_EQ(saved->messages, first_history);
  EXPECT_EQ(saved->meta.first_user_message, "Change hello to goodbye in notes.txt and count its bytes.");
  EXPECT_EQ(saved->meta.provider, "vendor");
  EXPECT_EQ(saved->meta.model, "model-x");
  ASSERT_TRUE(saved->manifest.has_value());
  ASSERT_EQ(saved->manifest->turns.size(), 1u);
  EXPECT_GE(saved->manifest->blocks.size(), 4u);

  // A new session resumes the saved one and carries on with its history.
  Script({{"", "", "Still goodbye."}});
  Session resumed = Open(id);
  ASSERT_EQ(resumed.agent->Messages(), first_history);
  EXPECT_EQ(RunTurn(*resumed.agent, "What does the file say now?"), "Still goodbye.");
  const std::string last_body = vendor_.Requests().back().body;
  EXPECT_NE(last_body.find("Change hello to goodbye"), std::string::npos) << last_body;
  EXPECT_NE(last_body.find("I changed the greeting"), std::string::npos) << last_body;
  EXPECT_EQ(store.Load(proj_.string(), id)->messages.size(), 10u);

  // Undo takes the second turn back out of memory and the file.
  ASSERT_TRUE(resumed.agent->UndoLastTurn());
  EXPECT_EQ(resumed.agent->Messages(), first_history);
  EXPECT_EQ(store.Load(proj_.string(), id)->messages, first_history);

  // A fork is a second session file with the same history.
  auto fork = resumed.agent->ForkSession();
  ASSERT_TRUE(fork.has_value()) << fork.error().Text();
  auto forked = store.Load(proj_.string(), *fork);
  ASSERT_TRUE(forked.has_value()) << forked.error().Text();
  EXPECT_EQ(forked->messages, first_history);
  EXPECT_EQ(resumed.agent->SessionID(), id);
  auto listed = store.List(proj_.string());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Wires, AgentE2E,
                         ::testing::Values(pelmo::e2e::kOpenAIWire, pelmo::e2e::kAnthropicWire),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
