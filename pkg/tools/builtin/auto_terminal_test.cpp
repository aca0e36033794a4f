#include "pkg/tools/builtin/auto_terminal.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;
using testing::Call;

struct Spawner {
  std::mutex mu;
  std::vector<SubAgentRequest> calls;
  errs::Result<std::string> reply = std::string("done: 42G used");
  void Install(ExecEnv& env) {
    env.sub_agent_spawn = [this](const kit::Context& ctx, const SubAgentRequest& req) -> SubAgentOutcome {
      std::lock_guard lock(mu);
      calls.push_back(req);
      // A cancelled run comes back with its partial text and the error.
      if (auto err = ctx.Err()) return {"[canceled · 1s] partial work", *err};
      if (!reply) return {"", reply.error()};
      return {*reply, std::nullopt};
    };
    env.sub_agent_spawn_background = [this](const kit::Context&,
                                            const SubAgentRequest& req) -> errs::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(req);
      return std::string("sub-7");
    };
  }
};

TEST(AutoTerminalTest, ForegroundRequest) {
  struct Case {
    json args;
    int64_t want_steps;
    bool want_criteria;
  };
  const Case cases[] = {
      {json{{"intent", "check disk on db1"}}, 60, false},
      {json{{"intent", "x"}, {"max_steps", 0}}, 60, false},
      {json{{"intent", "x"}, {"max_steps", -3}}, 60, false},
      {json{{"intent", "x"}, {"max_steps", 200}, {"success_criteria", "  \n "}}, 200, false},
      {json{{"intent", "x"}, {"success_criteria", "df prints /data"}}, 60, true},
  };
  for (const auto& c : cases) {
    Spawner sp;
    ExecEnv env;
    sp.Install(env);
    AutoTerminalTool tool;
    Result r = Call(tool, env, c.args);
    ASSERT_FALSE(r.is_error) << r.Text();
    EXPECT_EQ(r.Text(), "done: 42G used");
    ASSERT_EQ(sp.calls.size(), 1u);
    const auto& req = sp.calls[0];
    EXPECT_EQ(req.max_steps, c.want_steps);
    EXPECT_EQ(req.kind, "auto");
    EXPECT_TRUE(req.provider.empty() && req.model.empty());
    // Exactly the granted tools: nothing more reaches the sub-agent.
    EXPECT_EQ(req.tools, (std::vector<std::string>{"pty_open", "pty_send", "pty_read", "pty_list", "pty_close",
                                                   "pty_set_prompt", "bash", "read_file", "write_file"}));
    EXPECT_EQ(req.prompt.find("## Success criteria") != std::string::npos, c.want_criteria);
    EXPECT_NE(req.prompt.find("## Task\n" + c.args["intent"].get<std::string>() + "\n"), std::string::npos);
  }
}

// The sub-agent is told never to accept an unknown host key by itself or to
// switch host key checking off.
TEST(AutoTerminalTest, PromptKeepsHostKeyChecking) {
  const std::string p = BuildAutoTerminalPrompt("ssh to root@10.0.0.5", "");
  EXPECT_NE(p.find("answer yes ONLY when the task gives that host's key fingerprint"), std::string::npos);
  EXPECT_NE(p.find("never switch host key checking off"), std::string::npos);
  EXPECT_EQ(p.find("fingerprint prompt with yes"), std::string::npos);
  // The only mentions of the bypass options are the prohibitions.
  for (const std::string bad : {"StrictHostKeyChecking=no", "StrictHostKeyChecking=accept-new"}) {
    size_t pos = p.find(bad);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(p.find(bad, pos + 1), std::string::npos);
    EXPECT_NE(p.rfind("no `-o StrictHostKeyChecking=no`, no `StrictHostKeyChecking=accept-new`", pos), std::string::npos);
  }
}

