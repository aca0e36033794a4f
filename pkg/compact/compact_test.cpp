// Pure parts of context management: what the classifier sees, how replies
// of the classifier, compactor and briefer are read, the threshold syntax,
// and where dumps go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/compact/actions.h"
#include "pkg/compact/threshold.h"
#include "pkg/compact/dump.h"
#include "pkg/platform/fault_env.h"
#include "pkg/compact/loop.h"
#include "pkg/compact/render.h"
#include "pkg/compact/turns.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::compact {
namespace {

namespace fs = std::filesystem;
using llm::ContentBlock;
using llm::Message;

// Built from an empty text block with only its type changed, so it has no text of its own to add
// to a tool result.
ContentBlock Image() {
  ContentBlock b = ContentBlock::OfText("");
  b.type = llm::kBlockImage;
  return b;
}
Message User(std::string t) { return Message{llm::kRoleUser, {ContentBlock::OfText(std::move(t))}, false}; }
Message Asst(std::string t) { return Message{llm::kRoleAssistant, {ContentBlock::OfText(std::move(t))}, false}; }
Message Call(std::string id, std::string name, std::string input) {
  return Message{llm::kRoleAssistant, {ContentBlock::OfToolUse({std::move(id), std::move(name), std::move(input)})}, false};
}
// Takes several parts so that one tool result can mix text and images. The id must equal that of
// the matching Call for the two to belong together.
Message Result(std::string id, std::vector<ContentBlock> parts) {
  llm::ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content = std::move(parts);
  return Message{llm::kRoleTool, {ContentBlock::OfToolResult(std::move(r))}, false};
}

// A manifest of `turns` turns, each: q, tool call, tool result, reply.
struct Conv {
  // Blocks in `m` point into `msgs` by index, so the two are passed as a pair. A test may replace
  // a message in place, but inserting or removing one would shift what later blocks refer to.
  manifest::Persisted m;
  std::vector<Message> msgs;
};
// Turn t takes four messages, starting at index 4*(t-1). For turn 1 these are question 0, call 1,
// result 2 and answer 3, which is why tests overwrite msgs[0] or msgs[2] to change a question or a
// result. There is one block per message, in the same order.
Conv MakeConv(int turns, size_t result_bytes = 10) {
  Conv c;
  for (int t = 1; t <= turns; ++t) {
    // The second field is true for each turn but the last, matching the frozen="false" expected on
    // t10 of a ten-turn conversation.
    c.m.turns.push_back({t, t < turns, {}});
    auto add = [&](std::string kind, int n, std::string tuid) {
      manifest::Block b;
      b.id = manifest::BlockID(t, kind, n);
      b.kind = kind;
      b.turn_id = t;
      // Refers to the message pushed last, so add() must run straight after its push_back. Called
      // before the first push, it would store -1.
      b.msg_idx = static_cast<int64_t>(c.msgs.size() - 1);
      b.tool_use_id = std::move(tuid);
      c.m.blocks.push_back(b);
    };
    c.msgs.push_back(User("question " + std::to_string(t)));
    add("q", 1, "");
    // The call and its result share this id in both messages and blocks. It is what the rendered
    // result shows as for="call1".
    const std::string id = "call" + std::to_string(t);
    c.msgs.push_back(Call(id, "read_file", R"({"path":"a.go"})"));
    add("tool", 1, id);
    c.msgs.push_back(Result(id, {ContentBlock::OfText(std::string(result_bytes, 'x'))}));
    add("tr", 1, id);
    c.msgs.push_back(Asst("answer " + std::to_string(t)));
    add("r", 1, "");
  }
  // The last turn is the current one, and the next free turn number follows it.
  c.m.current = turns;
  c.m.next = turns + 1;
  return c;
}

size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one byte, not by the needle's length, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(RenderXML, MissingAndEmptyManifests) {
  // A null manifest gives a self-closed element, while an empty one gives an open and close pair.
  // The last setting adds current_turn="t3" even though the manifest holds no turn 3.
  EXPECT_EQ(RenderXML(static_cast<const manifest::Persisted*>(nullptr), {}, {}), "<conversation/>\n");
  manifest::Persisted empty;
  EXPECT_EQ(RenderXML(&empty, {}, {}), "<conversation>\n</conversation>\n");
  EXPECT_EQ(RenderXML(&empty, {}, {0, 0, false, 3}), "<conversation current_turn=\"t3\">\n</conversation>\n");
}

