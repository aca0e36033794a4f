#include "pkg/tui/program.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/platform/pty.h"
#include "pkg/kit/channel.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tui/spinner.h"

namespace pelmo::tui {
namespace {

using namespace std::chrono_literals;

struct Note {
  std::string text;
};

// Records what reaches it; quits on "q"; answers "t" with a tick and "b"
// with a command that blocks until the program ends.
class Recorder : public Model {
 public:
  Cmd Init() override {
    return Batch({[] { return Msg(Note{"init"}); }, Cmd{}, spinner.Tick()});
  }
  Cmd Update(const Msg& msg) override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      seen.push_back("key:" + k->Name());
      if (k->Name() == "q") return Quit();
      if (k->Name() == "t") return Tick(10ms, [](auto) { return Msg(Note{"ticked"}); });
    } else if (auto* n = std::any_cast<Note>(&msg)) {
      seen.push_back("note:" + n->text);
    } else if (auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      seen.push_back("size:" + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (auto* p = std::any_cast<PasteMsg>(&msg)) {
      seen.push_back("paste:" + p->text);
    } else if (spinner.Update(msg)) {
      ++ticks;
      if (ticks < 3) return spinner.Tick();  // ticks only while asked for
    }
    ++updates;
    return {};
  }
  Frame View() override {
    std::lock_guard<std::mutex> lock(mu);
    return {"updates " + std::to_string(updates) + "\nstatus " + spinner.View(), "Title"};
  }
  bool Saw(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }

  std::mutex mu;
  std::vector<std::string> seen;
  int updates = 0;
  int ticks = 0;
  Spinner spinner;
};

struct Harness {
  Harness() {
    EXPECT_EQ(::pipe(in), 0);
    out = std::tmpfile();
  }
  ~Harness() {
    if (in[1] >= 0) ::close(in[1]);
    ::close(in[0]);
    std::fclose(out);
  }
  void Type(std::string_view s) { EXPECT_EQ(::write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string Output() {
    std::fflush(out);
    std::string s;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fileno(out), buf, sizeof buf, off)) > 0) {
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }
  ProgramOptions Options(kit::Context ctx = kit::Context::Background()) {
    ProgramOptions o;
    o.input_fd = in[0];
    o.output_fd = fileno(out);
    o.manage_terminal = false;
    o.fallback_width = 30;
    o.fallback_height = 5;
    o.ctx = ctx;
    return o;
  }
  int in[2] = {-1, -1};
  std::FILE* out = nullptr;
};

TEST(ProgramTest, KeysCommandsTicksAndMessagesFromOtherThreads) {
  Harness h;
  Recorder m;
  Program p(m, h.Options());
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:init") && m.Saw("size:30x5"); }));
  h.Type("ab\x1b[200~x\ry\x1b[201~");
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("key:b") && m.Saw("paste:x\ry"); }));
  // A lone ESC is a key once no more bytes follow.
  h.Type("\x1b");
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("key:esc"); }));
  h.Type("t");
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:ticked"); }));
  std::thread other([&] { p.Send(Note{"from another thread"}); });
  other.join();
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:from another thread"); }));
  // The spinner's chain stops once the model stops asking.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> lock(m.mu);
    return m.ticks == 3;
  }));
  h.Type("q");
  run.join();
  std::string out = h.Output();
  EXPECT_NE(out.find("\x1b]2;Title\x07"), std::string::npos);
  EXPECT_NE(out.find("updates"), std::string::npos);
  EXPECT_EQ(m.ticks, 3);
  // After the end, sends are dropped.
  p.Send(Note{"late"});
  EXPECT_FALSE(m.Saw("note:late"));
}

TEST(ProgramTest, EndsWithItsContextAndOnInputEndKeepsRunning) {
  Harness h;
  Recorder m;
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  Program p(m, h.Options(ctx));
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:init"); }));
  // End of input is not the end of the program.
  ::close(h.in[1]);
  h.in[1] = -1;
  p.Send(Note{"still here"});
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:still here"); }));
  cancel();
  run.join();
}

TEST(ProgramTest, QuitFromAnotherThreadAndTickGivesUpWhenTheProgramEnds) {
  Harness h;
  Recorder m;
  Program p(m, h.Options());
  std::atomic<bool> tick_returned{false};
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("note:init"); }));
  p.Send(BatchMsg{{[&]() -> Msg {
    Msg r = Tick(1h, [](auto) { return Msg(Note{"never"}); })();
    tick_returned = true;
    return r;
  }}});
  p.Quit();
  run.join();
  EXPECT_TRUE(testkit::Eventually([&] { return tick_returned.load(); }));
  EXPECT_FALSE(m.Saw("note:never"));
}

