// The runtime in a real terminal emulator (tmux): what the screen shows is
// exactly the frame the model drew, after typing, a paste, new lines and a
// resize; and the shell gets its normal screen and modes back afterwards.
#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::tui {
namespace {

class Tmux {
 public:
  Tmux() : dir_("tuitmux") {}
  ~Tmux() { Run({"kill-server"}); }

  platform::ProcessResult Run(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.argv = {"tmux", "-S", dir_ / "sock", "-f", "/dev/null"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.merge_stderr = true;
    cmd.env_overrides = {{"TERM", "xterm-256color"}};
    auto r = platform::Run(kit::Context::Background(), cmd);
    return r ? *r : platform::ProcessResult{};
  }
  // The visible pane, trailing blanks of every row removed.
  std::string Capture() {
    std::string out = Run({"capture-pane", "-p", "-t", "t"}).out;
    std::string clean;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(start, nl - start);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      clean += line + "\n";
      start = nl + 1;
    }
    return clean;
  }
  std::string Expected() { return testkit::ReadFile(dir_ / "expected"); }
  // The pane shows the model's last frame (and has settled on it).
  bool ShowsFrame(const std::string& must_contain) {
    return testkit::Eventually([&] {
      std::string want = Expected();
      return !want.empty() && want.find(must_contain) != std::string::npos && Capture() == want;
    });
  }
  std::string path(const std::string& name) { return dir_ / name; }

 private:
  testkit::TempDir dir_;
};

TEST(TmuxTest, ScreenMatchesTheFrameAndTheShellGetsItsTerminalBack) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  Tmux t;
  const std::string script = "echo BEFORE; '" + std::string(TUI_DEMO_BIN) + "' '" + t.path("expected") +
                             "'; echo AFTER $?; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*icanon'; "
                             "stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo'; sleep 120";
  auto started = t.Run({"new-session", "-d", "-s", "t", "-x", "60", "-y", "12", "sh", "-c", script});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  ASSERT_TRUE(t.ShowsFrame("ready 60x12")) << t.Capture() << "---\n" << t.Expected();

  t.Run({"send-keys", "-t", "t", "-l", "hello 中文"});
  ASSERT_TRUE(t.ShowsFrame("› hello 中文")) << t.Capture() << "---\n" << t.Expected();

  t.Run({"send-keys", "-t", "t", "Enter"});
  ASSERT_TRUE(t.ShowsFrame("> hello 中文")) << t.Capture() << "---\n" << t.Expected();

  // tmux pastes with the bracketed-paste markers the program asked for.
  t.Run({"set-buffer", "-b", "p", "line one\nline two"});
  t.Run({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  ASSERT_TRUE(t.ShowsFrame("paste 17 bytes")) << t.Capture() << "---\n" << t.Expected();

  t.Run({"send-keys", "-t", "t", "PageUp"});
  ASSERT_TRUE(t.ShowsFrame("key pgup")) << t.Capture() << "---\n" << t.Expected();

  t.Run({"resize-window", "-t", "t", "-x", "34", "-y", "9"});
  ASSERT_TRUE(t.ShowsFrame("ready 34x9")) << t.Capture() << "---\n" << t.Expected();

  t.Run({"send-keys", "-t", "t", "C-d"});
  ASSERT_TRUE(testkit::Eventually([&] { return t.Capture().find("AFTER 0") != std::string::npos; }));
  std::string screen = t.Capture();
  // The normal screen is back with what was on it, and the terminal modes.
  EXPECT_NE(screen.find("BEFORE"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("log line"), std::string::npos) << screen;
  EXPECT_TRUE(testkit::Eventually([&] {
    std::string s = t.Capture();
    return s.find("\nicanon\n") != std::string::npos && s.find("\necho\n") != std::string::npos;
  })) << t.Capture();
}

// Ctrl+Z under a shell with job control: the shell's screen comes back with
// the job stopped, and "fg" brings the UI back drawn in full.
TEST(TmuxTest, SuspendAndForeground) {
  if (!testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  Tmux t;
  auto started = t.Run({"new-session", "-d", "-s", "t", "-x", "60", "-y", "12", "env", "PS1=$ ", "bash", "--norc",
                        "--noprofile", "-i"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  ASSERT_TRUE(testkit::Eventually([&] { return t.Capture().find("$") != std::string::npos; }));
  t.Run({"send-keys", "-t", "t", "-l", "'" + std::string(TUI_DEMO_BIN) + "' '" + t.path("expected") + "'"});
  t.Run({"send-keys", "-t", "t", "Enter"});
  ASSERT_TRUE(t.ShowsFrame("ready 60x12")) << t.Capture() << "---\n" << t.Expected();
  t.Run({"send-keys", "-t", "t", "C-z"});
  ASSERT_TRUE(testkit::Eventually([&] { return t.Capture().find("Stopped") != std::string::npos; })) << t.Capture();
  EXPECT_EQ(t.Capture().find("log line"), std::string::npos) << t.Capture();
  t.Run({"send-keys", "-t", "t", "-l", "fg"});
  t.Run({"send-keys", "-t", "t", "Enter"});
  // Drawn again in full over the shell's screen (the size is read again on
  // continue, so the status reads "ready" once more).
  ASSERT_TRUE(t.ShowsFrame("ready 60x12")) << t.Capture() << "---\n" << t.Expected();
  t.Run({"send-keys", "-t", "t", "C-d"});
  ASSERT_TRUE(testkit::Eventually([&] { return t.Capture().find("log line") == std::string::npos; })) << t.Capture();
}

}  // namespace
}  // namespace pelmo::tui
