#include "pkg/textutil/display.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::textutil {
namespace {

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A log of 2000 lines of 50 bytes; lines 900.. hold `errors` error lines of
// error_len bytes instead.
std::string MakeLog(int errors, size_t error_len) {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    if (i >= 900 && i < 900 + errors) {
      line = fmt::format("ERROR step {:05} failed", i);
      line.resize(error_len - 1, '!');
    } else {
      line = fmt::format("INFO step {:05} all good", i);
      line.resize(49, '.');
    }
    out += line;
    out += '\n';
  }
  return out;
}

TEST(TruncateForDisplay, ShortLimitCutsAtCharacterStart) {
  const std::string nine = "一二三四五六七八九";  // 27 bytes
  EXPECT_EQ(TruncateForDisplay(nine, 10),
            "一二三\n... [truncated 18 bytes; call view_detail with the tool_use_id to see more]");
}

TEST(TruncateForDisplay, LimitBoundaries) {
  const std::string small(100, 'x');
  EXPECT_EQ(TruncateForDisplay(small, 100), small);
  EXPECT_NE(TruncateForDisplay(small, 99), small);
  EXPECT_EQ(TruncateForDisplay(small, 0), small);
  EXPECT_EQ(TruncateForDisplay(small, -1), small);
  const std::string big = MakeLog(0, 0);
  EXPECT_EQ(TruncateForDisplay(big, static_cast<int64_t>(big.size())), big);
  EXPECT_NE(TruncateForDisplay(big, static_cast<int64_t>(big.size()) - 1), big);
}

TEST(TruncateForDisplay, HeadHighlightsTailExactly) {
  // max 256: head and tail take up to 115 bytes each, the highlights 26.
  std::string head, tail;
  for (int i = 0; i < 14; ++i) head += fmt::format("head-{:02}\n", i);
  for (int i = 0; i < 14; ++i) tail += fmt::format("tail-{:02}\n", i);
  // The repeat of a picked line is passed over; "unable x" no longer fits.
  const std::string middle = "x error one\nplain\nx error one\nfatal: disk\nunable x\nend line\n";
  const std::string got = TruncateForDisplay(head + middle + tail, 256);
  EXPECT_EQ(got, head +
                     "... [truncated 60 bytes from middle; 2 notable line(s) below]\n"
                     "x error one\nfatal: disk\n"
                     "... [tail follows]\n" +
                     tail);
}

TEST(TruncateForDisplay, NoHighlightsGivesViewDetailNote) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += fmt::format("plain line {:02}\n", i);
  const std::string got = TruncateForDisplay(text, 256);
  EXPECT_NE(got.find("\n... [truncated "), std::string::npos);
  EXPECT_NE(got.find(" bytes; call view_detail with the tool_use_id to see more]\n"), std::string::npos);
  EXPECT_EQ(got.rfind("plain line 59\n"), got.size() - 14);
  EXPECT_EQ(got.find("plain line 00\n"), 0u);
}

TEST(TruncateForDisplay, HighlightsLimitedByCountAndBudget) {
  struct Case {
    size_t error_len;
    size_t want_lines;  // of 20 error lines in the middle
  } cases[] = {
      {50, 8},   // short lines: at most 8
      {150, 5},  // 5 x 151 bytes fit the 820-byte budget, a sixth does not
  };
  for (const auto& c : cases) {
    const std::string log = MakeLog(20, c.error_len);
    const std::string got = TruncateForDisplay(log, 8192);
    EXPECT_EQ(Count(got, "ERROR step"), c.want_lines) << c.error_len;
    EXPECT_NE(got.find(fmt::format("; {} notable line(s) below]\n", c.want_lines)), std::string::npos);
    EXPECT_EQ(got.find("INFO step 00000"), 0u);
    EXPECT_NE(got.find("INFO step 01999"), std::string::npos);
  }
}

TEST(TruncateForDisplay, LongMatchingLines) {
  std::string head, tail;
  for (int i = 0; i < 80; ++i) head += fmt::format("h {:04}\n", i);
  for (int i = 0; i < 80; ++i) tail += fmt::format("t {:04}\n", i);
  // Budget for max 1000: 1000 - 2*450 = 100. A 1000-byte error line alone
  // exceeds it and stops the picking, though its shortened form would fit.
  {
    const std::string huge = "error " + std::string(994, 'z');
    const std::string got = TruncateForDisplay(head + huge + "\nerror short\n" + tail, 1000);
    EXPECT_EQ(Count(got, "error"), 0u);
    EXPECT_NE(got.find("to see more]\n"), std::string::npos);
  }
  // With max 8192 (budget 820) a 500-byte line is shown cut at 400 bytes
  // plus an ellipsis, and its repeat right after is not shown again.
  {
    std::string big_head, big_tail;
    for (int i = 0; i < 600; ++i) big_head += fmt::format("h {:04}\n", i);
    for (int i = 0; i < 600; ++i) big_tail += fmt::format("t {:04}\n", i);
    const std::string line = "panic: " + std::string(493, 'q');
    const std::string got = TruncateForDisplay(big_head + line + "\n" + line + "\n" + big_tail, 8192);
    const std::string shown = "panic: " + std::string(393, 'q') + "\u2026\n";
    EXPECT_EQ(Count(got, shown), 1u);
    EXPECT_NE(got.find("; 1 notable line(s) below]\n"), std::string::npos);
  }
}

