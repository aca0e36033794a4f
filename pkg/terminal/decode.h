// Turning captured command output into text.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::terminal {

// Output bytes to valid UTF-8: valid UTF-8 unchanged; otherwise GB18030 (what
// Chinese consoles write). Bytes cut at a cap may end inside a character: an
// incomplete UTF-8 or GB18030 character at the very end is dropped rather than
// letting it turn the whole text into mojibake. Bytes that decode as neither
// keep their valid parts, each invalid run becoming U+FFFD.
std::string DecodeOutputBytes(std::string_view bytes);

}  // namespace pelmo::terminal
