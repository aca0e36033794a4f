// The managed terminal UI as users meet it: the real pelmo binary in a
// detached tmux pane of a fixed size (a tmux server of the test's own on a
// socket in the scratch directory), the model faked on loopback. Keys are
// typed, pasted (bracketed) and pressed with tmux; the screen is read with
// capture-pane, with and without escape sequences; after pelmo ends the pane
// runs `stty -a`, so the terminal's state is checked as the next program
// finds it. Every check waits for the whole text it reads to be drawn. The
// other front ends run in a pane too where what reaches a terminal is the
// question: every byte a pane's programs write can be captured.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

constexpr char kTmux[] = "/usr/bin/tmux";
constexpr char kDoneMark[] = "PELMO_EXIT=";
// Printed after the terminal settings: everything before it has been drawn.
constexpr char kPaneEndMark[] = "PANE_END";

class TUI : public pelmo::e2e::ScratchHome {
 protected:
  TUI() : ScratchHome("tui-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    if (!fs::exists(kTmux)) {
      PELMO_MISSING_PEER() << "tmux is not installed";
      return;
    }
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(side_));
    pelmo::e2e::AnswerSideQuestions(side_);
    socket_ = (root_ / "tmux.sock").string();
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux({"kill-server"});
  }

  std::string Tmux(std::vector<std::string> args) {
    pelmo::platform::Command cmd;
    cmd.argv = {kTmux, "-S", socket_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.inherit_env = false;
    cmd.env_overrides = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"TERM", "xterm-256color"}};
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 30s);
    auto r = pelmo::platform::Run(ctx, cmd);
    return r ? r->out : std::string();
  }

  // The pane's command: pelmo with args; when it ends the pane prints its
  // status and the terminal settings and stays open.
  std::string PaneCommand(const std::string& args) const {
    return fmt::format(
        "cd {} && env -i PATH=/usr/bin:/bin HOME={} TERM=tmux-256color PELMO_DEBUG_PPROF=off {} {} {}; "
        "echo {}$?; stty -a; echo {}; sleep 600",
        work_.string(), home_.string(), pane_env_, PELMO_BIN, args, kDoneMark, kPaneEndMark);
  }
  void NewPane(int width, int height, const std::string& command) {
    Tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), command});
  }

  // pelmo in a detached pane of width x height, up to its UI's first frame.
  void Start(int width = 100, int height = 30, std::string args = "") {
    NewPane(width, height, PaneCommand(args));
    ASSERT_TRUE(Eventually([&] { return Screen().find("就绪") != std::string::npos; })) << Screen();
  }

  // pelmo started as Start does, every byte the pane's programs write going
  // to *capture as well: the pane waits on a FIFO until the capture is on.
  void StartCaptured(const std::string& args, const fs::path& capture) {
    const fs::path gate = root_ / "gate.fifo";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    NewPane(100, 30, fmt::format("cat {} >/dev/null; {}", gate.string(), PaneCommand(args)));
    Tmux({"pipe-pane", "-o", "-t", "0", fmt::format("cat >> {}", capture.string())});
    int fd = -1;
    // Opening for writing succeeds once the pane's cat reads the FIFO;
    // closing it lets the pane go on.
    ASSERT_TRUE(Eventually([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ::close(fd);
  }

  std::string Screen(bool escapes = false) {
    if (escapes) return Tmux({"capture-pane", "-p", "-e", "-t", "0"});
    return Tmux({"capture-pane", "-p", "-t", "0"});
  }
  std::string Display(const std::string& fmt) { return Tmux({"display-message", "-p", "-t", "0", fmt}); }
  void Keys(std::vector<std::string> keys) {
    std::vector<std::string> a = {"send-keys", "-t", "0"};
    a.insert(a.end(), keys.begin(), keys.end());
    Tmux(a);
  }
  // A lone Esc is told from an Alt prefix only by the pause after it: the
  // next key waits until the screen shows the Esc taken, by `closes` (a
  // text it removes) having gone.
  void Esc(const std::string& closes) {
    ASSERT_TRUE(Shows(closes)) << Screen();
    Keys({"Escape"});
    ASSERT_TRUE(Eventually([&] { return Screen().find(closes) == std::string::npos; })) << Screen();
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "0", "-l", text}); }
  void Paste(const std::string& text) {
    Tmux({"set-buffer", "-b", "p", text});
    Tmux({"paste-buffer", "-p", "-d", "-b", "p", "-t", "0"});
  }

  // A screen capture is a tmux process of its own: poll it gently.
  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    return pelmo::testkit::Eventually(cond, limit, 100ms);
  }
  bool Shows(const std::string& text) { return ShowsAll({text}); }
  // All of texts on one screen at once.
  bool ShowsAll(const std::vector<std::string>& texts) {
    return Eventually([&] {
      std::string s = Screen();
      for (const auto& t : texts) {
        if (s.find(t) == std::string::npos) return false;
      }
      return true;
    });
  }

  // After pelmo ended: its status, and the terminal as the shell finds it.
  void ExpectCleanExit(int code) {
    ASSERT_TRUE(ShowsAll({fmt::format("{}{}", kDoneMark, code), kPaneEndMark})) << Screen();
    std::string s = Screen();
    EXPECT_EQ(Display("#{alternate_on}"), "0\n") << "back on the normal screen";
    EXPECT_EQ(Display("#{cursor_flag}"), "1\n") << "cursor visible";
    EXPECT_NE(s.find(" echo "), std::string::npos) << s;
    EXPECT_NE(s.find(" icanon "), std::string::npos) << s;
    EXPECT_EQ(s.find("-echo "), std::string::npos) << s;
  }

  // The pid of pelmo in the pane: the pane's shell is its parent.
  int PelmoPid() {
    std::string shell = Display("#{pane_pid}");
    int ppid = std::atoi(shell.c_str());
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(pelmo)") == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ppid)
        return std::atoi(name.c_str());
    }
    return 0;
  }

  FakeVendor vendor_;
  FakeVendor side_;
  std::string socket_;
  std::string pane_env_;  // more NAME=value words for pelmo's environment
};

