/*
 * Checks the cleaning, shortening and merging helpers on their own, then drives Transcript with
 * prompts, events and output and looks at the text it ends up with. Ev and Tool build the events.
 * Colour is off where plain text is compared and on where the styling itself is under test.
 * Section and fence state carry over between calls, so each table case gets a fresh Transcript.
 * The cap tests fill the text past its limit and examine what stands behind the cut notice.
 */
#include "pkg/tuiapp/transcript.h"

#include <gtest/gtest.h>

#include "pkg/textutil/utf8.h"

namespace pelmo::tuiapp {
namespace {

render::DisplayEvent Ev(std::string kind, std::string text = "") {
  render::DisplayEvent e;
  e.Kind = std::move(kind);
  e.Text = std::move(text);
  return e;
}

render::DisplayEvent Tool(std::string kind, std::string id, std::string text = "", int nest = 0) {
  auto e = Ev(std::move(kind), std::move(text));
  e.ToolID = std::move(id);
  e.ToolName = "bash";
  e.NestLevel = nest;
  return e;
}

TEST(TranscriptTest, TerminalSafeTextCleansEverythingButTextTabsAndLineFeeds) {
  EXPECT_EQ(TerminalSafeText("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(TerminalSafeText("x\ay\x1b[31mred\x1b[0m\tz 中😀"), "xyred\tz 中😀");
  // String sequences (title, clipboard, DCS, APC) go too, not only CSI.
  EXPECT_EQ(TerminalSafeText("a\x1b]52;c;aGk=\x07" "b\x1bPq#0\x1b\\c\x1b_apc\x1b\\d"), "abcd");
  // \xc2\x85 is U+0085 in UTF-8, a control character of two bytes, and goes as a whole.
  EXPECT_EQ(TerminalSafeText("del\x7f\xc2\x85"), "del");
}

// A name or a text that reorders itself on screen (U+202E in a tool name, a
// file name in the arguments, the answer) shows its bidi controls escaped;
// a bare CR in an answer starts a new line instead of overwriting.
TEST(TranscriptTest, BidiControlsInNamesArgumentsAndTextAreShownEscaped) {
  Transcript t(true);
  auto start = Tool("tool_start", "a");
  start.ToolName = "read\u202Efile";
  start.ToolArgs = "{\"path\":\"cod\u202Egnp.exe\"}";
  t.AppendDisplay(start);
  auto result = Tool("tool_result", "a", "exe.\u2066png\u2069");
  result.ToolName = start.ToolName;
  t.AppendDisplay(result);
  t.AppendDisplay(Ev("assistant", "H\rOVERWRITE \u200F"));
  EXPECT_EQ(t.Text(),
            "● 工具 · read\\u202efile\n  {\"path\":\"cod\\u202egnp.exe\"}\n  ⎿ 完成\n    exe.\\u2066png\\u2069\n\n"
            "◆ 回答\nH\nOVERWRITE \\u200f");
}

TEST(TranscriptTest, CompactToolText) {
  EXPECT_EQ(CompactToolText("   \n ", 5, 600), "");
  EXPECT_EQ(CompactToolText("1\n2\n3\n4\n5\n6\n7\n8", 5, 600), "1\n2\n3\n4\n5\n… 另有 3 行");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "中";  // 900 bytes
  std::string c = CompactToolText(wide, 5, 600);
  EXPECT_TRUE(textutil::ValidUTF8(c));
  // The mark is added after the cut, so the bound is 600 + 3 = 603 bytes.
  EXPECT_LE(c.size(), 600 + std::string("…").size());
  EXPECT_TRUE(c.ends_with("…"));
}

TEST(TranscriptTest, SectionsHeadersAndGaps) {
  Transcript t(true);
  t.AppendUser("hi");
  EXPECT_EQ(t.AppendDisplay(Ev("thinking", "hm")), "思考中");
  EXPECT_EQ(t.AppendDisplay(Ev("assistant", "Hel")), "正在回答");
  // Joins "Hel" under the same header, while the thinking chunk after it opens a new section and
  // both errors bring their own header.
  t.AppendDisplay(Ev("assistant", "lo"));
  t.AppendDisplay(Ev("thinking", "more"));
  t.AppendDisplay(Ev("error", "e1"));
  t.AppendDisplay(Ev("error", "e2"));
  EXPECT_EQ(t.Text(),
            "› 你\nhi\n\n✦ 思考\nhm\n\n◆ 回答\nHello\n\n✦ 思考\nmore\n\n✖ 错误\ne1\n\n✖ 错误\ne2\n");
  EXPECT_EQ(t.Text().find('\x1b'), std::string::npos) << "no colour means no escape at all";
  // Empty chunks add nothing and set no status.
  EXPECT_EQ(t.AppendDisplay(Ev("assistant", "\x1b[0m")), std::nullopt);
}

TEST(TranscriptTest, ToolCallsAndResults) {
  struct Case {
    const char* name;
    std::vector<render::DisplayEvent> events;
    std::string want;
  };
  auto args = [](render::DisplayEvent e, std::string a) {
    e.ToolArgs = std::move(a);
    return e;
  };
  auto failed = [](render::DisplayEvent e) {
    e.ToolError = true;
    return e;
  };
  // Level 2 puts 4 spaces before the call, 6 before the result mark and 8 before its body.
  auto nested = Tool("tool_start", "n", "", 2);
  nested.SubAgentKind = "explore";
  // The second case leaves the result's id empty, which counts as belonging to the call above; in
  // the third both ids are known and differ, so a blank line comes between.
  Case cases[] = {
      {"result under its own call", {args(Tool("tool_start", "a"), "{\"c\":\n1}"), Tool("tool_result", "a", "ok")},
       "● 工具 · bash\n  {\"c\": 1}\n  ⎿ 完成\n    ok\n"},
      {"empty args and blank body", {args(Tool("tool_start", "a"), "{}"), Tool("tool_result", "", "  ")},
       "● 工具 · bash\n  ⎿ 完成\n"},
      {"result of another call gets a gap", {Tool("tool_start", "a"), failed(Tool("tool_result", "b", "x"))},
       "● 工具 · bash\n\n  ⎿ 失败\n    x\n"},
      {"nested sub-agent", {nested, Tool("tool_result", "n", "l1\nl2", 2)},
       "    ↳ explore · bash\n      ⎿ 完成\n        l1\n        l2\n"},
  };
  for (const auto& c : cases) {
    Transcript t(true);
    for (const auto& e : c.events) t.AppendDisplay(e);
    EXPECT_EQ(t.Text(), c.want) << c.name;
  }
}

TEST(TranscriptTest, StyledLinesEachCarryTheirOwnStyle) {
  Transcript t(false);
  t.AppendGeneric(OutputKind::kLog, "a\nb\n");
  // Each line opens and closes its style: a viewport drawing any one line
  // alone shows it styled and leaks nothing to the next.
  EXPECT_NE(t.Text().find("\x1b[2ma\x1b[0m\n\x1b[2mb\x1b[0m\n"), std::string::npos) << t.Text();
}

TEST(TranscriptTest, GenericOutputKeepsWriterLineBreaks) {
  Transcript t(true);
  t.AppendGeneric(OutputKind::kProgram, "one ");
  // No line feed is put between the two writes, so they share a line; the log opens its own
  // section after one blank line.
  t.AppendGeneric(OutputKind::kProgram, "two\n");
  t.AppendGeneric(OutputKind::kLog, "log\n");
  EXPECT_EQ(t.Text(), "◇ 系统\none two\n\n· 调试日志\nlog\n");
}

// A slash command's reply comes as a fenced block, possibly in pieces that
// split the fence itself: the UI shows the block as code, never its fences.
TEST(TranscriptTest, FencedRepliesShowAsCodeBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  // In the split case "`" is held and shows nothing; "``\nline" completes the fence and gives an
  // indented "line"; " one" continues it without a second indent; the "``" and "`" that follow
  // close the block, so "after" is plain. In the final case the held "``" comes back in front of
  // the text that proves it no fence.
  const Case cases[] = {
      {"one piece", {"```\n/help lists\n  the commands\n```\n"}, "◇ 系统\n  /help lists\n    the commands\n"},
      {"fences split across pieces", {"`", "``\nline", " one\n``", "`\nafter\n"}, "◇ 系统\n  line one\nafter\n"},
      {"a fence with a language tag", {"```text\nx\n```\n"}, "◇ 系统\n  x\n"},
      {"backticks inside a line stay", {"run `ls` or ```x``` here\n"}, "◇ 系统\nrun `ls` or ```x``` here\n"},
      {"a line that only starts like a fence", {"``", "not a fence\n"}, "◇ 系统\n``not a fence\n"},
  };
  for (const Case& c : cases) {
    Transcript t(true);
    for (const auto& p : c.pieces) t.AppendGeneric(OutputKind::kProgram, p);
    EXPECT_EQ(t.Text(), c.want) << c.name;
  }
  Transcript styled(false);
  styled.AppendGeneric(OutputKind::kProgram, "```\ncode\n```\n");
  EXPECT_NE(styled.Text().find("  \x1b[36mcode\x1b[0m\n"), std::string::npos) << styled.Text();
  EXPECT_EQ(styled.Text().find("```"), std::string::npos) << styled.Text();
}

TEST(TranscriptTest, UsageLine) {
  Transcript t(true);
  auto e = Ev("usage");
  EXPECT_EQ(t.AppendDisplay(e), std::nullopt);
  EXPECT_EQ(t.Text(), "") << "usage without numbers adds nothing";
  e.Usage = llm::Usage{};
  e.Usage->input_tokens = 10;
  e.Usage->output_tokens = 5;
  e.Usage->thinking_tokens = 2;
  e.Usage->cache_read_input = 3;
  t.AppendDisplay(e);
  // A cache read of 3 is enough to show the pair, with 0 for the write.
  EXPECT_EQ(t.Text(), "· 用量  输入 10 · 输出 5 · 思考 2 · 缓存读/写 3/0\n");
}

TEST(TranscriptTest, CapAtLineStartKeepsCompleteLines) {
  Transcript t(true);
  t.AppendUser("x");  // ends the live welcome
  std::string line(99, 'a');
  line += '\n';
  while (t.Text().size() + line.size() <= kTranscriptCap) t.AppendOutput(line);
  size_t pad = kTranscriptCap - t.Text().size();
  t.AppendOutput(std::string(pad, 'b'));
  ASSERT_EQ(t.Text().size(), kTranscriptCap) << "exactly the cap is not cut";
  // At 4194305 bytes the cut first falls at 1048577, inside a line, and moves on to the next line
  // start at 1048610.
  t.AppendOutput("c");
  EXPECT_TRUE(t.Text().starts_with(kTranscriptCutNotice));
  EXPECT_EQ(t.Text().substr(std::string(kTranscriptCutNotice).size(), 100), line);
  EXPECT_LE(t.Text().size(), kTranscriptKeep + sizeof kTranscriptCutNotice);
}

TEST(TranscriptTest, CapWithoutLineFeedNeverSplitsCharactersOrEscapes) {
  for (int shift = 0; shift < 8; ++shift) {
    Transcript t(true);
    t.AppendUser("x");
    // The prompt's line feeds lie far before the cut, so the search for a line start finds none
    // and the cut has to step around characters and escapes itself.
    std::string unit = "中\x1b[1;36m文\x1b[0m";  // escape sequences between wide characters
    std::string blob(static_cast<size_t>(shift), 'z');
    while (blob.size() < kTranscriptCap) blob += unit;
    t.AppendOutput(blob);
    std::string body = t.Text().substr(t.Text().find(kTranscriptCutNotice) + std::string(kTranscriptCutNotice).size());
    EXPECT_TRUE(textutil::ValidUTF8(body)) << shift;
    // The text behind the notice may start with a whole character or a whole escape; a leading m
    // or [1;36m would be the rest of a split one.
    EXPECT_TRUE(body.starts_with("中") || body.starts_with("\x1b[") || body.starts_with("文")) << shift;
    EXPECT_NE(body[0], 'm');
    EXPECT_FALSE(body.starts_with("[1;36m")) << shift;
  }
}

TEST(TranscriptTest, LiveWelcomeSurvivesCapAndRefresh) {
  Transcript t(true);
  t.SetWelcome("BOX1\n");
  std::string line(1023, 'o');
  line += '\n';
  // 4096 lines of 1024 bytes fill the cap by themselves; with the 5-byte box in front the last of
  // them already causes the cut, and two more follow.
  for (size_t n = 0; n < kTranscriptCap / line.size() + 2; ++n) t.AppendOutput(line);
  ASSERT_TRUE(t.Text().starts_with(std::string("BOX1\n") + kTranscriptCutNotice));
  // Removes the 5 bytes of the old box and inserts 12, so a wrong recorded size would show as
  // damage to the notice.
  t.SetWelcome("BOX2 longer\n");
  // The refresh replaces the box only: the notice and the lines after it stay.
  EXPECT_TRUE(t.Text().starts_with(std::string("BOX2 longer\n") + kTranscriptCutNotice + line.substr(0, 10)));
  t.AppendUser("go");
  t.SetWelcome("BOX3\n");
  EXPECT_TRUE(t.Text().starts_with("BOX2 longer\n")) << "after the first prompt the box stays as drawn";
}

TEST(TranscriptTest, MergeSessionInfo) {
  repl::SessionInfo cur;
  cur.Model = "m1";
  cur.Provider = "p";
  cur.ContextUsedTokens = 100;
  cur.ContextWindowTokens = 1000;
  repl::SessionInfo in;
  // The other fields are left unset and so must not erase the model, the provider or the figures.
  in.Mode = "plan";
  auto m = MergeSessionInfo(cur, in);
  EXPECT_EQ(m.Model, "m1");
  EXPECT_EQ(m.Mode, "plan");
  EXPECT_EQ(m.ContextUsedTokens, 100) << "an unknown window keeps the last figures";
  in.ContextWindowTokens = 2000;
  in.ContextUsedTokens = -5;
  m = MergeSessionInfo(cur, in);
  EXPECT_EQ(m.ContextWindowTokens, 2000);
  EXPECT_EQ(m.ContextUsedTokens, 0);
}

}  // namespace
}  // namespace pelmo::tuiapp
