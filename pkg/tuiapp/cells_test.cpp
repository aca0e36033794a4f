#include "pkg/tuiapp/cells.h"

#include <gtest/gtest.h>

namespace pelmo::tuiapp {
namespace {

TEST(CellsTest, WidthCountsWideCharactersAndSkipsEscapes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"abc", 3},
      {"中文", 4},                      // East Asian wide
      {"😀", 2},                        // emoji
      {"\x1b[1;36mab\x1b[0m", 2},       // SGR takes no cells
      {"\x1b]0;title\x07x", 1},         // OSC string
      {"e\xcc\x81", 1},                 // combining accent
  };
  for (const auto& c : cases) EXPECT_EQ(CellWidth(c.text), c.width) << c.text;
}

TEST(CellsTest, CutNeverSplitsACharacterOrEscapeAndClosesStyle) {
  // A wide character that does not fit whole is left out, never halved.
  EXPECT_EQ(CutCells("ab中文", 3, ""), "ab");
  EXPECT_EQ(CutCells("ab中文", 4, "…"), "ab…");
  EXPECT_EQ(CutCells("ab中文", 5, "…"), "ab中…");
  EXPECT_EQ(CutCells("short", 10, "…"), "short");
  std::string cut = CutCells("\x1b[1mabcdef\x1b[0m", 3, "…");
  EXPECT_EQ(cut, "\x1b[1mab\x1b[0m…");
  EXPECT_EQ(CellWidth(cut), 3);
}

TEST(CellsTest, FitAndPadGivesExactWidth) {
  EXPECT_EQ(FitAndPad("中", 4), "中  ");
  EXPECT_EQ(CellWidth(FitAndPad("中文中文", 5)), 5);
  EXPECT_EQ(FitAndPad("x", 0), "");
  EXPECT_EQ(Paint("1", "x", true), "x");
  EXPECT_EQ(Paint("1", "x", false), "\x1b[1mx\x1b[0m");
}

}  // namespace
}  // namespace pelmo::tuiapp