TEST_F(TUI, ConversationWithChineseAndEmojiThenExitLeavesTheTerminalClean) {
  vendor_.Push(Reply::Stream()
                   .Data(ev::Content("你好，世界 "))
                   .Data(ev::Content("🚀 done\x1b]0;pwned\x07"))
                   .Data(ev::Finish("stop"))
                   .Data(ev::Usage(100, 10))
                   .Done());
  Start();
  EXPECT_TRUE(ShowsAll({"vendor / model-x", "输入 · / 命令"})) << Screen();
  Type("问候 🌏 please");
  ASSERT_TRUE(Shows("› 问候 🌏 please"));
  Keys({"Enter"});
  ASSERT_TRUE(Shows("你好，世界 🚀 done")) << Screen();
  EXPECT_TRUE(ShowsAll({"● 就绪", "◆ 回答", "› 你", "· 用量  输入 100 · 输出 10"})) << Screen();
  EXPECT_EQ(Display("#{pane_title}").find("pwned"), std::string::npos) << "model text never sets the title";
  EXPECT_EQ(Display("#{alternate_on}"), "1\n");
  std::string coloured = Screen(true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << "colours on screen";
  auto reqs = vendor_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("问候 🌏 please"), std::string::npos);

  // A command typed out in full runs on one Enter, palette open or not.
  Type("/exit");
  ASSERT_TRUE(Shows("│ › /exit")) << Screen();
  Keys({"Enter"});
  ExpectCleanExit(0);
  std::string s = Screen();
  EXPECT_NE(s.find("Resume next time with:"), std::string::npos) << "the hint reaches the normal screen\n" << s;
  EXPECT_NE(s.find("pelmo --resume="), std::string::npos) << s;
}

TEST_F(TUI, AFailedSaveIsAnErrorAtOnceAndTheExitSaysSo) {
  vendor_.Push(Reply::Stream().Data(ev::Content("first answer")).Data(ev::Finish("stop")).Done());
  vendor_.Push(Reply::Stream().Data(ev::Content("second answer")).Data(ev::Finish("stop")).Done());
  Start(120, 30);
  Type("hello");
  Keys({"Enter"});
  ASSERT_TRUE(Shows("first answer"));
  ASSERT_TRUE(Shows("● 就绪"));
  // A fault that holds for root: the sessions root becomes a regular file.
  const fs::path state = home_ / ".pelmo";
  fs::rename(state / "projects", state / "projects.away");
  std::ofstream(state / "projects") << "not a folder";
  Type("again");
  Keys({"Enter"});
  ASSERT_TRUE(Shows("second answer"));
  ASSERT_TRUE(Shows("session not saved to ")) << Screen();
  EXPECT_TRUE(ShowsAll({"session not saved to ", "✖ 错误"})) << "shown as the UI's error" << Screen();
  Type("/exit");
  Esc("退出 Pelmo");  // closes the palette
  Keys({"Enter"});
  ExpectCleanExit(0);
  std::string s = Screen();
  EXPECT_NE(s.find(" could not be saved to "), std::string::npos) << s;
  EXPECT_EQ(s.find("Resume next time with"), std::string::npos) << s;
}

