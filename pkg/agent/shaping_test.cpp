/*
 * Checks the history shaping functions and, in the last test, the helpers of fallback.h. Small
 * builders make one message each, and the tests string them into short histories. Picture flattens
 * a shaped history into one line, so a dropped, moved or inserted message shows up in a single
 * string comparison. Where blocks change but the picture would hide it, the tests look at the
 * blocks directly. No fixture or state is shared, so the tests can run in any order.
 */
#include "pkg/agent/shaping.h"

#include <gtest/gtest.h>

#include "pkg/agent/fallback.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

llm::Message User(std::string t) { return {llm::kRoleUser, {llm::ContentBlock::OfText(std::move(t))}, false}; }
llm::Message Said(std::string t) { return {llm::kRoleAssistant, {llm::ContentBlock::OfText(std::move(t))}, false}; }
// Every call in the message gets the same tool name and the same input, so a test can make an
// oversized input by passing one string.
llm::Message Calls(std::vector<std::string> ids, std::string input = "{}") {
  llm::Message m{llm::kRoleAssistant, {}, false};
  for (auto& id : ids) m.content.push_back(llm::ContentBlock::OfToolUse({id, "t", input}));
  return m;
}
// The text "r:" plus the id can never equal kInterruptedResult, which is how Picture tells a
// recorded result from an inserted one.
llm::Message Results(std::vector<std::string> ids) {
  llm::Message m{llm::kRoleTool, {}, false};
  for (auto& id : ids) {
    llm::ToolResultBlock r;
    r.tool_use_id = id;
    r.content.push_back(llm::ContentBlock::OfText("r:" + id));
    m.content.push_back(llm::ContentBlock::OfToolResult(r));
  }
  return m;
}

// A compact picture of a history: u:<text> a:<text> c:<ids> r:<ids> (X marks an inserted result).
std::string Picture(const std::vector<llm::Message>& msgs) {
  // Reads the first block of each user message and the first content block of each tool result
  // without checking, so neither may be empty. Items in assistant and tool messages end with a
  // comma, hence the trailing commas in the expected strings.
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += " ";
    if (m.role == llm::kRoleUser) {
      out += "u:" + m.content[0].text;
    } else if (m.role == llm::kRoleTool) {
      out += "r:";
      for (const auto& b : m.content) {
        out += b.tool_result->tool_use_id;
        if (b.tool_result->content[0].text == kInterruptedResult) out += "X";
        out += ",";
      }
    } else {
      out += "a:";
      // The call is tested first, then thinking; any other block is shown by its text. A thinking
      // block followed by the text "t" gives "a:think,t,".
      for (const auto& b : m.content) out += b.tool_use ? "c" + b.tool_use->id + "," : b.type == llm::kBlockThinking ? "think," : b.text + ",";
    }
  }
  return out;
}