// Counts notes; "hold" stalls the loop until the gate opens; "spawn" asks
// for more commands than may run at once, each held by the same gate.
class Staller : public Model {
 public:
  explicit Staller(std::shared_ptr<kit::Channel<int>> gate) : gate_(std::move(gate)) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    auto* n = std::any_cast<Note>(&msg);
    if (n == nullptr) return {};
    if (n->text == "hold") {
      holding = true;
      (void)gate_->Recv(kit::Context::Background());
    }
    if (n->text == "spawn") {
      std::vector<Cmd> cmds;
      for (size_t i = 0; i < kMaxCommands + 6; ++i) {
        cmds.push_back([this]() -> Msg {
          ++running;
          (void)gate_->Recv(kit::Context::Background());
          return Note{"ran"};
        });
      }
      return Batch(std::move(cmds));
    }
    if (n->text == "ran") ++ran;
    ++notes;
    return {};
  }
  Frame View() override { return {}; }

  std::shared_ptr<kit::Channel<int>> gate_;
  std::atomic<size_t> notes{0}, running{0}, ran{0};
  std::atomic<bool> holding{false};
};

TEST(ProgramTest, AStalledLoopHoldsSendersAtTheBoundAndLosesNothing) {
  Harness h;
  auto gate = kit::MakeChannel<int>(0);
  Staller m(gate);
  Program p(m, h.Options());
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  p.Send(Note{"hold"});
  // Until the loop runs, a send never waits (nobody could drain the queue):
  // the bound holds senders only once the loop has taken "hold".
  ASSERT_TRUE(testkit::Eventually([&] { return m.holding.load(); }));
  const size_t total = kMaxQueued + 50;
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    for (size_t i = 0; i < total; ++i) {
      p.Send(Note{"n"});
      ++sent;
    }
  });
  // "hold" is taken by the stalled loop; the queue then fills to its bound.
  ASSERT_TRUE(testkit::Eventually([&] { return sent.load() >= kMaxQueued; }));
  EXPECT_LT(sent.load(), total) << "the sender ran past the bound while the loop stood still";
  gate->Close();
  sender.join();
  ASSERT_TRUE(testkit::Eventually([&] { return m.notes.load() == total + 1; })) << m.notes.load();
  p.Quit();
  run.join();
}

TEST(ProgramTest, CommandsBeyondTheBoundWaitForASlot) {
  Harness h;
  auto gate = kit::MakeChannel<int>(0);
  Staller m(gate);
  Program p(m, h.Options());
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  p.Send(Note{"spawn"});
  ASSERT_TRUE(testkit::Eventually([&] { return m.running.load() >= kMaxCommands; }));
  EXPECT_EQ(m.running.load(), kMaxCommands) << "more commands ran at once than the bound";
  gate->Close();
  ASSERT_TRUE(testkit::Eventually([&] { return m.ran.load() == kMaxCommands + 6; })) << m.ran.load();
  p.Quit();
  run.join();
}

// On a real terminal: raw mode while running, the size read from the
// terminal, a window change delivered as a message, everything put back at
// the end.
TEST(ProgramTest, OnATerminalFollowsItsSize) {
  auto t = platform::OpenPseudoTerminal();
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(platform::ResizePseudoTerminal(t->primary.get(), 100, 30).has_value());
  Recorder m;
  ProgramOptions o;
  o.input_fd = t->secondary.get();
  o.output_fd = t->secondary.get();
  Program p(m, o);
  // Keep the primary side drained so frames never block.
  std::atomic<bool> stop{false};
  std::mutex screen_mu;
  std::string screen;
  std::thread reader([&] {
    char buf[4096];
    while (!stop) {
      ssize_t n = ::read(t->primary.get(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(screen_mu);
        screen.append(buf, static_cast<size_t>(n));
      }
      if (n <= 0) std::this_thread::sleep_for(5ms);
    }
  });
  auto on_screen = [&](std::string_view what) {
    std::lock_guard lock(screen_mu);
    return screen.find(what) != std::string::npos;
  };
  std::thread run([&] { EXPECT_TRUE(p.Run().has_value()); });
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("size:100x30"); }));
  termios attrs{};
  ASSERT_EQ(::tcgetattr(t->secondary.get(), &attrs), 0);
  EXPECT_FALSE(attrs.c_lflag & ECHO);
  ASSERT_TRUE(platform::ResizePseudoTerminal(t->primary.get(), 90, 20).has_value());
  // The window change reaches the foreground group of the terminal, which a
  // test is not; deliver it the same way by hand.
  ::raise(SIGWINCH);
  ASSERT_TRUE(testkit::Eventually([&] { return m.Saw("size:90x20"); }));
  // Ctrl+C is a key in raw mode, not a signal.
  ASSERT_EQ(::write(t->primary.get(), "\x03q", 2), 2);
  run.join();
  EXPECT_TRUE(m.Saw("key:ctrl+c"));
  ASSERT_EQ(::tcgetattr(t->secondary.get(), &attrs), 0);
  EXPECT_TRUE(attrs.c_lflag & ECHO);
  EXPECT_TRUE(attrs.c_lflag & ICANON);
  // What the program wrote may still sit in the terminal when it returns.
  EXPECT_TRUE(testkit::Eventually([&] { return on_screen("\x1b[?1049h") && on_screen("updates"); }));
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace pelmo::tui
