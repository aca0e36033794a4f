/*
 * Runs view_detail against a coldstore::Store and compares its answers, mostly to the exact text,
 * because the model reads that text and follows the hints in it. Put fills the store, Run makes
 * one call with JSON arguments, and Check runs a table of such calls in order. The environment's
 * getter reads the fixture's store at each call, so entries put later are seen by later calls.
 * Processed mode is driven through local completion hooks, one of which records the request it was
 * given.
 */
#include "pkg/tools/builtin/view_detail.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/coldstore/coldstore.h"
#include "pkg/coldstore/tool_view.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tools::builtin {
namespace {

using namespace std::chrono_literals;

// One table row: a call's JSON arguments and the answer expected. The name appears only in failure
// messages.
struct Call {
  std::string name;
  std::string args;
  bool is_error;
  std::string want;  // exact text, or a prefix when want_prefix
  bool want_prefix = false;
};

// GoogleTest builds a new fixture for each test, so no test sees another's entries or hooks.
class ViewDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this and is kept in env_, a member of the same object, so it cannot
    // outlive the store it reads.
    env_.cold_get = [this] { return coldstore::ToolView(store_); };
  }

  // A refused call still arrives as a Result with is_error set; an outer error is a test failure.
  // The empty Result then returned lets the test go on without reading a missing value.
  Result Run(const std::string& args) {
    auto r = tool_.Execute(kit::Context::Background(), args, env_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Result{};
  }

  // Must return void, because ASSERT_EQ leaves the function with a bare return. A wrong content
  // count therefore skips the remaining rows of this table, while a wrong text or error flag is
  // recorded and the next row runs.
  void Check(const std::vector<Call>& calls) {
    for (const auto& c : calls) {
      const Result r = Run(c.args);
      EXPECT_EQ(r.is_error, c.is_error) << c.name << ": " << r.Text();
      ASSERT_EQ(r.content.size(), 1u) << c.name;
      if (c.want_prefix) {
        EXPECT_EQ(r.Text().substr(0, c.want.size()), c.want) << c.name;
      } else {
        EXPECT_EQ(r.Text(), c.want) << c.name;
      }
    }
  }

  // Stores in order with distinct times, so "oldest first" is well defined.
  void Put(const std::string& id, const std::string& tool, const std::string& text) {
    store_->Put(id, tool, text, false);
    std::this_thread::sleep_for(2ms);
  }

  ViewDetailTool tool_;
  std::shared_ptr<coldstore::Store> store_ = std::make_shared<coldstore::Store>();
  ExecEnv env_;
};

// Each line is its number filled up with x to width, with no line feed after the last. Lines(2000,
// 100) is thus 200000 + 1999 = 201999 bytes. The width must be at least the number's digit count,
// or resize would cut the number.
std::string Lines(int n, int width) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i);
    line.resize(static_cast<size_t>(width), 'x');
    out += line;
    if (i < n) out += '\n';
  }
  return out;
}

// Pins what the model and the caller are told about the tool, apart from any call.
TEST_F(ViewDetailTest, Identity) {
  EXPECT_EQ(tool_.Name(), "view_detail");
  EXPECT_EQ(tool_.GetSafety(), Safety::kReadOnly);
  EXPECT_EQ(tool_.Modes(), (std::vector<std::string>{"primary", "worker", "plan"}));
  const auto schema = nlohmann::json::parse(tool_.InputSchema());
  EXPECT_EQ(schema["type"], "object");
  // No field may be required, since a call with {} is valid and lists the store.
  EXPECT_TRUE(schema["required"].empty());
  for (const char* p : {"id", "mode", "intent", "offset", "limit", "pattern", "context", "max_matches"}) {
    EXPECT_TRUE(schema["properties"].contains(p)) << p;
  }
  // JSON arrays compare in order, so reordering the modes in the schema fails here too.
  EXPECT_EQ(schema["properties"]["mode"]["enum"], nlohmann::json({"list", "raw", "grep", "processed"}));
  EXPECT_NE(tool_.Description().find("mode='processed'"), std::string::npos);
}

