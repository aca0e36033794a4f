/*
 * Checks the output helpers and HeadTailCapture with tables of exact strings, mostly on the edges:
 * text just at a limit, cuts inside a character, escape sequences that are incomplete. The capture
 * is tested here without starting a process, by feeding it chunks as a running command would.
 * Expected byte counts in the markers are worked out from the inputs, so a change to how a cut is
 * rounded shows up as a different number.
 */
#include <gtest/gtest.h>

#include "pkg/terminal/driver.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/shell/command_common.h"
#include "pkg/tools/shell/command_script.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;

TEST(StripAnsiTest, Table) {
  struct Case {
    std::string in, out;
    const char* fault;
  } cases[] = {
      {"\x1b[31mred\x1b[0m", "red", "colour codes"},
      {"\x1b[1;32;40mx\x1b[K", "x", "several parameters, erase line"},
      {"a\x1b" "7b\x1b" "8c", "abc", "ESC and one character"},
      {"a\x1b\nb", "ab", "ESC line feed counts as one character"},
      {"a\x1b\x1b[0mb", "a\x1b" "b", "ESC ESC: the first stays, the second starts a sequence"},
      {"\x1b[?25l", "\x1b[?25l", "private-mode sequences are outside the pattern"},
      {"tab\tand 中文", "tab\tand 中文", "nothing to strip"},
      {"end\x1b", "end\x1b", "a lone trailing ESC stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAnsi(c.in), c.out) << c.fault;
}

// The note before a tail says what came before it, in the driver's terms:
// lines it counted, or bytes whose lines it did not count and the lines
// after them.
TEST(WithLeftOutNoteTest, Table) {
  struct Case {
    const char* name;
    terminal::LeftOut left_out;
    std::string want;
  } cases[] = {
      {"nothing left out", {}, "9\n10"},
      {"lines", {8, "/j/output.log"},
       "[8 earlier lines left out; the last 2 follow. Full output: /j/output.log]\n9\n10"},
      {"lines, whole output not kept", {8, ""}, "[8 earlier lines left out; the last 2 follow]\n9\n10"},
      {"bytes", {0, "/j/output.log", 5000},
       "[5000 earlier bytes left out; the rest follows. Full output: /j/output.log]\n9\n10"},
      {"bytes and the lines after them", {57, "/j/output.log", 5000},
       "[5000 earlier bytes and the 57 lines after them left out; the last 2 follow. Full output: "
       "/j/output.log]\n9\n10"},
  };
  // The shown text is the same two lines in each case, so "the last 2" is counted from it, while
  // the other numbers come from LeftOut.
  for (const auto& c : cases) EXPECT_EQ(WithLeftOutNote("9\n10", c.left_out), c.want) << c.name;
}

TEST(HeadTailTest, Table) {
  EXPECT_EQ(HeadTail(std::string(50, 'a'), 50, 0.4), std::string(50, 'a')) << "at the limit: unchanged";
  std::string long_text = std::string(30, 'h') + std::string(40, 'm') + std::string(30, 't');
  // Of 100 bytes, 20 and 30 are kept. The 50 omitted are the last 10 'h' and all 40 'm'; the
  // marker's own length is not charged to the limit.
  EXPECT_EQ(HeadTail(long_text, 50, 0.4), std::string(20, 'h') + "\n... [50 bytes omitted] ...\n" + std::string(30, 't'));
  // Cuts land on character boundaries on both sides.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "中";  // 120 bytes
  std::string cut = HeadTail(wide, 50, 0.4);
  EXPECT_TRUE(textutil::ValidUTF8(cut)) << cut;
  // The head's 20 bytes would end inside the seventh character, so it backs up to 18, six
  // characters. The tail starts at 120 - 30 = 90, already a boundary, which leaves 90 - 18 = 72
  // omitted.
  EXPECT_EQ(cut, std::string("中中中中中中") + "\n... [72 bytes omitted] ...\n" + "中中中中中中中中中中");
}

TEST(MillisDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {1234567891ns, "1.234s"}, {87900us, "87ms"}, {123s + 500ms, "2m3.5s"}, {999us, "0s"}, {0ns, "0s"},
  };
  // Fractions of a millisecond are dropped, not rounded: 87900us gives 87ms and 999us gives 0s.
  for (const auto& c : cases) EXPECT_EQ(MillisDuration(c.d), c.want);
}

TEST(DaemonTimeoutHintTest, NamesTheTool) {
  EXPECT_EQ(DaemonTimeoutHint("python"),
            "[hint] python 同步执行超时。如果该命令是 daemon / server (nginx / mongod / node dev server / uvicorn / ...) "
            "这种不会主动退出的进程，请改用 bash_background_start 启动（没有该工具时用 pty_open 在伪终端中启动，"
            "再用 pty_read / pty_send 查看和操作）；前台 shell 工具只适合短命令。");
  // Only tools this build has: tessmux's auto verb answers with a refusal.
  EXPECT_EQ(DaemonTimeoutHint("bash").find("tessmux auto"), std::string::npos);
}

TEST(HeadTailCaptureTest, KeepsHeadAndTailWhileCounting) {
  struct Case {
    size_t head, tail;
    std::vector<std::string> chunks;
    std::string want;
    uint64_t total;
  } cases[] = {
      {4, 4, {"abc", "def"}, "abcdef", 6},
      {4, 6, {"0123456789"}, "0123456789", 10},
      {4, 4, {"0123", "4567", "89ABCDEF"}, "0123\n... [8 bytes omitted] ...\nCDEF", 16},
      {4, 4, {std::string(1000, 'x'), "head?", "TAIL"}, "xxxx\n... [1001 bytes omitted] ...\nTAIL", 1009},
      {0, 0, {"all dropped"}, "\n... [11 bytes omitted] ...\n", 11},
  };
  for (const auto& c : cases) {
    HeadTailCapture cap(c.head, c.tail);
    // In the third case "0123" fills the head, "4567" waits in the tail, and the last chunk makes
    // the tail 12 bytes. That is over twice its cap of 4, so it is trimmed to "CDEF", leaving 16 -
    // 4 - 4 = 8 omitted.
    for (const auto& chunk : c.chunks) cap.Write(chunk);
    EXPECT_EQ(cap.total(), c.total);
    EXPECT_EQ(cap.Text(), c.want);
  }
}

TEST(HeadTailCaptureTest, DecodesEachPartAndSkipsACutCharacter) {
  HeadTailCapture cap(3, 5);
  cap.Write("\xd6\xd0");  // GBK in the head
  cap.Write(std::string(20, '-'));
  cap.Write("\xb8\xad\xe6\x96\x87");  // the tail starts inside a UTF-8 character
  // 27 bytes went in and 3 + 5 were kept, so 19 are omitted. The two continuation bytes skipped at
  // the start of the tail are not added to that number.
  EXPECT_EQ(cap.Text(), "中-\n... [19 bytes omitted] ...\n文");
}

}  // namespace
}  // namespace pelmo::tools::builtin