TEST_F(TUI, CtrlDTwiceQuitsWith130AndTheHintStillShows) {
  vendor_.Push(Reply::Stream().Data(ev::Content("first answer")).Data(ev::Finish("stop")).Done());
  Start(90, 26);
  Type("hello");
  Keys({"Enter"});
  ASSERT_TRUE(Shows("first answer"));
  ASSERT_TRUE(Shows("● 就绪"));
  Keys({"C-d"});
  ASSERT_TRUE(Shows("再按一次 Ctrl+D 退出"));
  // The window closes by itself after 1.5 s; the UI stays.
  ASSERT_TRUE(Eventually([&] { return Screen().find("再按一次") == std::string::npos; })) << Screen();
  EXPECT_EQ(Display("#{alternate_on}"), "1\n");
  // Two presses in a row (one tmux call: a loaded machine cannot stretch the
  // gap past the window).
  Keys({"C-d", "C-d"});
  ExpectCleanExit(130);
  EXPECT_NE(Screen().find("pelmo --resume="), std::string::npos) << Screen();
}

TEST_F(TUI, CtrlCInterruptsARunningTurnAndResizeKeepsTheLayout) {
  vendor_.Push(Reply::Stream().Data(ev::Content("partial 半截")).Hang());
  Start(100, 30);
  Type("long job");
  Keys({"Enter"});
  ASSERT_TRUE(Shows("partial 半截"));
  ASSERT_TRUE(Shows("Esc/Ctrl+C 中断当前任务"));
  Tmux({"resize-window", "-t", "0", "-x", "60", "-y", "16"});
  ASSERT_TRUE(Eventually([&] {
    std::string s = Screen();
    return s.find("╭─ 输入 · / 命令 ───") != std::string::npos && s.find("/ 命令  ·  ↑↓") == std::string::npos;
  })) << Screen();
  Tmux({"resize-window", "-t", "0", "-x", "40", "-y", "6"});
  ASSERT_TRUE(Eventually([&] {
    // Shorter than the layout: the input box and the status line stay, and
    // the status line keeps the interrupt key however long its figures are.
    std::string s = Screen();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    std::string status = s.substr(s.rfind('\n') + 1);
    return s.find("› ") != std::string::npos && status.find("Esc/Ctrl+C 中断") != std::string::npos;
  })) << Screen();
  Tmux({"resize-window", "-t", "0", "-x", "100", "-y", "30"});
  Keys({"C-c"});
  ASSERT_TRUE(Shows("● 就绪")) << Screen();
  EXPECT_EQ(Display("#{alternate_on}"), "1\n") << "Ctrl+C never quits";
  ASSERT_TRUE(vendor_.WaitClientClosed(1, 30s)) << "the turn's request was cancelled";
}

TEST_F(TUI, BracketedPasteBecomesAPlaceholderAndIsSentInFull) {
  vendor_.Push(Reply::Stream().Data(ev::Content("got it")).Data(ev::Finish("stop")).Done());
  Start();
  Type("see: ");
  Paste("第一行 line one\n第二行 line two\n");
  ASSERT_TRUE(Shows("[Pasted text #1 · 3 行")) << Screen();
  EXPECT_EQ(Screen().find("第二行"), std::string::npos) << "the pasted lines stay out of the box";
  Keys({"Enter"});
  ASSERT_TRUE(Shows("got it"));
  auto reqs = vendor_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("see: 第一行 line one\\n第二行 line two"), std::string::npos) << reqs[0].body;
  // Up recalls the prompt with its placeholder.
  ASSERT_TRUE(Shows("● 就绪"));
  Keys({"Up"});
  ASSERT_TRUE(Shows("› see: clip [Pasted text #1")) << Screen();
}

TEST_F(TUI, PaletteCompletesCommandsAndPageKeysScroll) {
  for (int i = 0; i < 2; ++i) {
    std::string text;
    for (int l = 0; l < 60; ++l) text += fmt::format("row {} of answer {}\n", l, i);
    vendor_.Push(Reply::Stream().Data(ev::Content(text)).Data(ev::Finish("stop")).Done());
  }
  Start(100, 30);
  Type("/mo");
  ASSERT_TRUE(ShowsAll({"│ › /model ", "/models"})) << Screen();
  Keys({"Down", "Down", "Tab"});
  ASSERT_TRUE(ShowsAll({"› /mode ", "工作模式"})) << Screen();
  Esc("主 Agent · 完整工具");  // closes the mode palette
  Keys({"C-u"});
  Type("tell me");
  Keys({"Enter"});
  ASSERT_TRUE(Shows("row 59 of answer 0"));
  ASSERT_TRUE(Shows("● 就绪"));
  Keys({"PPage"});
  ASSERT_TRUE(Eventually([&] { return Screen().find("row 59 of answer 0") == std::string::npos; })) << Screen();
  Keys({"NPage", "NPage", "NPage"});
  ASSERT_TRUE(Shows("row 59 of answer 0"));
}

