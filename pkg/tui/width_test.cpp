#include "pkg/tui/width.h"

#include <gtest/gtest.h>

#include "pkg/termout/writer.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tui {
namespace {

TEST(WidthTest, RuneWidths) {
  struct {
    char32_t r;
    int want;
  } cases[] = {
      {U'a', 1},      {U'é', 1},      {U'中', 2},    {U'あ', 2},     {U'한', 2},  {U'Ａ', 2},  // fullwidth A
      {0x0301, 0},    // combining acute
      {0x200D, 0},    // zero-width joiner
      {0xFE0F, 0},    // variation selector
      {0x1F600, 2},   // 😀
      {0x1F44D, 2},   // 👍
      {0x07, 0},      {0x9B, 0},     {U'─', 1},     {U'⠋', 1},
  };
  for (const auto& c : cases) EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

TEST(WidthTest, StringWidthsSkipEscapes) {
  struct {
    const char* s;
    int want;
  } cases[] = {
      {"abc", 3},
      {"中文", 4},
      {"\x1b[1;31m红\x1b[0m", 2},
      {"e\xcc\x81", 1},                                        // e + combining acute
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 2},     // man ZWJ woman
      {"\x1b]0;title\x07" "ab", 2},                            // OSC with BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},         // OSC 8 hyperlink with ST
      {"\xff" "a", 2},                                         // invalid byte: one cell
      {"a\tb", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.s), c.want) << testing::PrintToString(std::string(c.s));
}

TEST(WidthTest, TruncateTable) {
  struct {
    const char* s;
    int width;
    const char* tail;
    const char* want;
  } cases[] = {
      {"abcdef", 4, "", "abcd"},
      {"abcdef", 4, "…", "abc…"},
      {"abcdef", 6, "…", "abcdef"},           // fits: no tail
      {"中文字", 5, "", "中文"},              // the wide character at the edge is dropped
      {"中文字", 5, "…", "中文…"},
      {"\x1b[31mabcdef\x1b[0m", 3, "", "\x1b[31mabc\x1b[0m"},
      {"abc", 0, "…", ""},
      {"abcdef", 1, "……", "…"},              // tail wider than the room is cut
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.s, c.width, c.tail), c.want) << c.s << " " << c.width;
}

// Whatever the width, a cut never leaves part of a character or of an
// escape sequence, and never goes over the width.
TEST(WidthTest, TruncateNeverSplitsACharacterOrASequence) {
  const std::string texts[] = {
      "plain ascii text",
      "中文和English混合的一行",
      "\x1b[1;36m› 你\x1b[0m 好 \x1b[2m世界\x1b[0m",
      "emoji 😀👍🏽 and e\xcc\x81",
      "\x1b]8;;http://example.com\x1b\\链接\x1b]8;;\x1b\\ end",
  };
  for (const auto& t : texts) {
    for (int w = 0; w <= StringWidth(t) + 1; ++w) {
      std::string cut = Truncate(t, w);
      SCOPED_TRACE(testing::PrintToString(t) + " w=" + std::to_string(w));
      EXPECT_LE(StringWidth(cut), w);
      EXPECT_TRUE(textutil::ValidUTF8(cut));
      // Every escape in the cut is a whole sequence of the input (or our
      // added reset), so the visible text is a prefix of the input's.
      for (size_t i = cut.find('\x1b'); i != std::string::npos; i = cut.find('\x1b', i + 1)) {
        std::string seq = cut.substr(i, EscapeLength(std::string_view(cut).substr(i)));
        EXPECT_TRUE(t.find(seq) != std::string::npos || seq == "\x1b[0m") << testing::PrintToString(seq);
      }
      std::string visible = termout::StripControls(cut);
      EXPECT_EQ(termout::StripControls(t).compare(0, visible.size(), visible), 0);
    }
  }
}

TEST(WidthTest, PadRight) {
  EXPECT_EQ(PadRight("中", 4), "中  ");
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace pelmo::tui
