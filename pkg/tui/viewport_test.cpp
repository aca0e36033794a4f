#include "pkg/tui/viewport.h"

#include <gtest/gtest.h>

#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + std::to_string(i);
  return s;
}

TEST(ViewportTest, ScrollsWithinItsContent) {
  Viewport v(20, 3);
  v.SetContent(Lines(10));
  EXPECT_EQ(v.TotalLines(), 10);
  EXPECT_EQ(v.View(), "0\n1\n2");
  EXPECT_EQ(v.MaxYOffset(), 7);
  v.GotoBottom();
  EXPECT_EQ(v.View(), "7\n8\n9");
  EXPECT_TRUE(v.AtBottom());
  v.PageUp();
  EXPECT_EQ(v.YOffset(), 4);
  v.ScrollUp(100);
  EXPECT_TRUE(v.AtTop());
  v.Update(MouseMsg{0, 0, MouseButton::kWheelDown});
  EXPECT_EQ(v.YOffset(), 3);
  // Short content is filled to the full height.
  v.SetContent("only");
  EXPECT_EQ(v.View(), "only\n\n");
}

TEST(ViewportTest, WrapsByCellsAndCarriesColour) {
  auto pieces = WrapLine("中文中文中", 4);
  EXPECT_EQ(pieces, (std::vector<std::string>{"中文", "中文", "中"}));
  pieces = WrapLine("a中文", 4);  // the wide character does not straddle the edge
  EXPECT_EQ(pieces, (std::vector<std::string>{"a中", "文"}));
  pieces = WrapLine("\x1b[31mabcdef\x1b[0m", 4);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "\x1b[31mabcd\x1b[0m");
  EXPECT_EQ(pieces[1], "\x1b[31mef\x1b[0m");
  EXPECT_EQ(WrapLine("", 4), std::vector<std::string>{""});
  EXPECT_EQ(WrapLine("a\tb", 8), std::vector<std::string>{"a   b"});
  for (const auto& p : WrapLine("😀😀😀 mixed 中文 text and more", 5)) EXPECT_LE(StringWidth(p), 5);
}

// Appending to the content re-wraps only its tail; the result must equal a
// fresh wrap of the whole text, wherever the old text ended.
TEST(ViewportTest, AppendingGivesTheSameLinesAsAFreshWrap) {
  const std::string full = "first line\nsecond 中文中文中文 line that wraps\n\x1b[2mdim text\x1b[0m\nlast";
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    Viewport inc(8, 100);
    inc.SetContent(full.substr(0, cut));
    inc.SetContent(full);
    Viewport fresh(8, 100);
    fresh.SetContent(full);
    ASSERT_EQ(inc.View(), fresh.View()) << "cut at " << cut;
  }
  // A text that does not extend the old one replaces it.
  Viewport v(8, 3);
  v.SetContent("aaa\nbbb");
  v.SetContent("ccc");
  EXPECT_EQ(v.View(), "ccc\n\n");
}

TEST(ViewportTest, ResizeRewrapsAndHoldsTheOffset) {
  Viewport v(10, 2);
  v.SetContent(std::string(30, 'x'));
  EXPECT_EQ(v.TotalLines(), 3);
  v.GotoBottom();
  v.SetSize(30, 2);
  EXPECT_EQ(v.TotalLines(), 1);
  EXPECT_EQ(v.YOffset(), 0);
}

}  // namespace
}  // namespace pelmo::tui
