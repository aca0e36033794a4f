/*
 * Checks the terminal tools by driving real programs through them, and the pure text functions
 * with tables of cases. The fixture gives each test a fresh manager and an environment owned by
 * agent-1, and sends calls to the tools as JSON. Most session tests read the id out of the first
 * report and use it in the calls that follow. Expected outputs are chosen so that the echo of a
 * typed command cannot pass for its result.
 */
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::ptytools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The first $ is escaped and literal, the last one is the end anchor. " *" accepts the prompt with
// or without its trailing blank.
const char kPromptRe[] = R"(PTY\$ *$)";
// --norc and --noprofile keep start-up files from replacing PS1, and HISTFILE=/dev/null keeps the
// commands out of the user's history. exec puts bash in the place of the /bin/sh that pty_open
// starts.
const char kBash[] = "PS1='PTY$ ' HISTFILE=/dev/null exec bash --norc --noprofile -i";

class PtyToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& t : NewTools()) tools_[t->Name()] = t;
    env_.session_id = "agent-1";
    env_.cwd = "/tmp";
    // The accessor captures a copy of the shared pointer instead of the fixture, so it holds the
    // manager by itself.
    auto m = manager_;
    env_.pty_sessions_get = [m] { return m; };
  }
  void TearDown() override { manager_->Close(); }

  // Runs a tool by name, with the fixture's environment unless another is given. A missing value
  // fails the test here, because the tools are to report failures as results; the substitute
  // result keeps the test from reading an empty one.
  tools::Result Call(const std::string& name, const nlohmann::json& args, tools::ExecEnv* env = nullptr,
                     const kit::Context& ctx = kit::Context()) {
    auto r = tools_.at(name)->Execute(ctx, args.dump(), env ? *env : env_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : tools::ErrorResult("no result");
  }

  // Opens a bash with a known prompt and registers it; gives the id.
  std::string OpenBash() {
    tools::Result r = Call("pty_open", {{"command", kBash}, {"wait_for", kPromptRe}, {"timeout_seconds", 30}});
    EXPECT_FALSE(r.is_error) << r.Text();
    std::smatch m;
    const std::string text = r.Text();
    // The id is "sess_" and eight hex digits, 13 characters, and it follows the 8 characters of
    // "session=". Other tests rely on that with substr(8, 13).
    EXPECT_TRUE(std::regex_search(text, m, std::regex("^session=(sess_[0-9a-f]{8}) status=running matched=")))
        << text;
    const std::string id = m.size() > 1 ? m[1].str() : "";
    tools::Result p = Call("pty_set_prompt", {{"session_id", id}, {"pattern", kPromptRe}});
    // Quoting doubles the backslash of the pattern, and the C++ literal doubles it again, hence
    // four.
    EXPECT_EQ(p.Text(), "prompt registered for " + id + ": \"PTY\\\\$ *$\" — commands now auto-complete when it reappears");
    return id;
  }

  std::map<std::string, std::shared_ptr<tools::Tool>> tools_;
  // Initialised before SetUp runs, which copies it into the accessor.
  std::shared_ptr<pty::Manager> manager_ = pty::NewManager();
  tools::ExecEnv env_;
};

TEST_F(PtyToolsTest, ContractOfTheSixTools) {
  const std::map<std::string, tools::Safety> safety = {
      {"pty_open", tools::Safety::kMutating}, {"pty_send", tools::Safety::kMutating},
      {"pty_read", tools::Safety::kReadOnly}, {"pty_list", tools::Safety::kReadOnly},
      {"pty_close", tools::Safety::kMutating}, {"pty_set_prompt", tools::Safety::kReadOnly}};
  // Fatal on purpose: the loop looks names up with at(), which throws for a name the table lacks.
  ASSERT_EQ(tools_.size(), 6u);
  for (const auto& [name, tool] : tools_) {
    EXPECT_EQ(tools::SafetyOf(tool.get()), safety.at(name)) << name;
    EXPECT_EQ(tool->Modes(), std::vector<std::string>{"primary"}) << name;
    EXPECT_FALSE(tool->Description().empty()) << name;
    auto schema = nlohmann::json::parse(tool->InputSchema());
    // This also catches a missing or malformed schema resource, since the {} used in its place has
    // no type.
    EXPECT_EQ(schema["type"], "object") << name;
  }
  // Texts shown to the model name what this build runs.
  for (const auto& [name, tool] : tools_) EXPECT_THAT(tool->Description(), Not(HasSubstr("cmd.exe"))) << name;
}

