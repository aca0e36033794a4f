// Slash commands as users meet them: typed into the real pelmo REPL (pelmo
// cli with a script on standard input), with a real config.toml in a scratch
// home and the model faked on loopback. Checked: what each command answers,
// what the model is sent afterwards, and the files on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::ReadFile;

using Out = pelmo::e2e::ProgramOut;

// Fixture for one scratch home and two faked model servers. Turns go to vendor_, which answers
// from a queue the test fills beforehand; summary_ is configured as a separate provider, so its
// traffic does not shift the request numbers the tests read from vendor_. The usual order in a
// test is Script, then Repl, then checks on the program's error stream, on the request bodies and
// on the files.
class SlashE2E : public pelmo::e2e::ScratchHome {
 protected:
  SlashE2E() : ScratchHome("slash-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a test reads it or starts pelmo. The vendor's address is known just at run time,
    // which is why the config is formatted here.
    std::ofstream(ConfigPath()) << fmt::format(
        "# my settings\n[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\", \"model-y\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
  }

  std::string ConfigPath() const { return (home_ / ".pelmo" / "config.toml").string(); }

  // A step is a tool name, its arguments as JSON, and answer text; a plain answer leaves the first
  // two empty. Replies are queued in order, one per model request, so a turn that calls a tool
  // needs a second step for the request that follows the tool's result.
  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++calls_));
  }

  // Runs one whole pelmo process to its end. A second call in the same test shares the home
  // directory and the vendor's queue but no memory, so whatever it still knows was read from disk.
  Out Repl(const std::string& script, std::vector<std::string> extra = {},
           std::map<std::string, std::string> env = {}) {
    extra.insert(extra.begin(), {PELMO_BIN, "cli", "--no-color"});
    // emplace does nothing if the key exists, so a TERM passed by the caller wins.
    env.emplace("TERM", "xterm");
    auto cmd = CommandIn(std::move(extra), env);
    cmd.stdin_data = script;
    return pelmo::e2e::RunToEnd(cmd);
  }

  // The index counts from the test's first request, across Repl calls. Past the end the result is
  // empty, which would satisfy a check that some text is absent, so assert RequestCount before
  // such a check.
  std::string Body(size_t i) const {
    auto reqs = vendor_.Requests();
    return i < reqs.size() ? reqs[i].body : std::string();
  }

  // Keeps just the permission bits. If stat fails, the test is marked failed and the zeroed struct
  // gives 0.
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  // Runs on across Script calls, so replies in one test get different numbers: one step and then
  // two more are numbered 1, 2 and 3.
  int calls_ = 0;
};

