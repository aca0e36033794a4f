#include "pkg/platform/terminal_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/fd.h"
#include "pkg/platform/pty.h"

namespace pelmo::platform {
namespace {

// Two descriptors of one terminal (as standard output and standard error
// are), and what the terminal received.
class TerminalLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = OpenPseudoTerminal();
    ASSERT_TRUE(t) << t.error().Text();
    term_ = std::move(*t);
    out_.reset(::dup(term_.secondary.get()));
    err_.reset(::dup(term_.secondary.get()));
    ASSERT_TRUE(out_ && err_);
    // Raw: the line discipline neither echoes nor turns "\n" into "\r\n".
    struct termios tio {};
    ASSERT_EQ(::tcgetattr(out_.get(), &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(out_.get(), TCSANOW, &tio), 0);
    // Whatever an earlier test left open is ended on a descriptor no test reads.
    EndTerminalLine(out_.get());
    Drain();
  }

  void Write(const UniqueFd& fd, std::string_view data) {
    int written = -1;
    WriteOnTerminal(fd.get(), data, [&] { written = WriteAll(fd.get(), data); });
    ASSERT_EQ(written, 0);
  }

  // What the terminal shows of everything written so far: a mark written
  // last (behind the notes' back) arrives after all of it.
  std::string Drain() {
    static constexpr char kMark = '\x01';
    EXPECT_EQ(WriteAll(out_.get(), std::string_view(&kMark, 1)), 0);
    std::string got;
    char buf[256];
    while (got.empty() || got.back() != kMark) {
      pollfd p{term_.primary.get(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) {
        ADD_FAILURE() << "the terminal never showed the mark; got " << got;
        return got;
      }
      const ssize_t n = ::read(term_.primary.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    got.pop_back();
    return got;
  }

  PseudoTerminal term_;
  UniqueFd out_, err_;
};

TEST_F(TerminalLineTest, ARecordOnTheOtherDescriptorStartsOnALineOfItsOwn) {
  struct Step {
    bool on_out;
    std::string data;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool end_at_exit;
    std::string shown;
  };
  const Case cases[] = {
      {"an answer without its line feed, then a log record",
       {{true, "Short answer here."}, {false, "16:31 [INFO] agent.usage\n"}}, false,
       "Short answer here.\n16:31 [INFO] agent.usage\n"},
      {"an answer streamed in pieces is not broken up",
       {{true, "Short "}, {true, "answer"}, {true, " here."}}, false, "Short answer here."},
      {"a finished line is not followed by an empty one",
       {{true, "done\n"}, {false, "record\n"}}, false, "done\nrecord\n"},
      {"the end of output ends an open line", {{true, "answer"}}, true, "answer\n"},
      {"the end of output adds nothing after a finished line", {{true, "answer\n"}}, true, "answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& s : c.steps) Write(s.on_out ? out_ : err_, s.data);
    if (c.end_at_exit) EndTerminalLine(out_.get());
    EXPECT_EQ(Drain(), c.shown);
    EndTerminalLine(out_.get());
    Drain();
  }
}

TEST_F(TerminalLineTest, WhatIsNotATerminalIsLeftByteExact) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  Write(out_, "open line on the terminal");
  int written = -1;
  WriteOnTerminal(w.get(), "piped", [&] { written = WriteAll(w.get(), "piped"); });
  ASSERT_EQ(written, 0);
  w.reset();
  std::string got;
  ASSERT_EQ(ReadAll(r.get(), got), 0);
  EXPECT_EQ(got, "piped");
  EXPECT_EQ(Drain(), "open line on the terminal");
}

}  // namespace
}  // namespace pelmo::platform
