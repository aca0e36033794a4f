#include "pkg/tui/prompt.h"

#include <gtest/gtest.h>

namespace pelmo::tui {
namespace {

TEST(PasteTest, WhichPastesBecomePlaceholders) {
  struct {
    std::string paste;
    bool want;
  } cases[] = {
      {std::string(199, 'a'), false},
      {std::string(200, 'a'), true},
      {"abcd\n", true},
      {"ab\rc", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldCompactPaste(c.paste), c.want) << c.paste.size();
}

TEST(PasteTest, ByteLabels) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},     {8388608, "8.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactByteLabel(c.n), c.want) << c.n;
}

TEST(PasteTest, PlaceholderCountsLinesAndNumbersGrow) {
  PromptState ps;
  TextArea input;
  input.SetValue("see ");
  // Three lines ending in CR LF each: line feeds plus one.
  EXPECT_EQ(ps.InsertCompactPaste("a\r\nb\r\nc\r\n", input), "已暂存粘贴文本 #1");
  ASSERT_EQ(ps.pastes().size(), 1u);
  EXPECT_EQ(ps.pastes()[0].token, "clip [Pasted text #1 · 4 行 · 9 B]");
  EXPECT_EQ(input.Value(), "see clip [Pasted text #1 · 4 行 · 9 B]");
  EXPECT_EQ(ps.ExpandPastedText(input.Value()), "see a\r\nb\r\nc\r\n");
  // A lone CR is no line.
  ps.InsertCompactPaste("x\ry", input);
  EXPECT_EQ(ps.pastes()[1].token, "clip [Pasted text #2 · 1 行 · 3 B]");

  // Deleting a placeholder drops its paste at once; the same text again
  // gets the next number.
  input.SetValue("only text");
  ps.PruneUnreferencedPastes(input.Value());
  EXPECT_TRUE(ps.pastes().empty());
  ps.InsertCompactPaste("a\r\nb\r\nc\r\n", input);
  EXPECT_EQ(ps.pastes()[0].token, "clip [Pasted text #3 · 4 行 · 9 B]");
  EXPECT_TRUE(ps.InsertCompactPaste("", input).empty());
  EXPECT_EQ(ps.next_paste_id(), 3);
}

TEST(PasteTest, ExpansionIsOnePass) {
  PromptState ps;
  TextArea input;
  ps.InsertCompactPaste("first\n", input);   // #1
  input.InsertString(" and ");
  // Pasted text that looks like a placeholder is never expanded again.
  ps.InsertCompactPaste("clip [Pasted text #1 · 2 行 · 6 B]\n", input);  // #2
  input.InsertString(" again ");
  input.InsertString(ps.pastes()[0].token);
  EXPECT_EQ(ps.ExpandPastedText(input.Value()),
            "first\n and clip [Pasted text #1 · 2 行 · 6 B]\n again first\n");
  EXPECT_EQ(ps.ExpandPastedText(""), "");
  PromptState none;
  EXPECT_EQ(none.ExpandPastedText("clip [Pasted text #1 · 2 行 · 6 B]"), "clip [Pasted text #1 · 2 行 · 6 B]");
}

TEST(PasteTest, ValidationLimits) {
  PromptState ps;
  TextArea input;
  for (int i = 0; i < 128; ++i) {
    ASSERT_FALSE(ps.ValidatePaste("line\n", input.Value()).has_value());
    ps.InsertCompactPaste("line\n", input);
  }
  // The 129th placeholder is refused; a short single-line paste still goes.
  EXPECT_EQ(ps.ValidatePaste("line\n", input.Value()), "单条消息最多包含 128 段粘贴文本");
  EXPECT_FALSE(ps.ValidatePaste("short", input.Value()).has_value());
  EXPECT_FALSE(ps.ValidatePaste("", input.Value()).has_value());

  PromptState big;
  TextArea in2;
  std::string half(kMaxMessageBytes / 2, 'x');
  half[0] = '\n';
  big.InsertCompactPaste(half, in2);  // the input expands to 4 MiB + its own text
  const size_t expanded = big.ExpandPastedText(in2.Value()).size();
  std::string fits(kMaxMessageBytes - expanded, 'y');
  EXPECT_FALSE(big.ValidatePaste(fits, in2.Value()).has_value());
  fits += 'y';
  EXPECT_EQ(big.ValidatePaste(fits, in2.Value()), "消息超过 8.0 MB 输入上限");
  EXPECT_EQ(big.ValidatePaste(std::string(kMaxMessageBytes + 1, 'z'), ""), "消息超过 8.0 MB 输入上限");
}

TEST(HistoryTest, DedupeOnlyAgainstTheNewest) {
  PromptState ps;
  ps.RememberPrompt("A", "A");
  ps.RememberPrompt("A", "A");
  EXPECT_EQ(ps.history().size(), 1u);
  ps.RememberPrompt("B", "B");
  ps.RememberPrompt("A", "A");
  EXPECT_EQ(ps.history().size(), 3u);
  // Equal after expansion counts as equal, whatever the display.
  ps.RememberPrompt("clip [Pasted text #9 · 1 行 · 1 B]", "A");
  EXPECT_EQ(ps.history().size(), 3u);
  EXPECT_EQ(ps.history_index(), 3u);
  EXPECT_FALSE(ps.history_active());
}

TEST(HistoryTest, TrimmedToCountAndSize) {
  PromptState ps;
  for (int i = 0; i < 101; ++i) ps.RememberPrompt("p" + std::to_string(i), "p" + std::to_string(i));
  ASSERT_EQ(ps.history().size(), 100u);
  EXPECT_EQ(ps.history().front().display, "p1");

  std::vector<PromptHistoryEntry> h(3);
  h[0].display = std::string(6 << 20, 'a');
  h[1].display = "b";
  h[1].pastes.push_back({"tok", std::string(6 << 20, 'c')});
  h[2].display = std::string(5 << 20, 'd');
  EXPECT_EQ(PromptHistoryBytes(h[1]), 1 + 3 + (6u << 20));
  auto t = TrimPromptHistory(h);
  ASSERT_EQ(t.size(), 2u);  // 17 MiB + 4 bytes: the oldest goes
  EXPECT_EQ(t[0].display, "b");
  // An entry over 16 MiB on its own is not remembered.
  PromptState huge;
  huge.RememberPrompt(std::string(kMaxHistoryBytes + 1, 'x'), "x");
  EXPECT_TRUE(huge.history().empty());
}

TEST(HistoryTest, RecallAndDraft) {
  PromptState ps;
  TextArea input;
  // Submit "one" (with a paste) and "two".
  ps.InsertCompactPaste("pasted\n", input);
  std::string one = "one " + input.Value();
  ps.RememberPrompt(one, ps.ExpandPastedText(one));
  ps.ClearPastes();
  ps.RememberPrompt("two", "two");

  // Down without browsing does nothing; Up on a non-blank box without force
  // does nothing; Ctrl+P (force) starts browsing and saves the draft.
  input.SetValue("draft");
  EXPECT_FALSE(ps.RecallHistory(+1, false, input));
  EXPECT_FALSE(ps.RecallHistory(-1, false, input));
  ASSERT_TRUE(ps.RecallHistory(-1, true, input));
  EXPECT_TRUE(ps.history_active());
  EXPECT_EQ(input.Value(), "two");
  EXPECT_EQ(input.Column(), 3);
  ASSERT_TRUE(ps.RecallHistory(-1, false, input));
  EXPECT_EQ(input.Value(), one);
  ASSERT_EQ(ps.pastes().size(), 1u);  // the entry's pastes came back with it
  EXPECT_EQ(ps.ExpandPastedText(input.Value()), "one pasted\n");
  EXPECT_TRUE(ps.RecallHistory(-1, false, input));  // at the oldest: still true
  EXPECT_EQ(ps.history_index(), 0u);
  // Back down to the end shows the draft; browsing goes on.
  ps.RecallHistory(+1, false, input);
  ps.RecallHistory(+1, false, input);
  EXPECT_EQ(input.Value(), "draft");
  EXPECT_TRUE(ps.pastes().empty());
  EXPECT_TRUE(ps.history_active());

  // An edit leaves browsing; an unchanged input does not.
  ps.DetachHistoryAfterEdit("draft", "draft");
  EXPECT_TRUE(ps.history_active());
  ps.DetachHistoryAfterEdit("draft", "draftx");
  EXPECT_FALSE(ps.history_active());
  EXPECT_EQ(ps.history_index(), 2u);

  // Up from a blank box recalls without force.
  input.SetValue("  ");
  EXPECT_TRUE(ps.RecallHistory(-1, false, input));
  EXPECT_EQ(input.Value(), "two");
  PromptState empty;
  EXPECT_FALSE(empty.RecallHistory(-1, true, input));
  EXPECT_FALSE(ps.RecallHistory(0, true, input));
}

TEST(HistoryTest, EditedDraftIsSavedAgainAtTheEndPosition) {
  PromptState ps;
  TextArea input;
  ps.RememberPrompt("old", "old");
  ASSERT_TRUE(ps.RecallHistory(-1, false, input));  // draft ""
  ps.RecallHistory(+1, false, input);                // back at the draft
  input.SetValue("new draft");                       // typed without an edit hook
  ps.RecallHistory(-1, false, input);
  ps.RecallHistory(+1, false, input);
  EXPECT_EQ(input.Value(), "new draft");
}

TEST(TerminalSafeTextTest, Cleaning) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"bell\a!", "bell!"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]52;c;SGVsbG8=\x07" "clip", "clip"},
      {"tab\there", "tab\there"},
      {"中文 ✓ \xc2\x85next", "中文 ✓ next"},       // U+0085 is removed
      {"\x7f" "del", "del"},
      {"keep \xc2\xa0 nbsp", "keep \xc2\xa0 nbsp"},  // U+00A0 is not a control
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafeText(c.in), c.want) << testing::PrintToString(c.in);
}

// The bidirectional formatting characters make a line read other than its
// bytes (a file name, a tool name); the screen shows them escaped. A lone CR
// still becomes a line break here, never an overwrite.
TEST(TerminalSafeTextTest, BidiControlsAreShownEscaped) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"invoice_\u202Etxt.exe", "invoice_\\u202etxt.exe"},
      {"\u2066x\u2069 \u200E\u200F\u061C", "\\u2066x\\u2069 \\u200e\\u200f\\u061c"},
      {"H\rOVERWRITE\u202B", "H\nOVERWRITE\\u202b"},
      {"\u200D\u2029\u0645", "\u200D\u2029\u0645"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafeText(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace pelmo::tui