// Both calls carry a mode that does not exist, so an answer about the store shows that the store
// is checked before the mode.
TEST_F(ViewDetailTest, StoreMissingIsReportedBeforeTheMode) {
  ExecEnv none;
  auto r = tool_.Execute(kit::Context::Background(), R"({"mode":"RAW"})", none);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->Text(), "cold store not available in this environment");
  ExecEnv empty_handle;
  // Here the getter exists but yields null, which must read as not initialized rather than not
  // available.
  empty_handle.cold_get = [] { return std::shared_ptr<ColdStore>(); };
  r = tool_.Execute(kit::Context::Background(), R"({"mode":"bogus"})", empty_handle);
  EXPECT_EQ(r->Text(), "cold store not initialized");
}

// Covers the list, the message for an unknown id and the refusals that depend on the arguments
// alone. The first table runs while the store is still empty, so it must stay ahead of the Put
// calls.
TEST_F(ViewDetailTest, ListAndMisses) {
  Check({
      {"empty list", "{}", false, "cold store is empty — no tool results have been stored"},
      {"miss on empty", R"({"id":"t1.tool1"})", true,
       "no cold-stored entry for id \"t1.tool1\" — the cold store is currently empty"},
  });
  Put("t1.tool1", "bash", "line one\nline two");
  // An empty body has no preview, which brings out the "(no preview)" line.
  Put("t2.tool1", "grep", "");
  Put("t3.tool1", "read_file", std::string(2048, 'z'));
  const Result list = Run("{}");
  EXPECT_FALSE(list.is_error);
  const std::string text = list.Text();
  // The 24 characters end with the i of the first "id=", which shows that one blank line follows
  // the heading.
  EXPECT_EQ(text.substr(0, 24), "cold store: 3 entries\n\ni");
  // The columns are 22, 16 and 9 wide with two spaces between: the 8 characters of t1.tool1 are
  // followed by 14 + 2 spaces. The text stops at "stored=" because the time varies from run to
  // run.
  EXPECT_NE(text.find("id=t1.tool1                tool=bash              size=17 B       stored="),
            std::string::npos)
      << text;
  // A preview of two lines is indented only on its first.
  EXPECT_NE(text.find("\n  line one\nline two\n"), std::string::npos);
  EXPECT_NE(text.find("\n  (no preview)\n"), std::string::npos);
  EXPECT_LT(text.find("t1.tool1"), text.find("t2.tool1"));
  EXPECT_LT(text.find("t2.tool1"), text.find("t3.tool1"));
  EXPECT_NE(text.back(), '\n');

  // The unknown-id row also fixes the order and the sizes: 2048 bytes read as 2.0 KB. The "RAW"
  // row names an id that exists, so only the mode can be at fault.
  Check({
      {"wrong id lists all three oldest first", R"({"id":"t9.tool1","mode":"grep","pattern":"x"})", true,
       "no cold-stored entry for id \"t9.tool1\". Don't extrapolate ID numbers — only these 3 IDs exist right now: "
       "t1.tool1(bash,17 B), t2.tool1(grep,0 B), t3.tool1(read_file,2.0 KB)"},
      {"RAW is not a mode", R"({"id":"t1.tool1","mode":"RAW"})", true,
       "unsupported mode \"RAW\" (use 'list', 'raw', 'grep', or 'processed')"},
      {"bad argument type", R"({"offset":"abc"})", true, "invalid args: ", true},
      {"raw without id", R"({"mode":"raw"})", true, "id is required when mode=raw"},
      {"grep without id", R"({"mode":"grep"})", true, "id is required when mode=grep"},
      {"processed without id", R"({"mode":"processed"})", true, "id is required when mode=processed"},
  });
}