TEST(TruncateForDisplay, LineAlignment) {
  using internal::TakeHeadLineAligned;
  using internal::TakeTailLineAligned;
  EXPECT_EQ(TakeHeadLineAligned("abc\ndef", 5), "abc\n");
  EXPECT_EQ(TakeHeadLineAligned("abcdef", 3), "abc");
  EXPECT_EQ(TakeHeadLineAligned("日本語", 4), "日");
  EXPECT_EQ(TakeHeadLineAligned("abc", 5), "abc");
  EXPECT_EQ(TakeTailLineAligned("abc\ndef", 5), "def");
  EXPECT_EQ(TakeTailLineAligned("abcdef\n", 3), "ef\n");  // the only break is the last byte
  EXPECT_EQ(TakeTailLineAligned("日本語", 4), "語");
  EXPECT_EQ(TakeTailLineAligned("abc", 5), "abc");
}

// A line shortened for a notice keeps what it says: long paths lose their
// middle first, and the end (an error's reason) is never what goes.
TEST(ShortenLine, CutsPathsBeforeTheReason) {
  const std::string deep = "/tmp/" + std::string(300, 'd') + "/home/.pelmo/sessions/0123456789abcdef.db";
  const std::string reason = "unable to open database file";
  struct Case {
    const char* what;  // and the fault it would catch
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short: as it is", "mnemor error: disk I/O error", 400, "mnemor error: disk I/O error"},
      {"line breaks become spaces", "a\nb\r\nc", 400, "a b  c"},
      {"no limit", std::string(500, 'x'), 0, std::string(500, 'x')},
      {"a long path gives way to the reason", "open " + deep + ": " + reason, 80,
       "open /tmp/dddddddddd…/sessions/0123456789abcdef.db: unable to open database file"},
      {"no path: the middle goes, start and end stay", std::string(30, 'a') + std::string(100, 'm') + std::string(30, 'z'),
       31, std::string(10, 'a') + "…" + std::string(20, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = ShortenLine(c.text, c.max);
    EXPECT_EQ(got, c.want);
    if (c.max > 0) {
      EXPECT_LE(RuneCount(got), c.max);
    }
  }

  // Two paths longer than the room: both shortened, the reason whole.
  const std::string two = "rename " + deep + " to " + deep + ".new: " + reason;
  const std::string got = ShortenLine(two, 120);
  EXPECT_LE(RuneCount(got), 120u);
  EXPECT_TRUE(got.ends_with(": " + reason)) << got;
  EXPECT_TRUE(got.starts_with("rename /tmp/")) << got;
  // Characters are never split.
  const std::string wide = "open /" + [] { std::string w; for (int i = 0; i < 100; ++i) w += "汉"; return w; }() + ": " + reason;
  EXPECT_TRUE(ValidUTF8(ShortenLine(wide, 50)));
}

// One formatter, two styles: each row gives both forms of the same count,
// so a rule that leaks from one style into the other fails a row.
TEST(TokenCount, BothStyles) {
  struct Case {
    int64_t n;
    const char* report;  // slash and ACP reports
    const char* status;  // the status line
  } cases[] = {
      {0, "0", "0"},                   {999, "999", "999"},
      {1000, "1K", "1K"},              {1500, "1.5K", "1.5K"},
      {128000, "128K", "128K"},        {128500, "128.5K", "128.5K"},
      {200000, "200K", "200K"},        {999999, "1000.0K", "1000K"},
      {1000000, "1M", "1M"},           {1048576, "1.0M", "1M"},
      {1500000, "1.5M", "1.5M"},       {2000000, "2M", "2M"},
      {2500000, "2.5M", "2.5M"},       {-5, "-5", "0"},
      {-3, "-3", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenCount(c.n, CountStyle::kReport), c.report) << c.n;
    EXPECT_EQ(TokenCount(c.n, CountStyle::kStatus), c.status) << c.n;
  }
}

TEST(HumanBytes, Units) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} * 1024 * 1024 * 1024 / 2, "2.5 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{3} << 50, "3072.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace pelmo::textutil