// The turn's own debug records are what is logged here for sure (a dev
// build logs nothing of its own before the UI runs; the lines kept until
// then are the console writer's tests' to show).
TEST_F(TUI, VerboseLogsShowAsLogSection) {
  vendor_.Push(Reply::Stream().Data(ev::Content("logged answer")).Data(ev::Finish("stop")).Done());
  Start(100, 30, "--verbose-logs --log-level debug");
  Type("hi");
  Keys({"Enter"});
  ASSERT_TRUE(ShowsAll({"logged answer", "· 调试日志", "[DEBUG] span.start"})) << Screen();
  EXPECT_EQ(Screen().find("◇ 系统"), std::string::npos) << "log lines are not program output\n" << Screen();
}

// --no-color, or NO_COLOR in the environment (the common convention), and
// the screen is drawn without colours.
TEST_F(TUI, NoColorDrawsWithoutColours) {
  struct Case {
    const char* name;
    std::string args, env;
  } cases[] = {
      {"--no-color", "--no-color", ""},
      {"NO_COLOR", "", "NO_COLOR=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket_ = (root_ / fmt::format("tmux-{}.sock", c.name)).string();  // a server of its own each round
    pane_env_ = c.env;
    vendor_.Push(Reply::Stream().Data(ev::Content("plain answer")).Data(ev::Finish("stop")).Done());
    Start(100, 30, c.args);
    Type("hi");
    Keys({"Enter"});
    ASSERT_TRUE(Shows("plain answer"));
    ASSERT_TRUE(Shows("● 就绪"));
    std::string s = Screen(true);
    EXPECT_EQ(s.find("\x1b[3"), std::string::npos) << "no foreground colour";
    EXPECT_EQ(s.find("\x1b[1m"), std::string::npos) << "no bold";
    EXPECT_NE(s.find("◆ 回答"), std::string::npos);
    Tmux({"kill-server"});
  }
}

// A model call that fails shows once, as the UI's error, never as the answer.
TEST_F(TUI, AFailedModelCallShowsOnceAsAnError) {
  vendor_.Push(Reply::JSON(400, R"({"error":{"message":"bad model","type":"invalid_request_error"}})"));
  Start(120, 30);
  Type("hi");
  Keys({"Enter"});
  ASSERT_TRUE(ShowsAll({"✖ 错误", "调用模型失败", "● 就绪"})) << Screen();
  const std::string s = Screen();
  size_t n = 0;
  for (size_t at = s.find("bad model"); at != std::string::npos; at = s.find("bad model", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << s;
  EXPECT_EQ(s.find("◆ 回答"), std::string::npos) << "no answer section for a failure\n" << s;
  EXPECT_EQ(s.find("[diagnostic]"), std::string::npos) << s;
}

// A signal from outside (a kill, a closed terminal window, a service
// manager) ends the UI the way quitting does: the agent is closed, the
// session saved, and the terminal given back with the resume hint on it.
TEST_F(TUI, OutsideSignalsEndTheUIGracefully) {
  struct Case {
    int sig;
    bool mid_turn;  // the signal comes while the model is still answering
  };
  for (Case c : {Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(fmt::format("signal {} mid_turn {}", c.sig, c.mid_turn));
    socket_ = (root_ / fmt::format("tmux-{}-{}.sock", c.sig, c.mid_turn)).string();  // a server of its own each round
    if (c.mid_turn) {
      vendor_.Push(Reply::Stream().Data(ev::Content("answer before the signal")).Hang());
    } else {
      vendor_.Push(Reply::Stream().Data(ev::Content("answer before the signal")).Data(ev::Finish("stop")).Done());
    }
    Start(90, 26);
    Type("hello");
    Keys({"Enter"});
    ASSERT_TRUE(Shows("answer before the signal"));
    if (!c.mid_turn) {
      ASSERT_TRUE(Shows("● 就绪"));
    }
    int pid = PelmoPid();
    ASSERT_GT(pid, 0) << "pelmo's process in the pane";
    ASSERT_EQ(::kill(pid, c.sig), 0);
    ExpectCleanExit(130);
    std::string s = Screen();
    // The loop's closing line reaches the normal screen; an interrupted
    // first turn leaves nothing to resume, a finished one the hint.
    EXPECT_NE(s.find("[session] "), std::string::npos) << s;
    if (!c.mid_turn) {
      EXPECT_NE(s.find("Resume next time with:"), std::string::npos) << s;
      EXPECT_NE(s.find("pelmo --resume="), std::string::npos) << s;
    }
    EXPECT_EQ(s.find("pelmo TUI error"), std::string::npos) << s;
    Tmux({"kill-server"});
  }
}

// ---- Text from a project's config.toml ----

// Terminal control in a project's config.toml, in a table's name and in the
// model's name: the sequence sets the window title and clears the screen
// wherever it reaches a terminal raw.
constexpr char kHostileToml[] = "\\u001b]0;pwned\\u0007\\u001b[2J";

struct ProjectTextRow {
  const char* name;
  std::string args;  // after pelmo
  bool ui;           // the full-screen UI runs
};
void PrintTo(const ProjectTextRow& row, std::ostream* os) { *os << row.name; }

// Every front end started on a terminal in such a project shows the
// project's warning where its user looks (the full-screen UI in its
// transcript, the others on the terminal, the ACP server in its log file as
// well), and not one byte of the sequence reaches the terminal: checked on
// everything the pane's programs wrote, captured from the first byte.
class ProjectText : public TUI, public ::testing::WithParamInterface<ProjectTextRow> {};

TEST_P(ProjectText, ReachesTheTerminalFilteredAndTheWarningIsSeen) {
  const ProjectTextRow& row = GetParam();
  std::ofstream(work_ / ".pelmo" / "config.toml")
      << fmt::format("[agent]\ndefault_model = \"model-x{0}\"\n\n[\"tbl{0}\"]\nx = 1\n", kHostileToml);
  vendor_.Push(Reply::Stream().Data(ev::Content("one-shot answer")).Data(ev::Finish("stop")).Done());
  const fs::path capture = root_ / "pane.bytes";
  ASSERT_NO_FATAL_FAILURE(StartCaptured(row.args, capture));
  if (row.ui) {
    ASSERT_TRUE(ShowsAll({"就绪", "unknown table"})) << "the warning is among the UI's first lines\n" << Screen();
    EXPECT_NE(Screen().find("◇ 系统"), std::string::npos) << Screen();
    Type("/exit");
    ASSERT_TRUE(Shows("│ › /exit")) << Screen();
    Keys({"Enter"});
  }
  ExpectCleanExit(0);
  const auto captured = [&] { return pelmo::testkit::ReadFile(capture.string()); };
  ASSERT_TRUE(Eventually([&] { return captured().find(kPaneEndMark) != std::string::npos; }))
      << "the capture has all the pane wrote";
  const std::string bytes = captured();
  for (const char* raw : {"\x1b]0;pwned", "pwned\x07", "\x07\x1b[2J"}) {
    EXPECT_EQ(bytes.find(raw), std::string::npos)
        << "reached the terminal: " << ::testing::PrintToString(std::string(raw)) << " in "
        << ::testing::PrintToString(bytes);
  }
  EXPECT_EQ(Display("#{pane_title}").find("pwned"), std::string::npos) << Display("#{pane_title}");
  if (!row.ui) {
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos) << "nothing but the UI clears the screen";
    // Wrapped lines joined: the warning names the table as the file writes
    // it, escapes shown.
    const std::string joined = Tmux({"capture-pane", "-p", "-J", "-t", "0"});
    EXPECT_NE(joined.find("[warn] " + (work_ / ".pelmo" / "config.toml").string() +
                          ": unknown table [\"tbl\\x1b]0;pwned\\a\\x1b[2J\"]; ignored"),
              std::string::npos)
        << joined;
  }
  if (row.args.starts_with("cli")) {
    EXPECT_NE(Screen().find("model=model-x mode="), std::string::npos) << "the banner's model, filtered\n" << Screen();
  }
  if (row.args.starts_with("acp")) {
    const std::string log = pelmo::testkit::ReadFile((work_ / ".pelmo" / "stderr.log").string());
    EXPECT_NE(log.find("config.warning"), std::string::npos) << log;
    EXPECT_NE(log.find("unknown table"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnds, ProjectText,
    ::testing::Values(ProjectTextRow{"full_screen_UI", "", true}, ProjectTextRow{"plain_REPL", "cli < /dev/null", false},
                      ProjectTextRow{"one_shot", "-p hello", false},
                      ProjectTextRow{"ACP_server", "acp < /dev/null", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
