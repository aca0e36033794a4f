/*
 * Checks the byte ring and the terminal text helpers against exact expected values. The ring tests
 * compare what was written with what each offset still yields, covering data, start, total and
 * skipped. The text tests run tables of short inputs through the helpers that the session code
 * applies to raw output before showing it.
 */
#include <string>

#include <gtest/gtest.h>

#include "pkg/pty/ring_buffer.h"
#include "pkg/pty/text.h"

namespace pelmo::pty {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Each block of 26 bytes is the previous one shifted by a letter, so the text repeats only after
  // 676 bytes. 262144 is no multiple of that, so bytes misplaced by one ring length would show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(RingBufferTest, KeepsTheNewestBytesAndCountsEveryOne) {
  const std::string all = Pattern(614400);
  RingBuffer buf;
  // Uneven writes, so that some cross the end of the ring.
  for (size_t at = 0; at < all.size();) {
    // After 64 writes the position is 261952, so the 65th puts 192 bytes at the end of the ring
    // and 3901 at its front.
    const size_t n = std::min<size_t>(4093, all.size() - at);
    buf.Write(std::string_view(all).substr(at, n));
    at += n;
  }
  EXPECT_EQ(buf.Total(), 614400);
  RingRead r = buf.ReadFrom(0);
  EXPECT_EQ(r.total, 614400);
  EXPECT_EQ(r.start, 614400 - 262144);
  EXPECT_EQ(r.skipped, 614400 - 262144) << "a reader must learn how much it lost";
  EXPECT_EQ(r.data, all.substr(614400 - 262144));
  EXPECT_EQ(buf.ReadAll(), r.data);
  // A reader inside the retained window loses nothing.
  RingRead inside = buf.ReadFrom(600000);
  EXPECT_EQ(inside.skipped, 0);
  EXPECT_EQ(inside.data, all.substr(600000));
}

TEST(RingBufferTest, EdgeOffsetsAndOversizedWrites) {
  RingBuffer buf(10);
  // Nothing is allocated before the first write, so an empty ring must answer without touching its
  // storage.
  EXPECT_EQ(buf.ReadAll(), "");
  EXPECT_EQ(buf.ReadFrom(0).data, "");
  buf.Write("abcdefgh");
  EXPECT_EQ(buf.ReadAll(), "abcdefgh");
  // Two bytes fit at the end and two wrap to the front; the total becomes 12, so the oldest kept
  // offset is 2, the "c".
  buf.Write("ijkl");
  EXPECT_EQ(buf.ReadAll(), "cdefghijkl");
  EXPECT_EQ(buf.ReadFrom(11).data, "l");
  RingRead past = buf.ReadFrom(12);
  EXPECT_EQ(past.data, "");
  EXPECT_EQ(past.total, 12);
  EXPECT_EQ(buf.ReadFrom(50).data, "");
  buf.Write("0123456789ABCDEFGHIJ");  // twice the ring in one write
  EXPECT_EQ(buf.Total(), 32);
  EXPECT_EQ(buf.ReadAll(), "ABCDEFGHIJ");
  // The oldest kept offset is now 32 - 10 = 22, so a reader at 12 lost 10 bytes.
  EXPECT_EQ(buf.ReadFrom(12).skipped, 10);
}

// Some literals are split because a hex escape takes every hex digit after it: "\x0eb" would be
// one escape, not a shift followed by "b".
TEST(TextTest, StripANSI) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain text", "hello", "hello"},
      {"colour", "\x1b[1;31mred\x1b[0m", "red"},
      {"title, BEL end", "\x1b]0;title\x07$ ", "$ "},
      {"title, ST end", "\x1b]0;t\x1b\\x", "x"},
      {"private mode", "\x1b[?2004hbash$ ", "bash$ "},
      {"two-byte escapes and shifts", "\x1b" "=a\x0e" "b\x0f\x1b" "Mc\x1b" ">", "abc"},
      {"charset designation", "\x1b(Bplain", "plain"},
      {"title still open at the end", "ok\x1b]0;unfinished", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripANSI(c.in), c.want) << c.name;
}

// The result counts trailing bytes that later input could still complete. A stray continuation or
// invalid lead gives 0, since waiting would never mend it.
TEST(TextTest, IncompleteUTF8Tail) {
  struct Case {
    const char* name;
    std::string in;
    size_t want;
  } cases[] = {
      {"ascii", "abc", 0},
      {"complete two-byte", "\xc3\xa9", 0},
      {"lead of two-byte", "a\xc3", 1},
      {"two of three", "a\xe4\xb8", 2},
      {"one of three", "a\xe4", 1},
      {"three of four", "\xf0\x9f\x98", 3},
      {"complete four-byte", "\xf0\x9f\x98\x80", 0},
      {"stray continuation", "a\x80", 0},
      {"invalid lead", "a\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteUTF8Tail(c.in), c.want) << c.name;
  EXPECT_EQ(SanitizeUTF8("ok \xff!"), "ok \xEF\xBF\xBD!");
}

TEST(TextTest, TailLinesAndCountLines) {
  // The final newline ends "c" and opens no further line here, while CountLines below counts "a\n"
  // as 2.
  EXPECT_EQ(TailLines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(TailLines("a\r\nb\r\nc", 2), "b\r\nc") << "carriage returns stay";
  EXPECT_EQ(TailLines("a\nb", 5), "a\nb");
  EXPECT_EQ(TailLines("a\nb", 0), "");
  EXPECT_EQ(TailLines("", 3), "");
  EXPECT_EQ(TailLines("\x1b[32mgreen\x1b[0m\nx", 2), "green\nx");
  EXPECT_EQ(CountLines(""), 0);
  EXPECT_EQ(CountLines("a"), 1);
  EXPECT_EQ(CountLines("a\n"), 2);
}

}  // namespace
}  // namespace pelmo::pty
