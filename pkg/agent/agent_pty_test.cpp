// The terminal tools driven by a model turn: a session opened, a password
// typed at its prompt, the session closed; the secret never reaches the
// history or the turn's events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/agent_testutil.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"

namespace pelmo::agent {
namespace {

using namespace testing;

constexpr char kAgentSession[] = "0123456789abcdef";

TEST(AgentPtyTest, ATurnDrivesATerminalAndKeepsThePasswordMasked) {
  auto client = std::make_shared<ScriptedClient>("main");
  ServeClients("scripted-pty", {{"main", client}});
  auto cfg = ScriptedConfig("scripted-pty");
  auto reg = tools::NewRegistry();
  for (auto& t : ptytools::NewTools()) reg->Register(t);
  auto manager = pty::NewManager();

  // A login-like program: it asks for a password, then echoes it back on
  // purpose, as a careless program might.
  auto s = manager->Create({"/bin/sh", "-c", "printf 'Password: '; read -r pw; echo \"typed $pw\"; sleep 60"}, "pty",
                           "", {}, kAgentSession);
  ASSERT_TRUE(s.has_value());
  const std::string id = (*s)->id();
  ASSERT_TRUE((*s)->Wait(kit::Context(), "Password: $", std::chrono::seconds(30)).matched);

  const std::string send = nlohmann::json{{"session_id", id}, {"input", "hunter22"}, {"wait_for", "typed"},
                                          {"timeout_seconds", 30}}.dump();
  client->Push(CallsAnswer({Call("c1", "pty_send", send)}));
  client->Push(CallsAnswer({Call("c2", "pty_open", R"({"command":"echo ready; sleep 60","wait_for":"ready","timeout_seconds":30})"),
                            Call("c3", "pty_close", nlohmann::json{{"session_id", id}}.dump()),
                            Call("c4", "pty_list", "{}")}));
  client->Push(TextAnswer("logged in"));

  TempDir dir;
  Options o;
  o.tool_reg = reg;
  o.session_id = kAgentSession;
  o.skip_session_load = true;
  o.pty_sessions = manager;
  auto a = NewAgent(cfg, dir.path(), std::move(o));
  ASSERT_TRUE(a);
  auto ch = a->Run(kit::Context(), Input{"log in"});
  ASSERT_TRUE(ch.has_value());
  Collected got = Collect(*ch);
  ASSERT_TRUE(got.closed);
  EXPECT_EQ(got.Text(), "logged in");

  const auto results = ToolResultTexts(a->Messages());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].find("typed ********"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("matched=\"ready\""), std::string::npos) << results[1];
  EXPECT_EQ(results[2], "closed " + id);
  EXPECT_NE(results[3].find("- " + id + " ["), std::string::npos) << results[3];

  // The model's call is kept with the secret masked; the rest of it stays.
  bool saw_call = false;
  for (const auto& m : a->Messages()) {
    for (const auto& b : m.content) {
      if (b.tool_use && b.tool_use->name == "pty_send") {
        saw_call = true;
        auto args = nlohmann::json::parse(b.tool_use->input);
        EXPECT_EQ(args["input"], "********");
        EXPECT_EQ(args["session_id"], id);
      }
    }
  }
  EXPECT_TRUE(saw_call);
  std::string everything;
  for (const auto& m : a->Messages()) everything += nlohmann::ordered_json(m).dump();
  for (const auto& e : got.events) everything += e.tool_args + e.tool_text + e.text;
  EXPECT_EQ(everything.find("hunter22"), std::string::npos)
      << "the secret leaked into the history or the events: " << everything;
  manager->Close();
}

}  // namespace
}  // namespace pelmo::agent
