/*
 * Runs LineReader on the read end of a pipe and checks what reaches its two channels: lines,
 * refused or whole, on one and the end of input on the other. ReadAllLines stands in for the
 * consuming loop and collects until the end shows. The tests cover splitting and the length limit,
 * stopping while the input is silent, and a thread starter that fails once.
 */
#include "pkg/repl/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace pelmo::repl {
namespace {

using namespace std::chrono_literals;

// Lines as the loop would receive them, until end of input.
struct Got {
  std::vector<std::string> lines;
  int refused = 0;
};

// The select is rebuilt for each event, so the 60 s limit restarts each round and bounds silence,
// not the whole read. Running into it returns what was collected so far, and the caller's
// comparison decides.
Got ReadAllLines(std::shared_ptr<kit::Channel<InputLine>> lines, std::shared_ptr<kit::Channel<int>> eof) {
  Got g;
  for (;;) {
    bool done = false;
    kit::Select sel;
    sel.Recv(lines, [&](kit::RecvResult<InputLine> r) {
      if (!r.ok()) return;
      if (r.value->too_long) {
        ++g.refused;
      } else {
        g.lines.push_back(r.value->text);
      }
    });
    // The result is ignored because closing the channel ends the read just as a value would.
    sel.Recv(eof, [&](kit::RecvResult<int>) { done = true; });
    sel.After(60s, [&] { done = true; });
    sel.Wait();
    if (done) return g;
  }
}

TEST(LineReader, SplitsLinesDropsOneCarriageReturnAndRefusesOverlongLines) {
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    std::vector<std::string> want;
    int refused;
  };
  const Case cases[] = {
      {"plain lines and a last one without a break", "a\nb\r\n  c \n\nlast", 100, {"a", "b", "  c ", "", "last"}, 0},
      {"only one carriage return goes", "x\r\r\n", 100, {"x\r"}, 0},
      {"over-long line refused, the next one still comes", std::string(50, 'x') + "\nnext\n", 10, {"next"}, 1},
      {"over-long last line without a break", "ok\n" + std::string(50, 'y'), 10, {"ok"}, 1},
      {"a line of exactly the limit is taken", std::string(10, 'z') + "\n", 10, {std::string(10, 'z')}, 0},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto lines = std::make_shared<kit::Channel<InputLine>>(0);
    auto eof = std::make_shared<kit::Channel<int>>(0);
    LineReader r(p[0], c.max, lines, eof);
    r.Start();
    // Written before anyone takes lines: the longest input is 56 bytes, which fits in the pipe, so
    // this cannot block. Closing the write end afterwards is what gives the reader its end of
    // input.
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(p[1]);
    Got g = ReadAllLines(lines, eof);
    EXPECT_EQ(g.lines, c.want) << c.name;
    EXPECT_EQ(g.refused, c.refused) << c.name;
    // Stop comes before closing the read end, so the reader is not left using a closed descriptor
    // number.
    r.Stop();
    ::close(p[0]);
  }
}

TEST(LineReader, StopWakesAReaderBlockedOnSilentInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto lines = std::make_shared<kit::Channel<InputLine>>(0);
  auto eof = std::make_shared<kit::Channel<int>>(0);
  {
    // The write end stays open past this scope, so only the destructor can end the reader, not end
    // of input.
    LineReader r(p[0], 100, lines, eof);
    r.Start();
    // Also one line waiting for a loop that never takes it.
    ASSERT_EQ(::write(p[1], "x\n", 2), 2);
  }  // the destructor stops and joins; a hang fails by the test's time-out
  EXPECT_TRUE(eof->Closed());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(LineReader, AThreadThatCannotStartIsAnErrorAndLaterStartsMayTryAgain) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto lines = std::make_shared<kit::Channel<InputLine>>(0);
  auto eof = std::make_shared<kit::Channel<int>>(0);
  // The first Start sees 1 and fails, leaving 0; the second sees 0 and gets a real thread.
  int refusals = 1;
  LineReader r(p[0], 100, lines, eof, [&](std::function<void()> body) -> errs::Result<std::thread> {
    if (refusals-- > 0) return errs::Fail("out of threads");
    return kit::TaskGroup::StartThread(std::move(body));
  });
  auto st = r.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("out of threads"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(eof->Closed()) << "nothing was read: the caller decides what the missing input means";
  ASSERT_TRUE(r.Start());
  ASSERT_EQ(::write(p[1], "a\n", 2), 2);
  ::close(p[1]);
  EXPECT_EQ(ReadAllLines(lines, eof).lines, std::vector<std::string>{"a"});
  r.Stop();
  ::close(p[0]);
}

}  // namespace
}  // namespace pelmo::repl
