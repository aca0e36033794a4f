/*
 * Holds the text as decoded lines and turns keys and pastes into edits, cursor moves and drawn
 * rows. Text enters through Decode and InsertRunes, which applies the limits, and leaves through
 * Encode. The editing methods share lines_, row_ and col_, and rely on lines_ having at least one
 * line, row_ naming one of them and col_ lying between 0 and that line's length. Wrapped rows are
 * not stored: Height, MoveRow and View compute them anew, so a change of text or width needs no
 * refresh.
 */
#include "pkg/tui/textarea.h"

#include <algorithm>

#include "pkg/textutil/utf8.h"
#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto d = textutil::DecodeRune(s.substr(i));
    i += d.width;
    if (d.rune == '\r') {
      // CR LF and a lone CR are both one line break.
      if (i < s.size() && s[i] == '\n') ++i;
      out.push_back('\n');
      continue;
    }
    // Drops C0 controls, DEL and C1 controls. View writes stored runes as they are, so an ESC kept
    // here would reach the terminal as a control.
    if (d.rune != '\n' && d.rune != '\t' && (d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0))) continue;
    out.push_back(d.rune);
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) textutil::AppendRune(out, r);
  return out;
}

// A tab is drawn as four blanks.
int Cells(char32_t r) { return r == '\t' ? 4 : RuneWidth(r); }

bool IsBlank(char32_t r) { return r == ' ' || textutil::IsSpace(r); }

}  // namespace

TextArea::TextArea() = default;

void TextArea::SetWidth(int width) { width_ = std::max(width, 2); }

// Held at 1 or more, since a prompt as wide as the area would leave no cells to wrap into.
int TextArea::TextWidth() const { return std::max(1, width_ - StringWidth(prompt)); }

// Counts runes, plus one for each break between lines: "ab" and "cd" on two lines make 5.
size_t TextArea::CharCount() const {
  size_t n = lines_.size() - 1;
  for (auto& l : lines_) n += l.size();
  return n;
}

// Breaks each line greedily by cells, not at words. With 8 cells, six wide characters give the
// rows [0,4) and [4,6). An empty line still gets one row.
std::vector<TextArea::Row> TextArea::WrapRows() const {
  const int tw = TextWidth();
  std::vector<Row> rows;
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    const auto& line = lines_[li];
    int start = 0;
    int w = 0;
    for (int i = 0; i < static_cast<int>(line.size()); ++i) {
      int cw = Cells(line[i]);
      // The test i > start keeps a rune wider than the whole row on a row of its own instead of
      // pushing empty rows.
      if (w + cw > tw && i > start) {
        rows.push_back({li, start, i});
        start = i;
        w = 0;
      }
      w += cw;
    }
    rows.push_back({li, start, static_cast<int>(line.size())});
    // A full last row leaves no cell for the cursor at the line's end.
    if (w >= tw) rows.push_back({li, static_cast<int>(line.size()), static_cast<int>(line.size())});
  }
  return rows;
}

int TextArea::Height() const {
  int h = static_cast<int>(WrapRows().size());
  h = std::max(h, min_height);
  // Applied after min_height, so the upper bound wins when the two conflict.
  if (max_height > 0) h = std::min(h, max_height);
  return std::max(h, 1);
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += Encode(lines_[i]);
  }
  return out;
}

void TextArea::SetValue(std::string_view v) {
  // InsertRunes indexes lines_[row_], so one empty line must exist and the cursor must be on it
  // before the insert.
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  top_ = 0;
  InsertString(v);
}

void TextArea::InsertString(std::string_view s) { InsertRunes(Decode(s)); }

void TextArea::InsertRunes(std::u32string_view runes) {
  if (char_limit > 0) {
    size_t have = CharCount();
    // The comparison comes first because the unsigned subtraction would wrap if the text is
    // already longer than the limit.
    size_t room = have >= char_limit ? 0 : char_limit - have;
    if (runes.size() > room) runes = runes.substr(0, room);
  }
  // Split into lines, dropping the breaks that would pass the line limit.
  std::vector<std::u32string> parts(1);
  for (char32_t r : runes) {
    if (r == '\n') {
      // The sum is the line count if this break were accepted. With a limit of 2 and one line,
      // "a\nb\nc" keeps the first break (1+1) and drops the second (1+2), giving "a\nbc".
      if (max_content_rows > 0 && static_cast<int>(lines_.size() + parts.size()) > max_content_rows) continue;
      parts.emplace_back();
    } else {
      parts.back().push_back(r);
    }
  }
  // Inserting "X\nY" into "abcd" at 2 cuts off the tail "cd", makes this line "abX" and adds "Ycd"
  // below, with the cursor after Y. The reference is not valid after lines_.insert, which may
  // reallocate.
  std::u32string& line = lines_[row_];
  std::u32string tail = line.substr(col_);
  line.erase(col_);
  line += parts[0];
  if (parts.size() == 1) {
    col_ = static_cast<int>(line.size());
    line += tail;
    return;
  }
  std::vector<std::u32string> inserted(parts.begin() + 1, parts.end());
  int new_col = static_cast<int>(inserted.back().size());
  inserted.back() += tail;
  lines_.insert(lines_.begin() + row_ + 1, inserted.begin(), inserted.end());
  row_ += static_cast<int>(inserted.size());
  col_ = new_col;
}

