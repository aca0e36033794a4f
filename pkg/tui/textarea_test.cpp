/*
 * Drives the text area mostly with raw terminal bytes, so key decoding and editing are checked
 * together, and compares the value, the logical cursor and the drawn rows. Limits and heights are
 * partly set up by direct calls.
 */
#include "pkg/tui/textarea.h"

#include <gtest/gtest.h>

#include "pkg/termout/writer.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/width.h"

namespace pelmo::tui {
namespace {

// Types the bytes a terminal would send, through the real decoder.
void Type(TextArea& ta, std::string_view bytes) {
  // Each call has its own decoder, so an escape sequence must be whole within one call.
  InputDecoder d;
  std::vector<InputEvent> evs;
  d.Feed(bytes, evs);
  d.Flush(evs);
  // The visit unpacks the variant, so that Msg holds the concrete event type that Update casts to.
  for (auto& ev : evs) std::visit([&](auto& e) { ta.Update(Msg(e)); }, ev);
}

constexpr const char* kLeft = "\x1b[D";
constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kHome = "\x1b[H";

TEST(TextAreaTest, EditingTable) {
  // Some literals are split, as in "\x01" "a", because a hex escape would otherwise take the
  // following hex digits as its own.
  struct Case {
    std::string name;
    std::string keys;
    std::string want;
    int line;
    int col;
  } cases[] = {
      {"insert in the middle", std::string("abc") + kLeft + kLeft + "X", "aXbc", 0, 2},
      {"backspace a wide char", "中文\x7f", "中", 0, 1},
      {"enter breaks the line", "ab\rcd", "ab\ncd", 1, 2},
      {"backspace joins lines", std::string("ab\rcd") + kHome + "\x7f", "abcd", 0, 2},
      {"delete joins lines", std::string("ab\rcd") + kUp + "\x1b[F" + "\x1b[3~", "abcd", 0, 2},
      {"ctrl+w deletes a word", "hello world\x17", "hello ", 0, 6},
      {"alt+backspace too", "foo bar\x1b\x7f", "foo ", 0, 4},
      {"ctrl+u to line start", std::string("hello") + kLeft + "\x15", "o", 0, 0},
      {"ctrl+k to line end", std::string("hello") + kHome + "\x1b[C\x0b", "h", 0, 1},
      {"ctrl+a then type", "bc\x01" "a", "abc", 0, 1},
      {"alt+b moves a word", "one two\x1b" "bX", "one Xtwo", 0, 5},
      {"left across a line break", std::string("a\rb") + kLeft + kLeft + "X", "aX\nb", 0, 2},
      {"CJK and emoji are one char each", "中😀a\x7f\x7f", "中", 0, 1},
      {"paste inserts CRs as line breaks", "x\x1b[200~1\r2\x1b[201~", "x1\n2", 1, 1},
      {"ctrl+j is not a line break here", "a\nb", "ab", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextArea ta;
    // Wide enough that none of the cases wraps, so up moves by a whole line.
    ta.SetWidth(40);
    Type(ta, c.keys);
    EXPECT_EQ(ta.Value(), c.want);
    EXPECT_EQ(ta.Line(), c.line);
    EXPECT_EQ(ta.Column(), c.col);
  }
}

TEST(TextAreaTest, WrapsWideTextAndMovesByRows) {
  TextArea ta;
  ta.prompt = "> ";
  ta.no_color = true;
  ta.SetWidth(10);  // 8 cells of text: four wide characters a row
  ta.max_height = 5;
  Type(ta, "中文中文中文");
  EXPECT_EQ(ta.Height(), 2);
  EXPECT_EQ(ta.View(), "> 中文中文\n  中文█");
  for (const auto& line : std::vector<std::string>{"> 中文中文", "  中文█"}) EXPECT_LE(StringWidth(line), 10);
  Type(ta, kUp);  // cell 4 of the row above
  EXPECT_EQ(ta.Column(), 2);
  Type(ta, kDown);
  // Cell 4 of the second row lies past its two wide characters: index 4 + 2, the end of the text.
  EXPECT_EQ(ta.Column(), 6);
  Type(ta, kUp);
  Type(ta, "X");
  EXPECT_EQ(ta.Value(), "中文X中文中文");
}

TEST(TextAreaTest, LimitsAndHeight) {
  TextArea ta;
  ta.char_limit = 5;
  Type(ta, "abcdefg");
  EXPECT_EQ(ta.Value(), "abcde");

  TextArea rows;
  rows.max_content_rows = 2;
  // Inserted directly, since a typed "\n" byte arrives as a key that does not break the line.
  rows.InsertString("a\nb\nc");
  EXPECT_EQ(rows.Value(), "a\nbc");

  TextArea h;
  h.min_height = 1;
  h.max_height = 5;
  EXPECT_EQ(h.Height(), 1);
  h.SetValue("1\n2\n3");
  EXPECT_EQ(h.Height(), 3);
  h.SetValue("1\n2\n3\n4\n5\n6\n7");
  EXPECT_EQ(h.Height(), 5);
  // The view follows the cursor: at the end, the last rows show.
  std::string view = termout::StripControls(h.View());
  // Controls are stripped first, because the cursor's own escape sequence contains a 7 and would
  // satisfy this check.
  EXPECT_NE(view.find("7"), std::string::npos);
  EXPECT_EQ(view.find("1"), std::string::npos);
}

TEST(TextAreaTest, PlaceholderAndCursor) {
  TextArea ta;
  ta.prompt = "› ";
  ta.placeholder = "描述任务";
  ta.SetWidth(20);
  // Of the two blanks, one belongs to the prompt and the other is the cursor cell, which loses its
  // reverse video here.
  EXPECT_EQ(termout::StripControls(ta.View()), "›  描述任务");
  EXPECT_NE(ta.View().find("\x1b[7m"), std::string::npos);
  ta.no_color = true;
  EXPECT_EQ(ta.View().find('\x1b'), std::string::npos);
  ta.SetValue("ab");
  // The cursor stands at the end of the text, the one place where it is drawn without escapes.
  EXPECT_EQ(ta.View(), "› ab█");
}

}  // namespace
}  // namespace pelmo::tui
