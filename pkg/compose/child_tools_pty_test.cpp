// The terminal sub-agent's guarded tools: pty_send at ssh's unknown-host-key
// question, on a real pseudo-terminal.
#include "pkg/compose/child_tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"

namespace pelmo::compose {
namespace {

// Used both as env.session_id and as the owner given to Create. The guard ignores a session whose
// owner differs from env.session_id, so with two different values the refused cases would reach
// the inner tool.
constexpr char kAgentSession[] = "0123456789abcdef";

// At ssh's unknown-host-key question the terminal sub-agent's pty_send
// types anything but "no" only when its task names the fingerprint ssh
// shows; the same answers at any other prompt go through.
TEST(ChildToolsPtyTest, TerminalSubAgentTrustsOnlyAHostKeyItsTaskNames) {
  // Holds both '/' and '+', which the guard's scan must step over; the '.' that follows it in the
  // question ends the scan, so exactly this text is compared with the task.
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

  // The guard trims and lowercases the answer, so " Y " becomes "y", which is not a no. It
  // searches the task for the part after the first colon, so q1Yz/AbC+9xK0wq without "SHA256:" is
  // enough. The last script lacks "continue connecting", so its "yes" passes with no fingerprint.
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
    // The question must be on screen before the send: the guard reads the session's tail, and
    // without the question there it would let the answer through.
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
    // The script prints "got " only once its read returns, so this shows whether the answer
    // reached the shell, apart from what the tool reported.
    EXPECT_EQ((*s)->ReadAll(false).find("got ") != std::string::npos, !c.refused) << "typed only when allowed";
    // The script is still running here, in its read after a refusal or in its sleep after an
    // answer.
    ASSERT_TRUE(manager->Kill((*s)->id()));
  }
  manager->Close();
}

}  // namespace
}  // namespace pelmo::compose