TEST(RepairToolCallSequenceTest, EveryCallAnsweredOnceAndNoOrphanResults) {
  struct Case {
    const char* name;
    std::vector<llm::Message> in;
    std::string want;
  };
  // In the case with calls 1 and 2 but only result 2, the recorded tool message stays as it is and
  // the filled result 1 follows in a tool message of its own, still ahead of "next".
  const Case cases[] = {
      {"empty", {}, ""},
      {"complete exchange unchanged", {User("q"), Calls({"1", "2"}), Results({"1", "2"}), Said("ok")},
       "u:q a:c1,c2, r:1,2, a:ok,"},
      {"restart mid-call: missing result filled at the end", {User("q"), Calls({"1"})}, "u:q a:c1, r:1X,"},
      {"missing result filled before the next message", {User("q"), Calls({"1", "2"}), Results({"2"}), User("next")},
       "u:q a:c1,c2, r:2, r:1X, u:next"},
      {"tool message right after a user message dropped", {User("q"), Results({"9"}), Said("a")}, "u:q a:a,"},
      {"second result for one id dropped", {User("q"), Calls({"1"}), Results({"1", "1"})}, "u:q a:c1, r:1,"},
      {"repeated id in one reply awaited once", {User("q"), Calls({"1", "1"}), Results({"1"})}, "u:q a:c1,c1, r:1,"},
      {"result of an older call dropped", {User("q"), Calls({"1"}), Results({"1"}), Calls({"2"}), Results({"1", "2"})},
       "u:q a:c1, r:1, a:c2, r:2,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Picture(RepairToolCallSequence(c.in)), c.want) << c.name;
  }
}

TEST(ShapingTest, CancelMarkersWindowAndEnvelope) {
  std::vector<llm::Message> h;
  // Five rounds of question, partial reply and marker make 15 messages; keeping 3 markers removes
  // the two oldest and leaves 13.
  for (int i = 0; i < 5; ++i) {
    h.push_back(User("q" + std::to_string(i)));
    h.push_back(Said("partial" + std::to_string(i)));
    h.push_back(User(kCancelMarker));
  }
  const auto pruned = PruneStaleCancelMarkers(h, 3);
  int markers = 0, partials = 0;
  for (const auto& m : pruned) {
    markers += IsCancelMarker(m) ? 1 : 0;
    partials += m.role == llm::kRoleAssistant ? 1 : 0;
  }
  EXPECT_EQ(markers, 3);
  EXPECT_EQ(partials, 5) << "kept partial replies stay";
  EXPECT_TRUE(IsCancelMarker(pruned.back())) << "the newest markers are the ones kept";
  // A negative keep acts as 0: all five markers go, and 15 - 5 leaves 10.
  EXPECT_EQ(PruneStaleCancelMarkers(h, -1).size(), 10u);

  std::vector<llm::Message> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(User(std::to_string(i)));
    ten.push_back(Said("a"));
  }
  // The third user message from the end is "7", so the window starts there and keeps the last six
  // of the 20 messages.
  EXPECT_EQ(Picture(ApplyHardWindow(ten, 3)), "u:7 a:a, u:8 a:a, u:9 a:a,");
  EXPECT_EQ(ApplyHardWindow(ten, 0).size(), 20u);
  EXPECT_EQ(ApplyHardWindow({User("1"), Said("a"), User("2")}, 3).size(), 3u) << "fewer user turns: nothing dropped";

  auto with_env = InjectTurnEnvelopeIntoLastUser({User("old"), Said("a"), User("new")}, "<turn_context>x</turn_context>");
  // Fatal on failure, because the checks below index both blocks.
  ASSERT_EQ(with_env[2].content.size(), 2u);
  EXPECT_EQ(with_env[2].content[0].text, "<turn_context>x</turn_context>");
  EXPECT_EQ(with_env[2].content[1].text, "new");
  EXPECT_EQ(with_env[0].content.size(), 1u);
  // With no user message there is nowhere to put the envelope, and the list comes back as it was.
  EXPECT_EQ(InjectTurnEnvelopeIntoLastUser({Said("a")}, "env")[0].content.size(), 1u);
}

TEST(ShapingTest, OldThinkingAndLargeInputsBeforeTheThirdLastUserMessage) {
  auto thinking_only = llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfThinking("hmm")}, false};
  auto mixed = llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfThinking("hmm"), llm::ContentBlock::OfText("t")}, false};
  // Of four user messages the third from the end is "2", so the cut lies at index 3. Before it the
  // thinking-only reply vanishes and the mixed one keeps "t"; the mixed reply after "2" keeps both
  // blocks.
  std::vector<llm::Message> h{User("1"), thinking_only, mixed, User("2"), mixed, User("3"), User("4")};
  EXPECT_EQ(Picture(StripHistoricalThinking(h, 3)), "u:1 a:t, u:2 a:think,t, u:3 u:4");
  EXPECT_EQ(StripHistoricalThinking({User("1"), thinking_only}, 3).size(), 2u) << "fewer than 3 user messages";

  // One byte over the limit and exactly at it: 257 is clipped, 256 is not, so the limit itself is
  // still allowed.
  const std::string big(257, 'x'), edge(256, 'y');
  std::vector<llm::Message> calls{User("1"), Calls({"a"}, big), Calls({"b"}, edge), User("2"), Calls({"c"}, big), User("3"), User("4")};
  auto clipped = ClipHistoricalToolUseArgs(calls, 3, 256);
  const std::string& stub = clipped[1].content[0].tool_use->input;
  EXPECT_NE(stub.find("original was 257 bytes"), std::string::npos) << stub;
  EXPECT_NE(stub.find(R"("_size":257)"), std::string::npos) << stub;
  // Ties the two functions together: whatever placeholder the clipping writes must be recognised
  // when a model copies it into a new call.
  EXPECT_TRUE(IsHistoryStubInput(stub));
  EXPECT_EQ(clipped[1].content[0].tool_use->id, "a");
  EXPECT_EQ(clipped[2].content[0].tool_use->input, edge);
  EXPECT_EQ(clipped[4].content[0].tool_use->input, big) << "after the cut nothing changes";
  // Would fail if the clipping wrote through to blocks still held by the caller's list.
  EXPECT_EQ(calls[1].content[0].tool_use->input, big) << "the input list is not changed";
}

