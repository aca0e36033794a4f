/*
 * Checks the summarizer from its single actions up to whole runs against a scripted model and a
 * sparse file of over 2 GiB. The model is a plain function that replays replies or decides from
 * the text it was sent, so the prompts themselves are what the run tests look at. Reads are
 * counted by a wrapper round the content, and the tests compare that count before and after a step
 * to prove its limit. Where several steps share one reader their order matters, because each
 * starts from marks left by the one before.
 */
#include "pkg/summary/summarizer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/platform/env.h"
#include "pkg/summary/scan_testing.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::summary {
namespace {

using detail::Action;
using detail::ActionOutput;
using testing::CountingContent;

// A model that answers from a script and records what it was asked.
struct ScriptedModel {
  struct Call {
    std::string system, user;
    int64_t max_tokens;
  };
  std::mutex mu;
  std::deque<errs::Result<std::string>> replies;
  std::vector<Call> calls;

  // The returned hook keeps a pointer to this model, so the model must outlive every Summarizer
  // built from it.
  LLMFunc Func() {
    return [this](const kit::Context&, const std::string& system, const std::string& user, int64_t max_tokens)
               -> errs::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back({system, user, max_tokens});
      // A script that has run out goes on with a valid action that reads nothing, so the loop uses
      // up its rounds instead of failing.
      if (replies.empty()) return std::string("{\"action\":\"temp_list\"}");
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};

// Fields left alone stay 0 or empty, which is also how a decoded action shows what the model left
// out.
Action Act(std::string name) {
  Action a;
  a.action = std::move(name);
  return a;
}
Action Lines(int64_t start, int64_t end) {
  Action a = Act("read_lines");
  a.start = start;
  a.end = end;
  return a;
}
Action Peek(int64_t offset, int64_t length) {
  Action a = Act("peek");
  a.offset = offset;
  a.length = length;
  return a;
}
Action Grep(std::string pattern) {
  Action a = Act("grep");
  a.pattern = std::move(pattern);
  return a;
}
Action Note(std::string action, std::string name, std::string text = "") {
  Action a = Act(std::move(action));
  a.name = std::move(name);
  a.text = std::move(text);
  return a;
}

// Gives the text the model would see. Reader and notes are new on each call, so no marks or notes
// pass from one case to the next.
std::string RunAction(const std::string& content, const Action& a) {
  std::map<std::string, std::string> notes;
  auto c = StringContent(content);
  detail::Reader reader{*c, {}, platform::RealEnv(), {}};
  return detail::Truncate(detail::ExecuteAction(kit::Context::Background(), reader, a, notes));
}

// The limit itself still goes direct: 102400 bytes take one plain call, and one byte more starts
// the loop.
TEST(SummarizerTest, DirectPassUpToLimitLoopAbove) {
  {
    ScriptedModel m;
    m.replies.push_back(std::string("  answer with blanks \n"));
    Summarizer s(m.Func());
    auto r = s.Summarize(kit::Context::Background(), std::string(kDirectLimit, 'x'), "big.log", "  what?  ", 0, 0);
    ASSERT_TRUE(r) << r.error().Text();
    // The loop does trim its answer, as the second half of this test shows with "  done  ".
    EXPECT_EQ(r->text, "  answer with blanks \n");  // the direct reply is not trimmed
    EXPECT_EQ(r->strategy, "direct");
    EXPECT_EQ(r->iterations, 1);
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(m.calls[0].max_tokens, 900);
    EXPECT_NE(m.calls[0].system.find("\"what?\""), std::string::npos);
    EXPECT_NE(m.calls[0].system.find("under about 900 tokens"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(m.calls[0].user.rfind("File: big.log\nSize: 102400 bytes\n\nContent:\n```\n", 0), 0u);
    EXPECT_TRUE(m.calls[0].user.ends_with("x\n```\n\nIntent: what?\n\nRespond directly to the intent."));
  }
  {
    ScriptedModel m;
    m.replies.push_back(std::string("{\"action\":\"final\",\"text\":\"  done  \"}"));
    Summarizer s(m.Func());
    auto r = s.Summarize(kit::Context::Background(), std::string(kDirectLimit + 1, 'y'), "", "", 0, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->text, "done");
    EXPECT_EQ(r->strategy, "subagent");
    EXPECT_EQ(r->iterations, 1);
    ASSERT_EQ(m.calls.size(), 1u);
    // max_tokens was passed as 0 and became 900, yet a round of the loop is held to its own limit
    // of 800.
    EXPECT_EQ(m.calls[0].max_tokens, kRoundMaxTokens);
    const auto& u = m.calls[0].user;
    // With no path there is no "File:" line, and a text without any line feed still counts as one
    // line.
    EXPECT_EQ(u.rfind("[USER]\nTotal size: 102401 bytes, 1 lines\n\nHEAD sample (first ~30 KB):\n```\n", 0), 0u);
    EXPECT_NE(u.find("MIDDLE sample (~30 KB from the middle of the file):"), std::string::npos);
    EXPECT_NE(u.find("TAIL sample (last ~30 KB):"), std::string::npos);
    EXPECT_NE(u.find("Intent: Provide a comprehensive overview of the content."), std::string::npos);
    EXPECT_TRUE(u.ends_with("Reply with the JSON object only.\n\n[YOUR NEXT TOOL ACTION]\n"));
    EXPECT_TRUE(m.calls[0].system.ends_with("Intent for this run: Provide a comprehensive overview of the content."));
  }
}

// A null hook is reported as an error before the content is read; calling an empty std::function
// would throw.
TEST(SummarizerTest, MissingHook) {
  Summarizer s(nullptr);
  auto r = s.Summarize(kit::Context::Background(), "x", "", "i", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "summarizer: LLMFunc not set");
}

// Line feeds placed near the sample edges decide where the samples are cut.
TEST(SummarizerTest, SampleEdges) {
  struct Case {
    const char* name;
    int64_t head_nl;
    size_t want_head;
    int64_t tail_nl;  // index inside the last 30,720 bytes
    size_t want_tail;
  };
  // In the head a line feed must lie past 30720 - 200 = 30520 to count: 30600 does and leaves
  // 30,600 bytes, 30400 does not. In the tail it must lie below 200: the one at 150 is dropped
  // with all before it, leaving 30720 - 151 = 30,569 bytes, and the one at 250 changes nothing.
  const Case cases[] = {
      {"line feed within the last 200 bytes cuts the head", 30600, 30600, 150, kSampleBytes - 151},
      {"line feed before that keeps the head whole", 30400, kSampleBytes, 250, kSampleBytes},
  };
  for (const auto& c : cases) {
    // 70,000 bytes are more than two samples, so there is a tail, but a middle window would begin
    // at 19640 and run into the head.
    std::string text(70000, 'a');
    text[c.head_nl] = '\n';
    text[text.size() - kSampleBytes + c.tail_nl] = '\n';
    auto content = StringContent(text);
    auto s = detail::SampleHeadMidTail(*content);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->head.size(), c.want_head) << c.name;
    EXPECT_EQ(s->tail.size(), c.want_tail) << c.name;
    EXPECT_TRUE(s->middle.empty()) << c.name;  // 70,000 bytes have no middle sample
  }
}

// A sample edge that no line feed moves never splits a character.
TEST(SummarizerTest, SamplesNeverSplitCharacters) {
  std::string text;
  while (text.size() < 200000) text += "é中";  // 2- and 3-byte characters, no line feeds
  auto content = StringContent(text);
  auto s = detail::SampleHeadMidTail(*content);
  ASSERT_TRUE(s);
  // 200,000 bytes are enough for all three samples, so none of the parts may be empty here.
  for (const auto* part : {&s->head, &s->middle, &s->tail}) {
    EXPECT_FALSE(part->empty());
    EXPECT_TRUE(textutil::ValidUTF8(*part));
    EXPECT_LE(part->size(), static_cast<size_t>(kSampleBytes));
    EXPECT_GE(part->size(), static_cast<size_t>(kSampleBytes - 3));
  }
}

TEST(SummarizerTest, ParseAction) {
  struct Case {
    const char* reply;
    const char* want_action;  // nullptr: fails
    const char* want_error;
  };
  // An action is found inside a code fence or between words, and unknown keys are ignored. An
  // object without an action, or with a text where a number belongs, is refused as if no object
  // were there.
  const Case cases[] = {
      {"```json\n{\"action\":\"peek\",\"offset\":0,\"length\":10}\n```", "peek", ""},
      {"Sure, here it is: {\"action\":\"grep\",\"pattern\":\"x\"} hope that helps", "grep", ""},
      {"{}", nullptr, "no valid JSON tool action found in \"{}\""},
      {"   ", nullptr, "empty response"},
      {"{\"action\":\"peek\",\"offset\":\"zero\"}", nullptr, "no valid JSON tool action found in"},
      {"{\"action\":\"temp_list\",\"extra\":[1,2]}", "temp_list", ""},
  };
  for (const auto& c : cases) {
    auto a = detail::ParseAction(c.reply);
    if (c.want_action) {
      ASSERT_TRUE(a) << c.reply << ": " << a.error().Text();
      EXPECT_EQ(a->action, c.want_action);
    } else {
      ASSERT_FALSE(a) << c.reply;
      // Only the start is compared, so a row can leave out the quoted reply that follows.
      EXPECT_EQ(a.error().Text().rfind(c.want_error, 0), 0u) << a.error().Text();
    }
  }
  auto peek = detail::ParseAction(cases[0].reply);
  // Running the decoded action shows that its numbers arrived too: offset 0 and length 10 give the
  // first ten of sixteen bytes.
  EXPECT_EQ(RunAction("0123456789abcdef", *peek), "0123456789");
  // The quoted text of a failure is cut at 200 bytes, on a character boundary.
  std::string garbage = "x";
  // One byte and then 2-byte characters: a cut at 200 would split the one at bytes 199 and 200, so
  // the quoted text has to end at 199, after 99 of them.
  for (int i = 0; i < 150; ++i) garbage += "é";
  auto bad = detail::ParseAction(garbage);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("é...\""), std::string::npos);
}

TEST(SummarizerTest, Actions) {
  std::string grep30, grep31;
  // Exactly as many hits as the cap. The note about the cap is expected even though no further hit
  // follows.
  for (int i = 0; i < 30; ++i) grep30 += "hit\n";
  for (int i = 0; i < 31; ++i) grep31 += "HIT\n";
  std::string hits30_out, hits31_out;
  // The row for 30 hits searches lower-case text with an upper-case pattern and the row for 31
  // does the reverse, so both also show that case is ignored.
  for (int i = 1; i <= 30; ++i) hits30_out += fmt::format("L{}: hit\n", i);
  for (int i = 1; i <= 30; ++i) hits31_out += fmt::format("L{}: HIT\n", i);
  const std::string trunc_line = "... [truncated at 30 hits, narrow your pattern for more]";
  struct Case {
    const char* name;
    std::string content;
    Action action;
    std::string want;
  };
  // A final line feed opens one more, empty line, so "a\nb\n" has three. In "aé中b" the characters
  // start at bytes 0, 1, 3 and 6: Peek(1, 4) ends inside 中 and gives only "é", and Peek(2, 5)
  // begins inside é and gives "中b". A negative offset is taken as 0 with the length unchanged,
  // hence "ab" for Peek(-5, 2).
  const Case cases[] = {
      {"read_lines without range", "a\nb\n", Lines(0, 0), "ERROR: end (0) must be >= start (1)"},
      {"read_lines keeps the empty last piece", "a\nb\n", Lines(1, 10), "L1: a\nL2: b\nL3: "},
      {"read_lines past the end", "a\nb\n", Lines(4, 10), "ERROR: start=4 but file only has 3 lines"},
      {"read_lines keeps carriage returns", "a\r\nb", Lines(1, 1), "L1: a\r"},
      {"peek needs a length", "abc", Peek(0, 0), "ERROR: length must be > 0"},
      {"peek past the end", "abc", Peek(3, 1), "ERROR: offset=3 but file is only 3 bytes"},
      {"peek negative offset", "abcdef", Peek(-5, 2), "ab"},
      {"peek ends before a split character", "aé中b", Peek(1, 4), "é"},
      {"peek starts after a split character", "aé中b", Peek(2, 5), "中b"},
      {"grep empty pattern", "x", Grep("  "), "ERROR: pattern required"},
      {"grep bad regex", "x", Grep("("), "ERROR: invalid regex: missing ): (?i)("},
      {"grep no match", "x\ny", Grep("z"), "(no matches)"},
      {"grep 30 hits still notes the cap", grep30, Grep("HIT"), hits30_out + trunc_line},
      {"grep 31 hits stop at 30", grep31, Grep("hit"),
       hits31_out + trunc_line},
      {"temp_write needs a name", "", Act("temp_write"), "ERROR: temp_write requires non-empty \"name\""},
      {"temp_read of nothing", "", Note("temp_read", "n"), "ERROR: no note named \"n\" (saved notes: (none))"},
      {"temp_list of nothing", "", Act("temp_list"), "(no notes saved yet)"},
      {"unknown action", "", Act("cat"),
       "ERROR: unknown action \"cat\". Valid: read_lines, peek, grep, temp_write, temp_read, temp_list, final."},
  };
  for (const auto& c : cases) EXPECT_EQ(RunAction(c.content, c.action), c.want) << c.name;

  std::map<std::string, std::string> notes;
  auto empty = StringContent("");
  detail::Reader reader{*empty, {}, platform::RealEnv(), {}};
  // Here the notes are shared between the actions, unlike in RunAction, so that one can read what
  // another wrote.
  auto run = [&](Action a) { return detail::Truncate(detail::ExecuteAction(kit::Context::Background(), reader, a, notes)); };
  EXPECT_EQ(run(Note("temp_write", "b", "two")), "OK: saved note \"b\" (3 bytes)");
  EXPECT_EQ(run(Note("temp_write", "a", "")), "OK: saved note \"a\" (0 bytes)");
  EXPECT_EQ(run(Note("temp_read", "b")), "two");
  // The names come in the order of the map, a before b, although b was written first.
  EXPECT_EQ(run(Note("temp_read", "c")), "ERROR: no note named \"c\" (saved notes: a, b)");
  EXPECT_EQ(run(Act("temp_list")), "- a (0 bytes)\n- b (3 bytes)");
}

// Long outputs are cut at 8,192 bytes on a character boundary with the
// full length named.
TEST(SummarizerTest, LongOutputsAreCut) {
  std::string text;
  // The output is "L1: " and 15,000 bytes, 15,004 in all. The first 8,192 bytes hold the 4-byte
  // label and 2,729 whole characters, so the cut falls at 4 + 8187 = 8191.
  for (int i = 0; i < 5000; ++i) text += "中";  // 15,000 bytes on one line
  const std::string out = RunAction(text, Lines(1, 1));
  const size_t notice = out.find("\n... [truncated, 15004 bytes total]");
  ASSERT_NE(notice, std::string::npos) << out.substr(out.size() - 80);
  EXPECT_TRUE(textutil::ValidUTF8(out));
  EXPECT_LE(notice, static_cast<size_t>(kActionOutputCut));
  EXPECT_GE(notice, static_cast<size_t>(kActionOutputCut - 3));
}

TEST(SummarizerTest, LoopRoundsAndFailures) {
  // Above kDirectLimit, so each block below runs the loop and not the direct pass.
  const std::string big(150000, 'z');
  {  // the answer comes in round 4 after a bad reply and a blank final
    ScriptedModel m;
    m.replies = {std::string("not json"), std::string("{\"action\":\"final\",\"text\":\"   \"}"),
                 std::string("{\"action\":\"peek\",\"offset\":0,\"length\":3}"),
                 std::string("{\"action\":\"final\",\"text\":\"four\"}")};
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "f", "i", 100, 0);
    ASSERT_TRUE(r) << r.error().Text();
    // The unreadable reply and the blank final each took a round, and the peek took the third.
    EXPECT_EQ(r->iterations, 4);
    EXPECT_FALSE(r->forced);
    // Each call carries the whole transcript, so the last one shows the answers to all the earlier
    // rounds.
    const auto& last = m.calls.back().user;
    EXPECT_NE(last.find("[TOOL RESULT]\nERROR: could not parse your response as a tool action: no valid JSON tool "
                        "action found in \"not json\"\nReply with ONE JSON object"),
              std::string::npos);
    EXPECT_NE(last.find("ERROR: final action requires non-empty \"text\""), std::string::npos);
    EXPECT_NE(last.find("[TOOL RESULT]\nzzz\n\n[YOUR NEXT TOOL ACTION]\n"), std::string::npos);
  }
  {  // ten rounds without an accepted final force a synthesis, even an empty one
    ScriptedModel m;
    // Ten blank finals are each turned down, which uses up every round. The eleventh reply is the
    // synthesis, where a blank text is accepted.
    for (int i = 0; i < 10; ++i) m.replies.push_back(std::string("{\"action\":\"final\",\"text\":\"\"}"));
    m.replies.push_back(std::string("   "));
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 123, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->forced);
    EXPECT_EQ(r->iterations, 10);
    EXPECT_EQ(r->text, "");
    ASSERT_EQ(m.calls.size(), 11u);
    // The synthesis runs under the caller's limit, not under the 800 of a round.
    EXPECT_EQ(m.calls.back().max_tokens, 123);
    EXPECT_NE(m.calls.back().user.find("You've used your tool-call budget."), std::string::npos);
  }
  {  // a model failure ends the call
    ScriptedModel m;
    m.replies = {std::string("{\"action\":\"temp_list\"}"), std::string("{\"action\":\"temp_list\"}"),
                 errs::Result<std::string>(errs::Fail("vendor down"))};
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 0, 0);
    ASSERT_FALSE(r);
    // The two rounds before it went well, so the failure is reported for round 3, and what was
    // gathered until then is not returned.
    EXPECT_EQ(r.error().Text(), "subagent iter 3: vendor down");
  }
  {
    ScriptedModel m;
    for (int i = 0; i < 10; ++i) m.replies.push_back(std::string("{\"action\":\"temp_list\"}"));
    m.replies.push_back(errs::Result<std::string>(errs::Fail("gone")));
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 0, 0);
    ASSERT_FALSE(r);
    // The same failure after the last round has its own wording, which tells the two places apart.
    EXPECT_EQ(r.error().Text(), "subagent forced synthesis: gone");
  }
}

