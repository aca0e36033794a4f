#include "pkg/textutil/display.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "pkg/textutil/utf8.h"

namespace pelmo::textutil {
namespace {

constexpr size_t kMaxHighlights = 8;
constexpr size_t kMaxHighlightBytes = 400;

// Lines that look like failures; \b is an ASCII word boundary in RE2.
const RE2& NotableLine() {
  static const RE2 re(R"((?i)\b(error|fail(ed|ure)?|fatal|panic|exception|traceback|undefined|cannot|unable)\b)");
  return re;
}

// Compiled with the program's static objects rather than on the first
// display, so a slow first tool result does not pay for it.
[[maybe_unused]] const RE2& kNotableLineAtStartup = NotableLine();

std::string_view TrimTrailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// Up to most lines of middle that match the notable-line pattern, in order,
// while they fit the byte budget (each counted with its line break).
std::vector<std::string> PickHighlights(std::string_view middle, int64_t budget, size_t most) {
  std::vector<std::string> picked;
  if (budget < 1 || most < 1) return picked;
  int64_t used = 0;
  std::string_view last_original;
  bool have_last = false;
  size_t start = 0;
  while (start <= middle.size()) {
    size_t end = middle.find('\n', start);
    if (end == std::string_view::npos) end = middle.size();
    const std::string_view piece = TrimTrailing(middle.substr(start, end - start), '\r');
    start = end + 1;
    if (piece.empty()) continue;
    // Repeats are recognised by the whole line, so a long line shown
    // shortened is still not shown twice.
    if (have_last && piece == last_original) continue;
    if (!RE2::PartialMatch(piece, NotableLine())) continue;
    if (used + static_cast<int64_t>(piece.size()) + 1 > budget) break;
    std::string stored;
    if (piece.size() > kMaxHighlightBytes) {
      stored = SafeCut(piece, kMaxHighlightBytes) + "\u2026";
    } else {
      stored = std::string(piece);
    }
    last_original = piece;
    have_last = true;
    used += static_cast<int64_t>(stored.size()) + 1;
    picked.push_back(std::move(stored));
    if (picked.size() == most) break;
  }
  return picked;
}

}  // namespace

namespace internal {

std::string_view TakeHeadLineAligned(std::string_view text, size_t n) {
  if (n >= text.size()) return text;
  n = SafeCutPoint(text, n);
  if (n > 0) {
    const size_t nl = text.substr(0, n).rfind('\n');
    if (nl != std::string_view::npos) return text.substr(0, nl + 1);
  }
  return text.substr(0, n);
}

std::string_view TakeTailLineAligned(std::string_view text, size_t n) {
  if (n >= text.size()) return text;
  size_t start = text.size() - n;
  while (start < text.size() && IsContinuationByte(static_cast<unsigned char>(text[start]))) ++start;
  const std::string_view tail = text.substr(start);
  const size_t nl = tail.find('\n');
  if (nl != std::string_view::npos && nl != tail.size() - 1) return tail.substr(nl + 1);
  return tail;
}

}  // namespace internal

namespace {

// Code points a shortened path keeps, "…" included: enough for its first
// folder and its file name.
constexpr size_t kPathKeep = 32;

// The byte offset after the first n code points of s.
size_t AfterRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += std::max<size_t>(1, DecodeRune(s.substr(i)).width);
  return std::min(i, s.size());
}

// s cut to keep code points, "…" in place of its middle: a third of what is
// kept from its start, the rest from its end.
std::string CutMiddle(std::string_view s, size_t keep) {
  const size_t n = RuneCount(s);
  if (n <= keep || keep == 0) return std::string(s);
  const size_t head = (keep - 1) / 3;
  const size_t tail = keep - 1 - head;
  return std::string(s.substr(0, AfterRunes(s, head))) + "…" + std::string(s.substr(AfterRunes(s, n - tail)));
}

}  // namespace

std::string ShortenLine(std::string_view text, size_t max_chars) {
  std::string line(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  size_t total = RuneCount(line);
  if (max_chars == 0 || total <= max_chars) return line;
  std::vector<std::string> words;
  for (size_t pos = 0;;) {
    const size_t space = line.find(' ', pos);
    words.emplace_back(line.substr(pos, space == std::string::npos ? std::string::npos : space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  std::vector<size_t> paths;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('/') != std::string::npos && RuneCount(words[i]) > kPathKeep) paths.push_back(i);
  }
  std::stable_sort(paths.begin(), paths.end(),
                   [&](size_t a, size_t b) { return RuneCount(words[a]) > RuneCount(words[b]); });
  for (size_t i : paths) {
    if (total <= max_chars) break;
    const size_t n = RuneCount(words[i]);
    const size_t keep = std::max(kPathKeep, n - std::min(n, total - max_chars));
    words[i] = CutMiddle(words[i], keep);
    total -= n - RuneCount(words[i]);
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : " ") + words[i];
  return total <= max_chars ? out : CutMiddle(out, max_chars);
}

std::string TruncateForDisplay(std::string_view text, int64_t max) {
  if (max <= 0 || text.size() <= static_cast<uint64_t>(max)) return std::string(text);
  if (max < 256) {
    const size_t cut = SafeCutPoint(text, static_cast<size_t>(max));
    return fmt::format("{}\n... [truncated {} bytes; call view_detail with the tool_use_id to see more]",
                       text.substr(0, cut), text.size() - cut);
  }
  const int64_t h = max * 45 / 100;
  const std::string_view head = internal::TakeHeadLineAligned(text, static_cast<size_t>(h));
  const std::string_view tail = internal::TakeTailLineAligned(text, static_cast<size_t>(h));
  const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  const std::vector<std::string> picked = PickHighlights(middle, max - 2 * h, kMaxHighlights);

  std::string out(TrimTrailing(head, '\n'));
  out += '\n';
  if (!picked.empty()) {
    out +=
        fmt::format("... [truncated {} bytes from middle; {} notable line(s) below]\n", middle.size(), picked.size());
    for (const std::string& line : picked) {
      out += line;
      out += '\n';
    }
    out += "... [tail follows]\n";
  } else {
    out += fmt::format("... [truncated {} bytes; call view_detail with the tool_use_id to see more]\n", middle.size());
  }
  out += TrimLeading(tail, '\n');
  return out;
}

std::string HumanBytes(int64_t n) {
  if (n < 0) n = 0;
  constexpr double kK = 1024.0;
  const auto v = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (v < kK * kK) return fmt::format("{:.1f} KB", v / kK);
  if (v < kK * kK * kK) return fmt::format("{:.1f} MB", v / (kK * kK));
  if (v < kK * kK * kK * kK) return fmt::format("{:.1f} GB", v / (kK * kK * kK));
  return fmt::format("{:.1f} TB", v / (kK * kK * kK * kK));
}

std::string TokenCount(int64_t n, CountStyle style) {
  if (style == CountStyle::kStatus && n < 0) n = 0;
  if (n < 1000) return fmt::format("{}", n);
  const bool millions = n >= 1000000;
  const int64_t unit = millions ? 1000000 : 1000;
  const char* suffix = millions ? "M" : "K";
  if (n % unit == 0) return fmt::format("{}{}", n / unit, suffix);
  std::string v = fmt::format("{:.1f}", static_cast<double>(n) / static_cast<double>(unit));
  if (style == CountStyle::kStatus && v.ends_with(".0")) v.resize(v.size() - 2);
  return v + suffix;
}

}  // namespace pelmo::textutil
