/*
 * Turns session and UI state into the text rows of a terminal screen: labels, welcome box, header,
 * status line and box borders. The label functions clean raw session values and put a fallback
 * text in place of empty ones, and the row builders colour the results and cut them by cells, not
 * bytes. PaletteRoom and ViewportHeight share out the screen's height beforehand, while FitFrame
 * joins the finished parts and drops rows when they still don't fit. Nothing here keeps state
 * between calls.
 */
#include "pkg/tuiapp/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/textutil/display.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tuiapp/cells.h"
#include "pkg/tuiapp/transcript.h"

namespace pelmo::tuiapp {

namespace {

// Trims after TerminalSafeText, so a value that comes out as blanks counts as empty and gets the
// label's fallback.
std::string Clean(std::string_view s) { return std::string(textutil::TrimSpace(TerminalSafeText(s))); }

// Takes a string as unit because "─" is several bytes in UTF-8, which std::string's fill
// constructor can't repeat. Zero or a negative n gives an empty string.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Five rows of slanted block letters, 34 columns wide.
constexpr const char* kArt[] = {
    "    ____  ________    __  _______ ",
    "   / __ \\/ ____/ /   /  |/  / __ \\",
    "  / /_/ / __/ / /   / /|_/ / / / /",
    " / ____/ /___/ /___/ /  / / /_/ / ",
    "/_/   /_____/_____/_/  /_/\\____/  ",
};

}  // namespace

// Drops fractions and, from an hour on, the seconds: 125 s gives "2m05s", 3725 s gives "1h02m". A
// negative duration counts as 0.
std::string CompactDuration(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

std::string ModelLabel(const repl::SessionInfo& s) {
  std::string p = Clean(s.Provider), m = Clean(s.Model);
  if (!p.empty() && !m.empty()) return p + " / " + m;
  if (!m.empty()) return m;
  if (!p.empty()) return p + " / 未选择模型";
  return "未配置";
}

std::string ModeLabel(const repl::SessionInfo& s) {
  std::string m = Clean(s.Mode);
  if (m.empty()) return "未设置";
  // toupper is undefined for negative values other than EOF, and bytes of UTF-8 text can be
  // negative as plain char, hence the cast.
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

std::string SessionLabel(const repl::SessionInfo& s) {
  std::string id = Clean(s.SessionID);
  if (id.empty()) return "新会话";
  if (id.size() < 13) return id;
  return textutil::SafeCut(id, 12);
}

// The last path component, so "/home/u/proj/" gives "proj". Where stripping leaves no usable name,
// as for "/" or ".", the path is given as it was.
std::string WorkspaceLabel(const repl::SessionInfo& s) {
  std::string p = Clean(s.Cwd);
  if (p.empty()) return "未指定";
  std::string t = p;
  while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) t.pop_back();
  size_t slash = t.find_last_of("/\\");
  std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
  if (last.empty() || last == "." || last == "/" || last == "\\" || t == "/") return p;
  return last;
}

// Empty when the window size is unknown, which makes StatusLine leave the item out. Adding w / 2
// rounds to the nearest percent: 1 of 8 tokens is 104 / 8 = 13. Use beyond the window shows more
// than 100%.
std::string ContextLabel(const repl::SessionInfo& s) {
  if (s.ContextWindowTokens <= 0) return {};
  int64_t used = std::max<int64_t>(s.ContextUsedTokens, 0);
  int64_t w = s.ContextWindowTokens;
  int64_t pct = (used * 100 + w / 2) / w;
  return fmt::format("上下文 ~{}/{} · {}%", textutil::TokenCount(used, textutil::CountStyle::kStatus),
                     textutil::TokenCount(w, textutil::CountStyle::kStatus), pct);
}

// Must round as ContextLabel does, or the percentage would jump when StatusLine changes to the
// short form.
std::string ContextShortLabel(const repl::SessionInfo& s) {
  if (s.ContextWindowTokens <= 0) return {};
  int64_t used = std::max<int64_t>(s.ContextUsedTokens, 0);
  int64_t w = s.ContextWindowTokens;
  return fmt::format("上下文 {}%", (used * 100 + w / 2) / w);
}

std::string WindowTitle(const repl::SessionInfo& s) {
  return fmt::format("Pelmo — {} — {}", ModelLabel(s), ModeLabel(s));
}

namespace {

// Pads by cells so that values line up at column 10: "模型" takes 4 cells and gets 6 blanks, "Agent"
// takes 5 and gets 5.
std::string WelcomeField(std::string_view label, std::string_view value, bool no_color) {
  int pad = std::max(10 - CellWidth(label), 2);
  return Paint("2", label, no_color) + std::string(static_cast<size_t>(pad), ' ') + std::string(value);
}

}  // namespace

std::string RenderWelcome(const repl::SessionInfo& s, int width, int height, bool no_color) {
  // b is the whole box and c the text inside it, less a border and a blank on each side. A width
  // of 80 gives b = 76, a margin of 2 and c = 72.
  const int b = std::min(std::max(width - 4, 20), 84);
  const std::string margin(static_cast<size_t>(std::min(std::max(width - b, 0), 2)), ' ');
  const int c = b - 4;
  const std::string v = Clean(s.Version);
  std::vector<std::string> lines;
  // b reaches 56 at a width of 60; below that, or under 24 rows, a single text line replaces the
  // block letters.
  if (b < 56 || height < 24) {
    std::string t = "PELMO";
    if (!v.empty()) t += "  " + v;
    lines.push_back(Paint("1;36", t, no_color));
  } else {
    for (const char* row : kArt) lines.push_back(Paint("1;36", row, no_color));
  }
  std::string sub = "Vantrelo 智能工作区终端";
  if (!v.empty() && c >= CellWidth(sub) + CellWidth(v) + 3) sub += "  ·  " + v;
  lines.push_back(Paint("2", sub, no_color));
  lines.emplace_back();
  lines.push_back(WelcomeField("模型", ModelLabel(s), no_color));
  lines.push_back(WelcomeField("模式", ModeLabel(s), no_color));
  std::string cwd = Clean(s.Cwd);
  lines.push_back(WelcomeField("工作区", cwd.empty() ? "未指定" : cwd, no_color));
  lines.push_back(WelcomeField("会话", SessionLabel(s), no_color));
  std::string agent = Clean(s.AgentID);
  if (!agent.empty()) lines.push_back(WelcomeField("Agent", agent, no_color));
  lines.emplace_back();
  lines.push_back(Paint("2", "在下方输入任务；输入 / 浏览命令，Alt+Enter 换行。", no_color));

  std::string out = margin + Paint("2;36", "╭" + Repeat("─", b - 2) + "╮", no_color) + "\n";
  // FitAndPad brings each row to exactly c cells, which keeps the right border straight whatever
  // the values hold.
  for (const auto& l : lines) {
    out += margin + Paint("2;36", "│ ", no_color) + FitAndPad(l, c) + Paint("2;36", " │", no_color) + "\n";
  }
  out += margin + Paint("2;36", "╰" + Repeat("─", b - 2) + "╯", no_color) + "\n";
  return out;
}

// left and right are taken to be one cell each. With width 12 and title "ab", a is 10, the title
// part takes 5 cells and 5 dashes follow. A title that is too long is cut, leaving no dashes to
// add.
std::string TitledBorder(int width, std::string_view left, std::string_view right, std::string_view title) {
  int a = std::max(width - 2, 1);
  std::string inner = CutCells("─ " + std::string(title) + " ", a);
  return std::string(left) + inner + Repeat("─", a - CellWidth(inner)) + std::string(right);
}

std::string BoxedLine(int width, std::string_view text, bool no_color) {
  return Paint("2", "│ ", no_color) + FitAndPad(text, std::max(width - 4, 1)) + Paint("2", " │", no_color);
}

std::string StatusBadge(const BadgeState& b, bool no_color) {
  std::string mark = b.ready ? "●" : b.spinner_frame;
  std::string text = TerminalSafeText(b.status);
  if (!b.ready && b.busy_for) {
    // Rounded here because CompactDuration truncates: 59.6 s shows as "1m00s". Times that round to
    // 0 are not shown.
    auto rounded = std::chrono::round<std::chrono::seconds>(*b.busy_for);
    if (rounded >= std::chrono::seconds(1)) text += "  ·  " + CompactDuration(rounded);
  }
  std::string lower = textutil::ToLower(b.status);
  const char* params = "33";
  // Tested before ready, so a status that names an error or failure is red even when the badge is
  // ready.
  if (lower.find("错误") != std::string::npos || lower.find("失败") != std::string::npos) {
    params = "1;31";
  } else if (b.ready) {
    params = "32";
  }
  return Paint(params, mark + " " + text, no_color);
}

std::vector<std::string> HeaderLines(const repl::SessionInfo& s, int width, const std::string& badge,
                                     bool no_color) {
  const int w = std::max(width, 1);
  std::string l1 = Paint("1;36", " PELMO", no_color);
  std::string v = Clean(s.Version);
  if (!v.empty()) l1 += "  " + Paint("2", v, no_color);
  l1 += "  " + Paint("2", "· Vantrelo Agent", no_color) + "  " + badge;
  std::string l2 = " " + Paint("2", "模型", no_color) + "  " + Paint("1", ModelLabel(s), no_color);
  std::string l3 = " " + Paint("2", "模式", no_color) + "  " + Paint("1", ModeLabel(s), no_color) + "  ·  " +
                   Paint("2", "会话", no_color) + "  " + SessionLabel(s) + "  ·  " + Paint("2", "工作区", no_color) +
                   "  " + WorkspaceLabel(s);
  return {CutCells(l1, w, "…"), CutCells(l2, w, "…"), CutCells(l3, w, "…")};
}

// The order is the priority: an armed quit hides the hint for a running turn, which hides the
// palette's. Each text must begin with kHintSeparator, since HintHead skips that many bytes before
// looking for the next one.
std::string StatusHint(const HintState& h) {
  if (h.quit_armed) return "  ·  再按一次 Ctrl+D 退出  ·  1.5s 内有效";
  if (h.turn_running) return "  ·  Esc/Ctrl+C 中断当前任务  ·  Ctrl+D×2 退出  ·  PgUp/PgDn 翻阅";
  if (h.palette_open && h.selected_submits) return "  ·  ↑↓ 选择  ·  Enter 立即执行  ·  Tab 仅补入  ·  Esc 关闭";
  if (h.palette_open) return "  ·  ↑↓ 选择  ·  Enter/Tab 补入  ·  Enter 再执行  ·  Esc 关闭";
  return "  ·  Ctrl+D×2 退出  ·  / 命令  ·  ↑↓ 历史  ·  Tab 补全  ·  PgUp/PgDn 翻阅  ·  鼠标可选中复制";
}

namespace {

constexpr std::string_view kHintSeparator = "  ·  ";

// The hint up to its second item: the part that says what a key does now.
std::string_view HintHead(std::string_view hint) {
  size_t second = hint.find(kHintSeparator, kHintSeparator.size());
  return second == std::string_view::npos ? hint : hint.substr(0, second);
}

}  // namespace

std::string StatusLine(const StatusParts& parts, int width, bool no_color) {
  const int w = std::max(width, 1);
  const std::string hint = StatusHint(parts.hint);
  // Works on a copy of the badge, so one attempt without the busy time doesn't affect another.
  auto compose = [&](bool busy_time, const std::string& context) {
    BadgeState b = parts.badge;
    if (!busy_time) b.busy_for.reset();
    std::string s = StatusBadge(b, no_color);
    if (!context.empty()) s += std::string(kHintSeparator) + Paint("2", context, no_color);
    return s;
  };
  std::string line = compose(true, parts.context);
  // In these two states the user must see what the key does now, so the badge gives up detail to
  // keep the hint's head visible. Otherwise the hint is simply cut at the edge.
  if (parts.hint.quit_armed || parts.hint.turn_running) {
    const std::string_view head_text = HintHead(hint);
    // A hint that goes on past its head is cut, and the cut's "…" takes a cell.
    const int head = CellWidth(head_text) + (head_text.size() < hint.size() ? 1 : 0);
    // From most to least detail: full context, short context, no context, then no busy time
    // either. With a running turn the head takes 28 cells, 29 with the "…", so a width of 80
    // leaves 51 for the rest. If none fits, the last one stays and is cut below.
    const std::pair<bool, const std::string*> tries[] = {
        {true, &parts.context}, {true, &parts.context_short}, {true, nullptr}, {false, nullptr}};
    static const std::string kNone;
    for (const auto& [busy_time, context] : tries) {
      line = compose(busy_time, context ? *context : kNone);
      if (CellWidth(line) + head <= w) break;
    }
  }
  return CutCells(line + Paint("2", hint, no_color), w, "…");
}

// Can be zero or negative in a low window, so callers must be ready for no room at all.
int PaletteRoom(int height, int input_height) {
  int room = height - std::max(input_height, 1) - 12;
  return std::min(room, kMaxPaletteRows);
}

int ViewportHeight(int height, int input_height, int palette_rows) {
  int h = std::max(input_height, 1);
  int p = palette_rows > 0 ? palette_rows + 2 : 0;
  // The floor of 2 can make the parts taller than the screen; FitFrame then takes rows away.
  return std::max(height - h - p - kFixedLines, 2);
}

// Gives up rows in a fixed order until the frame fits: oldest transcript, header from the top,
// palette, then input. The status row is counted by the + 1 in total and is never given up.
std::vector<std::string> FitFrame(const Frame& f, int height, int cursor_input_line) {
  std::vector<std::string> header = f.header, transcript = f.transcript, palette = f.palette, input = f.input;
  auto total = [&] { return header.size() + transcript.size() + palette.size() + input.size() + 1; };
  const size_t limit = static_cast<size_t>(std::max(height, 1));
  // The newest transcript lines are the ones worth keeping.
  while (total() > limit && !transcript.empty()) transcript.erase(transcript.begin());
  while (total() > limit && !header.empty()) header.erase(header.begin());
  // A palette is whole or absent: a part of it reads as a broken frame.
  if (total() > limit) palette.clear();
  int cursor = std::clamp(cursor_input_line, 0, std::max(static_cast<int>(input.size()) - 1, 0));
  // The borders of the input box go first, then rows far from the cursor.
  if (total() > limit && input.size() >= 3 && cursor > 0) {
    // Removing a row above the cursor shifts it up by one, so the index must follow.
    input.erase(input.begin());
    --cursor;
  }
  if (total() > limit && input.size() >= 2 && cursor < static_cast<int>(input.size()) - 1) input.pop_back();
  while (total() > limit && input.size() > 1) {
    int last = static_cast<int>(input.size()) - 1;
    // Removes the end farther from the cursor, the top on a tie. With 4 rows and the cursor on row
    // 1, row 3 goes first, then row 0, then row 2, and the cursor's row is what remains.
    if (cursor >= last - cursor) {
      input.erase(input.begin());
      --cursor;
    } else {
      input.pop_back();
    }
  }
  std::vector<std::string> out;
  out.reserve(total());
  for (auto* part : {&header, &transcript, &palette, &input}) out.insert(out.end(), part->begin(), part->end());
  out.push_back(f.status);
  // Needed at a limit of 1, where one input row and the status are still two; keeping the end
  // leaves the status.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<long>(limit));
  return out;
}

}  // namespace pelmo::tuiapp
