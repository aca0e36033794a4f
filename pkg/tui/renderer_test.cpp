#include "pkg/tui/renderer.h"

#include <gtest/gtest.h>

#include "pkg/termout/writer.h"
#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

// Just enough of a terminal for this renderer's output: cursor moves to a
// row's start, erase to the end of the line, clear screen, text. It keeps
// each row's bytes as written (escapes included) and counts row writes.
struct Screen {
  explicit Screen(int h) : rows(h) {}
  std::vector<std::string> rows;
  std::vector<int> writes = std::vector<int>(64, 0);
  std::string title;

  void Apply(std::string_view out) {
    int row = 0;
    size_t i = 0;
    while (i < out.size()) {
      if (out[i] == '\x1b') {
        size_t n = EscapeLength(out.substr(i));
        std::string_view seq = out.substr(i, n);
        if (seq == "\x1b[2J") {
          for (auto& r : rows) r.clear();
        } else if (seq.size() > 3 && seq[1] == '[' && seq.back() == 'H') {
          row = std::stoi(std::string(seq.substr(2))) - 1;
          rows.at(row).clear();
          ++writes.at(row);
        } else if (seq.size() > 4 && seq.substr(0, 4) == "\x1b]2;") {
          title = std::string(seq.substr(4, seq.size() - 5));
        } else if (seq[1] == '[' && (seq.back() == 'm')) {
          rows.at(row).append(seq);
        }
        i += n;
        continue;
      }
      rows.at(row) += out[i++];
    }
  }
  std::string Text(int r) const { return termout::StripControls(rows[r]); }
};

TEST(RendererTest, OnlyChangedLinesAreWritten) {
  Renderer r(40, 5);
  Screen s(5);
  s.Apply(r.Render("one\ntwo\nthree"));
  EXPECT_EQ(s.Text(0), "one");
  EXPECT_EQ(s.Text(2), "three");
  EXPECT_EQ(r.Render("one\ntwo\nthree"), "");  // nothing changed: nothing written

  s.writes.assign(64, 0);
  std::string out = r.Render("one\nTWO\nthree");
  s.Apply(out);
  EXPECT_EQ(s.Text(1), "TWO");
  EXPECT_EQ(s.writes[0] + s.writes[2], 0);
  EXPECT_EQ(s.writes[1], 1);
  EXPECT_EQ(out.find("one"), std::string::npos);
  EXPECT_EQ(out.find("three"), std::string::npos);

  // A shorter frame erases the rows it no longer uses.
  s.Apply(r.Render("one"));
  EXPECT_EQ(s.Text(1), "");
  EXPECT_EQ(s.Text(2), "");
}

TEST(RendererTest, TallFrameKeepsItsLastLines) {
  // A frame of N lines into M rows, N > M: the bottom (input and status)
  // stays in view.
  Renderer r(20, 8);
  Screen s(8);
  std::string frame;
  for (int i = 1; i <= 10; ++i) frame += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  s.Apply(r.Render(frame));
  EXPECT_EQ(s.Text(0), "line3");
  EXPECT_EQ(s.Text(7), "line10");
}

TEST(RendererTest, LinesAreCutToTheWidthWhole) {
  Renderer r(5, 3);
  Screen s(3);
  s.Apply(r.Render("中文字符\n\x1b[31mabcdefgh\nplain-too-long"));
  EXPECT_EQ(s.Text(0), "中文");  // 4 cells; the third wide character does not fit
  EXPECT_EQ(s.Text(1), "abcde");
  EXPECT_EQ(s.Text(2), "plain");
  // The colour opened on row 1 is closed on that row.
  EXPECT_EQ(s.rows[1].substr(s.rows[1].size() - 4), "\x1b[0m");
  for (int i = 0; i < 3; ++i) EXPECT_LE(StringWidth(s.rows[i]), 5);
}

TEST(RendererTest, ControlBytesNeverReachTheTerminal) {
  Renderer r(20, 2);
  std::string out = r.Render("a\tb\rc\bd\x07" "e\nok");
  EXPECT_EQ(out.find_first_of("\t\r\b\x07"), std::string::npos);
  Screen s(2);
  s.Apply(out);
  EXPECT_EQ(s.Text(0), "a    bcde");
}

TEST(RendererTest, ResizeAndInvalidateDrawInFull) {
  Renderer r(10, 3);
  EXPECT_NE(r.Render("a\nb").find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(r.Render("a\nb"), "");
  r.Resize(12, 4);
  std::string out = r.Render("a\nb");
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("a"), std::string::npos);
  r.Invalidate();
  EXPECT_NE(r.Render("a\nb").find("\x1b[2J"), std::string::npos);
}

TEST(RendererTest, TitleIsSetOnceAndCleaned) {
  Renderer r(10, 2);
  Screen s(2);
  s.Apply(r.Render("x", "Pelmo \x1b]52;c;AAAA\x07 — model\r\n"));
  EXPECT_EQ(s.title, "Pelmo  — model");
  std::string again = r.Render("y", "Pelmo \x1b]52;c;AAAA\x07 — model\r\n");
  EXPECT_EQ(again.find("\x1b]2;"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::tui
