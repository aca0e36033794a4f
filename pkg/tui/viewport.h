// A scrolling view of a long text, such as a transcript.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/tui/program.h"

namespace pelmo::tui {

// Shows height lines of a text from a vertical offset. Long lines are wrapped
// softly at the width (by cells; a wide character never straddles the edge,
// escape sequences stay whole and a colour open at a wrap is carried on to
// the next line). View always gives exactly height lines. Setting a text that
// extends the previous one re-wraps only from its last line, so appending to
// a long transcript costs the new part. Not safe for concurrent use.
class Viewport {
 public:
  Viewport(int width, int height);

  void SetSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  void SetContent(std::string_view text);
  // Wrapped lines of the content.
  int TotalLines() const { return static_cast<int>(lines_.size()); }

  int YOffset() const { return y_offset_; }
  // Held between 0 and MaxYOffset.
  void SetYOffset(int y);
  int MaxYOffset() const;
  bool AtTop() const { return y_offset_ <= 0; }
  bool AtBottom() const { return y_offset_ >= MaxYOffset(); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  void ScrollUp(int n) { SetYOffset(y_offset_ - n); }
  void ScrollDown(int n) { SetYOffset(y_offset_ + n); }
  void PageUp() { ScrollUp(height_); }
  void PageDown() { ScrollDown(height_); }

  // Lines moved by one wheel step (3).
  int wheel_delta = 3;
  // Scrolls on a mouse wheel message; gives whether the message was one.
  bool Update(const Msg& msg);

  // Exactly height lines joined with "\n", blank lines filling the rest.
  std::string View() const;

 private:
  void Rewrap(size_t from_source_line);

  int width_;
  int height_;
  int y_offset_ = 0;
  std::string content_;
  // The content's source lines start at these byte offsets; lines_ holds the
  // wrapped lines and first_wrapped_ the index in lines_ of each source line.
  std::vector<size_t> source_starts_;
  std::vector<size_t> first_wrapped_;
  std::vector<std::string> lines_;
};

// A line cut into pieces of at most width cells (see Viewport); an empty
// line gives one empty piece. A wide character in a width of 1 takes a piece
// of its own.
std::vector<std::string> WrapLine(std::string_view line, int width);

}  // namespace pelmo::tui
