// Draws frames on the alternate screen, rewriting only the lines that
// changed since the frame before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmo::tui {

// Turns successive frames into terminal output. A frame is text whose lines
// are separated by "\n"; every line is cut to the width (see Truncate: no
// character or escape sequence is split, a colour left open is reset; a tab
// becomes four blanks and other control bytes are dropped), and a
// frame taller than the screen keeps its last lines (the input and status
// lines stay in view, the top gives way). Lines equal to those on screen are
// not written again. Not safe for concurrent use.
class Renderer {
 public:
  Renderer(int width, int height);

  // The bytes that change the screen from the last frame to this one; empty
  // when nothing changed. The window title is set when title is not empty
  // and differs from the last one (control characters are removed from it).
  std::string Render(std::string_view frame, std::string_view title = {});

  // A new screen size: the next Render clears the screen and draws in full.
  void Resize(int width, int height);
  // Forget what is on screen (after the terminal was used by someone else,
  // or a stop and continue): the next Render clears and draws in full.
  void Invalidate();

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  bool full_ = true;
  std::vector<std::string> shown_;
  std::string title_;
};

}  // namespace pelmo::tui