// The fault: every read_lines and grep scanned the content from its first
// byte to where it was going (a grep to the end), however far that was. Now
// a step reads at most its limit from a place an earlier step left nearby,
// says where it stopped and how to go on, and the next step does.
TEST(SummarizerTest, StepsStopAtTheirLimitsAndSayWhere) {
  std::string text;
  for (int i = 1; i <= 50000; ++i) text += fmt::format("{:099d}\n", i);  // line k starts at byte 100 * (k - 1)
  const auto line = [](int k) { return fmt::format("{:099d}", k); };
  const auto want_pattern = [](int k) { return fmt::format("^0+{}$", k); };
  // The time limit of an hour is out of reach, so in these rows only bytes can stop a step.
  const ScanLimits limits{.step_bytes = 2 << 20, .step_time = std::chrono::hours(1)};
  const std::string by_bytes = "(one step reads at most 2097152 bytes)";
  Action lines_20000 = Lines(20000, 20999);
  Action far = Grep(want_pattern(45001));
  far.offset = 4500000;
  Action near = Grep(want_pattern(2));
  near.offset = 100;
  Action past = Grep("x");
  past.offset = 5000000;
  Action on = Grep(want_pattern(25000));
  on.offset = 2097100;
  struct Row {
    const char* name;
    bool fresh;  // a new loop: no marks from the rows before
    Action action;
    std::string want;  // the whole output, or with want_tail its end
    bool want_tail = false;
    int64_t most_read = 2 << 20;
  } rows[] = {
      {"a search stops at its limit, at a line's start, and says how to go on", true, Grep(want_pattern(25000)),
       "(no matches)\n... [stopped at byte 2097100 of 5000000, in line 20972 " + by_bytes +
           ": the rest was not searched; grep with \"offset\":2097100 goes on]"},
      {"going on from there finds the line, with its number", false, on,
       "L25000: " + line(25000) + "\n... [stopped at byte 4194200 of 5000000, in line 41943 " + by_bytes +
           ": the rest was not searched; grep with \"offset\":4194200 goes on]"},
      {"a read of lines past the first limit starts at the mark the search left", false, Lines(45000, 45001),
       "L45000: " + line(45000) + "\nL45001: " + line(45001), false, 5000000 - 4194200},
      {"from byte 0, the same read stops before its first line", true, Lines(45000, 45001),
       "[line 45000 not reached]\n... [stopped at byte 2097152 of 5000000, in line 20972 " + by_bytes +
           ": read_lines again goes on from there; peek reads any byte offset]"},
      {"asked again, it goes on from where it stopped", false, Lines(45000, 45001),
       "[line 45000 not reached]\n... [stopped at byte 4194304 of 5000000, in line 41944 " + by_bytes +
           ": read_lines again goes on from there; peek reads any byte offset]"},
      {"and again reaches it", false, Lines(45000, 45001), "L45000: " + line(45000) + "\nL45001: " + line(45001),
       false, 5000000 - 4194304},
      {"a range cut by the limit shows what was read and where to go on", true, lines_20000,
       "\n... [stopped at byte 2097100 of 5000000, in line 20972 " + by_bytes +
           ": the rest was not read; read_lines from line 20972 goes on]",
       true},
      {"a range that ends where the limit falls is whole: no note", true, Lines(20970, 20971),
       "L20970: " + line(20970) + "\nL20971: " + line(20971)},
      {"a search far from any mark shows its hits by byte offset", true, far, "byte 4500000: " + line(45001), false,
       500000},
      {"one near a mark numbers its lines", true, near,
       "L2: " + line(2) + "\n... [stopped at byte 2097100 of 5000000, in line 20972 " + by_bytes +
           ": the rest was not searched; grep with \"offset\":2097100 goes on]"},
      {"an offset past the end", true, past, "ERROR: offset=5000000 but file is only 5000000 bytes", false, 0},
  };
  CountingContent content(StringContent(text));
  // A Reader holds references and cannot be assigned, so a fresh one is made by replacing the
  // pointer.
  std::unique_ptr<detail::Reader> reader;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fresh) reader = std::make_unique<detail::Reader>(detail::Reader{content, limits, platform::RealEnv(), {}});
    std::map<std::string, std::string> notes;
    // All rows share one counter, so each row's cost is the difference from here.
    const int64_t before = content.read();
    const std::string out =
        detail::Truncate(detail::ExecuteAction(kit::Context::Background(), *reader, row.action, notes));
    if (row.want_tail) {
      EXPECT_TRUE(out.ends_with(row.want)) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    } else {
      EXPECT_EQ(out, row.want);
    }
    EXPECT_LE(content.read() - before, row.most_read);
  }

  // A line longer than a step's limit is shown by its head, and the steps
  // after it go on past it.
  {
    const std::string giant = std::string((3 << 20) - 100, 'g') + "\nend";
    auto c = StringContent(giant);
    detail::Reader one_mib{*c, ScanLimits{.step_bytes = 1 << 20, .step_time = std::chrono::hours(1)},
                           platform::RealEnv(), {}};
    const std::string by_one_mib = "(one step reads at most 1048576 bytes)";
    // The steps share one reader and must stay in this order: the second goes on from byte
    // 1048576, where the first stopped, and the third from 2097152.
    const struct {
      Action action;
      std::string want_tail;
    } steps[] = {
        {Lines(1, 2), "\n... [truncated, 1048580 bytes total]\n... [stopped at byte 1048576 of 3145632, in line 1 " +
                          by_one_mib +
                          ": line 1 goes on past it; peek from byte 1048576 shows more of it, read_lines from line 2 "
                          "goes on after it]"},
        {Lines(2, 2), "[line 2 not reached]\n... [stopped at byte 2097152 of 3145632, in line 1 " + by_one_mib +
                          ": read_lines again goes on from there; peek reads any byte offset]"},
        {Lines(2, 2), "L2: end"},
    };
    for (const auto& step : steps) {
      std::map<std::string, std::string> notes;
      const std::string out =
          detail::Truncate(detail::ExecuteAction(kit::Context::Background(), one_mib, step.action, notes));
      EXPECT_TRUE(out.ends_with(step.want_tail)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
  }

  // The time limit stops a step the same way: here a clock that moves a
  // second at each chunk, against a limit of three.
  testing::SlowClock slow(std::chrono::seconds(1));
  detail::Reader timed{content, ScanLimits{.step_time = std::chrono::seconds(3)}, slow, {}};
  std::map<std::string, std::string> notes;
  EXPECT_EQ(
      detail::Truncate(detail::ExecuteAction(kit::Context::Background(), timed, Grep(want_pattern(49999)), notes)),
            "(no matches)\n... [stopped at byte 3145700 of 5000000, in line 31458 (one step reads for at most 3s): "
            "the rest was not searched; grep with \"offset\":3145700 goes on]");

  // The first message counts the lines only as far as is cheap.
  struct Count {
    ScanLimits limits;
    std::string want;
  } counts[] = {
      {{}, "Total size: 5000000 bytes, 50000 lines\n\n"},
      {{.count_bytes = 64 << 10},
       "Total size: 5000000 bytes, at least 656 lines (counted in the first 65536 bytes)\n\n"},
  };
  // 65,536 bytes hold 655 whole lines, 65,500 bytes, and the first 36 bytes of the next. A line
  // that has begun is counted, hence 656.
  for (const Count& c : counts) {
    ScriptedModel m;
    m.replies = {std::string("{\"action\":\"final\",\"text\":\"done\"}")};
    const int64_t before = content.read();
    ASSERT_TRUE(Summarizer(m.Func(), c.limits).Summarize(kit::Context::Background(), content, "", "i", 0, 0));
    EXPECT_EQ(m.calls[0].user.rfind("[USER]\n" + c.want, 0), 0u) << m.calls[0].user.substr(0, 200);
    // The samples are read as well as the count: three of them at 30,720 bytes plus a few bytes to
    // look past their ends, so four sample sizes leave room.
    EXPECT_LE(content.read() - before, std::min<int64_t>(c.limits.count_bytes, 5000000) + 4 * kSampleBytes);
  }
}

// The highest resident size the process has had so far, in KiB on Linux. It never goes down, so
// only its growth across a call says something about that call.
int64_t PeakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A sparse file of more than 2 GiB is summarised through bounded reads: the
// process never holds the file, no step reads more than its limit, and the
// markers at its head, middle and end are found, the middle one by a search
// that goes on from where the last one stopped, with its right line number.
TEST(SummarizerTest, MultiGigabyteFileStaysBounded) {
  testkit::TempDir dir("summary");
  const std::string path = dir / "huge.log";
  const int64_t size = (int64_t{9} << 28) + 12345;  // 2.25 GiB and a bit
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The gaps read as zero bytes and hold no line feeds, so
    // nearly the whole file consists of very long lines.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    auto put = [&](int64_t off, const std::string& s) {
      ASSERT_EQ(::pwrite(fd, s.data(), s.size(), off), static_cast<ssize_t>(s.size()));
    };
    put(0, "first line HEADMARK\nsecond line\n");
    put(size / 2 + 5000, "\nMIDDLE NEEDLE here\n");
    const std::string tail = "\nthe TAILMARK line ends the file\n";
    // Written up to the last byte and no further, so the file keeps its size.
    put(size - static_cast<int64_t>(tail.size()), tail);
    ::close(fd);
  }
  auto file = OpenFileContent(path);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_EQ((*file)->Size(), size);
  testing::CountingContent content(std::move(*file));

  // The model searches on from wherever the last search stopped, until it
  // finds the needle; then it reads the first two lines and answers.
  std::vector<std::string> users;
  std::vector<int64_t> read_before;  // bytes read when each call was made
  auto model = [&](const kit::Context&, const std::string&, const std::string& user,
                   int64_t) -> errs::Result<std::string> {
    users.push_back(user);
    read_before.push_back(content.read());
    // The needle is 5,000 bytes from the midpoint and so already appears in the middle sample.
    // Only a search result has the "L4: " before it, so that is what ends the searching.
    if (user.find("L4: MIDDLE NEEDLE") == std::string::npos) {
      const std::string go_on = "grep with \"offset\":";
      // The transcript repeats the stop notes of all earlier searches; the last one holds the
      // newest offset. Without any note the search starts at 0.
      const size_t at = user.rfind(go_on);
      const size_t from = at + go_on.size();
      const std::string offset = at == std::string::npos ? "0" : user.substr(from, user.find(' ', from) - from);
      return "{\"action\":\"grep\",\"pattern\":\"needle\",\"offset\":" + offset + "}";
    }
    if (user.find("L1: first line") == std::string::npos) {
      return std::string("{\"action\":\"read_lines\",\"start\":1,\"end\":2}");
    }
    return std::string("{\"action\":\"final\",\"text\":\"found it\"}");
  };
  const ScanLimits limits{.step_time = std::chrono::hours(1)};  // bytes decide, not the machine's speed
  const int64_t before = PeakRSSKiB();
  auto r = Summarizer(model, limits).Summarize(kit::Context::Background(), content, "huge.log",
                                               "where is the needle?", 0, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "found it");
  // Searches stopping at 256, 512, 768 and 1024 MiB, the one that finds the
  // needle, the read of lines, the answer.
  EXPECT_EQ(r->iterations, 7);
  // Far below the file's size: a few MiB of chunks and samples.
  EXPECT_LT(PeakRSSKiB() - before, 256 * 1024);
  ASSERT_EQ(users.size(), 7u);
  const auto& first = users[0];
  // Two line feeds lie within the counted 64 MiB, and the third line has begun, which makes three.
  EXPECT_NE(first.find(fmt::format("Total size: {} bytes, at least 3 lines (counted in the first 67108864 bytes)\n",
                                   size)),
            std::string::npos)
      << first.substr(0, 200);
  EXPECT_NE(first.find("HEADMARK"), std::string::npos);
  EXPECT_NE(first.find("TAILMARK"), std::string::npos);
  // The count and samples, then each step, read within their limits.
  EXPECT_LE(read_before[0], limits.count_bytes + 4 * kSampleBytes);
  // The bytes read between two calls are those of the one action run in between. The first entry
  // is left out, since it holds the count and the samples.
  for (size_t i = 1; i < read_before.size(); ++i) {
    EXPECT_LE(read_before[i] - read_before[i - 1], limits.step_bytes) << "step " << i;
  }
  EXPECT_NE(users[1].find(fmt::format("[TOOL RESULT]\n(no matches)\n... [stopped at byte 268435456 of {}, in line 3 "
                                      "(one step reads at most 268435456 bytes): the rest was not searched; grep "
                                      "with \"offset\":268435456 goes on]",
                                      size)),
            std::string::npos)
      << users[1].substr(users[1].size() - 400);
  const auto& last = users.back();
  // The number 4 is right only if the line number was carried from each stop into the next search.
  EXPECT_NE(last.find("L4: MIDDLE NEEDLE here"), std::string::npos);
  EXPECT_NE(last.find("L1: first line HEADMARK\nL2: second line"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::summary