// The id a /sessions listing marks as current.
std::string Marked(const std::string& err) {
  // The star must start a line and two spaces must follow the id, as in "* abc  just now", which
  // gives "abc". With no marked row the result is empty, and the caller has to check for that.
  std::smatch m;
  static const std::regex re(R"(\n\* (\S+)  )");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

TEST_F(SlashE2E, SessionsResumeUndoAndFork) {
  Script({{"", "", "answer one"}});
  auto r = Repl("first question\n/sessions\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = Marked(r.err);
  ASSERT_FALSE(id.empty()) << r.err;
  EXPECT_NE(r.err.find("* " + id + "  just now  2 msgs  first question\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Use /resume <id> to switch (prefix match also works).\n```"), std::string::npos);

  // Resume by prefix in another letter case, talk, undo that turn, fork.
  Script({{"", "", "answer two"}, {"", "", "answer three"}});
  const std::string prefix = id.substr(0, 6);
  std::string upper = prefix;
  // The cast to unsigned char is required: toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The resumed history holds one turn and the second question makes it two, so two undos empty it
  // before the fork copies it. The third question is then asked in the fork.
  r = Repl(fmt::format("/resume {}\nsecond question\n/undo\n/undo\n/fork\nthird question\n/sessions\n/exit\n", upper));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[ok] resuming session " + id + "\n"), std::string::npos) << r.err;
  // One request from the first run and two from this one; the slash commands add none.
  ASSERT_EQ(vendor_.RequestCount(), 3u);
  EXPECT_NE(Body(1).find("answer one"), std::string::npos) << "the resumed history reaches the model";
  // Piped input is not echoed, so the second answer directly follows the prompt sign.
  EXPECT_NE(r.err.find("[ok] last turn dropped\n> [ok] last turn dropped\n"), std::string::npos) << r.err;
  std::smatch m;
  // \S also matches the bytes of the full-width bracket, so the literal text after the group is
  // what makes the id end in the right place.
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[ok\\] 已 fork 出新会话 (\\S+)（带入当前聊天记录，原会话保持不变）")))
      << r.err;
  const std::string fork = m[1].str();
  EXPECT_NE(fork, id);
  // After two undos the history was empty: the copy and the third question
  // carry neither earlier question.
  EXPECT_EQ(Body(2).find("first question"), std::string::npos);
  EXPECT_EQ(Body(2).find("second question"), std::string::npos);
  // The mark has moved to the fork. The original's row starts with two spaces, which a marked row
  // cannot match because its star is followed by one.
  EXPECT_NE(r.err.find("* " + fork + "  just now"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  " + id + "  just now"), std::string::npos) << r.err;
}

TEST_F(SlashE2E, ModelModeEffortGoalAndContext) {
  Script({{"", "", "done"}});
  auto r = Repl(
      "/model\n/model nosuch\n/model y\n/model\n/effort\n/effort high\n/effort 0\n/mode\n/goal ship the parser\n"
      "/goal\n/models\nplease work\n/context\n/state\n/bogus\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Listed in the order the commands are typed, since the loop below searches forward. That order
  // is what proves the second /model answered after the switch.
  const char* wants[] = {
      "current=model-x\n",
      "[error] no model matches \"nosuch\"\n",
      "[ok] model: vendor/model-x → vendor/model-y\n",
      "current=model-y\n",
      "effort=medium (use /effort low|medium|high|xhigh|max|off  or  raw:<x>  or  <int>)\n",
      "[ok] effort medium → high\n",
      "[error] invalid effort \"0\"",
      "```\ncurrent=primary\navailable: primary | primary-bypass | worker | plan\n```\n",
      "[ok] 用户目标已设定",
      "当前用户目标（每轮注入，直到 /goal clear）：\nship the parser\n```\n",
      "```\ncurrent=model-y\navailable:\n  model-x [vendor/openai_chat]\n* model-y [vendor/openai_chat]\n",
      "Context Usage\n\nModel:  model-y\nTokens: ~",
      "| Messages (compressed) |",
      "state=IDLE\n",
      "[error] unknown command: /bogus (try /help)\n",
  };
  // The search resumes at the start of the last match, not its end, so neighbouring texts may
  // overlap. A missing text leaves the position alone and the rest are still checked.
  size_t at = 0;
  for (const char* w : wants) {
    size_t p = r.err.find(w, at);
    EXPECT_NE(p, std::string::npos) << w << "\n---\n" << r.err;
    if (p != std::string::npos) at = p;
  }
  ASSERT_EQ(vendor_.RequestCount(), 1u);
  const std::string body = Body(0);
  EXPECT_NE(body.find("\"model\":\"model-y\""), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("ship the parser"), std::string::npos) << "the goal is injected into the turn";
}

TEST_F(SlashE2E, ModeSwitchRebuildsWithAFreshHistory) {
  Script({{"", "", "first"}, {"", "", "second"}});
  auto r = Repl("remember the word kiwi\n/mode worker\n/mode\nwhat was the word?\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[ok] switched to mode \"worker\" (history reset)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("current=worker\n"), std::string::npos) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 2u);
  EXPECT_EQ(Body(1).find("kiwi"), std::string::npos) << "the new agent starts a new history";
}

TEST_F(SlashE2E, ApprovedPlanIsCarriedIntoPrimaryMode) {
  // The first two replies belong to the planning turn: the tool call, then the answer after its
  // result. The third is for the turn after approval.
  Script({{"exit_plan_mode", R"({"plan":"1. rename Foo to Bar\n2. run the tests"})", ""},
          {"", "", "plan submitted"},
          {"", "", "executing"}});
  auto r = Repl("/mode plan\nplan the rename\ny\nexecute the plan\n/mode\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Approve and switch to primary mode? [Y/n] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("current=primary\n"), std::string::npos) << r.err;
  // Had the "y" been taken as a prompt and not as the approval, there would be a fourth request.
  ASSERT_EQ(vendor_.RequestCount(), 3u);
  const std::string body = Body(2);
  EXPECT_NE(body.find("1. rename Foo to Bar"), std::string::npos) << "the approved plan reaches the executing agent";
  EXPECT_NE(body.find("plan the rename"), std::string::npos) << "with the request that led to it";
}

TEST_F(SlashE2E, ContextWindowIsSetInMemoryAndInTheFile) {
  const std::string before = ReadFile(ConfigPath());
  auto r = Repl("/context-window\n/context-window 500k\n/contextwindow\n/context-window nope\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("模型：vendor/model-x\n上下文窗口："), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ok] vendor/model-x 上下文窗口已设为 500K tokens。\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("上下文窗口：500K tokens\n来源：配置文件（[[models]] 显式覆盖）"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[error] /context-window: 无法解析 \"nope\" 为正整数 token 数"), std::string::npos);

  const std::string after = ReadFile(ConfigPath());
  // An exact comparison: the user's own comment and layout survive, 500k is written as 500000, and
  // the rejected "nope" leaves no trace.
  EXPECT_EQ(after, before + "\n[[models]]\nname = \"model-x\"\nprovider = \"vendor\"\ncontext_window = 500000\n");
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo")) {
    // rfind limited to position 0 is a prefix test.
    if (e.path().filename().string().rfind("config.toml.bak.", 0) != 0) continue;
    ++backups;
    EXPECT_EQ(ReadFile(e.path().string()), before);
    EXPECT_EQ(Mode(e.path().string()), 0600u);
  }
  EXPECT_EQ(backups, 1);

  // The next start reads the window back from the file.
  r = Repl("/context-window\n/exit\n");
  EXPECT_NE(r.err.find("上下文窗口：500K tokens\n来源：配置文件（[[models]] 显式覆盖）"), std::string::npos) << r.err;
  // Setting it again edits the same block.
  r = Repl("/context-window 1m\n/exit\n");
  pelmo::config::Config c;
  ASSERT_TRUE(pelmo::config::MergeTOML(c, ReadFile(ConfigPath()), ConfigPath()).has_value());
  // A second block for the same model would make this 2.
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].context_window, 1000000);
}

// /mcps lists the session's tool servers; /stop ends the session's background
// shell job for real (through tessmux), not only in the registry.
TEST_F(SlashE2E, MCPsListsServersAndStopEndsBackgroundJobs) {
  const std::string everything = std::string(PELMO_PEERS_DIR) + "/node_modules/.bin/mcp-server-everything";
  if (::access(everything.c_str(), X_OK) != 0) PELMO_MISSING_PEER() << "@modelcontextprotocol/server-everything";
  if (::access("/usr/bin/tmux", X_OK) != 0) PELMO_MISSING_PEER() << "tmux";
  std::ofstream(ConfigPath(), std::ios::app) << fmt::format("\n[[mcp_servers]]\nname = \"everything\"\ncommand = \"{}\"\n",
                                                            everything);
  pelmo::testkit::TempDir jobs("slash-e2e-tessmux");
  // A marker no other process carries, to find the job's process.
  const std::string marker = fmt::format("{}", 600 + (::getpid() % 97));
  // Doubled braces are fmt's escape for single ones. The exec makes sleep replace its shell, so
  // the process's command line is exactly what the pgrep pattern below expects.
  Script({{"bash_background_start", fmt::format(R"({{"command":"exec sleep {}"}})", marker), ""},
          {"", "", "started it"}});
  auto r = Repl("start the job\n/mcps\n/stop\n/exit\n", {}, {{"PELMO_TESSMUX_DIR", jobs.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("everything ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  - everything__echo\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("已终止 1 个在跑的后台任务"), std::string::npos) << r.err;
  pelmo::platform::Command pgrep;
  pgrep.argv = {"pgrep", "-f", "^sleep " + marker + "$"};
  EXPECT_TRUE(pelmo::testkit::Eventually([&] {
    auto g = pelmo::platform::Run(pelmo::kit::Context::Background(), pgrep);
    // pgrep exits with 1 when nothing matched; higher codes are its own errors and must not count
    // as the job having ended.
    return g && g->exit_code == 1;
  })) << "the job's process ended";
  pelmo::platform::Command kill_server;
  // The socket in the scratch directory keeps this away from the user's own tmux server.
  kill_server.argv = {"tmux", "-S", jobs.path() + "/tmux.sock", "kill-server"};
  (void)pelmo::platform::Run(pelmo::kit::Context::Background(), kill_server);
}

// /exit with a background job still running: answering "y" to "Kill all?"
// ends the job's process and its tessmux session, not only its registry entry.
TEST_F(SlashE2E, ExitKillsUnattendedBackgroundJobsForReal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) PELMO_MISSING_PEER() << "tmux";
  pelmo::testkit::TempDir jobs("slash-e2e-exit");
  // A marker no other process carries (nor the /stop test's), to find the job.
  const std::string marker = fmt::format("{}", 700 + (::getpid() % 97));
  // These markers run from 700 to 796 and the /stop test's from 600 to 696, so the two never meet:
  // pid 1000 gives 730 here and 630 there.
  Script({{"bash_background_start", fmt::format(R"({{"command":"exec sleep {}"}})", marker), ""},
          {"", "", "started it"}});
  pelmo::platform::Command pgrep;
  pgrep.argv = {"pgrep", "-f", "^sleep " + marker + "$"};
  auto running = [&] {
    auto g = pelmo::platform::Run(pelmo::kit::Context::Background(), pgrep);
    return g && g->exit_code == 0;
  };
  auto r = Repl("start the job\n/exit\ny\n", {}, {{"PELMO_TESSMUX_DIR", jobs.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("=== Unattended background tasks ==="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Kill all? [y/N] "), std::string::npos) << r.err;
  std::smatch m;
  // The captured name is looked up in tmux's session list below.
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("Kill all\\? \\[y/N\\]   killed (\\S+)\n"))) << r.err;
  EXPECT_TRUE(pelmo::testkit::Eventually([&] { return !running(); })) << "the job's process ended";

  pelmo::platform::Command sessions;
  sessions.argv = {"tmux", "-S", jobs.path() + "/tmux.sock", "list-sessions"};
  // If the server ended along with its last session, tmux fails with empty output. That is also a
  // pass, so the exit code is not checked.
  auto listed = pelmo::platform::Run(pelmo::kit::Context::Background(), sessions);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find(m[1].str()), std::string::npos) << "its tessmux session is gone: " << listed->out;

  pelmo::platform::Command kill_server;
  kill_server.argv = {"tmux", "-S", jobs.path() + "/tmux.sock", "kill-server"};
  (void)pelmo::platform::Run(pelmo::kit::Context::Background(), kill_server);
}

}  // namespace
