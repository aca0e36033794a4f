/*
 * Cuts text into terminal-width pieces and shows a window of them. SetContent and SetSize decide
 * how much of the old wrapping still holds, Rewrap appends the rest to three lists that must stay
 * in step, and SetYOffset then clamps the offset to the new line count. View reads just the
 * wrapped lines and that offset, so wrapping is paid for on change, not on drawing.
 */
#include "pkg/tui/viewport.h"

#include <algorithm>

#include "pkg/textutil/utf8.h"
#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

constexpr int kTabWidth = 4;

bool IsReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }
// Also matches a reset, so WrapLine has to ask IsReset first.
bool IsSGR(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }

}  // namespace

std::vector<std::string> WrapLine(std::string_view line, int width) {
  std::vector<std::string> out;
  width = std::max(width, 1);
  std::string cur;
  std::string active;  // SGR sequences in force since the last reset
  int w = 0;
  bool after_zwj = false;
  // Ends a piece with a reset if a colour is open and starts the next with the same sequences. Red
  // "abcdef" at width 4 gives red "abcd" plus reset, then red "ef".
  auto brk = [&] {
    if (!active.empty()) cur += "\x1b[0m";
    out.push_back(std::move(cur));
    cur = active;
    w = 0;
  };
  size_t i = 0;
  while (i < line.size()) {
    unsigned char b = static_cast<unsigned char>(line[i]);
    if (b == 0x1B) {
      size_t n = EscapeLength(line.substr(i));
      std::string_view seq = line.substr(i, n);
      if (IsReset(seq)) {
        active.clear();
      } else if (IsSGR(seq)) {
        active.append(seq);
      }
      cur.append(seq);
      i += n;
      continue;
    }
    if (b == '\t') {
      // Blanks up to the next stop, counted from the piece's start: at w = 1 it is 3. The count is
      // fixed before the loop, so blanks left over after a break go on the next piece.
      int spaces = kTabWidth - (w % kTabWidth);
      for (int k = 0; k < spaces; ++k) {
        if (w + 1 > width) brk();
        cur += ' ';
        ++w;
      }
      ++i;
      after_zwj = false;
      continue;
    }
    const Cell c = NextCell(line.substr(i), after_zwj);
    // Zero-width characters never break, so a combining mark stays with its base on a full piece.
    // Without w > 0, a wide character at width 1 would first push an empty piece.
    if (c.width > 0 && w + c.width > width && w > 0) brk();
    cur.append(line.substr(i, c.bytes));
    w += c.width;
    after_zwj = IsZeroWidthJoinerRune(c.rune);
    i += c.bytes;
  }
  if (!active.empty() && !out.empty() && cur == active) {
    // Nothing but the carried colour on the last piece: it is not a line.
    cur.clear();
  }
  if (cur.empty() && !out.empty()) return out;
  out.push_back(std::move(cur));
  return out;
}

Viewport::Viewport(int width, int height) : width_(std::max(width, 1)), height_(std::max(height, 0)) {}

void Viewport::SetSize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 0);
  bool rewrap = width != width_;
  width_ = width;
  height_ = height;
  if (rewrap) {
    lines_.clear();
    source_starts_.clear();
    first_wrapped_.clear();
    Rewrap(0);
  }
  // Last, since the limit depends on the new height and line count.
  SetYOffset(y_offset_);
}

void Viewport::SetContent(std::string_view text) {
  bool extends = !content_.empty() && !source_starts_.empty() && text.size() >= content_.size() &&
                 text.compare(0, content_.size(), content_) == 0;
  if (extends) {
    if (text.size() == content_.size()) return;
    // Only the last source line can have changed: wrap again from there.
    size_t last_start = source_starts_.back();
    // Drops the last source line's pieces and both its entries, because Rewrap pushes them again.
    // Growing "aaa\nbb" to "aaa\nbbb" keeps one wrapped line and wraps again from byte 4.
    lines_.resize(first_wrapped_.back());
    source_starts_.pop_back();
    first_wrapped_.pop_back();
    content_.append(text.substr(content_.size()));
    Rewrap(last_start);
  } else {
    content_.assign(text);
    lines_.clear();
    source_starts_.clear();
    first_wrapped_.clear();
    Rewrap(0);
  }
  SetYOffset(y_offset_);
}

// Appends only: the caller must first cut the lists back to what lies before from, which must be
// the start of a source line.
void Viewport::Rewrap(size_t from) {
  std::string_view all(content_);
  size_t start = from;
  while (true) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    source_starts_.push_back(start);
    first_wrapped_.push_back(lines_.size());
    // Plain short lines (most of a transcript) need no wrapping work.
    bool simple = line.size() <= static_cast<size_t>(width_);
    // Printable ASCII takes one cell a byte, so the byte length is the width.
    for (size_t k = 0; simple && k < line.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      simple = c >= 0x20 && c < 0x7F;
    }
    if (simple) {
      lines_.emplace_back(line);
    } else {
      for (auto& piece : WrapLine(line, width_)) lines_.push_back(std::move(piece));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

int Viewport::MaxYOffset() const { return std::max(0, TotalLines() - height_); }

void Viewport::SetYOffset(int y) { y_offset_ = std::clamp(y, 0, MaxYOffset()); }

bool Viewport::Update(const Msg& msg) {
  auto* m = std::any_cast<MouseMsg>(&msg);
  if (m == nullptr || !m->IsWheel()) return false;
  if (m->button == MouseButton::kWheelUp) ScrollUp(wheel_delta);
  if (m->button == MouseButton::kWheelDown) ScrollDown(wheel_delta);
  return true;
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i > 0) out += '\n';
    size_t idx = static_cast<size_t>(y_offset_ + i);
    if (idx < lines_.size()) out += lines_[idx];
  }
  return out;
}

}  // namespace pelmo::tui
