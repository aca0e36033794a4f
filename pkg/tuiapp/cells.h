// Display cells of the text the managed UI draws: widths that skip escape
// sequences and count East Asian wide characters and emoji as two cells, and
// cuts to a width that never split a character or an escape sequence.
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