void TextArea::CursorEnd() { col_ = static_cast<int>(lines_[row_].size()); }

void TextArea::MoveToEnd() {
  row_ = static_cast<int>(lines_.size()) - 1;
  CursorEnd();
}

void TextArea::DeleteBefore() {
  if (col_ > 0) {
    lines_[row_].erase(col_ - 1, 1);
    --col_;
  } else if (row_ > 0) {
    // Taken before the join, because the old length of the upper line is where the two texts meet.
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::DeleteAfter() {
  if (col_ < static_cast<int>(lines_[row_].size())) {
    lines_[row_].erase(col_, 1);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

// Skips blanks, then the word: in "one two" the end goes to 4. From a line start it only steps to
// the end of the line before, which Update detects by the changed row_.
void TextArea::WordLeft() {
  const auto& l = lines_[row_];
  if (col_ == 0) {
    if (row_ > 0) {
      --row_;
      CursorEnd();
    }
    return;
  }
  while (col_ > 0 && IsBlank(l[col_ - 1])) --col_;
  while (col_ > 0 && !IsBlank(l[col_ - 1])) --col_;
}

// Stops at the end of a word, not at the start of the next: in "one two", 0 goes to 3, then to 7.
void TextArea::WordRight() {
  const auto& l = lines_[row_];
  int n = static_cast<int>(l.size());
  if (col_ == n) {
    if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
    return;
  }
  while (col_ < n && IsBlank(l[col_])) ++col_;
  while (col_ < n && !IsBlank(l[col_])) ++col_;
}

// The wrapped row the cursor is on: the cursor at a row's end belongs to the
// next row of its line, except on the line's last row.
int TextArea::CursorRow(const std::vector<Row>& rows) const {
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const Row& r = rows[i];
    if (r.line != row_) continue;
    const bool last_of_line = i + 1 == static_cast<int>(rows.size()) || rows[i + 1].line != row_;
    if (col_ >= r.start && (col_ < r.end || (last_of_line && col_ == r.end))) return i;
  }
  // Not reached while col_ is within its line, because the rows of a line cover it from 0 to its
  // end.
  return 0;
}

// Moves by wrapped rows, measuring the cursor's cell offset afresh on each call, so passing
// through a short row loses the wider column.
void TextArea::MoveRow(int delta) {
  auto rows = WrapRows();
  const int cur = CursorRow(rows);
  int target = cur + delta;
  if (target < 0) {
    col_ = 0;
    row_ = 0;
    return;
  }
  if (target >= static_cast<int>(rows.size())) {
    MoveToEnd();
    return;
  }
  // Keep the cursor's cell column.
  const auto& from = lines_[row_];
  int cells = 0;
  for (int i = rows[cur].start; i < col_ && i < static_cast<int>(from.size()); ++i) cells += Cells(from[i]);
  const Row& t = rows[target];
  const auto& to = lines_[t.line];
  int c = t.start;
  int w = 0;
  while (c < t.end && w + Cells(to[c]) <= cells) {
    w += Cells(to[c]);
    ++c;
  }
  // The end of a wrapped row is the start of the next: stay on this row.
  bool last_of_line = target + 1 == static_cast<int>(rows.size()) || rows[target + 1].line != t.line;
  if (c == t.end && !last_of_line && c > t.start) --c;
  row_ = t.line;
  col_ = c;
}

bool TextArea::Update(const Msg& msg) {
  if (auto* p = std::any_cast<PasteMsg>(&msg)) {
    InsertString(p->text);
    return true;
  }
  auto* k = std::any_cast<KeyMsg>(&msg);
  if (k == nullptr) return false;
  const std::string name = k->Name();
  auto& line = lines_[row_];
  // Runes with ctrl or alt fall through to the name tests, so alt+b moves instead of typing a b.
  if (k->key == Key::kRunes && !k->ctrl && !k->alt) {
    InsertString(k->text);
  } else if (k->key == Key::kSpace && !k->ctrl && !k->alt) {
    InsertRunes(U" ");
  } else if (k->key == Key::kEnter && !k->alt && !k->ctrl) {
    InsertRunes(U"\n");
  } else if (name == "backspace" || name == "ctrl+h" || name == "shift+backspace") {
    DeleteBefore();
  } else if (name == "delete" || name == "ctrl+d") {
    DeleteAfter();
  } else if (name == "left" || name == "ctrl+b") {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      CursorEnd();
    }
  } else if (name == "right" || name == "ctrl+f") {
    if (col_ < static_cast<int>(line.size())) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (name == "alt+left" || name == "ctrl+left" || name == "alt+b") {
    WordLeft();
  } else if (name == "alt+right" || name == "ctrl+right" || name == "alt+f") {
    WordRight();
  } else if (name == "up") {
    MoveRow(-1);
  } else if (name == "down") {
    MoveRow(1);
  } else if (name == "home" || name == "ctrl+a") {
    col_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    CursorEnd();
  } else if (name == "ctrl+k") {
    if (col_ < static_cast<int>(line.size())) {
      line.erase(col_);
    } else {
      DeleteAfter();
    }
  } else if (name == "ctrl+u") {
    line.erase(0, col_);
    col_ = 0;
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    // WordLeft finds the start of the range to erase: in "hello world" it goes from 11 to 6, and
    // five characters go. A changed row means the cursor was at a line start, so it is put back
    // before joining.
    int end = col_;
    int r = row_;
    WordLeft();
    if (r == row_) {
      lines_[row_].erase(col_, end - col_);
    } else {
      // At a line start: join with the line before, like backspace.
      row_ = r;
      col_ = end;
      DeleteBefore();
    }
  } else if (name == "alt+d") {
    // Mirrors ctrl+w, except that the cursor must return to start, since the erased text lay after
    // it.
    int start = col_;
    int r = row_;
    WordRight();
    if (r == row_) {
      lines_[row_].erase(start, col_ - start);
      col_ = start;
    } else {
      row_ = r;
      col_ = start;
      DeleteAfter();
    }
  } else {
    return false;
  }
  return true;
}

// Draws Height() rows and, though const, updates top_, so the scroll position carries over from
// one call to the next.
std::string TextArea::View() const {
  const int h = Height();
  const int tw = TextWidth();
  const int pw = StringWidth(prompt);
  const std::string indent(static_cast<size_t>(pw), ' ');
  const std::string cursor_on = no_color ? "" : "\x1b[7m";
  const std::string cursor_off = no_color ? "" : "\x1b[0m";
  // Without escapes the cursor can only be drawn where it adds a cell.
  const std::string end_cursor = no_color ? "█" : "\x1b[7m \x1b[0m";

  std::string out;
  if (Empty()) {
    out = prompt + end_cursor;
    if (!placeholder.empty()) {
      // One cell less than the text width, because the cursor block stands before the placeholder.
      std::string ph = Truncate(placeholder, tw - 1);
      out += no_color ? ph : "\x1b[2m" + ph + "\x1b[0m";
    }
    for (int i = 1; i < h; ++i) out += "\n" + indent;
    return out;
  }
  auto rows = WrapRows();
  const int cur = CursorRow(rows);
  // Scrolls no further than needed to show the cursor: with 5 rows shown and the cursor on row 6,
  // top_ goes from 0 to 2. The clamp then pulls the view back when deletions leave fewer rows.
  if (cur < top_) top_ = cur;
  if (cur >= top_ + h) top_ = cur - h + 1;
  top_ = std::clamp(top_, 0, std::max(0, static_cast<int>(rows.size()) - h));
  for (int i = 0; i < h; ++i) {
    if (i > 0) out += '\n';
    int ri = top_ + i;
    out += ri == 0 ? prompt : indent;
    if (ri >= static_cast<int>(rows.size())) continue;
    const Row& r = rows[ri];
    const auto& l = lines_[r.line];
    for (int c = r.start; c < r.end; ++c) {
      std::string ch;
      if (l[c] == '\t') {
        // Must be as wide as Cells counts a tab, or the drawn rows would not match the wrapping.
        ch = "    ";
      } else {
        textutil::AppendRune(ch, l[c]);
      }
      if (ri == cur && c == col_ && !no_color) {
        out += cursor_on + ch + cursor_off;
      } else {
        out += ch;
      }
    }
    // CursorRow allows this only on a line's last row, where WrapRows has left a cell free for the
    // block.
    if (ri == cur && col_ == r.end) out += end_cursor;
  }
  return out;
}

}  // namespace pelmo::tui
