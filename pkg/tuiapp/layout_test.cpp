/*
 * Pins the exact text and cell widths that the layout functions give for hand-built session,
 * badge, status and frame values. No terminal or model is involved: each test fills plain structs,
 * calls the functions and compares strings, with colours off wherever escapes would only blur the
 * comparison. Several tests change one struct step by step, so a later expectation depends on the
 * assignments above it. The widths and heights chosen sit mostly on both sides of a point where
 * the layout changes form.
 */
#include "pkg/tuiapp/layout.h"

#include <gtest/gtest.h>

#include "pkg/tuiapp/cells.h"

namespace pelmo::tuiapp {
namespace {

using namespace std::chrono_literals;

TEST(LayoutTest, CompactFigures) {
  EXPECT_EQ(CompactDuration(59s), "59s");
  // 125 s is 2 min and 5 s, the seconds padded to two digits; 3725 s is 1 h, 2 min and 5 s, and
  // from an hour on the seconds are dropped.
  EXPECT_EQ(CompactDuration(125s), "2m05s");
  EXPECT_EQ(CompactDuration(3725s), "1h02m");
}

TEST(LayoutTest, Labels) {
  repl::SessionInfo s;
  EXPECT_EQ(ModelLabel(s), "未配置");
  EXPECT_EQ(ModeLabel(s), "未设置");
  EXPECT_EQ(SessionLabel(s), "新会话");
  EXPECT_EQ(WorkspaceLabel(s), "未指定");
  EXPECT_EQ(ContextLabel(s), "");
  s.Provider = "p";
  EXPECT_EQ(ModelLabel(s), "p / 未选择模型");
  s.Model = "m";
  s.Mode = "plan";
  s.SessionID = "0123456789abcdef";
  s.Cwd = "/work/proj/";
  EXPECT_EQ(ModelLabel(s), "p / m");
  EXPECT_EQ(ModeLabel(s), "PLAN");
  // The id is cut to its first 12 characters.
  EXPECT_EQ(SessionLabel(s), "0123456789ab");
  // The trailing slash of "/work/proj/" must not give an empty name, while the root, which has no
  // last part, stays "/".
  EXPECT_EQ(WorkspaceLabel(s), "proj");
  s.Cwd = "/";
  EXPECT_EQ(WorkspaceLabel(s), "/");
  EXPECT_EQ(WindowTitle(s), "Pelmo — p / m — PLAN");
  struct {
    int64_t used, window;
    const char* want;
  } ctx[] = {{0, 200000, "上下文 ~0/200K · 0%"}, {150000, 200000, "上下文 ~150K/200K · 75%"},
             {1500, 8000, "上下文 ~1.5K/8K · 19%"},
             // The status style: no ".0" (the reports show "1.0M" here).
             {1048576, 2000000, "上下文 ~1M/2M · 52%"}};
  for (auto c : ctx) {
    s.ContextUsedTokens = c.used;
    s.ContextWindowTokens = c.window;
    // Percentages are rounded, not cut: 1500 of 8000 is 18.75 and shows as 19%, 1048576 of 2000000
    // is 52.4 and shows as 52%.
    EXPECT_EQ(ContextLabel(s), c.want);
  }
}

TEST(LayoutTest, WelcomeBoxSizes) {
  repl::SessionInfo s;
  s.Version = "1.2";
  auto first_line_width = [](const std::string& box) { return CellWidth(box.substr(0, box.find('\n'))); };
  std::string art = RenderWelcome(s, 60, 30, true);
  // The art needs both 60 columns and more than 23 rows; one column or too few rows less gives the
  // plain form with the name and version in text.
  EXPECT_EQ(first_line_width(art), 2 + 56);
  EXPECT_NE(art.find("/_/"), std::string::npos);
  EXPECT_EQ(RenderWelcome(s, 59, 30, true).find("/_/"), std::string::npos);
  EXPECT_NE(RenderWelcome(s, 60, 23, true).find("PELMO  1.2"), std::string::npos);
  std::string wide = RenderWelcome(s, 200, 40, true);
  EXPECT_EQ(first_line_width(wide), 2 + 84);
  // Every line of the box has the same width, Chinese text included.
  size_t pos = 0;
  // Counts on the box ending in LF: nl + 1 then reaches wide.size() and ends the loop.
  while (pos < wide.size()) {
    size_t nl = wide.find('\n', pos);
    EXPECT_EQ(CellWidth(wide.substr(pos, nl - pos)), 86);
    pos = nl + 1;
  }
  EXPECT_EQ(RenderWelcome(s, 80, 24, true).find('\x1b'), std::string::npos);
}

TEST(LayoutTest, StatusBadge) {
  BadgeState b;
  b.status = "工具执行失败";
  b.spinner_frame = "⠋";
  b.busy_for = 125s;
  EXPECT_EQ(StatusBadge(b, false), "\x1b[1;31m⠋ 工具执行失败  ·  2m05s\x1b[0m");
  b.status = "处理中";
  b.busy_for = 400ms;
  // A busy time under one second is left out together with its separator, so the badge doesn't
  // open with "0s".
  EXPECT_EQ(StatusBadge(b, true), "⠋ 处理中");
  b.ready = true;
  b.status = "就绪";
  // busy_for is still set here: a ready badge has to ignore it, and the spinner frame too.
  EXPECT_EQ(StatusBadge(b, false), "\x1b[32m● 就绪\x1b[0m");
}

// While a turn runs the status line's first duty is the key that stops it;
// the figures give way in a narrow window: the context label shortens, then
// goes, then the busy time goes. Idle, the reminders are cut instead.
TEST(LayoutTest, NarrowStatusLineKeepsTheKeyThatActsNow) {
  repl::SessionInfo s;
  s.ContextUsedTokens = 11500;
  s.ContextWindowTokens = 200000;
  StatusParts p;
  p.badge.status = "正在回答";
  p.badge.spinner_frame = "⠦";
  p.badge.busy_for = 2s;
  p.context = ContextLabel(s);
  p.context_short = ContextShortLabel(s);
  ASSERT_EQ(p.context, "上下文 ~11.5K/200K · 6%");
  ASSERT_EQ(p.context_short, "上下文 6%");
  p.hint.turn_running = true;
  const std::string badge = "⠦ 正在回答  ·  2s", bare = "⠦ 正在回答", full = "  ·  上下文 ~11.5K/200K · 6%",
                    brief = "  ·  上下文 6%", interrupt = "  ·  Esc/Ctrl+C 中断当前任务";
  struct {
    int width;
    std::string want_prefix;  // the faulty line would lose the interrupt key first
  } running[] = {
      {120, badge + full + interrupt + "  ·  Ctrl+D×2 退出"},
      {74, badge + full + interrupt},
      {73, badge + brief + interrupt},
      {60, badge + brief + interrupt},
      {59, badge + interrupt},
      {46, badge + interrupt},
      {45, bare + interrupt},
      {39, bare + interrupt},
      {38, bare + "  ·  Esc/Ctrl+C 中断"},
      {30, bare + "  ·  Esc/Ctrl+C"},
  };
  // The badge takes 17 cells, the full label 28 and the interrupt item 28, 73 in all. The full
  // form is expected from 74 on, one cell more than these items, and the other steps follow the
  // same count: 59 cells need 60, 45 need 46, 38 need 39.
  for (const auto& c : running) {
    std::string line = StatusLine(p, c.width, true);
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind(c.want_prefix, 0), 0u) << c.width << ": " << line;
    EXPECT_LE(CellWidth(line), c.width) << line;
  }