TEST_F(PtyToolsTest, FailuresAreResultsWithTheirTexts) {
  // Its accessor is an empty function, whereas the next environment has one that returns null; the
  // two give different texts.
  tools::ExecEnv no_accessor;
  tools::ExecEnv null_manager;
  null_manager.pty_sessions_get = [] { return std::shared_ptr<pty::Manager>(); };
  for (const auto& name : ToolNames()) {
    // Carries both session_id and command, so that the tools get past their own argument checks
    // and reach the manager lookup.
    nlohmann::json args = {{"session_id", "sess_1"}, {"command", "true"}};
    tools::Result a = Call(name, args, &no_accessor);
    EXPECT_TRUE(a.is_error) << name;
    EXPECT_EQ(a.Text(), "interactive terminal sessions are unavailable in this context") << name;
    tools::Result b = Call(name, args, &null_manager);
    EXPECT_EQ(b.Text(), "interactive terminal sessions are unavailable") << name;
  }
  // A live session of another agent: its id is valid and known, so just the ownership check can
  // turn the calls down.
  auto other = manager_->Create({"sleep", "300"}, "pty", "", {}, "agent-2");
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"pty_send", R"({"session_id": 5})", "invalid args: "},
      {"pty_read", R"({"session_id": "  "})", "session_id required"},
      {"pty_close", R"({"session_id": "sess_00000000"})", "session not found: sess_00000000"},
      {"pty_set_prompt", R"({"session_id": ")" + (*other)->id() + R"(", "pattern": "x"})",
       "session does not belong to this agent"},
      {"pty_send", R"({"session_id": ")" + (*other)->id() + R"(", "input": "x"})",
       "session does not belong to this agent"},
  };
  for (const auto& c : cases) {
    auto r = tools_.at(c.tool)->Execute(kit::Context(), c.input, env_);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_error) << c.tool << " " << c.input;
    // Compares the beginning only, because the decoder's own detail follows "invalid args: ".
    EXPECT_THAT(r->Text(), StartsWith(c.want)) << c.tool << " " << c.input;
  }
  EXPECT_EQ(Call("pty_list", nlohmann::json::object()).Text(), "(no open sessions)")
      << "another agent's session is never listed";
}

