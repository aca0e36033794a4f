// The terminal is given back in a usable state however the UI ends: the
// probe program runs a session on a pseudo-terminal and ends normally, by a
// signal or by a crash, and we look at the terminal afterwards.
#include "pkg/tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
#include "pkg/platform/pty.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::tui {
namespace {

using namespace std::chrono_literals;

class Probe {
 public:
  explicit Probe(const std::string& mode) {
    auto t = platform::OpenPseudoTerminal();
    EXPECT_TRUE(t.has_value());
    pty_ = std::move(*t);
    platform::SpawnOptions so;
    so.argv = {RESTORE_PROBE_BIN, mode};
    so.tty_path = pty_.secondary_path;
    auto p = platform::Spawn(so);
    EXPECT_TRUE(p.has_value());
    proc_ = std::move(*p);
  }

  // Reads the primary side until pred holds of all output so far.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred) {
    return testkit::Eventually([&] {
      Drain();
      return pred(out_);
    });
  }
  void Drain() {
    char buf[4096];
    pollfd pfd{pty_.primary.get(), POLLIN, 0};
    while (::poll(&pfd, 1, 50) > 0) {
      ssize_t n = ::read(pty_.primary.get(), buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  termios Attrs() {
    termios t{};
    EXPECT_EQ(::tcgetattr(pty_.secondary.get(), &t), 0);
    return t;
  }
  platform::ExitStatus Wait() {
    auto st = proc_->Wait(kit::Context::Background());
    EXPECT_TRUE(st.has_value());
    Drain();
    return *st;
  }
  platform::Process& proc() { return *proc_; }
  const std::string& out() const { return out_; }

 private:
  platform::PseudoTerminal pty_;
  std::unique_ptr<platform::Process> proc_;
  std::string out_;
};

bool Cooked(const termios& t) { return (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG); }
bool Raw(const termios& t) { return !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON) && !(t.c_lflag & ISIG); }

// What leaving writes last: the cursor shown and the normal screen back.
bool EndsRestored(const std::string& out) {
  size_t leave = out.rfind("\x1b[?1049l");
  size_t enter = out.rfind("\x1b[?1049h");
  return leave != std::string::npos && (enter == std::string::npos || enter < leave) &&
         out.find("\x1b[?25h") != std::string::npos && out.rfind("\x1b[?2004l") != std::string::npos;
}

TEST(TerminalSessionTest, RestoredAfterEveryWayOut) {
  struct Case {
    const char* mode;
    int signal;      // sent after READY; 0: none
    int end_signal;  // how the probe must end; 0: exit 0
  } cases[] = {
      {"normal", 0, 0},
      {"wait", SIGTERM, SIGTERM},
      {"wait", SIGHUP, SIGHUP},
      {"wait", SIGINT, SIGINT},
      {"crash", 0, SIGSEGV},
      {"abort", 0, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    Probe p(c.mode);
    ASSERT_TRUE(p.ReadUntil([](const std::string& s) { return s.find("READY") != std::string::npos; }));
    // Entered: alternate screen, hidden cursor, bracketed paste, raw mode.
    EXPECT_NE(p.out().find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(p.out().find("\x1b[?25l"), std::string::npos);
    EXPECT_NE(p.out().find("\x1b[?2004h"), std::string::npos);
    if (c.signal != 0) {
      EXPECT_TRUE(Raw(p.Attrs()));
      p.proc().Signal(c.signal);
    }
    auto st = p.Wait();
    EXPECT_EQ(st.term_signal, c.end_signal);
    if (c.end_signal == 0) {
      EXPECT_EQ(st.exit_code, 0);
    }
    EXPECT_TRUE(Cooked(p.Attrs()));
    EXPECT_TRUE(EndsRestored(p.out())) << testing::PrintToString(p.out());
  }
}

TEST(TerminalSessionTest, StopRestoresAndContinueEntersAgain) {
  Probe p("stop");
  ASSERT_TRUE(p.ReadUntil([](const std::string& s) { return s.find("\r\n", s.find("READY")) != std::string::npos; }));
  const pid_t ui = std::stoi(p.out().substr(p.out().find("READY") + 6));
  ASSERT_TRUE(testkit::Eventually([&] { return Raw(p.Attrs()); }));
  ::kill(ui, SIGTSTP);
  // Stopped: the shell gets a usable terminal.
  EXPECT_TRUE(testkit::Eventually([&] { return Cooked(p.Attrs()); }));
  EXPECT_TRUE(p.ReadUntil([](const std::string& s) { return EndsRestored(s); }));
  ::kill(ui, SIGCONT);
  EXPECT_TRUE(p.ReadUntil([](const std::string& s) { return s.find("CONTINUED") != std::string::npos; }));
  EXPECT_TRUE(testkit::Eventually([&] { return Raw(p.Attrs()); }));
  // Entered again after the restore.
  EXPECT_GT(p.out().rfind("\x1b[?1049h"), p.out().find("\x1b[?1049l"));
  ::kill(ui, SIGTERM);
  auto st = p.Wait();
  EXPECT_EQ(st.term_signal, SIGTERM);
  EXPECT_TRUE(Cooked(p.Attrs()));
  EXPECT_TRUE(EndsRestored(p.out()));
}

// A program that shuts down on its own terms keeps its handler: the terminal
// is given back first, then the handler runs and the program ends itself.
TEST(TerminalSessionTest, OwnEndHandlerStillRunsAfterTheRestore) {
  Probe p("graceful");
  ASSERT_TRUE(p.ReadUntil([](const std::string& s) { return s.find("READY") != std::string::npos; }));
  ASSERT_TRUE(testkit::Eventually([&] { return Raw(p.Attrs()); }));
  p.proc().Signal(SIGTERM);
  auto st = p.Wait();
  EXPECT_EQ(st.term_signal, 0);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_TRUE(Cooked(p.Attrs()));
  ASSERT_NE(p.out().find("GRACEFUL"), std::string::npos) << testing::PrintToString(p.out());
  EXPECT_TRUE(EndsRestored(p.out().substr(0, p.out().find("GRACEFUL"))));
}

TEST(TerminalSessionTest, OneSessionAtATimeAndPipesAreReadAsTheyAre) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto s = TerminalSession::Start(p[0], p[1], TerminalModes{});
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->Raw());
  EXPECT_FALSE(TerminalSession::Start(p[0], p[1], TerminalModes{}).has_value());
  (*s)->Restore();
  auto again = TerminalSession::Start(p[0], p[1], TerminalModes{});
  EXPECT_TRUE(again.has_value());
  again->reset();
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace pelmo::tui
