// The terminal front ends as users meet them: the real pelmo binary in
// one-shot mode (-p, piped input, both) and as the plain REPL (pelmo cli <
// script, --resume), with a real config.toml in a scratch home, real bash,
// and the model faked on loopback on both vendor wires. Checked: standard
// output and error, exit statuses, files on disk, what the model was sent,
// and that control sequences in model text never reach a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/config/template.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Step;
using pelmo::e2e::Wire;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
using pelmo::testkit::ReadFile;

using Out = pelmo::e2e::ProgramOut;

// Reads fd to its end (or until the deadline), polling so a hung child fails
// the test instead of hanging it.
std::string Drain(int fd, std::chrono::seconds limit = 120s) {
  std::string s;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EOF, or EIO on a pty whose last user went away
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class FrontEnd : public pelmo::e2e::ScratchHome, public ::testing::WithParamInterface<Wire> {
 protected:
  FrontEnd() : ScratchHome("frontend-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        // No fallback models: the built-in ones are on the network.
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"{}\"\nbase_url = \"{}{}\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        GetParam().type, vendor_.BaseURL(), GetParam().path_suffix,
        pelmo::e2e::SummaryVendorToml(summary_, GetParam().type, GetParam().path_suffix));
    pelmo::e2e::FeedSummaryVendor(summary_, GetParam().reply);
  }

  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(GetParam().reply(s, ++calls_));
  }

  pelmo::platform::EnvOverrides Extra() const {
    auto env = extra_env_;
    env["TERM"] = "xterm";
    return env;
  }

  // stdin_data: nullopt gives /dev/null (a character device); a text a pipe.
  Out Run(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
    args.insert(args.begin(), PELMO_BIN);
    auto cmd = CommandIn(std::move(args), Extra());
    cmd.stdin_data = std::move(stdin_data);
    return pelmo::e2e::RunToEnd(cmd);
  }

  // pelmo -p prompt with a pseudo-terminal as its controlling terminal and
  // output; *screen gets everything it wrote there. It must exit with 0.
  void OneShotOnATerminal(const std::string& prompt, std::string* screen) {
    int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(primary, 0);
    ASSERT_EQ(::grantpt(primary), 0);
    ASSERT_EQ(::unlockpt(primary), 0);
    auto so = SpawnIn({PELMO_BIN, "-p", prompt}, Extra());
    so.tty_path = ::ptsname(primary);
    auto p = pelmo::platform::Spawn(so);
    if (!p) ::close(primary);
    ASSERT_TRUE(p) << p.error().Text();
    *screen = Drain(primary);
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = (*p)->Wait(ctx);
    cancel();
    ::close(primary);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 0) << *screen;
  }

  // A started pelmo with piped stdout and stderr.
  std::unique_ptr<pelmo::platform::Process> Start(std::vector<std::string> args,
                                                  pelmo::platform::Stdio in = pelmo::platform::Stdio::Null()) {
    args.insert(args.begin(), PELMO_BIN);
    auto so = SpawnIn(std::move(args), Extra());
    so.in = in;
    so.out = pelmo::platform::Stdio::Pipe();
    so.err = pelmo::platform::Stdio::Pipe();
    auto p = pelmo::platform::Spawn(so);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? std::move(*p) : nullptr;
  }

  Out Finish(pelmo::platform::Process& p) {
    Out o;
    std::thread t([&] { o.err = Drain(p.stderr_fd()); });
    o.out = Drain(p.stdout_fd());
    t.join();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = p.Wait(ctx);
    cancel();
    EXPECT_TRUE(st) << "pelmo did not exit";
    if (st) o.code = st->exit_code;
    return o;
  }

  std::string RequestBody(size_t i) const {
    auto reqs = vendor_.Requests();
    return i < reqs.size() ? reqs[i].body : std::string();
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  int calls_ = 0;
  pelmo::platform::EnvOverrides extra_env_;
};

// ---- One-shot mode ----