TEST(AutoTerminalTest, OutcomesAndFailures) {
  AutoTerminalTool tool;
  {
    ExecEnv env;
    EXPECT_EQ(Call(tool, env, json{{"intent", " \t"}}).Text(),
              "intent required — describe the terminal task, with host/credentials/paths the isolated sub-agent needs");
    EXPECT_EQ(Call(tool, env, json{{"intent", "x"}}).Text(), "terminal sub-agent unavailable in this context");
    EXPECT_EQ(Call(tool, env, json{{"intent", "x"}, {"run_in_background", true}}).Text(),
              "background terminal tasks unavailable in this context");
    EXPECT_EQ(Call(tool, env, json{{"intent", 3}}).Text().rfind("invalid args: ", 0), 0u);
  }
  Spawner sp;
  ExecEnv env;
  sp.Install(env);
  sp.reply = std::string("[SUBAGENT_HALTED_MAX_STEPS] got half way");
  Result halted = Call(tool, env, json{{"intent", "x"}});
  EXPECT_FALSE(halted.is_error);
  EXPECT_EQ(halted.Text(),
            "[SUBAGENT_HALTED_MAX_STEPS] got half way\n\n[note] The terminal sub-agent hit its step limit before "
            "finishing. If the work isn't done, call auto again with a tighter intent + what's already been achieved, "
            "or raise max_steps.");
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  Result cancelled = Call(tool, env, json{{"intent", "x"}}, ctx);
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(cancelled.Text(), "auto error: context canceled");

  Result bg = Call(tool, env, json{{"intent", "  deploy   the\tnew build to staging and restart it"}, {"run_in_background", true}});
  EXPECT_FALSE(bg.is_error);
  EXPECT_EQ(bg.Text().rfind("Delegated to an isolated terminal SUB-AGENT (running in background): task_id=sub-7\n", 0), 0u);
  EXPECT_NE(bg.Text().find("bash_background_query(task_id=\"sub-7\", wait_seconds=N)"), std::string::npos);
  EXPECT_EQ(sp.calls.back().label, "deploy the new build to staging");
}

// Credentials in an intent are kept only masked; the sub-agent gets them.
TEST(AutoTerminalTest, CredentialsAreMasked) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"ssh root@10.0.0.5 password: hunter2, then df", "ssh root@10.0.0.5 password: ********, then df"},
      {"login with password=\"s3cr et\" now", "login with password=******** now"},
      {"the password is in env var DB_PW", "the password is in env var DB_PW"},
      {"Password is Tr0ub4dor", "Password is ********"},
      {"密码：abc123 登录", "密码：******** 登录"},
      {"use token ghp_abcdef to clone", "use token ******** to clone"},
      {"open ftp://bob:pa55@files.example.org/x", "open ftp://bob:********@files.example.org/x"},
      {"connect admin:letmein@192.168.1.9 and list", "connect admin:********@192.168.1.9 and list"},
      {"sshpass -p 'x y' ssh host", "sshpass -p ******** ssh host"},
      {"ssh deploy@web1 and check nginx", "ssh deploy@web1 and check nginx"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCredentials(c.text), c.want) << c.text;

  AutoTerminalTool tool;
  ExecEnv env;
  const std::string input = json{{"intent", "ssh root@h password: hunter2"}, {"success_criteria", "uptime"}}.dump();
  auto masked = tool.MaskInput(input, env);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find("hunter2"), std::string::npos);
  EXPECT_EQ(json::parse(*masked)["intent"], "ssh root@h password: ********");
  EXPECT_FALSE(tool.MaskInput(json{{"intent", "ssh deploy@web1"}}.dump(), env));

  Spawner sp;
  sp.Install(env);
  Call(tool, env, json::parse(input));
  ASSERT_EQ(sp.calls.size(), 1u);
  EXPECT_NE(sp.calls[0].prompt.find("password: hunter2"), std::string::npos);
  Call(tool, env, json{{"intent", "ssh root@h password: hunter2 and reboot it"}, {"run_in_background", true}});
  EXPECT_EQ(sp.calls.back().label, "ssh root@h password: ******** and reboot");
}

}  // namespace
}  // namespace pelmo::tools::builtin
