// Texts shaped for people: long tool output shortened for display, byte
// counts in KB/MB/GB/TB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmo::textutil {

// text when max <= 0 or text is not longer than max bytes. Otherwise a
// shortened form: below 256 the first max bytes (cut at a character start)
// and a "[truncated N bytes; ...]" note; from 256 on the head and tail
// (about 45% of max each, on line boundaries) around a note that names the
// bytes left out and up to 8 lines from the middle that look like errors.
// Only what is displayed; the model always gets the full text.
std::string TruncateForDisplay(std::string_view text, int64_t max);

// text on one line (line breaks become spaces) of at most max_chars code
// points (0: no limit). A longer one loses the middle of its long paths
// first (a path keeps its start and its file name around "…"), then, when
// that is not enough, its own middle: its start (what failed) and its end
// (an error's reason) are kept, however long the paths before them were.
std::string ShortenLine(std::string_view text, size_t max_chars);

// "1023 B", "1.5 KB", "2.0 MB", "1.0 TB": powers of 1024, one decimal;
// negative counts as 0.
std::string HumanBytes(int64_t n);

// The two places token figures are shown in want two forms of the same
// figure: the reports (slash commands, ACP summaries) keep one decimal
// unless the count is a whole thousand or million, so an exact figure
// reads as exact; the status line drops a ".0" and shows a negative count
// as 0, because its width is fixed and it shows an estimate anyway.
enum class CountStyle {
  kReport,  // 999 -> "999", 1000 -> "1K", 128500 -> "128.5K", 1048576 -> "1.0M", 999999 -> "1000.0K", -5 -> "-5"
  kStatus,  // 999 -> "999", 1000 -> "1K", 128500 -> "128.5K", 1048576 -> "1M",   999999 -> "1000K",   -5 -> "0"
};

// A token count in the short form (K below a million, M from there).
std::string TokenCount(int64_t n, CountStyle style);

namespace internal {

// Exposed for tests.
std::string_view TakeHeadLineAligned(std::string_view text, size_t n);
std::string_view TakeTailLineAligned(std::string_view text, size_t n);

}  // namespace internal
}  // namespace pelmo::textutil
