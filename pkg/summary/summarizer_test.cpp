#include "pkg/summary/summarizer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::summary {
namespace {

using detail::Action;
using detail::ActionOutput;

// A model that answers from a script and records what it was asked.
struct ScriptedModel {
  struct Call {
    std::string system, user;
    int64_t max_tokens;
  };
  std::mutex mu;
  std::deque<errs::Result<std::string>> replies;
  std::vector<Call> calls;

  LLMFunc Func() {
    return [this](const kit::Context&, const std::string& system, const std::string& user, int64_t max_tokens)
               -> errs::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back({system, user, max_tokens});
      if (replies.empty()) return std::string("{\"action\":\"temp_list\"}");
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};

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

std::string RunAction(const std::string& content, const Action& a) {
  std::map<std::string, std::string> notes;
  auto c = StringContent(content);
  return detail::Truncate(detail::ExecuteAction(kit::Context::Background(), *c, a, notes));
}

TEST(SummarizerTest, DirectPassUpToLimitLoopAbove) {
  {
    ScriptedModel m;
    m.replies.push_back(std::string("  answer with blanks \n"));
    Summarizer s(m.Func());
    auto r = s.Summarize(kit::Context::Background(), std::string(kDirectLimit, 'x'), "big.log", "  what?  ", 0, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->text, "  answer with blanks \n");  // the direct reply is not trimmed
    EXPECT_EQ(r->strategy, "direct");
    EXPECT_EQ(r->iterations, 1);
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(m.calls[0].max_tokens, 900);
    EXPECT_NE(m.calls[0].system.find("\"what?\""), std::string::npos);
    EXPECT_NE(m.calls[0].system.find("under about 900 tokens"), std::string::npos);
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
    EXPECT_EQ(m.calls[0].max_tokens, kRoundMaxTokens);
    const auto& u = m.calls[0].user;
    EXPECT_EQ(u.rfind("[USER]\nTotal size: 102401 bytes, 1 lines\n\nHEAD sample (first ~30 KB):\n```\n", 0), 0u);
    EXPECT_NE(u.find("MIDDLE sample (~30 KB from the middle of the file):"), std::string::npos);
    EXPECT_NE(u.find("TAIL sample (last ~30 KB):"), std::string::npos);
    EXPECT_NE(u.find("Intent: Provide a comprehensive overview of the content."), std::string::npos);
    EXPECT_TRUE(u.ends_with("Reply with the JSON object only.\n\n[YOUR NEXT TOOL ACTION]\n"));
    EXPECT_TRUE(m.calls[0].system.ends_with("Intent for this run: Provide a comprehensive overview of the content."));
  }
}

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
  const Case cases[] = {
      {"line feed within the last 200 bytes cuts the head", 30600, 30600, 150, kSampleBytes - 151},
      {"line feed before that keeps the head whole", 30400, kSampleBytes, 250, kSampleBytes},
  };
  for (const auto& c : cases) {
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
      EXPECT_EQ(a.error().Text().rfind(c.want_error, 0), 0u) << a.error().Text();
    }
  }
  auto peek = detail::ParseAction(cases[0].reply);
  EXPECT_EQ(RunAction("0123456789abcdef", *peek), "0123456789");
  // The quoted text of a failure is cut at 200 bytes, on a character boundary.
  std::string garbage = "x";
  for (int i = 0; i < 150; ++i) garbage += "é";
  auto bad = detail::ParseAction(garbage);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("é...\""), std::string::npos);
}

TEST(SummarizerTest, Actions) {
  std::string grep30, grep31;
  for (int i = 0; i < 30; ++i) grep30 += "hit\n";
  for (int i = 0; i < 31; ++i) grep31 += "HIT\n";
  std::string hits30_out, hits31_out;
  for (int i = 1; i <= 30; ++i) hits30_out += fmt::format("L{}: hit\n", i);
  for (int i = 1; i <= 30; ++i) hits31_out += fmt::format("L{}: HIT\n", i);
  const std::string trunc_line = "... [truncated at 30 hits, narrow your pattern for more]";
  struct Case {
    const char* name;
    std::string content;
    Action action;
    std::string want;
  };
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
  auto run = [&](Action a) { return detail::Truncate(detail::ExecuteAction(kit::Context::Background(), *empty, a, notes)); };
  EXPECT_EQ(run(Note("temp_write", "b", "two")), "OK: saved note \"b\" (3 bytes)");
  EXPECT_EQ(run(Note("temp_write", "a", "")), "OK: saved note \"a\" (0 bytes)");
  EXPECT_EQ(run(Note("temp_read", "b")), "two");
  EXPECT_EQ(run(Note("temp_read", "c")), "ERROR: no note named \"c\" (saved notes: a, b)");
  EXPECT_EQ(run(Act("temp_list")), "- a (0 bytes)\n- b (3 bytes)");
}