TEST_F(PtyToolsTest, DrivesABashThroughTheTools) {
  const std::string id = OpenBash();
  ASSERT_FALSE(id.empty());

  // An unclosed group does not compile. The earlier prompt has to survive this, and the next
  // pty_send depends on it, as it gives no wait_for.
  tools::Result bad = Call("pty_set_prompt", {{"session_id", id}, {"pattern", "(unclosed"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.Text(), StartsWith("invalid pattern \"(unclosed\": "));
  EXPECT_THAT(bad.Text(), HasSubstr("the previous one stays"));

  // The shell computes the sum, so hi-2 appears in its output but not in the echoed command line.
  tools::Result r = Call("pty_send", {{"session_id", id}, {"input", "echo hi-$((1+1))"}, {"timeout_seconds", 30}});
  EXPECT_FALSE(r.is_error);
  EXPECT_THAT(r.Text(), StartsWith("session=" + id + " status=running matched=\"PTY$\"\n"));
  // The terminal turns the program's line feed into CR LF on output.
  EXPECT_THAT(r.Text(), HasSubstr("hi-2\r\n"));
  EXPECT_THAT(r.Text(), HasSubstr("[hints]\n- prompt-returned: "));

  // Enter is one line end: no empty command (and no second prompt) follows.
  tools::Result quiet = Call("pty_read", {{"session_id", id}, {"wait_seconds", 1}});
  EXPECT_THAT(quiet.Text(), HasSubstr("(wait timed out — output may still be coming; poll pty_read)"));
  EXPECT_THAT(quiet.Text(), HasSubstr("\n(no new output)"));

  // Ctrl-C without a line end ends a running command.
  tools::Result busy = Call("pty_send", {{"session_id", id}, {"input", "sleep 120"}, {"timeout_seconds", 1}});
  EXPECT_THAT(busy.Text(), HasSubstr("(wait timed out"));
  tools::Result intr =
      Call("pty_send", {{"session_id", id}, {"input", "\u0003"}, {"enter", false}, {"timeout_seconds", 30}});
  EXPECT_THAT(intr.Text(), HasSubstr("matched=\"PTY$\""));

  // No wait fields, so the call answers at once; the wait before it has already taken the output.
  tools::Result nothing = Call("pty_read", {{"session_id", id}});
  EXPECT_EQ(nothing.Text(), "session=" + id + " status=running\n(no new output)");

  // tail_lines is a snapshot: the cursor stays where it was.
  tools::Result started =
      Call("pty_send", {{"session_id", id}, {"input", "sleep 2; echo LATER-$((2+3))"}, {"wait_for", "sleep 2"}});
  ASSERT_THAT(started.Text(), Not(HasSubstr("LATER-5")));
  ASSERT_TRUE(testkit::Eventually([&] {
    return Call("pty_read", {{"session_id", id}, {"tail_lines", 3}}).Text().find("LATER-5") != std::string::npos;
  }));
  // The polls above have shown LATER-5 already, yet it has to count as new here; a tail read that
  // moved the cursor would make this wait time out.
  tools::Result later = Call("pty_read", {{"session_id", id}, {"wait_for", "LATER-5"}, {"wait_seconds", 30}});
  EXPECT_THAT(later.Text(), HasSubstr("matched=\"LATER-5\""));

  tools::Result list = Call("pty_list", nlohmann::json::object());
  EXPECT_THAT(list.Text(), ::testing::MatchesRegex("- " + id + " \\[running\\] cmd=\"/bin/sh -c .*\" idle=[0-9]+s last=\".*\""));

  EXPECT_EQ(Call("pty_close", {{"session_id", id}}).Text(), "closed " + id);
  auto s = manager_->Get(id);
  ASSERT_TRUE(s.has_value());
  // The exit is waited for, so the list below cannot catch the session while it is still running.
  ASSERT_TRUE((*s)->WaitExit(kit::Context(), 30s));
  EXPECT_THAT(Call("pty_list", nlohmann::json::object()).Text(), HasSubstr("[exited]"));
  EXPECT_EQ(Call("pty_close", {{"session_id", id}}).Text(), "closed " + id) << "closing twice is fine";
  tools::Result late = Call("pty_send", {{"session_id", id}, {"input", "x"}});
  EXPECT_TRUE(late.is_error);
  EXPECT_EQ(late.Text(), "send: session " + id + " has exited (exit_code=-1) — cannot send input to a closed session");
}

TEST_F(PtyToolsTest, DrivesAPythonREPL) {
  if (::access("/usr/bin/python3", X_OK) != 0) PELMO_MISSING_PEER() << "/usr/bin/python3 is missing";
  tools::Result open =
      Call("pty_open", {{"command", "/usr/bin/python3 -i -q"}, {"wait_for", ">>> $"}, {"timeout_seconds", 30}});
  ASSERT_THAT(open.Text(), HasSubstr("matched=\">>>\""));
  const std::string id = open.Text().substr(8, 13);
  // 1024 does not occur in the typed text, so it proves evaluation. The accented letter checks
  // that a multi-byte character survives both directions.
  tools::Result r =
      Call("pty_send", {{"session_id", id}, {"input", "print(2**10, '\u00e9')"}, {"wait_for", ">>> $"}, {"timeout_seconds", 30}});
  EXPECT_THAT(r.Text(), HasSubstr("1024 \u00e9"));
  // No wait_for and no registered prompt: the exit of the program is what ends this wait, so no
  // wait outcome appears in the header.
  tools::Result bye = Call("pty_send", {{"session_id", id}, {"input", "exit()"}, {"timeout_seconds", 30}});
  EXPECT_THAT(bye.Text(), StartsWith("session=" + id + " status=exited exit_code=0\n"));
  EXPECT_THAT(bye.Text(), Not(HasSubstr("timed out")));
}

TEST_F(PtyToolsTest, ASecretTypedAtAPasswordPromptIsMasked) {
  // The shell echoes the secret back on purpose: even then the answer must
  // not carry it.
  tools::Result open = Call("pty_open", {{"command", "printf 'Password: '; read -r pw; echo \"got $pw\"; sleep 60"},
                                         {"wait_for", "Password: $"},
                                         {"timeout_seconds", 30}});
  ASSERT_THAT(open.Text(), HasSubstr("needs-password"));
  const std::string id = open.Text().substr(8, 13);
  // Masking is a separate interface that a tool may implement, so it is reached by a cast that
  // gives null where it is absent.
  auto* masker = dynamic_cast<tools::InputMasker*>(tools_.at("pty_send").get());
  ASSERT_NE(masker, nullptr);
  // Leaves out the secret field, so the password prompt alone has to trigger the masking.
  const std::string input = nlohmann::json{{"session_id", id}, {"input", "hunter22"}, {"wait_for", "got"}}.dump();
  // Has to come before Execute, which answers the prompt and so removes the reason to mask.
  auto masked = masker->MaskInput(input, env_);
  ASSERT_TRUE(masked.has_value());
  EXPECT_THAT(*masked, Not(HasSubstr("hunter22")));
  EXPECT_EQ(nlohmann::json::parse(*masked)["input"], "********");
  EXPECT_EQ(nlohmann::json::parse(*masked)["session_id"], id);

  auto r = tools_.at("pty_send")->Execute(kit::Context(), input, env_);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Text(), HasSubstr("got ********"));
  EXPECT_THAT(r->Text(), Not(HasSubstr("hunter22")));

  // Away from a password prompt only secret=true masks.
  const std::string plain = nlohmann::json{{"session_id", id}, {"input", "ls"}}.dump();
  EXPECT_FALSE(masker->MaskInput(plain, env_).has_value());
  const std::string flagged = nlohmann::json{{"session_id", id}, {"input", "tok-123"}, {"secret", true}}.dump();
  ASSERT_TRUE(masker->MaskInput(flagged, env_).has_value());
}

TEST_F(PtyToolsTest, AWaitEndsWhenTheCallIsCancelled) {
  // sleep prints nothing and does not exit, so the short timeout is what lets this call return.
  tools::Result open = Call("pty_open", {{"command", "sleep 300"}, {"timeout_seconds", 1}});
  const std::string id = open.Text().substr(8, 13);
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  // Cancels from another thread while the main one is blocked in the wait. The init capture makes
  // a copy, as cancel is a structured binding.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // The wait is an hour long, so an early return can come only from the cancellation.
  tools::Result r = Call("pty_read", {{"session_id", id}, {"wait_for", "never"}, {"wait_seconds", 3600}}, nullptr, ctx);
  // Joined before the thread object goes out of scope; destroying a joinable thread would
  // terminate the process.
  canceller.join();
  EXPECT_THAT(r.Text(), StartsWith("session=" + id + " status=running (wait cancelled)\n"));
}

// A terminal driven by a model never switches SSH host key checking off:
// such lines are refused before anything runs or is typed.
TEST_F(PtyToolsTest, HostKeyCheckingStaysOn) {
  struct Case {
    const char* line;
    const char* want;  // the offending option; empty: allowed
  } cases[] = {
      {"ssh -o StrictHostKeyChecking=no root@10.0.0.5", "StrictHostKeyChecking=no"},
      {"ssh -o 'StrictHostKeyChecking accept-new' h", "StrictHostKeyChecking accept-new"},
      {"ssh -oStrictHostKeyChecking=off h", "StrictHostKeyChecking=off"},
      {"ssh -o stricthostkeychecking=No h", "stricthostkeychecking=No"},
      {"ssh -o UserKnownHostsFile=/dev/null h", "UserKnownHostsFile=/dev/null"},
      {"ssh -o StrictHostKeyChecking=yes root@h", ""},
      {"ssh deploy@web1", ""},
      {"grep StrictHostKeyChecking /etc/ssh/ssh_config", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostKeyCheckBypass(c.line), c.want) << c.line;

  tools::Result open = Call("pty_open", {{"command", "ssh -o StrictHostKeyChecking=no -p 1 127.0.0.1"}});
  EXPECT_TRUE(open.is_error);
  EXPECT_THAT(open.Text(), StartsWith("refused: this command switches SSH host key checking off "
                                      "(StrictHostKeyChecking=no)."));
  // An empty list shows that the refusal came before a session was created.
  EXPECT_TRUE(manager_->List().empty()) << "nothing was started";
  const std::string id = OpenBash();
  tools::Result sent = Call("pty_send", {{"session_id", id}, {"input", "ssh -o UserKnownHostsFile=/dev/null x"}});
  EXPECT_TRUE(sent.is_error);
  EXPECT_THAT(sent.Text(), HasSubstr("(UserKnownHostsFile=/dev/null)"));
}

TEST(ClassifyOutputTest, Hints) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;  // hint names in order
  } cases[] = {
      {"empty", "", {}},
      {"password prompt is not a shell prompt", "ssh host\r\nroot@host's password: ", {"needs-password"}},
      {"fingerprint question", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
       {"needs-confirmation"}},
      {"error and success, in that order", "error: x\nBuilt Successfully\n", {"likely-failed", "likely-succeeded"}},
      {"prompt back after blank lines", "done\nuser@h:~$ \n\n", {"prompt-returned"}},
      {"plain output", "hello world\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Keeps the part before the first colon, the hint's name, so the advice after it can be
    // reworded without touching the table.
    for (const auto& h : ClassifyOutput(c.output)) got.push_back(h.substr(0, h.find(':')));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FormatReportTest, HeaderAnnotations) {
  pty::SessionInfo info;
  info.id = "sess_0000abcd";
  info.status = pty::Status::kExited;
  info.exit_code = 2;
  // The fields in order are matched, match_line, timed_out and canceled. The header puts the wait
  // note before the exit code, and the line feeds at the end of the output are dropped.
  EXPECT_EQ(FormatReport(info, "out\n\n", WaitOutcome{false, "", true, false}),
            "session=sess_0000abcd status=exited (wait timed out — output may still be coming; poll pty_read) "
            "exit_code=2\nout");
  info.status = pty::Status::kRunning;
  // Without a wait the header ends after the status. The loss note and the placeholder appear
  // together, since lost bytes do not count as new output.
  EXPECT_EQ(FormatReport(info, "", std::nullopt, 300),
            "session=sess_0000abcd status=running\n[300 bytes of earlier output were lost: the session keeps only its "
            "newest 262144 bytes]\n(no new output)");
}

}  // namespace
}  // namespace pelmo::ptytools