TEST(ShapingTest, StaleFireHeadersAndStubDetection) {
  // The third message is old enough to lose its header, but without a blank line the header has no
  // end, so its text must stay whole.
  std::vector<llm::Message> h{User("[scheduled fire · task=t1 at 10:00]\n\nrun the report"), Said("ok"),
                              User("[scheduled fire · task=t2] no blank line"),
                              User("[scheduled fire · task=t3]\n\nlatest")};
  auto out = StripStaleFireHeaders(h);
  EXPECT_EQ(out[0].content[0].text, "run the report");
  EXPECT_EQ(out[2].content[0].text, "[scheduled fire · task=t2] no blank line");
  EXPECT_EQ(out[3].content[0].text, "[scheduled fire · task=t3]\n\nlatest") << "the last user message keeps its header";

  // Either the mark or "_clipped" together with "_size" identifies a placeholder; "_clipped" alone
  // does not.
  const std::pair<const char*, bool> inputs[] = {
      {"", false},
      {R"({"path":"a"})", false},
      {R"({"__HISTORY_STUB_DO_NOT_COPY__":"x"})", true},
      {R"({"_clipped":true,"_size":10})", true},
      {R"({"_clipped":true})", false},
  };
  for (auto [in, want] : inputs) EXPECT_EQ(IsHistoryStubInput(in), want) << in;
}

TEST(ShapingTest, DurationPrefix) {
  // The unit is chosen from the milliseconds before rounding: 59999 is still under a minute and
  // prints as 60.0s, while 60000 switches to minutes. In the minute form the rest is cut: 125300
  // ms is 2m5s and 300 ms are dropped.
  const std::pair<int64_t, const char*> cases[] = {
      {532, "[took 532ms]"}, {1500, "[took 1.5s]"}, {59999, "[took 60.0s]"}, {60000, "[took 1m0s]"}, {125300, "[took 2m5s]"}};
  for (auto [ms, want] : cases) EXPECT_EQ(FormatDurationMs(ms), want) << ms;

  // The thinking block keeps its place at index 0; the prefix goes into the text behind it.
  auto with_text = PrependDurationToFirstText({llm::ContentBlock::OfThinking("t"), llm::ContentBlock::OfText("body")}, 532);
  EXPECT_EQ(with_text[1].text, "[took 532ms] body");
  // Without a text block a new one is put in front, holding only the prefix and its space.
  auto without = PrependDurationToFirstText({llm::ContentBlock::OfThinking("t")}, 1500);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].text, "[took 1.5s] ");
}

TEST(FallbackHelpersTest, ShortErrorsJitterAndEntries) {
  EXPECT_EQ(ShortModelErr(std::nullopt), "unknown");
  EXPECT_EQ(ShortModelErr(errs::Error::Plain("  a\n\tb   c \n")), "a b c");
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "错误 line\n";  // 239 code points on one line
  const std::string short_text = ShortModelErr(errs::Error::Plain(long_text));
  // The ellipsis counts towards the 160, so 159 code points of the error remain.
  EXPECT_EQ(textutil::RuneCount(short_text), 160u);
  EXPECT_TRUE(short_text.ends_with("…"));

  // The wait is random, so it is drawn repeatedly; each draw must stay within a quarter of the
  // base, 750 to 1250 ms for one second.
  for (int i = 0; i < 50; ++i) {
    const auto w = JitteredBackoff(std::chrono::seconds(1));
    EXPECT_GE(w, std::chrono::milliseconds(750));
    EXPECT_LE(w, std::chrono::milliseconds(1250));
  }
  EXPECT_EQ(JitteredBackoff(std::chrono::nanoseconds(0)).count(), 0);

  config::Config cfg;
  config::ProviderConfig kilo;
  kilo.name = "kilo-free";
  cfg.providers.push_back(kilo);
  // Only the part before the first slash is compared with the configured providers, so the model
  // may contain slashes itself. When that part is unknown or empty, the whole item becomes the
  // model of the default provider.
  EXPECT_EQ(ResolveFallbackItem(&cfg, "kilo-free/kilo-auto/free", "main"), (FallbackTarget{"kilo-free", "kilo-auto/free"}));
  EXPECT_EQ(ResolveFallbackItem(&cfg, "acme/model-x", "main"), (FallbackTarget{"main", "acme/model-x"}));
  EXPECT_EQ(ResolveFallbackItem(&cfg, "Kilo-free/x", "main"), (FallbackTarget{"main", "Kilo-free/x"})) << "case counts";
  EXPECT_EQ(ResolveFallbackItem(&cfg, "/x", "main"), (FallbackTarget{"main", "/x"}));
  EXPECT_EQ((FallbackTarget{"", "m"}).Key(), "/m");
}

}  // namespace
}  // namespace pelmo::agent
