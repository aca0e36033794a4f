// The screen layout of the managed UI as plain functions of the model's
// state: header lines, labels, the welcome box, the status badge and hint,
// the framed input box, the sizes of the viewport and the palette, and the
// fitting of a whole frame into a window that is too short for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/repl/repl.h"

namespace pelmo::tuiapp {

// The fixed lines around the viewport: three header lines, the rule, the
// input box's two borders and the status line.
inline constexpr int kFixedLines = 7;
inline constexpr int kMaxPaletteRows = 6;

// "59s", "1m05s", "2h03m" (whole seconds, fraction dropped).
std::string CompactDuration(std::chrono::nanoseconds d);

std::string ModelLabel(const repl::SessionInfo& s);
std::string ModeLabel(const repl::SessionInfo& s);
std::string SessionLabel(const repl::SessionInfo& s);
std::string WorkspaceLabel(const repl::SessionInfo& s);
// "上下文 ~150K/200K · 75%", or empty while the window is unknown.
std::string ContextLabel(const repl::SessionInfo& s);
// The same figure for a narrow window: "上下文 75%", or empty.
std::string ContextShortLabel(const repl::SessionInfo& s);
// The terminal window's title.
std::string WindowTitle(const repl::SessionInfo& s);

// The welcome box at the top of the transcript, each line ending in LF.
std::string RenderWelcome(const repl::SessionInfo& s, int width, int height, bool no_color);

// "─ title " and rules between two corners, width cells in all.
std::string TitledBorder(int width, std::string_view left, std::string_view right, std::string_view title);
// A line framed by dim side bars, cut or padded to the box.
std::string BoxedLine(int width, std::string_view text, bool no_color);

struct BadgeState {
  bool ready = false;
  std::string status;
  std::string spinner_frame;
  // Time since the busy period began; unset while ready or unknown.
  std::optional<std::chrono::nanoseconds> busy_for;
};
std::string StatusBadge(const BadgeState& b, bool no_color);

std::vector<std::string> HeaderLines(const repl::SessionInfo& s, int width, const std::string& badge, bool no_color);

// Which hint the status line ends with, first match wins.
struct HintState {
  bool quit_armed = false;
  bool turn_running = false;
  bool palette_open = false;
  bool selected_submits = false;
};
std::string StatusHint(const HintState& h);

// What the status line is made of.
struct StatusParts {
  BadgeState badge;
  std::string context;        // ContextLabel
  std::string context_short;  // ContextShortLabel
  HintState hint;
};
// The status line: badge, context label and hint, cut to the width. While a
// turn runs or the quit confirmation is armed, the hint's first item names
// the key that acts right now, and a narrow window keeps it before the
// figures: the context label is shortened, then dropped, then the badge
// loses its busy time. Otherwise the hint is a list of reminders and the
// line is simply cut at its end.
std::string StatusLine(const StatusParts& parts, int width, bool no_color);

// Palette rows that fit over an input of input_height rows (0 or less: the
// palette is not drawn).
int PaletteRoom(int height, int input_height);
// The viewport's height for an input of input_height rows and a palette of
// palette_rows shown rows (0: closed).
int ViewportHeight(int height, int input_height, int palette_rows);

// The parts of one frame, top to bottom.
struct Frame {
  std::vector<std::string> header;     // header lines and the rule
  std::vector<std::string> transcript; // the viewport's lines
  std::vector<std::string> palette;
  std::vector<std::string> input;      // the framed input box
  std::string status;
};
// The frame's lines for a window of height rows. When it is taller than the
// window, transcript lines go first, then header lines, then palette rows,
// then input box lines away from the cursor's row: the input's text line and
// the status line stay on screen in every size.
std::vector<std::string> FitFrame(const Frame& f, int height, int cursor_input_line);

}  // namespace pelmo::tuiapp
