// A multi-line text input: a prompt, soft wrapping by display cells (wide
// East Asian characters take two), a cursor drawn in reverse video, and the
// usual editing keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/tui/program.h"

namespace pelmo::tui {

// Editing keys handled by Update:
//   text, space         insert at the cursor
//   enter               insert a line break (the owner handles the keys
//                       that submit before handing the rest here)
//   backspace, ctrl+h   delete the character before the cursor
//   delete, ctrl+d      delete the character under the cursor
//   left/right, ctrl+b/ctrl+f   move by a character
//   alt+left/right, ctrl+left/right, alt+b/alt+f   move by a word
//   up/down             move by a wrapped row (to the first or last row's
//                       start or end at the edges)
//   home/end, ctrl+a/ctrl+e   start or end of the line
//   ctrl+k, ctrl+u      delete to the end or start of the line
//   ctrl+w, alt+backspace   delete the word before the cursor
//   alt+d               delete the word after the cursor
// Pastes are inserted as text (carriage returns become line breaks). Tabs
// are kept in the value and drawn as four blanks; other control characters
// are not inserted. Without colour (no_color) the cursor is drawn only at the
// end of the text, as a block. Not safe for concurrent use.
class TextArea {
 public:
  TextArea();

  std::string prompt = "> ";      // drawn before the first row; blanks of its
                                  // width before the others
  std::string placeholder;        // shown dim when the value is empty
  size_t char_limit = 0;          // characters at most; 0: no limit
  int max_content_rows = 0;       // logical lines at most; 0: no limit
  int min_height = 1;             // the height follows the wrapped rows
  int max_height = 0;             // between these (0: no upper bound)
  bool no_color = false;          // the placeholder without dim style

  // The width of the whole area, prompt included.
  void SetWidth(int width);
  int width() const { return width_; }
  // Rows shown: the wrapped rows of the value, held between min_height and
  // max_height.
  int Height() const;

  std::string Value() const;
  // Replaces the value; the cursor goes to the end.
  void SetValue(std::string_view v);
  // Inserts at the cursor (within the limits); carriage returns become line
  // breaks.
  void InsertString(std::string_view s);
  void Reset() { SetValue({}); }
  bool Empty() const { return lines_.size() == 1 && lines_[0].empty(); }

  // The cursor as a logical line and a character index in it.
  int Line() const { return row_; }
  int Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  void CursorStart() { col_ = 0; }
  void CursorEnd();
  void MoveToEnd();  // last line, its end

  // Handles an editing key or a paste; gives whether the value or the cursor
  // changed. Other messages are ignored.
  bool Update(const Msg& msg);

  // Height() lines joined with "\n"; rows are scrolled so the cursor's row
  // is in view.
  std::string View() const;

 private:
  struct Row {
    int line;   // logical line
    int start;  // first character
    int end;    // one past the last character
  };
  std::vector<Row> WrapRows() const;
  int CursorRow(const std::vector<Row>& rows) const;
  int TextWidth() const;
  size_t CharCount() const;
  void InsertRunes(std::u32string_view runes);
  void DeleteBefore();
  void DeleteAfter();
  void WordLeft();
  void WordRight();
  void MoveRow(int delta);

  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0;  // cursor line
  int col_ = 0;  // cursor character in the line
  int width_ = 40;
  mutable int top_ = 0;  // first wrapped row shown
};

}  // namespace pelmo::tui