// Long outputs are cut at 8,192 bytes on a character boundary with the
// full length named.
TEST(SummarizerTest, LongOutputsAreCut) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "中";  // 15,000 bytes on one line
  const std::string out = RunAction(text, Lines(1, 1));
  const size_t notice = out.find("\n... [truncated, 15004 bytes total]");
  ASSERT_NE(notice, std::string::npos) << out.substr(out.size() - 80);
  EXPECT_TRUE(textutil::ValidUTF8(out));
  EXPECT_LE(notice, static_cast<size_t>(kActionOutputCut));
  EXPECT_GE(notice, static_cast<size_t>(kActionOutputCut - 3));
}

TEST(SummarizerTest, LoopRoundsAndFailures) {
  const std::string big(150000, 'z');
  {  // the answer comes in round 4 after a bad reply and a blank final
    ScriptedModel m;
    m.replies = {std::string("not json"), std::string("{\"action\":\"final\",\"text\":\"   \"}"),
                 std::string("{\"action\":\"peek\",\"offset\":0,\"length\":3}"),
                 std::string("{\"action\":\"final\",\"text\":\"four\"}")};
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "f", "i", 100, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->iterations, 4);
    EXPECT_FALSE(r->forced);
    const auto& last = m.calls.back().user;
    EXPECT_NE(last.find("[TOOL RESULT]\nERROR: could not parse your response as a tool action: no valid JSON tool "
                        "action found in \"not json\"\nReply with ONE JSON object"),
              std::string::npos);
    EXPECT_NE(last.find("ERROR: final action requires non-empty \"text\""), std::string::npos);
    EXPECT_NE(last.find("[TOOL RESULT]\nzzz\n\n[YOUR NEXT TOOL ACTION]\n"), std::string::npos);
  }
  {  // ten rounds without an accepted final force a synthesis, even an empty one
    ScriptedModel m;
    for (int i = 0; i < 10; ++i) m.replies.push_back(std::string("{\"action\":\"final\",\"text\":\"\"}"));
    m.replies.push_back(std::string("   "));
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 123, 0);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->forced);
    EXPECT_EQ(r->iterations, 10);
    EXPECT_EQ(r->text, "");
    ASSERT_EQ(m.calls.size(), 11u);
    EXPECT_EQ(m.calls.back().max_tokens, 123);
    EXPECT_NE(m.calls.back().user.find("You've used your tool-call budget."), std::string::npos);
  }
  {  // a model failure ends the call
    ScriptedModel m;
    m.replies = {std::string("{\"action\":\"temp_list\"}"), std::string("{\"action\":\"temp_list\"}"),
                 errs::Result<std::string>(errs::Fail("vendor down"))};
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "subagent iter 3: vendor down");
  }
  {
    ScriptedModel m;
    for (int i = 0; i < 10; ++i) m.replies.push_back(std::string("{\"action\":\"temp_list\"}"));
    m.replies.push_back(errs::Result<std::string>(errs::Fail("gone")));
    auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), big, "", "i", 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "subagent forced synthesis: gone");
  }
}

int64_t PeakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A sparse file of more than 2 GiB is summarised through bounded reads: the
// process never holds the file, and the markers at its head, middle and end
// are found.
TEST(SummarizerTest, MultiGigabyteFileStaysBounded) {
  testkit::TempDir dir("summary");
  const std::string path = dir / "huge.log";
  const int64_t size = (int64_t{9} << 28) + 12345;  // 2.25 GiB and a bit
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    auto put = [&](int64_t off, const std::string& s) {
      ASSERT_EQ(::pwrite(fd, s.data(), s.size(), off), static_cast<ssize_t>(s.size()));
    };
    put(0, "first line HEADMARK\nsecond line\n");
    put(size / 2 + 5000, "\nMIDDLE NEEDLE here\n");
    const std::string tail = "\nthe TAILMARK line ends the file\n";
    put(size - static_cast<int64_t>(tail.size()), tail);
    ::close(fd);
  }
  auto content = OpenFileContent(path);
  ASSERT_TRUE(content) << content.error().Text();
  ASSERT_EQ((*content)->Size(), size);

  ScriptedModel m;
  m.replies = {std::string("{\"action\":\"grep\",\"pattern\":\"needle\"}"),
               std::string("{\"action\":\"read_lines\",\"start\":1,\"end\":2}"),
               std::string("{\"action\":\"final\",\"text\":\"found it\"}")};
  const int64_t before = PeakRSSKiB();
  auto r = Summarizer(m.Func()).Summarize(kit::Context::Background(), **content, "huge.log", "where is the needle?",
                                          0, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "found it");
  EXPECT_EQ(r->iterations, 3);
  // Far below the file's size: a few MiB of chunks and samples.
  EXPECT_LT(PeakRSSKiB() - before, 256 * 1024);
  const auto& first = m.calls[0].user;
  EXPECT_NE(first.find(fmt::format("Total size: {} bytes, 6 lines", size)), std::string::npos);
  EXPECT_NE(first.find("HEADMARK"), std::string::npos);
  EXPECT_NE(first.find("TAILMARK"), std::string::npos);
  const auto& last = m.calls.back().user;
  EXPECT_NE(last.find("L4: MIDDLE NEEDLE here"), std::string::npos);
  EXPECT_NE(last.find("L1: first line HEADMARK\nL2: second line"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::summary