  // The armed quit confirmation is kept the same way.
  p.hint.turn_running = false;
  p.hint.quit_armed = true;
  // With its busy time the line would need 17 + 25 = 42 cells; the bare badge brings it to 35,
  // which fits in 40.
  EXPECT_EQ(StatusLine(p, 40, true).rfind(bare + "  ·  再按一次 Ctrl+D 退出", 0), 0u) << StatusLine(p, 40, true);

  // Idle: the context figure stays and the reminders are cut.
  p.hint.quit_armed = false;
  p.badge = BadgeState{true, "就绪", "", std::nullopt};
  EXPECT_EQ(StatusLine(p, 50, true), CutCells("● 就绪" + full + "  ·  Ctrl+D×2 退出  ·  / 命令", 50, "…"));
  // Without a window the label is empty in both forms and nothing is left behind.
  p.context = ContextLabel(repl::SessionInfo{});
  p.context_short = ContextShortLabel(repl::SessionInfo{});
  EXPECT_EQ(StatusLine(p, 200, true).rfind("● 就绪  ·  Ctrl+D×2", 0), 0u);
  // Colour escapes take no cells: the same choice with colours on.
  p = StatusParts{};
  p.badge.status = "正在回答";
  p.badge.spinner_frame = "⠦";
  p.badge.busy_for = 2s;
  p.context = "上下文 ~11.5K/200K · 6%";
  p.context_short = "上下文 6%";
  p.hint.turn_running = true;
  // 72 lies in the 60 to 73 band of the short label; counting escapes as cells would push the
  // choice to a shorter form.
  std::string coloured = StatusLine(p, 72, false);
  EXPECT_NE(coloured.find("上下文 6%"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("中断当前任务"), std::string::npos) << coloured;
}

TEST(LayoutTest, SizesAndTheSmallestWindow) {
  // 8 - 7 fixed lines - 1 input row leaves nothing, so the floor of 2 rows applies.
  EXPECT_EQ(ViewportHeight(8, 1, 0), 2);
  EXPECT_EQ(ViewportHeight(24, 1, 0), 16);
  // Six palette rows cost eight lines, since the palette's top and bottom borders count as well.
  EXPECT_EQ(ViewportHeight(30, 2, 6), 30 - 2 - 8 - 7);
  EXPECT_EQ(PaletteRoom(24, 1), 6);
  EXPECT_EQ(PaletteRoom(15, 1), 2);
  EXPECT_LE(PaletteRoom(13, 1), 0);
}

TEST(LayoutTest, FitFrameKeepsInputAndStatusOnScreen) {
  Frame f;
  f.header = {"h1", "h2", "h3", "rule"};
  f.transcript = {"t1", "t2"};
  f.palette = {"p-top", "p1", "p-bottom"};
  f.input = {"in-top", "› a", "b", "c", "in-bottom"};
  f.status = "status";
  struct {
    int height;
    int cursor;
    std::vector<std::string> want;
  } cases[] = {
      {20, 3, {"h1", "h2", "h3", "rule", "t1", "t2", "p-top", "p1", "p-bottom", "in-top", "› a", "b", "c", "in-bottom", "status"}},
      {10, 1, {"rule", "p-top", "p1", "p-bottom", "in-top", "› a", "b", "c", "in-bottom", "status"}},
      {7, 1, {"in-top", "› a", "b", "c", "in-bottom", "status"}},
      {5, 1, {"› a", "b", "c", "in-bottom", "status"}},
      {3, 3, {"b", "c", "status"}},
      {2, 1, {"› a", "status"}},
      {1, 1, {"status"}},
  };
  // The full frame has 15 lines. At height 7 the palette goes as a whole, borders included, so the
  // result is one line shorter than the window. The cursor counts within f.input with the top
  // border as 0, so 3 is "c".
  for (const auto& c : cases) EXPECT_EQ(FitFrame(f, c.height, c.cursor), c.want) << c.height;
}

}  // namespace
}  // namespace pelmo::tuiapp
