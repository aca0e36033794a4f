// The managed UI's drawing helpers over the runtime's width functions
// (pkg/tui/width.h): cells, cuts, padding and colour.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::tuiapp {

// Cells the text takes on a terminal; escape sequences take none.
int CellWidth(std::string_view text);

// text when it fits in width cells; else the longest prefix that fits
// together with tail, then tail. Escape sequences are kept whole, and a cut
// text that opened a style ends with the reset sequence so nothing after it
// on the screen inherits the style.
std::string CutCells(std::string_view text, int width, std::string_view tail = "");

// Empty for width <= 0; else text cut to width with "…" and padded with
// blanks to exactly width cells.
std::string FitAndPad(std::string_view text, int width);

// text wrapped in the SGR sequence with params and the reset, or text as
// it is when no_color.
std::string Paint(std::string_view params, std::string_view text, bool no_color);

// Length of the escape sequence that starts at s[i] (s[i] is ESC), or 1 when
// it is unterminated within s.
size_t EscapeLength(std::string_view s, size_t i);

}  // namespace pelmo::tuiapp