// Covers where a slice starts and ends, which notes go with it, and the two refusals for oversized
// requests.
TEST_F(ViewDetailTest, RawPaging) {
  Put("small", "bash", "a\nb\nc");
  Put("one", "bash", "only");
  Put("big", "bash", Lines(2000, 100));  // 2000 lines of 100 bytes
  // For the big body a page is 456 lines, as 456 * 101 = 46056 stays below 46080. Joined, that
  // page is 45600 + 455 = 46055 bytes, since no line feed follows its last line. Starting at
  // offset 10 leaves 1991 lines, or 201090 bytes, shown as 196.4 KB. The row for the last line of
  // the small body has neither hint nor completion note: nothing follows it, yet it is not the
  // whole.
  Check({
      {"only an id: whole body", R"({"id":"small"})", false,
       "[view_detail result: id=small tool=bash lines=1-3/3 bytes=5]\na\nb\nc\n"
       "[complete — full body returned above; no more retrieval needed for this id]"},
      {"numbers sent as strings", R"({"id":"small","offset":"2","limit":"1"})", false,
       "[view_detail result: id=small tool=bash lines=2-2/3 bytes=1]\n"
       "[hint] more remains; next page: view_detail(id=\"small\", mode=\"raw\", offset=3, limit=1)\nb"},
      {"offset at the last line", R"({"id":"small","offset":3})", false,
       "[view_detail result: id=small tool=bash lines=3-3/3 bytes=1]\nc"},
      {"one-line body at its last line completes", R"({"id":"one","offset":1})", false,
       "[view_detail result: id=one tool=bash lines=1-1/1 bytes=4]\nonly\n"
       "[complete — full body returned above; no more retrieval needed for this id]"},
      {"offset one past the end", R"({"id":"small","offset":4})", true,
       "offset=4 exceeds total lines 3 for id \"small\""},
      {"whole big body refused with a page of 456", R"({"id":"big"})", true,
       "[view_detail id=big tool=bash size=197.3 KB lines=2000] body exceeds single-call cap (197.3 KB > 60.0 KB). "
       "Paginate by line: view_detail(id=\"big\", mode=\"raw\", offset=1, limit=456) for the first page; advance "
       "offset by the same step for subsequent pages."},
      {"first page", R"({"id":"big","offset":1,"limit":456})", false,
       "[view_detail result: id=big tool=bash lines=1-456/2000 bytes=46055]\n"
       "[hint] more remains; next page: view_detail(id=\"big\", mode=\"raw\", offset=457, limit=456)\n1xx",
       true},
      {"limit 0 from offset 10 is too big", R"({"id":"big","offset":10,"limit":0})", true,
       "requested slice (lines 10-2000, 196.4 KB) exceeds single-call cap 60.0 KB; reduce limit to ~456 and call "
       "again"},
  });
  // Limit 0 means to the end, and the 11 lines left are only 1110 bytes, so the call that failed
  // from offset 10 succeeds here.
  const Result tail = Run(R"({"id":"big","offset":1990,"limit":0})");
  EXPECT_FALSE(tail.is_error);
  EXPECT_EQ(tail.Text().substr(0, 63), "[view_detail result: id=big tool=bash lines=1990-2000/2000 byte");
}

