// The terminal tools driven by a model turn: a session opened, a password
// typed at its prompt, the session closed; the secret never reaches the
// history or the turn's events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/subagent.h"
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

// At ssh's unknown-host-key question the terminal sub-agent's pty_send
// types anything but "no" only when its task names the fingerprint ssh
// shows; the same answers at any other prompt go through.
TEST(AgentPtyTest, TerminalSubAgentTrustsOnlyAHostKeyItsTaskNames) {
  constexpr char kFp[] = "SHA256:q1Yz/AbC+9xK0wq";
  const std::string question =
      std::string("printf \"The authenticity of host '10.0.0.5 (10.0.0.5)' can't be established.\\n"
                  "ED25519 key fingerprint is ") +
      kFp + ".\\nAre you sure you want to continue connecting (yes/no/[fingerprint])? \"; read -r a; echo \"got $a\"; "
            "sleep 60";
  auto manager = pty::NewManager();
  std::shared_ptr<tools::Tool> send;
  for (auto& t : ptytools::NewTools()) {
    if (t->Name() == "pty_send") send = t;
  }
  ASSERT_TRUE(send);
  tools::ExecEnv env;
  env.session_id = kAgentSession;
  env.pty_sessions_get = [manager] { return manager; };

  struct Case {
    std::string script, task, answer;
    bool refused;
  } cases[] = {
      {question, "ssh root@10.0.0.5, password in $PW", "yes", true},
      {question, "ssh root@10.0.0.5", " Y ", true},
      {question, "ssh root@10.0.0.5, its key is " + std::string(kFp), "yes", false},
      {question, "ssh root@10.0.0.5, key fingerprint q1Yz/AbC+9xK0wq", "yes", false},
      {question, "ssh root@10.0.0.5", "no", false},
      {question, "ssh root@10.0.0.5", kFp, true},
      {question, "ssh root@10.0.0.5 (host key " + std::string(kFp) + ")", kFp, false},
      {"printf 'Continue? '; read -r a; echo \"got $a\"; sleep 60", "install it", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " / " + c.answer);
    auto s = manager->Create({"/bin/sh", "-c", c.script}, "pty", "", {}, kAgentSession);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Wait(kit::Context(), "\\? $", std::chrono::seconds(30)).matched);
    auto guarded = GuardTerminalSubAgentTool(send, c.task);
    EXPECT_EQ(guarded->Name(), "pty_send");
    EXPECT_EQ(tools::SafetyOf(guarded.get()), tools::SafetyOf(send.get()));
    const std::string in = nlohmann::json{{"session_id", (*s)->id()}, {"input", c.answer}, {"wait_for", "got"},
                                          {"timeout_seconds", 30}}.dump();
    auto r = guarded->Execute(kit::Context(), in, env);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->is_error, c.refused) << r->Text();
    EXPECT_EQ(r->Text().find("refused: ssh asks to trust an unknown host key") != std::string::npos, c.refused)
        << r->Text();
    EXPECT_EQ((*s)->ReadAll(false).find("got ") != std::string::npos, !c.refused) << "typed only when allowed";
    ASSERT_TRUE(manager->Kill((*s)->id()));
  }
  manager->Close();
}

}  // namespace
}  // namespace pelmo::agent
