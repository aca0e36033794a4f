// Text helpers of the session output: escape stripping, UTF-8 repair, and
// the line views the tools show. Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::pty {

// The text without terminal escape sequences: operating-system command
// strings (ESC ] ... BEL or ESC \, also one still open at the end), control
// sequences (ESC [ params final), two-byte escapes, character set
// designations, and shift-in/shift-out.
std::string StripANSI(std::string_view s);

// Valid UTF-8 unchanged; otherwise every run of bytes that does not form a
// valid sequence becomes one U+FFFD. (The terminal here always speaks UTF-8:
// there is no legacy code page to try.)
std::string SanitizeUTF8(std::string_view s);

// How many bytes at the end of s are the beginning of a multi-byte character
// whose remaining bytes have not arrived yet (0 to 3). A reader keeps them
// back until the rest comes, so a character cut by a read boundary is never
// shown as two replacement characters.
size_t IncompleteUTF8Tail(std::string_view s);

// 0 for an empty text, else the number of line feeds plus one.
int CountLines(std::string_view s);

// The last n lines of the retained bytes: repaired, escapes stripped, split
// at line feeds (one empty last piece dropped), joined with line feeds.
// Empty for n <= 0 or nothing retained.
std::string TailLines(std::string_view retained, int n);

// s without leading carriage returns (a terminal line redrawn from column 0)
// and without trailing spaces, tabs and carriage returns.
std::string_view TrimLineEnd(std::string_view s);

}  // namespace pelmo::pty
