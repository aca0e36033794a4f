#include "pkg/platform/terminal_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/fd.h"
#include "pkg/platform/pty.h"
#include "pkg/testkit/testkit.h"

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
    EndOpenLine(out_.get());
    Drain();
  }

  void Write(const UniqueFd& fd, std::string_view data) {
    int written = -1;
    SharedWrite(fd.get(), data, [&] { written = WriteAll(fd.get(), data); });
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
    if (c.end_at_exit) EndOpenLine(out_.get());
    EXPECT_EQ(Drain(), c.shown);
    EndOpenLine(out_.get());
    Drain();
  }
}

TEST_F(TerminalLineTest, APlaceWrittenThroughOneDescriptorIsLeftByteExact) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  Write(out_, "open line on the terminal");
  int written = -1;
  SharedWrite(w.get(), "piped", [&] { written = WriteAll(w.get(), "piped"); });
  ASSERT_EQ(written, 0);
  EndOpenLine(w.get());
  SharedWrite(w.get(), "\n", [&] { written = WriteAll(w.get(), "\n"); });
  EndOpenLine(w.get());  // a place at the start of a line
  w.reset();
  std::string got;
  ASSERT_EQ(ReadAll(r.get(), got), 0);
  EXPECT_EQ(got, "piped\n\n") << "ended once, by the one who asked";
  EXPECT_EQ(Drain(), "open line on the terminal");
}

// Standard output and error merged into one pipe (2>&1): the same rules as
// on a terminal, byte for byte, since both reach one reader.
class SharedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    read_.reset(p[0]);
    out_.reset(p[1]);
    err_.reset(::dup(p[1]));
    ASSERT_TRUE(err_);
  }

  void Write(const UniqueFd& fd, std::string_view data) {
    SharedWrite(fd.get(), data, [&] { ASSERT_EQ(WriteAll(fd.get(), data), 0); });
  }

  std::string Finish() {
    out_.reset();
    err_.reset();
    std::string got;
    EXPECT_EQ(ReadAll(read_.get(), got), 0);
    return got;
  }

  UniqueFd read_, out_, err_;
};

TEST_F(SharedPipeTest, ARecordOnTheOtherDescriptorStartsOnALineOfItsOwn) {
  Write(out_, "DONE");
  Write(err_, "23:54:37.606 [INFO] agent.usage\n");
  // The answer's own end comes after the record ended its line: no empty line.
  EndOpenLine(out_.get());
  Write(err_, "[usage] in=1\n");
  Write(out_, "next");
  EndOpenLine(out_.get());
  EXPECT_EQ(Finish(), "DONE\n23:54:37.606 [INFO] agent.usage\n[usage] in=1\nnext\n");
}

// A process may write to many places in its life (pipes made and closed):
// the places it wrote to before, each at the start of a line, do not crowd
// out the one it writes to now.
TEST_F(SharedPipeTest, PlacesWrittenBeforeDoNotCrowdOutTheOneInUse) {
  for (int i = 0; i < 40; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd r(p[0]), w(p[1]);
    SharedWrite(w.get(), "line\n", [&] { ASSERT_EQ(WriteAll(w.get(), "line\n"), 0); });
  }
  Write(out_, "DONE");
  Write(err_, "record\n");
  EndOpenLine(out_.get());
  EXPECT_EQ(Finish(), "DONE\nrecord\n");
}

// The record is written from another thread while the answer streams: no
// record may land between a piece of answer and the note of where it left
// the line, whatever the timing.
TEST_F(SharedPipeTest, RecordsFromAnotherThreadNeverLandInsideALine) {
  constexpr int kPieces = 2000;
  std::string got;
  std::thread reader([&] { EXPECT_EQ(ReadAll(read_.get(), got), 0); });
  std::thread logger([&] {
    for (int i = 0; i < kPieces; ++i) Write(err_, "R\n");
  });
  for (int i = 0; i < kPieces; ++i) Write(out_, "ab");
  logger.join();
  EndOpenLine(out_.get());
  out_.reset();
  err_.reset();
  reader.join();
  size_t records = 0;
  for (size_t at = 0; at < got.size();) {
    const size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "the output ends its last line";
    const std::string_view line(got.data() + at, nl - at);
    if (line == "R") {
      ++records;
    } else {
      EXPECT_EQ(line.find('R'), std::string_view::npos) << "a record inside the line " << line;
    }
    at = nl + 1;
  }
  EXPECT_EQ(records, static_cast<size_t>(kPieces));
}

TEST(ColorOnTest, OnlyATerminalAndOnlyWhenTheUserDidNotSayNo) {
  auto t = OpenPseudoTerminal();
  ASSERT_TRUE(t) << t.error().Text();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  testkit::ScopedEnv env = testkit::ScopedEnv::Saving("NO_COLOR");
  struct Case {
    const char* what;
    int fd;
    bool flag;
    const char* no_color;  // nullptr: unset
    bool want;
  } cases[] = {
      {"a terminal", t->secondary.get(), false, nullptr, true},
      {"a terminal, NO_COLOR empty", t->secondary.get(), false, "", true},
      {"a terminal, NO_COLOR=1", t->secondary.get(), false, "1", false},
      {"a terminal, --no-color", t->secondary.get(), true, nullptr, false},
      {"a pipe", w.get(), false, nullptr, false},
      {"no descriptor", -1, false, nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.no_color == nullptr) {
      env.Unset("NO_COLOR");
    } else {
      env.Set("NO_COLOR", c.no_color);
    }
    EXPECT_EQ(ColorOn(c.fd, c.flag), c.want) << c.what;
  }
}

}  // namespace
}  // namespace pelmo::platform
