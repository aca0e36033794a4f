/*
 * Binds the UI's drawing code to the tui width functions, adding padding and colour.
 */
#include "pkg/tuiapp/cells.h"

#include "pkg/tui/width.h"

namespace pelmo::tuiapp {

// Never gives 0, so a scan that advances by it always moves on.
size_t EscapeLength(std::string_view s, size_t i) {
  size_t n = tui::EscapeLength(s.substr(i));
  return n == 0 ? 1 : n;
}

int CellWidth(std::string_view text) { return tui::StringWidth(text); }

std::string CutCells(std::string_view text, int width, std::string_view tail) {
  return tui::Truncate(text, width, tail);
}

std::string FitAndPad(std::string_view text, int width) {
  if (width <= 0) return {};
  // A cut can fall short: "中文字" in 4 cells becomes "中…", 3 cells, plus one blank.
  return tui::PadRight(tui::Truncate(text, width, "…"), width);
}

std::string Paint(std::string_view params, std::string_view text, bool no_color) {
  if (no_color) return std::string(text);
  std::string s = "\x1b[";
  s.append(params);
  s += 'm';
  s.append(text);
  s += "\x1b[0m";
  return s;
}

}  // namespace pelmo::tuiapp