TEST_P(FrontEnd, OneShotRunsToolsEditsFilesAndAnswers) {
  std::ofstream(work_ / "marker.txt") << "MARKER-42\n";
  std::ofstream(work_ / "notes.txt") << "hello world\n";
  Script({
      {"bash", R"({"command":"cat marker.txt"})", ""},
      {"read_file", R"({"path":"notes.txt"})", ""},
      {"edit_file", R"({"path":"notes.txt","old_string":"hello","new_string":"goodbye"})", ""},
      {"", "", "The marker says MARKER-42."},
  });
  auto r = Run({"-p", "Read the marker and fix the greeting"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The marker says MARKER-42.\n") << "only the answer on standard output";
  EXPECT_NE(r.err.find("[tool] bash args={\"command\":\"cat marker.txt\"}"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tool/ok] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("MARKER-42"), std::string::npos) << "the tool's result is shown";
  EXPECT_EQ(r.err.find("[tool/ERR]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[usage] in=100 out="), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile((work_ / "notes.txt").string()), "goodbye world\n");
  ASSERT_EQ(vendor_.RequestCount(), 4u);
  EXPECT_NE(RequestBody(1).find("MARKER-42"), std::string::npos) << "the model saw the command's output";
  // One-shot turns keep no session file.
  bool any_session = false;
  if (fs::exists(home_ / ".pelmo" / "projects")) {
    for (auto& e : fs::recursive_directory_iterator(home_ / ".pelmo" / "projects")) {
      any_session |= e.path().extension() == ".jsonl";
    }
  }
  EXPECT_FALSE(any_session);
}

// The model's `rm -rf ~/` is held by the destructive-command guard: the
// model gets the refusal and the home folder (a scratch one) stays whole.
TEST_P(FrontEnd, TheGuardHoldsRemovingTheHomeFolder) {
  std::ofstream(home_ / "keep.txt") << "mine\n";
  // The shell's ~ must be the scratch home before anything that could
  // remove it runs at all.
  Script({{"bash", R"({"command":"echo ~"})", ""}, {"", "", "seen"}});
  auto probe = Run({"-p", "where is home"});
  ASSERT_EQ(probe.code, 0) << probe.err;
  ASSERT_NE(RequestBody(1).find(home_.string()), std::string::npos) << "bash does not see the scratch home";

  Script({{"bash", R"({"command":"rm -rf ~/"})", ""}, {"", "", "held"}});
  auto r = Run({"-p", "clean up"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "held\n");
  EXPECT_EQ(ReadFile((home_ / "keep.txt").string()), "mine\n") << "the home folder was removed";
  ASSERT_EQ(vendor_.RequestCount(), 4u);
  EXPECT_NE(RequestBody(3).find("[DESTRUCTIVE COMMAND BLOCKED] pattern matched: \\\"rm -rf <catastrophic-target>\\\""),
            std::string::npos)
      << "the model was not told the command was held";
}

// Every tool that hands the model's command line to a shell is held by the
// same guard: a background job runs in the same shell, so `rm -rf *` there
// is refused until the model confirms it, as bash's is. (The folder it would
// empty is a scratch one.)
TEST_P(FrontEnd, TheGuardHoldsEveryToolThatRunsAShellCommand) {
  if (!pelmo::testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  pelmo::testkit::TessmuxEnv tmx(TESSMUX_BIN);
  extra_env_["QUILLO_TESSMUX"] = tmx.binary();
  extra_env_["PELMO_TESSMUX_DIR"] = tmx.state_dir();
  const fs::path victim = work_ / "victim";
  for (const char* tool : {"bash", "bash_background_start"}) {
    SCOPED_TRACE(tool);
    fs::create_directories(victim);
    std::ofstream(victim / "keep.txt") << "mine\n";
    const size_t before = vendor_.RequestCount();
    Script({{tool, fmt::format(R"({{"command":"rm -rf *","cwd":"{}"}})", victim.string()), ""}, {"", "", "held"}});
    auto r = Run({"-p", "clean up"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "held\n");
    ASSERT_EQ(vendor_.RequestCount(), before + 2);
    EXPECT_NE(RequestBody(before + 1)
                  .find("[DESTRUCTIVE COMMAND BLOCKED] pattern matched: \\\"rm -rf <catastrophic-target>\\\""),
              std::string::npos)
        << "the model was not told the command was held";
    // Nothing reached tessmux (a job started there would run on after the
    // answer).
    auto list = tmx.Run({"list"});
    EXPECT_EQ(list.out.find("sess_"), std::string::npos) << "a job was started: " << list.out;
    EXPECT_EQ(ReadFile((victim / "keep.txt").string()), "mine\n") << "the folder was emptied";
  }
}

TEST_P(FrontEnd, PipedInputBecomesOrJoinsThePrompt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string want_in_body;  // as the JSON request carries it
    bool stdin_block;
  };
  const Case cases[] = {
      {"echo ... | pelmo", {}, "what is this?\n\n", "what is this?", false},
      {"cat file | pelmo -p", {"-p", "Summarize"}, "line one\nline two\n",
       "Summarize\\n\\n[stdin]\\nline one\\nline two\\n[/stdin]", true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Script({{"", "", "ok"}});
    auto r = Run(c.args, c.stdin_data);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "ok\n") << c.name;
    std::string body = RequestBody(n++);
    EXPECT_NE(body.find(c.want_in_body), std::string::npos) << c.name << "\n" << body;
    EXPECT_EQ(body.find("[stdin]") != std::string::npos, c.stdin_block) << c.name;
  }
}

TEST_P(FrontEnd, OneShotExitStatuses) {
  // Empty piped input and no prompt.
  auto r = Run({}, std::string(""));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: empty prompt (use -p \"...\" or pipe text into stdin)\n");

  // Standard input that cannot be read (a directory): an error, never a
  // shorter prompt sent as if it were whole.
  int dir = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto p = Start({"-p", "with input"}, pelmo::platform::Stdio::Fd(dir));
  ::close(dir);
  ASSERT_NE(p, nullptr);
  r = Finish(*p);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("error: read stdin:"), std::string::npos) << r.err;
  EXPECT_EQ(vendor_.RequestCount(), 0u);

  // The vendor refuses the request: the turn reports an error, status 1.
  // Standard output is the answer alone (it is piped on): the failure and
  // the agent's advice go to standard error, as the error.
  vendor_.Push(Reply::JSON(400, R"({"error":{"message":"bad model","type":"invalid_request_error"}})"));
  r = Run({"-p", "hi"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[error] 调用模型失败："), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bad model"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "nothing but the answer on standard output";
}

// A model call that fails is told once, as an error with the agent's
// advice: not once as the agent's note and again as the error, and never
// as the answer.
TEST_P(FrontEnd, AFailedModelCallIsToldOnceAsAnError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
  } cases[] = {
      {"one-shot", {"-p", "hi"}, std::nullopt, 1},
      {"plain REPL", {"cli", "--no-color"}, std::string("hi\n"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_.Push(Reply::JSON(400, R"({"error":{"message":"bad model","type":"invalid_request_error"}})"));
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "") << "the failure is no answer";
    EXPECT_EQ(Count(r.err, "bad model"), 1u) << r.err;
    EXPECT_NE(r.err.find("\n[error] 调用模型失败："), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("本次回答已停止"), std::string::npos) << "the advice is kept: " << r.err;
    EXPECT_EQ(r.err.find("[diagnostic]"), std::string::npos) << r.err;
  }
}

// A call no retry can mend is told at once with what to check: a key the
// vendor refuses (401, 403) is asked for once, not again for the provider's
// other model, and a host name that does not resolve is not retried; the
// text names the provider (and the host), never the key.
TEST_P(FrontEnd, AModelCallThatCannotSucceedIsToldAtOnceWithWhatToCheck) {
  const std::string refused = "服务商 \"vendor\" 拒绝了 API Key，重试不会成功：请检查 config.toml 中这个服务商的 api_key";
  const std::string unresolved = "服务商 \"vendor\" 的主机名无法解析，重试不会成功";
  struct Case {
    const char* name;
    std::string base;  // the vendor's address; empty: the fake vendor
    std::optional<Reply> reply;
    size_t requests;
    std::vector<std::string> want;  // in standard error
  } cases[] = {
      {"401", "", Reply::JSON(401, R"({"error":{"message":"invalid api key","type":"authentication_error"}})"), 1,
       {refused, "invalid api key"}},
      {"403", "", Reply::JSON(403, R"({"error":{"message":"key not allowed","type":"permission_error"}})"), 1,
       {refused, "key not allowed"}},
      {"unresolvable host", "http://api.pelmo-test.invalid", std::nullopt, 0, {unresolved, "api.pelmo-test.invalid"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second model of the same provider as the fallback: it would fail
    // the same way.
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = [\"model-y\"]\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"{}\"\nbase_url = \"{}{}\"\napi_key = \"sk-test-key\"\n"
        "models = [\"model-x\", \"model-y\"]\n{}",
        GetParam().type, c.base.empty() ? vendor_.BaseURL() : c.base, GetParam().path_suffix,
        pelmo::e2e::SummaryVendorToml(summary_, GetParam().type, GetParam().path_suffix));
    const size_t before = vendor_.RequestCount();
    if (c.reply) vendor_.Push(std::move(*c.reply));
    auto r = Run({"-p", "hi"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vendor_.RequestCount() - before, c.requests);
    for (const auto& w : c.want) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(r.err.find("换个问法重试"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("llm.retry"), std::string::npos) << "retried: " << r.err;
    EXPECT_EQ(r.err.find("模型切换"), std::string::npos) << "asked the same provider again: " << r.err;
    EXPECT_EQ(r.err.find("sk-test-key"), std::string::npos) << r.err;
  }
}

// One-shot mode has no next turn and no session file: it makes exactly the
// turn's requests (no side questions to the summary model), and nothing it
// starts ends in an error record. Installed as users have it, with the
// history daemon beside pelmo, so the turn is indexed.
TEST_P(FrontEnd, OneShotMakesOnlyTheTurnsRequests) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(PELMO_BIN, bin / "pelmo");
  fs::copy_file(MNEMOR_BIN, bin / "mnemor");
  Script({{"", "", "just this"}});
  auto r = pelmo::e2e::RunToEnd(CommandIn({(bin / "pelmo").string(), "-p", "hello"}, Extra()));
  EXPECT_TRUE(fs::exists(home_ / ".pelmo" / "mnemor.pid")) << "the history daemon was started";
  pelmo::e2e::StopHistoryDaemon(home_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "just this\n");
  EXPECT_EQ(vendor_.RequestCount(), 1u);
  EXPECT_EQ(summary_.RequestCount(), 0u) << "neither the next turn's skills nor history keywords are asked";
  EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("context canceled"), std::string::npos) << r.err;
}

// A vendor that closes the reply early, without its end of reply (a finish
// reason or [DONE]; message_stop): a broken stream, retried while nothing
// had arrived, a diagnostic and status 1 once text had.
TEST_P(FrontEnd, AReplyCutShortByTheVendorIsABrokenStream) {
  namespace oa = pelmo::providers::testing::openai_events;
  namespace an = pelmo::providers::testing::anthropic_events;
  const bool openai = std::string(GetParam().name) == "openai";
  // Nothing but usage, then the body ends; the retry gets a whole reply.
  vendor_.Push(openai ? std::move(Reply::Stream().Data(oa::Usage(100, 0)))
                      : std::move(Reply::Stream().Anthropic(an::MessageStart(100, 1))));
  Script({{"", "", "recovered"}});
  auto r = Run({"-p", "hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("recovered"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("中断，1s 后自动重试"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(vendor_.RequestCount(), 2u);

  // Some text, then the body ends: never taken for the answer.
  vendor_.Push(openai ? std::move(Reply::Stream().Data(oa::Content("partial")))
                      : std::move(Reply::Stream()
                                      .Anthropic(an::MessageStart(100, 1))
                                      .Anthropic(an::BlockStart(0, "text"))
                                      .Anthropic(an::TextDelta(0, "partial"))));
  r = Run({"-p", "hello again"});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("流被中断"), std::string::npos) << all;
  // The answer so far on standard output, the notice on standard error.
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_NE(r.err.find("流被中断"), std::string::npos) << r.err;
  EXPECT_NE(all.find("reply cut short"), std::string::npos) << all;
  EXPECT_EQ(vendor_.RequestCount(), 3u) << "a break after text is not retried";
}

TEST_P(FrontEnd, InterruptMidTurnExits130) {
  namespace ev = pelmo::providers::testing::openai_events;
  // The model starts answering and then goes silent.
  if (std::string(GetParam().name) == "openai") {
    vendor_.Push(Reply::Stream().Data(ev::Content("partial")).Hang());
  } else {
    namespace an = pelmo::providers::testing::anthropic_events;
    vendor_.Push(Reply::Stream()
                     .Anthropic(an::MessageStart(100, 1))
                     .Anthropic(an::BlockStart(0, "text"))
                     .Anthropic(an::TextDelta(0, "partial"))
                     .Hang());
  }
  auto p = Start({"-p", "talk forever"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s));
  std::this_thread::sleep_for(200ms);  // not a timing assert: gives the stream time to open
  p->Signal(SIGINT);
  auto r = Finish(*p);
  EXPECT_EQ(r.code, 130) << r.err;
}

// Ctrl+C while a bash command runs in its window, with tessmux installed:
// the command is ended with its whole group (a grandchild included), not
// left running in the background, and nothing claims it was promoted.
TEST_P(FrontEnd, InterruptDuringABashCommandEndsItNeverPromotesIt) {
  if (!pelmo::testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  pelmo::testkit::TessmuxEnv tmx(TESSMUX_BIN);
  extra_env_["QUILLO_TESSMUX"] = tmx.binary();
  extra_env_["PELMO_TESSMUX_DIR"] = tmx.state_dir();
  Script({{"bash", R"({"command":"echo begun; sleep 300 & echo $! > child.pid; wait"})", ""}, {"", "", "done"}});
  auto p = Start({"-p", "run the long thing"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(pelmo::testkit::Eventually([&] { return !ReadFile(work_ / "child.pid").empty(); }, 60s));
  const pid_t grandchild = std::stoi(ReadFile(work_ / "child.pid"));
  p->Signal(SIGINT);
  auto r = Finish(*p);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.err.find("promoted to background"), std::string::npos) << r.err;
  EXPECT_TRUE(pelmo::testkit::Eventually([&] { return ::kill(grandchild, 0) != 0; })) << "the command's group ended";
  auto list = tmx.Run({"list"});
  EXPECT_NE(list.out.find("sess_"), std::string::npos) << "it ran through tessmux: " << list.out;
  EXPECT_EQ(list.out.find(" running"), std::string::npos) << list.out;
  EXPECT_EQ(vendor_.RequestCount(), 1u) << "the turn ended with the interrupt";
}

// ---- The plain REPL ----

// The command line the exit hint tells the user to type, split at blanks as
// a shell would split it.
std::vector<std::string> HintCommand(const std::string& err) {
  const std::string key = "Resume next time with:\n  ";
  auto at = err.rfind(key);
  if (at == std::string::npos) return {};
  at += key.size();
  std::string line = err.substr(at, err.find('\n', at) - at);
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string SessionFromHint(const std::string& err) {
  const std::string key = "pelmo --resume=";
  auto at = err.rfind(key);
  if (at == std::string::npos) return {};
  auto end = err.find('\n', at);
  return err.substr(at + key.size(), end - at - key.size());
}

TEST_P(FrontEnd, REPLKeepsAConversationAndResumesIt) {
  Script({{"", "", "answer one"}, {"", "", "answer two"}});
  auto r = Run({"cli"}, std::string("first question\n   \nsecond question\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "answer one\nanswer two\n");
  EXPECT_NE(r.err.find("pelmo CLI — provider=vendor model=model-x mode=primary\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("> "), std::string::npos) << "the prompt";
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no colour on a stream that is no terminal: " << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 2u) << "a blank line sends nothing";
  EXPECT_NE(RequestBody(1).find("answer one"), std::string::npos) << "the second turn carries the first";
  const std::string id = SessionFromHint(r.err);
  ASSERT_FALSE(id.empty()) << r.err;
  EXPECT_NE(r.err.find(fmt::format("\n[session] {}\nResume next time with:\n  pelmo --resume={}\n", id, id)),
            std::string::npos);

  // A later start, typed as the hint says, continues the saved conversation;
  // NO_COLOR drops our colour. (The plain REPL is `cli`: the hint's words
  // follow it.)
  const std::vector<std::string> hint = HintCommand(r.err);
  ASSERT_EQ(hint.size(), 2u) << r.err;
  ASSERT_EQ(hint[0], "pelmo");
  // The hint exactly as printed (here without input: the REPL starts on the
  // session and ends at once) is accepted and names the session again.
  r = Run(std::vector<std::string>(hint.begin() + 1, hint.end()));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SessionFromHint(r.err), id) << r.err;
  Script({{"", "", "answer three"}});
  extra_env_["NO_COLOR"] = "1";
  r = Run({"cli", hint[1]}, std::string("third question\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "answer three\n");
  EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << r.err;
  EXPECT_NE(RequestBody(2).find("first question"), std::string::npos);
  EXPECT_NE(RequestBody(2).find("answer two"), std::string::npos);
  EXPECT_EQ(SessionFromHint(r.err), id);
}

// Every file under the session store with its bytes.
std::map<std::string, std::string> SessionFiles(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home / ".pelmo" / "projects")) {
    if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path().string());
  }
  return out;
}

// A --resume that the run could not honour is refused before any model
// call, never answered from another session or from a fresh context: the
// id as a separate word after cli's bare --resume (it would resume the
// newest session instead), and --resume with one-shot mode, which keeps no
// session (-p, or piped input that would be sent as the prompt).
TEST_P(FrontEnd, AResumeThatCannotBeHonouredIsRefusedBeforeAnyModelCall) {
  Script({{"", "", "answer one"}});
  auto first = Run({"cli", "--no-color"}, std::string("first question\n"));
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = SessionFromHint(first.err);
  ASSERT_FALSE(id.empty()) << first.err;
  const auto saved = SessionFiles(home_);
  const size_t requests = vendor_.RequestCount();
  Script({{"", "", "must not be asked for"}});

  const std::string one_shot =
      "error: --resume cannot be used in one-shot mode (-p or piped input): a one-shot run keeps no session to "
      "continue; to continue one, run pelmo cli --resume[=ID] (it reads piped input as lines typed at its prompt)";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string err_line;  // the last line of standard error
  } cases[] = {
      {{"cli", "--resume", id},
       std::string("hello\n"),
       1,
       fmt::format("错误：unknown command \"{}\" for \"pelmo cli\"; did you mean --resume={}? (--resume takes a value "
                   "only after \"=\")",
                   id, id)},
      {{"-p", "continue", "--resume=" + id}, std::nullopt, 2, one_shot},
      {{"--resume=nosuchid"}, std::string("go\n"), 2, one_shot},
      {{"--resume"}, std::string("/exit\n"), 2, one_shot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1), c.err_line) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vendor_.RequestCount(), requests) << "the model was called";
    EXPECT_EQ(SessionFiles(home_), saved) << "the session changed";
  }
}

// The plain REPL with its input a pipe and its output and errors sent to a
// file (pelmo cli < questions > log 2>&1): what lands there is text, without
// one escape sequence of ours; the prompt and the model's thinking (faint on
// a terminal) are there as plain text.
TEST_P(FrontEnd, REPLOutputRedirectedToAFileHoldsNoEscapeCode) {
  namespace oa = pelmo::providers::testing::openai_events;
  namespace an = pelmo::providers::testing::anthropic_events;
  if (std::string(GetParam().name) == "openai") {
    vendor_.Push(Reply::Stream()
                     .Data(oa::Reasoning("weighing it up"))
                     .Data(oa::Content("the answer"))
                     .Data(oa::Finish("stop"))
                     .Data(oa::Usage(100, 10))
                     .Done());
  } else {
    vendor_.Push(Reply::Stream()
                     .Anthropic(an::MessageStart(100, 1))
                     .Anthropic(an::BlockStart(0, "thinking"))
                     .Anthropic(an::ThinkingDelta(0, "weighing it up"))
                     .Anthropic(an::BlockStop(0))
                     .Anthropic(an::BlockStart(1, "text"))
                     .Anthropic(an::TextDelta(1, "the answer"))
                     .Anthropic(an::BlockStop(1))
                     .Anthropic(an::MessageDelta("end_turn", 10))
                     .Anthropic(an::MessageStop()));
  }
  const fs::path log = root_ / "repl.log";
  pelmo::platform::UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pelmo::platform::UniqueFd read_end(in[0]), write_end(in[1]);
  auto so = SpawnIn({PELMO_BIN, "cli"}, Extra());
  so.in = pelmo::platform::Stdio::Fd(read_end.get());
  so.out = pelmo::platform::Stdio::Fd(file.get());
  so.stderr_to_stdout = true;
  auto p = pelmo::platform::Spawn(so);
  ASSERT_TRUE(p) << p.error().Text();
  read_end.reset();
  file.reset();
  ASSERT_EQ(pelmo::platform::WriteAll(write_end.get(), "what is it?\n"), 0);
  write_end.reset();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  const std::string text = ReadFile(log.string());
  EXPECT_EQ(st->exit_code, 0) << text;
  EXPECT_NE(text.find("the answer"), std::string::npos) << text;
  EXPECT_NE(text.find("weighing it up"), std::string::npos) << "the thinking is shown: " << text;
  EXPECT_NE(text.find("> "), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << ::testing::PrintToString(text);
}

TEST_P(FrontEnd, REPLTellsOfFailedSavesAtOnceAndSavesEverythingOnceItCan) {
  Script({{"", "", "answer one"}, {"", "", "answer two"}, {"", "", "answer three"}, {"", "", "answer four"}});
  auto so = SpawnIn({PELMO_BIN, "cli", "--no-color"}, Extra());
  so.in = pelmo::platform::Stdio::Pipe();
  so.out = pelmo::platform::Stdio::Pipe();
  so.stderr_to_stdout = true;
  auto spawned = pelmo::platform::Spawn(so);
  ASSERT_TRUE(spawned) << spawned.error().Text();
  auto& p = **spawned;
  // The REPL's output and error as one stream, in the order written.
  pelmo::e2e::Collector t(p.stdout_fd());
  auto say = [&](const std::string& line) {
    ASSERT_EQ(pelmo::platform::WriteAll(p.stdin_fd(), line + "\n"), 0);
  };
  const fs::path state = home_ / ".pelmo";
  auto break_store = [&] { BreakSessionStore(); };
  auto mend_store = [&] { MendSessionStore(); };
  const std::string error_line = "[error] session not saved to ";

  say("first question");
  size_t at = t.WaitFor("answer one", 0);
  ASSERT_NE(at, std::string::npos) << t.Text();
  ASSERT_NE(at = t.WaitFor("> ", at), std::string::npos);
  // A save killed mid-write long ago left its temporary behind.
  fs::path folder;
  for (const auto& e : fs::directory_iterator(state / "projects")) folder = e.path();
  ASSERT_FALSE(folder.empty());
  const fs::path stale = folder / ".0123456789abcdef.jsonl.tmp-00000000beef";
  std::ofstream(stale) << "{\"type\":\"meta\"";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  break_store();
  say("second question");
  const size_t answer_two = t.WaitFor("answer two", at);
  ASSERT_NE(answer_two, std::string::npos) << t.Text();
  // Told at once: after the turn's answer, before the next prompt.
  const size_t told = t.WaitFor(error_line, answer_two);
  ASSERT_NE(told, std::string::npos) << t.Text();
  const size_t told_end = t.Text().find('\n', told);
  const std::string told_line = t.Text().substr(told, told_end - told);
  EXPECT_NE(told_line.find("not a directory"), std::string::npos) << told_line;
  EXPECT_NE(told_line.find("(kept in memory; the next save retries)"), std::string::npos) << told_line;
  const std::string session_file = told_line.substr(error_line.size(), told_line.find(": ") - error_line.size());
  ASSERT_NE(at = t.WaitFor("> ", told_end), std::string::npos) << t.Text();

  // The fault goes: the next turn's save writes the whole conversation.
  mend_store();
  say("third question");
  ASSERT_NE(at = t.WaitFor("answer three", at), std::string::npos) << t.Text();
  ASSERT_NE(at = t.WaitFor("> ", at), std::string::npos);
  std::string saved = ReadFile(session_file);
  for (const char* q : {"first question", "second question", "answer two", "third question", "answer three"}) {
    EXPECT_NE(saved.find(q), std::string::npos) << q << " is on disk";
  }
  EXPECT_FALSE(fs::exists(stale)) << "the killed save's temporary is cleaned at the next save";

  // The fault again, and it stays to the end: no hint to resume what is not
  // on disk, but why and where.
  break_store();
  say("fourth question");
  ASSERT_NE(at = t.WaitFor("answer four", at), std::string::npos) << t.Text();
  ASSERT_NE(t.WaitFor(error_line, at), std::string::npos) << t.Text();
  p.CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = p.Wait(ctx);
  cancel();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  ASSERT_NE(t.WaitFor(" could not be saved", at), std::string::npos) << t.Text();
  const std::string all = t.Text();
  const size_t exit_text = all.find("\n[session] ", at);
  ASSERT_NE(exit_text, std::string::npos) << all;
  const std::string tail = all.substr(exit_text);
  EXPECT_NE(tail.find(" could not be saved to " + session_file + ": "), std::string::npos) << tail;
  EXPECT_NE(tail.find("not a directory"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Resume next time with"), std::string::npos) << tail;
  mend_store();
  EXPECT_EQ(ReadFile(session_file), saved) << "the three turns saved before stay as they were";
}

// A working folder deep enough (273 bytes) that its sessions folder's name,
// made from the path, would pass what a file name may hold: the session is
// saved all the same, and --resume finds it there.
TEST_P(FrontEnd, ADeepWorkingFolderSavesItsSessionAndResumeFindsIt) {
  fs::path deep = work_;
  while (deep.string().size() < 273) {
    const size_t left = 273 - deep.string().size() - 1;
    deep /= std::string(std::min<size_t>(left, 60), 'd');
  }
  ASSERT_EQ(deep.string().size(), 273u);
  fs::create_directories(deep);
  auto run = [&](std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), PELMO_BIN);
    auto cmd = CommandIn(std::move(args), Extra());
    cmd.dir = deep.string();
    cmd.stdin_data = input;
    return pelmo::e2e::RunToEnd(cmd);
  };
  Script({{"", "", "answer one"}, {"", "", "answer two"}});
  auto r = run({"cli", "--no-color"}, "first question\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("not saved"), std::string::npos) << r.err;
  const std::string id = SessionFromHint(r.err);
  ASSERT_FALSE(id.empty()) << "no resume hint: " << r.err;

  r = run({"cli", "--no-color", "--resume"}, "second question\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "answer two\n");
  EXPECT_EQ(SessionFromHint(r.err), id) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 2u);
  EXPECT_NE(RequestBody(1).find("first question"), std::string::npos) << "the saved conversation went on";
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo" / "projects")) {
    EXPECT_LE(e.path().filename().string().size(), 255u) << e.path();
  }
}

TEST_P(FrontEnd, REPLBannerNamesToolServersThatDidNotStart) {
  std::ofstream(home_ / ".pelmo" / "config.toml", std::ios::app)
      << "\n[[mcp_servers]]\nname = \"ghost\"\ncommand = \"/nonexistent/ghost-mcp-server\"\n";
  Script({{"", "", "still answering"}});
  auto r = Run({"cli", "--no-color"}, std::string("hello\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "still answering\n");
  const size_t banner = r.err.find("pelmo CLI — provider=vendor");
  const size_t warn = r.err.find("[warn] MCP servers failed to start:\n  - ghost: ");
  ASSERT_NE(warn, std::string::npos) << r.err;
  EXPECT_LT(banner, warn) << "the failures follow the banner";
  EXPECT_LT(warn, r.err.find("> ")) << "and come before the first prompt";
}

TEST_P(FrontEnd, REPLRefusesAnOverlongLineAndGoesOn) {
  Script({{"", "", "still here"}});
  std::string input(9 << 20, 'x');
  input += "\nhello\n";
  auto r = Run({"cli", "--no-color"}, input);
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("[error] input line longer than 8 MiB refused"), std::string::npos);
  EXPECT_EQ(r.out, "still here\n") << "the session went on to the next line";
  ASSERT_EQ(vendor_.RequestCount(), 1u);
  EXPECT_EQ(RequestBody(0).find("xxxxxxxxxxxxxxxx"), std::string::npos);
}

TEST_P(FrontEnd, REPLSlashCommandsClearStopAndPaths) {
  Script({{"", "", "one"}, {"", "", "two"}, {"", "", "three"}});
  auto r = Run({"cli", "--no-color"},
               std::string("first question\n/clear\nsecond question\n  /stop\n/etc/hosts is a path\n/exit\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  ASSERT_EQ(vendor_.RequestCount(), 3u);
  EXPECT_EQ(RequestBody(1).find("first question"), std::string::npos) << "/clear starts an empty session";
  EXPECT_NE(r.err.find("[ok] /stop"), std::string::npos) << r.err;
  EXPECT_NE(RequestBody(2).find("/etc/hosts is a path"), std::string::npos) << "a path is a prompt";
  EXPECT_NE(RequestBody(2).find("second question"), std::string::npos) << "/stop kept the session";
}

TEST_P(FrontEnd, PlanApprovalHandsThePlanToThePrimaryAgent) {
  const std::string plan = "1. write PLAN-TOKEN-9 into plan.txt";
  auto plan_turn = [&] {
    Script({{"exit_plan_mode", fmt::format(R"({{"plan":"{}"}})", plan), ""}, {"", "", "plan ready"}});
  };
  // Approved: the next turn runs in primary mode and its request holds the plan.
  plan_turn();
  Script({{"", "", "executing"}});
  auto r = Run({"cli", "--mode", "plan", "--no-color"}, std::string("make a plan\ny\nexecute the plan\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("=== Plan submitted ==="), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(plan + "\n"), std::string::npos) << "the plan is shown on standard output: " << r.out;
  EXPECT_NE(r.err.find("[ok] switched to primary mode"), std::string::npos) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 3u);
  EXPECT_NE(RequestBody(2).find("PLAN-TOKEN-9"), std::string::npos) << "the executing agent has the plan";
  EXPECT_NE(RequestBody(2).find("execute the plan"), std::string::npos);

  // Refused: plan mode stays, no switch.
  plan_turn();
  r = Run({"cli", "--mode", "plan", "--no-color"}, std::string("make a plan\n No \n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[ok] staying in plan mode"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("switched to primary"), std::string::npos);
}

// A mode is the set of tools the model is offered, and nothing past it runs:
// a model that names a tool its mode does not offer is told so, and the tool
// does not run.
TEST_P(FrontEnd, AToolTheModeDoesNotOfferNeverRuns) {
  struct Case {
    const char* mode;
    std::string tool;
    std::string args;
    const char* made;  // the file the call would have made
  };
  const Case cases[] = {
      {"worker", "write_file", R"({"path":"worker.txt","content":"x"})", "worker.txt"},
      {"plan", "write_file", R"({"path":"plan.txt","content":"x"})", "plan.txt"},
      {"plan", "bash", R"({"command":"touch plan_bash.txt"})", "plan_bash.txt"},
      {"worker", "bash", R"({"command":"touch worker_bash.txt"})", "worker_bash.txt"},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool);
    Script({{c.tool, c.args, ""}, {"", "", "done"}});
    auto r = Run({"-p", "do it", "--mode", c.mode});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(work_ / c.made)) << "the call ran";
    const std::string why =
        fmt::format("tool \"{}\" is not available in mode \"{}\"", c.tool, c.mode);
    EXPECT_NE(r.err.find("[tool/ERR] " + why), std::string::npos) << r.err;
    requests += 2;
    ASSERT_EQ(vendor_.RequestCount(), requests);
    // The model is told why, in the tool's result.
    const std::string body = RequestBody(requests - 1);
    EXPECT_NE(body.find(fmt::format(R"(tool \"{}\" is not available in mode \"{}\")", c.tool, c.mode)),
              std::string::npos)
        << body;
  }
}

TEST_P(FrontEnd, REPLInterruptMidTurnCancelsItAndEndsWith130) {
  namespace ev = pelmo::providers::testing::openai_events;
  namespace an = pelmo::providers::testing::anthropic_events;
  if (std::string(GetParam().name) == "openai") {
    vendor_.Push(Reply::Stream().Data(ev::Content("partial")).Hang());
  } else {
    vendor_.Push(Reply::Stream().Anthropic(an::MessageStart(100, 1)).Hang());
  }
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto p = Start({"cli", "--no-color"}, pelmo::platform::Stdio::Fd(in[0]));
  ::close(in[0]);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(::write(in[1], "talk forever\n", 13), 13);  // input stays open
  ASSERT_TRUE(vendor_.WaitRequests(1, 60s));
  std::this_thread::sleep_for(200ms);  // not a timing assert: lets the stream open
  p->Signal(SIGINT);
  auto r = Finish(*p);
  ::close(in[1]);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("\n[session] "), std::string::npos) << "the exit steps ran: " << r.err;
}

// ---- Control sequences from the model ----

TEST_P(FrontEnd, ControlSequencesReachATerminalNeverAPipe) {
  const std::string hostile =
      "safe\x1b]52;c;SGVsbG8=\x07 text\x1b]0;pwned\x1b\\ more\x1b[2J\x1b[H\x1bP1$qm\x1b\\ end";
  std::ofstream(work_ / "page.txt") << "page\x1b]52;c;QUFB\x07 body\n";
  auto script = [&] {
    Script({{"bash", R"({"command":"cat page.txt"})", ""}, {"", "", hostile}});
  };

  // Piped: byte-exact.
  script();
  auto r = Run({"-p", "show me"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, hostile + "\n");

  // On a terminal: gone, the text around them kept.
  script();
  std::string screen;
  ASSERT_NO_FATAL_FAILURE(OneShotOnATerminal("show me", &screen));
  EXPECT_NE(screen.find("safe text more end"), std::string::npos) << screen;
  EXPECT_NE(screen.find("page body"), std::string::npos) << "the tool result, filtered: " << screen;
  for (const char* seq : {"\x1b]", "\x1b[2J", "\x1b[H", "\x1bP", "\x07"}) {
    EXPECT_EQ(screen.find(seq), std::string::npos) << "leaked " << ::testing::PrintToString(std::string(seq));
  }
}

// A bare carriage return would move back over what the line showed, and a
// right-to-left override makes a name read backwards: on a terminal both are
// shown escaped, in the answer, in a file name and in a tool name; CR LF
// still ends lines, and a pipe still gets every byte.
TEST_P(FrontEnd, OverwritesAndBidiOverridesAreShownEscapedOnATerminal) {
  const std::string answer = "H\rOVERWRITE one\r\ntwo \u202Eevil\u2066 end";
  const std::string sneaky = "report_\u202Etxt.exe";
  std::ofstream(work_ / sneaky) << "inside\n";
  auto script = [&] {
    Script({{"read_file", fmt::format(R"({{"path":"{}"}})", sneaky), ""},
            {"ghost\u202Etool", "{}", ""},
            {"", "", answer}});
  };

  script();
  auto piped = Run({"-p", "show me"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, answer + "\n") << "piped output stays byte-exact";

  script();
  std::string screen;
  ASSERT_NO_FATAL_FAILURE(OneShotOnATerminal("show me", &screen));
  EXPECT_NE(screen.find("H\\rOVERWRITE one"), std::string::npos) << screen;
  EXPECT_NE(screen.find("two \\u202eevil\\u2066 end"), std::string::npos) << screen;
  EXPECT_NE(screen.find("report_\\u202etxt.exe"), std::string::npos) << "the file name: " << screen;
  EXPECT_NE(screen.find("ghost\\u202etool"), std::string::npos) << "the tool name: " << screen;
  for (const char* raw : {"\u202E", "\u2066"}) {
    EXPECT_EQ(screen.find(raw), std::string::npos)
        << "leaked " << ::testing::PrintToString(std::string(raw)) << " in " << ::testing::PrintToString(screen);
  }
  // The terminal turns every LF into CR LF; a CR anywhere else would be an
  // overwrite.
  for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
    const bool line_end = at + 1 < screen.size() && (screen[at + 1] == '\n' || screen[at + 1] == '\r');
    EXPECT_TRUE(line_end) << "bare CR at " << at << " in " << ::testing::PrintToString(screen);
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, FrontEnd, ::testing::Values(pelmo::e2e::kOpenAIWire, pelmo::e2e::kAnthropicWire),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output and error merged into one pipe (pelmo -p hi 2>&1 | cat):
// the log records the turn writes while it ends (its usage, at the default
// level) come on lines of their own, never glued to the answer's last line,
// and the answer's line is ended once. A race between two threads: one run
// rarely shows it, fifty in a row do.
class MergedStreams : public FrontEnd {};

TEST_P(MergedStreams, TheAnswerEndsItsLineBeforeALogRecord) {
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) {
    Script({{"", "", "DONE"}});
    auto cmd = CommandIn({PELMO_BIN, "-p", "hi"}, Extra());
    cmd.merge_stderr = true;
    auto r = pelmo::e2e::RunToEnd(cmd);
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_NE(r.out.find("[INFO] agent.usage"), std::string::npos) << "no record at the turn's end: " << r.out;
    const size_t at = r.out.find("DONE");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << "run " << i << ": " << r.out;
    ASSERT_LT(at + 4, r.out.size()) << r.out;
    ASSERT_EQ(r.out[at + 4], '\n') << "run " << i << ": the answer's line was not ended first:\n" << r.out;
    EXPECT_NE(r.out[at + 5], '\n') << "run " << i << ": the answer's line was ended twice:\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(OneWire, MergedStreams, ::testing::Values(pelmo::e2e::kOpenAIWire),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The built-in public gateway ----

// The user's config.toml as first start writes it, the gateway's public
// address replaced by a loopback stand-in: the gateway serves a user who has
// no provider of their own, and never silently takes over from the user's
// own provider when that fails.
class Gateway : public pelmo::e2e::ScratchHome {
 protected:
  Gateway() : ScratchHome("gateway-e2e") {}

  // The template; with own set, the user's provider (a failing vendor) added
  // and made the default, as a user edits the file; extra_agent lines go
  // into [agent].
  void WriteConfig(bool own, const std::string& extra_agent = "") {
    std::string text = pelmo::config::DefaultUserConfigTOML();
    auto replace = [&](const std::string& from, const std::string& to) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    replace(fmt::format("\"{}\"", pelmo::config::kFreeBaseURL), fmt::format("\"{}/v1\"", gateway_.BaseURL()));
    if (own) {
      replace("default_provider = \"kilo-free\"", "default_provider = \"fake\"");
      replace("default_model = \"kilo-auto/free\"", "default_model = \"fake-model\"");
      text += fmt::format(
          "\n[[providers]]\nname = \"fake\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-mine\"\n"
          "models = [\"fake-model\"]\n",
          own_.BaseURL());
    }
    replace("default_mode = \"primary\"\n", "default_mode = \"primary\"\n" + extra_agent);
    std::filesystem::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << text;
  }

  Out Ask() {
    return pelmo::e2e::RunToEnd(CommandIn({PELMO_BIN, "-p", "hello", "--no-color"}));
  }

  static Reply Answer(const std::string& text) { return pelmo::e2e::OpenAIReply(Step{"", "", text}, 1); }
  static Reply Refused() { return Reply::JSON(401, R"({"error":{"message":"invalid api key","type":"auth"}})"); }

  FakeVendor gateway_;  // stands in for the public gateway
  FakeVendor own_;      // the user's own provider
};

TEST_F(Gateway, FirstStartUsesTheGateway) {
  WriteConfig(false);
  gateway_.Push(Answer("from the gateway"));
  auto r = Ask();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "from the gateway\n");
  ASSERT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_NE(gateway_.Requests()[0].body.find("\"kilo-auto/free\""), std::string::npos);
}

TEST_F(Gateway, AFailingOwnProviderNeverFallsBackToTheGateway) {
  WriteConfig(true);
  own_.Push(Refused());
  gateway_.Push(Answer("from the gateway"));
  auto r = Ask();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(gateway_.RequestCount(), 0u) << "the conversation reached a service the user never named";
  EXPECT_EQ(own_.RequestCount(), 1u);
  // One-shot mode keeps its notices off the answer's standard output.
  EXPECT_NE(r.err.find("调用模型失败"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("invalid api key"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("模型切换"), std::string::npos) << r.out;
}

TEST_F(Gateway, AGatewayNamedAsFallbackIsTried) {
  WriteConfig(true, "fallback_models = [\"kilo-free/kilo-auto/free\"]\n");
  own_.Push(Refused());
  gateway_.Push(Answer("from the gateway"));
  auto r = Ask();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[模型切换：fake/fake-model 调用失败（"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("→ 改用 kilo-free/kilo-auto/free 重试]"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "from the gateway\n");
  EXPECT_EQ(gateway_.RequestCount(), 1u);
}

}  // namespace
