// Pieces shared by the tools that run commands synchronously (bash,
// powershell, python): the time-out hint, escape-sequence stripping, the
// head-and-tail cut of long output and the duration text of their answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmo::terminal {
struct LeftOut;
}  // namespace pelmo::terminal

namespace pelmo::tools::builtin {

// The hint added when a synchronous shell tool hit its time limit: long-lived
// processes belong to a background start.
std::string DaemonTimeoutHint(std::string_view tool);

// Removes terminal escape sequences: ESC "[" digits/semicolons and a letter,
// or ESC and one character that is neither "[" nor ESC.
std::string StripAnsi(std::string_view text);

// text unchanged when at most limit bytes; otherwise its first
// limit*head_share bytes and its last bytes up to the limit, both cut at
// character boundaries, with the marker "\n... [N bytes omitted] ...\n"
// between them.
std::string HeadTail(std::string_view text, size_t limit, double head_share);

// The marker HeadTail puts where bytes were left out.
std::string OmittedMarker(uint64_t omitted_bytes);

// A duration cut to whole milliseconds, as "1.234s", "87ms", "2m3.5s" or "0s".
std::string MillisDuration(std::chrono::nanoseconds d);

// The text without trailing "\n" and "\r".
std::string_view TrimTrailingNewlines(std::string_view text);

// shown (the last lines of a command's output, trailing line feeds removed),
// after a first line that says how many earlier lines (or bytes and lines)
// were left out and, when the driver kept the whole output, where all of
// them can be read:
//   "[100 earlier lines left out; the last 200 follow. Full output: <path>]"
//   "[5000 earlier bytes left out; the rest follows. Full output: <path>]"
//   "[5000 earlier bytes and the 57 lines after them left out; the last 200 follow. Full output: <path>]"
// shown unchanged when nothing was left out.
std::string WithLeftOutNote(std::string_view shown, const terminal::LeftOut& left_out);

}  // namespace pelmo::tools::builtin
