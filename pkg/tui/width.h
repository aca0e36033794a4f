// Display widths of terminal text and cutting it to a number of cells.
//
// Widths are terminal cells: East Asian wide and fullwidth characters and
// emoji take two, combining marks, zero-width joiners and variation
// selectors none, control characters none. Escape sequences (CSI, OSC, DCS,
// APC, PM, SOS and the two-byte forms) take no cells and are never split:
// a cut keeps or drops a sequence whole. An invalid byte counts as one cell
// (the terminal shows a replacement character for it).
//
// Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::tui {

// Cells of one code point: 0, 1 or 2.
int RuneWidth(char32_t r);

// One character of a text that does not start an escape sequence: its
// bytes, its cells and the code point (U+FFFD for a byte that is not UTF-8,
// which takes one cell). after_zwj: the character before was a zero-width
// joiner, so this one joins its cluster and takes no cell of its own.
struct Cell {
  size_t bytes = 1;
  int width = 0;
  char32_t rune = 0;
};
Cell NextCell(std::string_view s, bool after_zwj);
bool IsZeroWidthJoinerRune(char32_t r);

// Cells of a text, escape sequences skipped. A line break counts nothing:
// measure one line at a time.
int StringWidth(std::string_view s);

// The length in bytes of the escape sequence at the start of s (s[0] is
// ESC), or 0 when s does not start with ESC. An unterminated sequence runs
// to the end of s.
size_t EscapeLength(std::string_view s);

// s cut to at most width cells. When s is wider, the cut is made so that
// the kept text plus tail fits width, and tail is appended (a tail wider than
// width is itself cut). Escape sequences before the cut are kept; when any
// was kept and text was cut away, "\x1b[0m" is added before the tail so a
// colour does not run past the cut. Never splits a character or a sequence;
// a wide character that would straddle the edge is dropped.
std::string Truncate(std::string_view s, int width, std::string_view tail = {});

// s followed by blanks up to width cells (s unchanged when already wider).
std::string PadRight(std::string_view s, int width);

}  // namespace pelmo::tui