TEST(RenderXML, TurnWindows) {
  Conv c = MakeConv(10);
  // Turns 1-3 fully compressed.
  for (auto& b : c.m.blocks) {
    if (b.turn_id <= 3) {
      // This second count is the 2023-11-14T22:13:20Z expected further down, so the timestamp must
      // be written in UTC.
      b.compressed_at = std::chrono::system_clock::from_time_t(1700000000);
      b.compress_count = 2;
    }
  }
  struct Case {
    // The second setting is the number of turns shown, with 0 for no limit; the third switches to
    // the sliding window; the fourth is the current turn. With limit 4 and no sliding, the newest
    // four remain and 10 - 4 = 6 are elided.
    RenderSettings s;
    std::vector<int> shown;
    // In the last row the oldest uncompressed turn is 4, but t4 to t10 are only seven turns. With
    // a window of eight the start therefore moves back to t3, although t3 is compressed.
    std::string elided;  // substring of the elided line; empty = none
  } cases[] = {
      {{0, 0, false, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {{0, 10, false, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {{0, 4, false, 10}, {7, 8, 9, 10}, "count=\"6\" reason=\"older turns trimmed"},
      // Oldest uncompressed turn is 4; the current turn takes the window's last place.
      {{0, 4, true, 10}, {4, 5, 6, 10}, "count=\"6\" reason=\"sliding earliest-N batch; classifier working on "
                                        "uncompressed-block region (start=t4)\""},
      // Start slides back so the window stays four turns long.
      {{0, 8, true, 0}, {3, 4, 5, 6, 7, 8, 9, 10}, "(start=t3)"},
  };
  for (const auto& tc : cases) {
    const std::string xml = RenderXML(&c.m, c.msgs, tc.s);
    std::vector<int> shown;
    for (int t = 1; t <= 10; ++t) {
      // The closing quote is part of the search text. Without it, t1 would also match t10.
      if (xml.find("<turn id=\"t" + std::to_string(t) + "\"") != std::string::npos) shown.push_back(t);
    }
    EXPECT_EQ(shown, tc.shown) << xml;
    if (tc.elided.empty()) {
      EXPECT_EQ(xml.find("<elided"), std::string::npos);
    } else {
      EXPECT_NE(xml.find(tc.elided), std::string::npos) << xml;
    }
  }
  // With no window the compressed turns are rendered too, and their blocks carry the time and
  // count of compression. Quotes in a tool's JSON input come out as &#34;.
  const std::string all = RenderXML(&c.m, c.msgs, {0, 0, false, 10});
  EXPECT_NE(all.find("<turn id=\"t10\" frozen=\"false\" current=\"true\">"), std::string::npos);
  EXPECT_NE(all.find("<tr id=\"t1.tr1\" compressed_at=\"2023-11-14T22:13:20Z\" compress_count=\"2\" for=\"call1\">"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("<tool id=\"t4.tool1\" name=\"read_file\">{&#34;path&#34;:&#34;a.go&#34;}</tool>"),
            std::string::npos);
}

TEST(RenderXML, BodiesClippedEscapedAndOutOfRange) {
  // A body of exactly the limit is returned uncut.
  EXPECT_EQ(ClipBody(std::string(4096, 'a'), 4096).size(), 4096u);
  // The parts add up to 10000 bytes. Of the 4096 allowed, 2457 (60%, rounded down) come from the
  // head and the remaining 1639 from the tail, leaving 5904 to report as truncated. The marker
  // comes on top, so the result is longer than the limit.
  const std::string body = std::string(2457, 'h') + std::string(5904, 'm') + std::string(1639, 't');
  EXPECT_EQ(ClipBody(body, 4096),
            std::string(2457, 'h') + "\n[...truncated 5904 bytes...]\n" + std::string(1639, 't'));
  // Tabs and line breaks become character references, which keeps an element on one line. An
  // invalid UTF-8 byte and a control character XML forbids each turn into U+FFFD, while valid
  // multibyte text passes unchanged.
  EXPECT_EQ(EscapeText("a&b<c>\"d'\t\n\r"), "a&amp;b&lt;c&gt;&#34;d&#39;&#x9;&#xA;&#xD;");
  EXPECT_EQ(EscapeText("ok\xff\x01 中"), "ok\xEF\xBF\xBD\xEF\xBF\xBD 中");

  Conv c = MakeConv(1);
  // The history has only indexes 0 to 3. A block pointing at 99 must still render, with an empty
  // body and no for attribute, instead of reading past the end.
  c.m.blocks.push_back({"t1.tr9", "tr", 1, 99, 0, "gone", {}, {}, 0});  // beyond the history
  // Text parts are joined with nothing between them and the image leaves no trace, hence "onetwo".
  c.msgs[2] = Result("call1", {ContentBlock::OfText("one"), Image(), ContentBlock::OfText("two")});
  const std::string xml = RenderXML(&c.m, c.msgs, {});
  EXPECT_NE(xml.find(">onetwo</tr>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<tr id=\"t1.tr9\"></tr>"), std::string::npos) << xml;
  // Every element on one line even with line feeds in bodies.
  c.msgs[0] = User("line1\nline2");
  // Nine lines: the conversation and turn tags make four, and the blocks make five (the turn's own
  // four and the added t1.tr9). A raw line feed from the question would make it ten.
  EXPECT_EQ(Count(RenderXML(&c.m, c.msgs, {}), "\n"), 9u);
}

TEST(ParseActions, StrictLenientAndErrors) {
  struct Case {
    std::string reply;
    // Values follow the field order of Action: op, block id, label, pin text, hint, rephrased
    // text, status. The rows also show that tag names match in any case, unknown elements are
    // skipped, and prose around the root is ignored.
    std::vector<Action> want;
    // When the strict reading fails, its error is reported only if the lenient one finds no action
    // either. That is why the hint-before-id row ends in "xml parse: bare '&'" while the pin with
    // "A & B" succeeds. An empty but complete root is a success with no actions.
    std::string err;  // substring; empty = success
  } cases[] = {
      {"<actions/>", {}, ""},
      {"<actions></actions>", {}, ""},
      {"```xml\n<actions><drop id=\"t1.tr1\"/></actions>\n```", {{"drop", "t1.tr1", "", "", "", "", ""}}, ""},
      {"Sure! <actions>\n <DROP id=\"t1.tr1\"/><bogus id=\"x\"/>\n</actions> bye", {{"drop", "t1.tr1", "", "", "", "", ""}}, ""},
      {"<actions><summary id=\"t2.tr1\" hint=\"keep errors\" status=\"new\"/><pin label=\"goal\"> ship it </pin></actions>",
       {{"summary", "t2.tr1", "", "", "keep errors", "", "new"}, {"pin", "", "goal", "ship it", "", "", ""}}, ""},
      // Cut off before the close tag: the complete elements survive.
      {"<actions><drop id=\"t1.tr1\"/><keep id=\"t1.r1\"/><summary id=\"t2",
       {{"drop", "t1.tr1", "", "", "", "", ""}, {"keep", "t1.r1", "", "", "", "", ""}}, ""},
      // A bare ampersand fails the strict reading; the lenient one takes the pin with its body.
      {"<actions><pin label=\"decision\">A & B</pin></actions>", {{"pin", "", "decision", "A & B", "", "", ""}}, ""},
      // Hint before id is not found leniently; with a bare & strict fails too.
      {"<actions><summary hint=\"h\" id=\"t1\"/> & </actions>", {}, "xml parse: bare '&'"},
      // Self-closed pin without label is skipped; a paired pin with only an id is taken.
      {"<actions><pin id=\"t1.q1\"/> & </actions>", {}, "xml parse"},
      {"<actions><pin id=\"t1.q1\">x</pin> & </actions>", {{"pin", "t1.q1", "", "x", "", "", ""}}, ""},
      {"no xml here", {}, "no <actions> element found (response preview: \"no xml here\")"},
      {"<actions><drop id=", {}, "missing </actions> close tag (truncated response? raw=18B"},
  };
  for (const auto& tc : cases) {
    auto got = ParseActions(tc.reply);
    if (tc.err.empty()) {
      // ASSERT leaves the test at once, so a failed result is not dereferenced on the next line.
      ASSERT_TRUE(got) << tc.reply << " -> " << got.error().Text();
      EXPECT_EQ(*got, tc.want) << tc.reply;
    } else {
      ASSERT_FALSE(got) << tc.reply;
      EXPECT_NE(got.error().Text().find(tc.err), std::string::npos) << got.error().Text();
    }
  }
  auto long_prose = ParseActions(std::string(300, 'z'));
  ASSERT_FALSE(long_prose);
  EXPECT_NE(long_prose.error().Text().find(std::string(200, 'z') + "...\")"), std::string::npos);
  // Quoted attribute values must be skipped when looking for the end of the tag: a '>' inside
  // quotes does not close it, and a "/>" inside quotes does not make it self-closed.
  EXPECT_TRUE(IsSelfClosedRoot("<actions a='>' />"));
  EXPECT_FALSE(IsSelfClosedRoot("<actions a=\"/>\">"));
}

TEST(ParseActions, RunUsesActionsOfACutReplyAndWrapsErrors) {
  Conv c = MakeConv(2);
  std::string seen_system, seen_user;
  // Stands for a model that hit its output limit: the reply lacks its close tag and comes with an
  // error. The complete drop is still recovered, and the caller's error is then not passed on.
  LLMCaller cut = [&](const kit::Context&, const std::string& sys, const std::string& user, int64_t) {
    seen_system = sys;
    seen_user = user;
    return CallerReply{"<actions><drop id=\"t1.tr1\"/>", errs::Error::Plain("hit length cap")};
  };
  // Qualified because a test body is a member of a class derived from testing::Test, which has a
  // Run of its own that the bare name would find.
  RunResult r = compact::Run(kit::Context::Background(), cut, 0, &c.m, c.msgs, {});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(seen_system, ClassifierSystemPrompt());
  EXPECT_TRUE(seen_user.starts_with("<conversation"));
  // With no text there is nothing to recover, so the caller's error comes back with a "classifier
  // llm: " prefix.
  LLMCaller failing = [](const kit::Context&, const std::string&, const std::string&, int64_t) {
    return CallerReply{"", errs::Error::Plain("boom")};
  };
  r = compact::Run(kit::Context::Background(), failing, 0, &c.m, c.msgs, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "classifier llm: boom");
  // nullptr becomes an empty std::function, and calling that would throw, so Run has to test for
  // it before the call.
  r = compact::Run(kit::Context::Background(), nullptr, 0, &c.m, c.msgs, {});
  EXPECT_EQ(r.err->Text(), "classifier.Run: LLMCaller is nil");
  LLMCaller prose = [](const kit::Context&, const std::string&, const std::string&, int64_t) {
    return CallerReply{"I think all is fine", std::nullopt};
  };
  r = compact::Run(kit::Context::Background(), prose, 0, &c.m, c.msgs, {});
  EXPECT_TRUE(r.err->Text().starts_with("classifier parse: no <actions>"));
}

TEST(ParseTurnActions, Forms) {
  struct Case {
    std::string reply;
    // Ids are read as "t5" or plain "6"; "T5" and "t0" drop their element. pin_turn is not a turn
    // operation and is skipped as well, and the keep_turn after these still counts. Summary text
    // is trimmed.
    std::vector<TurnAction> want;
    // Compared in full here, unlike the substring in the ParseActions table. The raw size is that
    // of the reply: "<actions><drop_turn" has 19 bytes.
    std::string err;
  } cases[] = {
      {"```xml\n<actions><drop_turn id=\"t5\"/><drop_turn id=\"6\"/></actions>\n```",
       {{"drop_turn", 5, ""}, {"drop_turn", 6, ""}}, ""},
      {"<actions><summarize_turn id=\"T5\">x</summarize_turn><summarize_turn id=\"t0\">y</summarize_turn>"
       "<pin_turn id=\"t2\"/><keep_turn id=\"t3\"/></actions>",
       {{"keep_turn", 3, ""}}, ""},
      {"<actions><summarize_turn id=\"t2\">fixed A & B</summarize_turn></actions>",
       {{"summarize_turn", 2, "fixed A & B"}}, ""},
      {"<actions><drop_turn id=\"t1\"/><keep_turn id=\"t2\"/><summarize_turn id=\"t3\"> s </summarize_turn>",
       {{"drop_turn", 1, ""}, {"keep_turn", 2, ""}, {"summarize_turn", 3, "s"}}, ""},
      {"<actions/>", {}, ""},
      {"nothing", {}, "no <actions> element (response preview: \"nothing\")"},
      {"<actions><drop_turn", {}, "missing </actions> close tag (truncated response? raw=19B)"},
  };
  for (const auto& tc : cases) {
    auto got = ParseTurnActions(tc.reply);
    if (tc.err.empty()) {
      ASSERT_TRUE(got) << tc.reply << ": " << got.error().Text();
      EXPECT_EQ(*got, tc.want) << tc.reply;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), tc.err);
    }
  }
  // Existing references stay as they are, so "&amp;" is not escaped twice. "&foo;" looks like a
  // reference but is not one of the accepted names, so its ampersand is escaped.
  EXPECT_EQ(EscapeBareAmpersands("a &amp; b & c &#x41; &#65; &foo;"), "a &amp; b &amp; c &#x41; &#65; &amp;foo;");
  EXPECT_EQ(EscapeBareAmpersands("plain"), "plain");
}

TEST(TurnTable, DigestsAndClips) {
  Conv c = MakeConv(2);
  // Longer than the table's 80-character limit for a question, so the cut falls inside the run of
  // u's and is marked with an ellipsis.
  c.msgs[0] = User(std::string(100, 'u') + "\nmore");
  const std::string table = RenderTurnSummaryTable(c.m, c.msgs, {1, 2}, 2);
  EXPECT_NE(table.find("t1: user=\"" + std::string(80, 'u') + "…\" → tools[read_file] → reply=\"answer 1\" (turn_bytes="),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("t2 [current]: user=\"question 2\""), std::string::npos);
  // The last argument marks the current turn, as it does for the table, but the briefer's heading
  // also says that the turn is still active. Tools appear by name only.
  const std::string hist = RenderHistoryForBriefer(c.m, c.msgs, {1, 2}, 2);
  EXPECT_NE(hist.find("--- turn t2 [current — still active] ---\nUSER: question 2\nTOOLS_USED: read_file\n"),
            std::string::npos)
      << hist;
  EXPECT_EQ(ClipForLine(std::string(1000, 'a'), 400), std::string(400, 'a') + "…");
}

TEST(Briefer, ExtractTopic) {
  std::string zh;
  // Each of these characters takes three bytes in UTF-8. The title limit of 120 counts characters,
  // so the cut title is 360 bytes long and ends on a whole character.
  for (int i = 0; i < 150; ++i) zh += "中";
  struct Case {
    // The title comes from topic_name, or from topic_desc when there is no name. An unclosed name
    // gives an empty title, yet its tag and text still stay out of the recap, which is the trimmed
    // text before the tags.
    std::string reply, title, recap;
  } cases[] = {
      {"## Goal\nx\n<topic_name>Fix login</topic_name>\n<topic_desc>auth bug</topic_desc>", "Fix login", "## Goal\nx"},
      {"## Goal\ny\n<topic_desc>only a desc</topic_desc>", "only a desc", "## Goal\ny"},
      {"r\n<topic_name>" + zh + "</topic_name>", zh.substr(0, 360), "r"},
      {"## Goal\nz\n<topic_name>Unclosed name \t", "", "## Goal\nz"},
      {"<topic_name>T</topic_name><topic_desc>D</topic_desc>", "T", ""},
  };
  for (const auto& tc : cases) {
    Topic t = ExtractTopic(tc.reply, 120);
    EXPECT_EQ(t.title, tc.title) << tc.reply;
    EXPECT_EQ(t.recap, tc.recap) << tc.reply;
  }
}

TEST(AutoCompactSpec, Parsing) {
  struct Case {
    std::string in;
    // The context window matters only for percentages: 15% of 128000 is 19200. If it is 0, a
    // percentage cannot be resolved and fails, while absolute sizes still work.
    int64_t window;
    // K and M are decimal, so 256k is 256000 tokens, and fractions are rounded: 512000.6 gives
    // 512001. Zero and the words for off succeed with 0 tokens, which is not the same as an error.
    int64_t tokens;
    // The normalised form: trimmed, with an upper-case suffix and the shortest number, so 2000000k
    // becomes "2e+06K". It is empty when the threshold is off. Error texts quote the input as
    // typed, spaces included.
    std::string spec;
    std::string err;
  } cases[] = {
      {"80%", 200000, 160000, "80%", ""},
      {"  256k ", 0, 256000, "256K", ""},
      {"1.5M", 0, 1500000, "1.5M", ""},
      {"512000", 0, 512000, "512000", ""},
      {"512000.6", 0, 512001, "512001", ""},
      {"0.5%", 200000, 1000, "0.5%", ""},
      {"15%", 128000, 19200, "15%", ""},
      {"2000k", 0, 2000000, "2000K", ""},
      {"2000000k", 0, 2000000000, "2e+06K", ""},
      {"", 0, 0, "", ""}, {"0", 0, 0, "", ""}, {"Off", 0, 0, "", ""}, {"NONE", 0, 0, "", ""},
      {"disable", 0, 0, "", ""}, {"disabled", 0, 0, "", ""},
      {"0%", 200000, 0, "", "invalid percent \"0%\" (want 1..100, e.g. 80%)"},
      {"150%", 200000, 0, "", "invalid percent \"150%\""},
      {"%", 200000, 0, "", "invalid percent \"%\""},
      {" 80% ", 0, 0, "", "cannot resolve \" 80% \": context window unknown"},
      {"-5K", 0, 0, "", "invalid threshold \"-5K\" (want e.g. 512000, 256K, 1.5M, or 15%)"},
      {"abc", 0, 0, "", "invalid threshold \"abc\""},
      {"0K", 0, 0, "", "invalid threshold \"0K\""},
      {"444444444444444444444444001444444", 0, 0, "", "invalid threshold"},  // beyond int64: refused, not UB
  };
  for (const auto& tc : cases) {
    auto got = ParseAutoCompactSpec(tc.in, tc.window);
    if (tc.err.empty()) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().Text();
      EXPECT_EQ(got->tokens, tc.tokens) << tc.in;
      EXPECT_EQ(got->spec, tc.spec) << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_NE(got.error().Text().find(tc.err), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_EQ(ShortestNumber(0.25), "0.25");
  EXPECT_EQ(ShortestNumber(0.00001), "1e-05");
  // A small positive count is raised to 3, and a negative one becomes -1.
  EXPECT_EQ(NormalizeKeepRecentTurns(2), 3);
  EXPECT_EQ(NormalizeKeepRecentTurns(-4), -1);
}

TEST(Notices, FailureNoticeAndOneLine) {
  // A limit of 0 means no cut. Carriage returns and line feeds each become one space.
  EXPECT_EQ(TruncateOneLine("a\nb\rc", 0), "a b c");
  std::string zh;
  for (int i = 0; i < 500; ++i) zh += "字";
  // The limit counts characters, not bytes: 120 characters of three bytes make 360, and the dots
  // come on top.
  EXPECT_EQ(TruncateOneLine(zh, 120), zh.substr(0, 360) + "...");
  // The message is longer than the 200 bytes the notice shows, so the part about the missing tag
  // is cut off, while the dump path still gets its own line.
  const std::string n = ClassifierFailureNotice(errs::Error::Plain(std::string(300, 'e') + " missing </actions>"), "/d/x.txt");
  EXPECT_TRUE(n.starts_with("⚠ 后台 classifier 自动压缩失败：" + std::string(200, 'e') + "...\n"));
  EXPECT_NE(n.find("\n详情：/d/x.txt"), std::string::npos);
  EXPECT_NE(ClassifierFailureNotice(errs::Error::Plain("rendered XML 1 bytes > 2 byte limit even at tightest combo"), "")
                .find("/compact"),
            std::string::npos);
  // Units here are 1024 bytes, unlike the decimal K of thresholds: 12800 / 1024 = 12.5, and 1023
  // still prints as bytes.
  EXPECT_EQ(LenBytesHuman(12800), "12.5K");
  EXPECT_EQ(LenBytesHuman(1023), "1023B");
}

// A dump that cannot be written whole (full disk, a short write the disk
// then refuses to finish, a failed rename) is an error: no part of it is
// left, and the older dumps of its kind stay, none pruned for it.
TEST(Dumps, AFailedWriteLeavesNothingAndPrunesNothing) {
  const auto cases = platform::AtomicSaveFaults("*.tmp-*", "*.txt", 4);
  const auto t0 = std::chrono::system_clock::from_time_t(1797286530);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each fault, so files from an earlier case cannot disturb the count.
    testkit::TempDir tmp("compact-dump");
    const std::string cwd = tmp.path();
    platform::FaultEnv env;
    // Fills the folder exactly to its bound, so one more successful dump would push out the
    // oldest. The times differ by a second to give each file its own name.
    for (size_t i = 0; i < kDumpsPerKind; ++i) {
      ASSERT_TRUE(WriteDump(cwd, DumpKind::kCompact, "s1", "old", t0 + std::chrono::seconds(i), env));
    }
    // Added only after the old dumps are written, so the faults strike the new dump and not the
    // setup.
    for (const platform::Fault& f : c.faults) env.Add(f);
    auto failed = WriteDump(cwd, DumpKind::kCompact, "s1", "a long new dump", t0 + std::chrono::hours(1), env);
    EXPECT_FALSE(failed) << "a dump that was not written has no path";
    size_t dumps = 0;
    for (const auto& e : fs::directory_iterator(DumpDir(cwd))) {
      // Reads each file in the folder, whatever its name, so a leftover temporary or a partial new
      // dump fails either here or in the count below.
      EXPECT_EQ(testkit::ReadFile(e.path().string()), "old") << e.path();
      ++dumps;
    }
    EXPECT_EQ(dumps, kDumpsPerKind) << "no dump pruned for one that failed, and no temporary left";
  }
}

TEST(Dumps, NamesModesAndBound) {
  testkit::TempDir tmp("compact-dump");
  const std::string cwd = tmp.path();
  const auto t0 = std::chrono::system_clock::from_time_t(1797286530) + std::chrono::milliseconds(42);
  // The name holds the UTC time with milliseconds, the kind and at most 16 characters of the
  // session id. A forced dump has no kind part, and an empty id becomes "nosid".
  EXPECT_EQ(DumpFileName(t0, DumpKind::kCompact, "0123456789abcdef"), "20261214T221530.042Z_compact_0123456789abcdef.txt");
  EXPECT_EQ(DumpFileName(t0, DumpKind::kForced, ""), "20261214T221530.042Z_nosid.txt");
  EXPECT_EQ(DumpFileName(t0, DumpKind::kClassifierFailed, "0123456789abcdefXYZW"),
            "20261214T221530.042Z_classifier_FAILED_0123456789abcdef.txt");
  // A hostile id never leaves the folder.
  const std::string evil = DumpFileName(t0, DumpKind::kClassifier, "../../etc/x");
  EXPECT_EQ(evil.find('/'), std::string::npos) << evil;

  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(WriteDump(cwd, DumpKind::kClassifier, "s1", "c", t0 + std::chrono::seconds(i)));
  }
  // Has the same time as the oldest classifier dump but must survive, because the bound applies to
  // each kind separately.
  auto forced = WriteDump(cwd, DumpKind::kForced, "s1", "f", t0);
  ASSERT_TRUE(forced);
  size_t classifier = 0, other = 0;
  for (const auto& e : fs::directory_iterator(DumpDir(cwd))) {
    (e.path().filename().string().find("_classifier_") != std::string::npos ? classifier : other)++;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions. Dumps hold
    // conversation text, so only the owner may read them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(classifier, kDumpsPerKind);
  EXPECT_EQ(other, 1u);
  EXPECT_FALSE(fs::exists(fs::path(DumpDir(cwd)) / DumpFileName(t0, DumpKind::kClassifier, "s1")));  // oldest went
  struct stat dst {};
  ASSERT_EQ(::stat(DumpDir(cwd).c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(Dumps, Texts) {
  std::vector<Message> before{User("hi"), Result("c1", {ContentBlock::OfText("line1\nline2")}),
                              Call("c2", "bash", R"({"cmd":"ls","n":[1]})")};
  std::vector<Message> after{User("hi")};
  // 200000 * 0.8 gives the threshold of 160000 shown below. The token count grows from 100 to 120,
  // so the saving is printed as -20 but the percentage as 0. The messages are passed by pointer
  // and must outlive the call.
  ForcedDumpInput in{"sid", "m1", 200000, 0.8, 100, 120, &before, &after};
  // before holds 3 messages
  const std::string f = ForcedDumpText(std::chrono::system_clock::from_time_t(0), in);
  EXPECT_NE(f.find("trigger_ratio  = 0.80 (threshold 160000 tokens)\n"), std::string::npos);
  EXPECT_NE(f.find("tokens         : before=100  →  after=120  (saved -20, 0%)\n"), std::string::npos);
  // The size counts the line feed: 5 + 1 + 5 = 11 bytes. Each line of the result is indented by
  // itself.
  EXPECT_NE(f.find("[1] role=tool  size=11 B\n  [tool_result id=c1]\n    line1\n    line2\n\n"), std::string::npos) << f;
  // Tool input is laid out again as indented JSON. The opening brace sits at four spaces; later
  // lines start from eight and add two for each level.
  EXPECT_NE(f.find("  [tool_use id=c2 name=bash]\n    {\n          \"cmd\": \"ls\",\n          \"n\": [\n            1\n          ]\n        }\n"),
            std::string::npos)
      << f;

  LoopResult r;
  r.stop_reason = "oversize";
  PassRecord p;
  p.pass_num = 1;
  p.err = errs::Error::Plain("too big");
  // Longer than the dump keeps: 10000 - 1808 leaves 8192 bytes around the elision mark. The pass
  // has an error and no actions, so the dump must state both and still show the raw reply.
  p.raw = std::string(10000, 'r');
  r.passes.push_back(p);
  const std::string c = ClassifierDumpText(std::chrono::system_clock::from_time_t(0), "auto", "sid",
                                           std::chrono::milliseconds(5), r);
  EXPECT_NE(c.find("rendered_xml_bytes    = 0 (per-block clip 0, all turns)\n"), std::string::npos);
  EXPECT_NE(c.find("(no actions returned)\n"), std::string::npos);
  EXPECT_NE(c.find("ERROR                 = too big\n"), std::string::npos);
  EXPECT_NE(c.find("\n... [middle 1808 bytes elided] ...\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::compact