// Covers refused patterns, the joining of windows, the meaning of special context values, and both
// limits on the output: the number of matches and the number of bytes.
TEST_F(ViewDetailTest, Grep) {
  std::string body;
  for (int i = 1; i <= 20; ++i) body += (i == 10 || i == 12 || i == 14 ? "hit " : "line ") + std::to_string(i) + "\n";
  // Without this the body would end in a line feed and count as 21 lines.
  body.pop_back();
  Put("g", "bash", body);
  Check({
      {"blank pattern", R"({"id":"g","mode":"grep","pattern":"   "})", true, "pattern is required when mode=grep"},
      {"unbalanced parenthesis", R"({"id":"g","mode":"grep","pattern":"("})", true, "invalid regex \"(\": ", true},
      {"no match", R"({"id":"g","mode":"grep","pattern":"zzz"})", false,
       "[view_detail grep id=g tool=bash pattern=\"zzz\"] no matches in 20 lines (147 B)"},
      {"context 1 merges the windows of 10 and 12", R"({"id":"g","mode":"grep","pattern":"^hit 1[02]$","context":1})",
       false,
       "[view_detail grep id=g tool=bash pattern=\"^hit 1[02]$\" matches=2/20 lines]\n"
       "  9: line 9\n> 10: hit 10\n  11: line 11\n> 12: hit 12\n  13: line 13"},
      {"separate windows", R"({"id":"g","mode":"grep","pattern":"^hit 1[04]$","context":1})", false,
       "[view_detail grep id=g tool=bash pattern=\"^hit 1[04]$\" matches=2/20 lines]\n"
       "  9: line 9\n> 10: hit 10\n  11: line 11\n--\n  13: line 13\n> 14: hit 14\n  15: line 15"},
      {"context 0 means 2", R"({"id":"g","mode":"grep","pattern":"hit 10","context":0})", false,
       "[view_detail grep id=g tool=bash pattern=\"hit 10\" matches=1/20 lines]\n"
       "  8: line 8\n  9: line 9\n> 10: hit 10\n  11: line 11\n  12: hit 12"},
      {"negative context means none", R"({"id":"g","mode":"grep","pattern":"(?i)HIT","context":-1})", false,
       "[view_detail grep id=g tool=bash pattern=\"(?i)HIT\" matches=3/20 lines]\n> 10: hit 10\n--\n> 12: hit 12\n--\n"
       "> 14: hit 14"},
      {"cap reached", R"({"id":"g","mode":"grep","pattern":"line","context":-1,"max_matches":3})", false,
       "[view_detail grep id=g tool=bash pattern=\"line\" matches=3/20 lines (cap reached; raise max_matches or "
       "narrow pattern for more)]\n> 1: line 1\n> 2: line 2\n> 3: line 3"},
  });
  // Output past the cap is cut with a note.
  Put("wide", "bash", Lines(1000, 200));
  // All 1000 lines match, and max_matches is raised so that the byte cap is what ends the output.
  // With the default of 50 hits the answer would be about 52 lines of 200 bytes, far below the
  // cap.
  const Result r = Run(R"({"id":"wide","mode":"grep","pattern":"x","max_matches":1000})");
  EXPECT_FALSE(r.is_error);
  // The cap is tested after a line is added and the note follows it, so the answer may pass the
  // cap a little.
  EXPECT_LE(r.Text().size(), static_cast<size_t>(kViewDetailCallCap + 400));
  EXPECT_NE(r.Text().find("[truncated at 60.0 KB; tighten pattern or reduce context for the rest]"), std::string::npos);
}

// Guards the integer arithmetic against the largest int64 value and the grep output against a
// single line larger than the cap.
TEST_F(ViewDetailTest, ExtremeNumbersAndOneHugeLineStayBounded) {
  Put("small", "bash", "a\nb\nc");
  Check({
      {"largest limit reads to the end", R"({"id":"small","offset":2,"limit":9223372036854775807})", false,
       "[view_detail result: id=small tool=bash lines=2-3/3 bytes=3]\nb\nc"},
      {"largest context is the whole body", R"({"id":"small","mode":"grep","pattern":"b","context":9223372036854775807})",
       false, "[view_detail grep id=small tool=bash pattern=\"b\" matches=1/3 lines]\n  1: a\n> 2: b\n  3: c"},
  });
  // A body of one 300 KB line of multi-byte characters: the grep answer keeps
  // to the cap and cuts the line on a character start.
  std::string huge;
  while (huge.size() < 300000) huge += "中";
  // The line before the huge one shows that context already printed stays when the match is cut.
  Put("huge", "bash", "before\n" + huge + "\nafter");
  const Result r = Run(R"({"id":"huge","mode":"grep","pattern":"中"})");
  EXPECT_FALSE(r.is_error);
  EXPECT_LE(r.Text().size(), static_cast<size_t>(kViewDetailCallCap + 200));
  // Each character takes three bytes, so a cut inside one would make the text invalid here.
  EXPECT_TRUE(textutil::ValidUTF8(r.Text()));
  // The leading line feed checks that the note stands on its own line and is not joined to the cut
  // one.
  EXPECT_NE(r.Text().find("\n[truncated at 60.0 KB; tighten pattern or reduce context for the rest]"),
            std::string::npos);
  EXPECT_NE(r.Text().find("  1: before\n> 2: 中中"), std::string::npos);
}

// The first table needs env_ without hooks; the steps after it set hooks and change their replies,
// so their order matters.
TEST_F(ViewDetailTest, Processed) {
  Put("p", "bash", "secret-free body");
  Check({
      {"no intent", R"({"id":"p","mode":"processed"})", true, "intent is required when mode=processed"},
      {"no hook", R"({"id":"p","mode":"processed","intent":"x"})", true,
       "processed mode unavailable: no SummaryModelLLM or SubAgentLLM hook in environment"},
  });

  std::string seen_system, seen_user;
  int64_t seen_max = 0;
  std::string reply = "answer";
  // Status is false when it holds an error, so the default value lets the hook answer with reply.
  errs::Status fail;
  // The hook holds references to the locals above, so each later change to reply or fail takes
  // effect at the next call.
  env_.sub_agent_llm = [&](const kit::Context&, const CompletionRequest& req) -> errs::Result<std::string> {
    seen_system = req.system;
    seen_user = req.user;
    seen_max = req.max_tokens;
    if (!fail) return errs::Fail(fail.error());
    return reply;
  };
  Check({{"sub-agent hook used", R"({"id":"p","mode":"processed","intent":"what is it?"})", false,
          "[view_detail processed id=p]\nanswer\n\n[hint] this is a small-model extraction, not the full content. If "
          "the answer isn't here, re-call view_detail with a narrower intent (one specific fact / scope). For "
          "verbatim content, switch to mode=\"raw\" with offset/limit."}});
  // Checks the whole prompt: the body stands between the fences, the intent comes after it, and
  // the size is that of the stored text, 16 bytes.
  EXPECT_EQ(seen_user,
            "Stored tool result (id=p, tool=bash, size=16 B):\n```\nsecret-free body\n```\n\nUser intent: what is "
            "it?\n\nProvide ONLY the requested extraction or judgment. Be brief.");
  // Only two phrases of the system prompt are pinned, so the rest of its wording can change
  // freely.
  EXPECT_NE(seen_system.find("not found in stored content"), std::string::npos);
  EXPECT_NE(seen_system.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(seen_max, kViewDetailProcessedTokens);

  // A 3000-byte answer in a multi-byte script is cut on a character start.
  reply.clear();
  while (reply.size() < 3000) reply += "中";
  // At three bytes a character, 682 characters make 2046 bytes and one more would make 2049, past
  // the limit of 2048; the cut therefore falls at 2046.
  const Result cut = Run(R"({"id":"p","mode":"processed","intent":"x"})");
  const std::string text = cut.Text();
  // The answer starts after the header line, so note - start is the length of the model's text
  // alone.
  const size_t start = text.find('\n') + 1;
  const size_t note = text.find("\n...\n[response truncated at 2048 bytes; re-call with a narrower intent for more]");
  ASSERT_NE(note, std::string::npos);
  EXPECT_LE(note - start, 2048u);
  EXPECT_EQ((note - start) % 3, 0u);
  EXPECT_TRUE(textutil::ValidUTF8(text));

  // The same hook now succeeds with an empty text, which must be an error of its own kind.
  reply.clear();
  Check({{"empty answer", R"({"id":"p","mode":"processed","intent":"x"})", true,
          "processed mode returned empty result"}});
  fail = errs::Fail(errs::Error::Plain("boom"));
  Check({{"hook failure", R"({"id":"p","mode":"processed","intent":"x"})", true, "processed mode failed: boom"}});

  // The summary model is preferred over the sub-agent hook.
  fail = {};
  // The sub-agent hook stays set and would give this text, so finding "from summary" proves the
  // preference.
  reply = "from sub";
  env_.summary_model_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return std::string("from summary");
  };
  EXPECT_NE(Run(R"({"id":"p","mode":"processed","intent":"x"})").Text().find("from summary"), std::string::npos);
}

// Max 0 means no limit, and a text of exactly max bytes is left as it is. In the last row the
// second character fills bytes 1 to 3, so a limit of 2 keeps only "a".
TEST(CapRunesTest, Table) {
  struct Case {
    std::string in;
    int64_t max;
    std::string want;
  } cases[] = {
      {"abc", 0, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\n...\n[response truncated at 3 bytes; re-call with a narrower intent for more]"},
      {"a中", 2, "a\n...\n[response truncated at 2 bytes; re-call with a narrower intent for more]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapRunes(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace pelmo::tools::builtin
