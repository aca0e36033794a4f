/*
 * Checks the exact text, limits and refusals of the two history tools by running them against an
 * ExecEnv assembled in the test. Session data comes from an in-memory store whose counters show
 * whether a request reached it. Searches go through a connected client to a scripted daemon that
 * picks its reply from the query text it receives, which lets one test cover hits, no hits and
 * rewritten queries. That test keeps one ExecEnv and swaps its callbacks between calls, so its
 * steps depend on their order. The parsing and clipping helpers are called directly, with no
 * environment.
 */
#include "pkg/tools/history/session_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using sessionclient::testing::FakeDaemon;
using sessionclient::testing::Frame;
using sessionclient::testing::Reaction;
using testing::Call;

llm::Message Msg(std::string role, std::string text) {
  return llm::Message{std::move(role), {llm::ContentBlock::OfText(std::move(text))}, false};
}
// One assistant message holding n identical bash calls that differ only in id. Identical calls let
// the expected tool line be built by repeating a single string. Ids restart at c0 in each message,
// so they are not unique across a session.
llm::Message ToolCalls(int n) {
  llm::Message m{llm::kRoleAssistant, {}, false};
  for (int i = 0; i < n; ++i) {
    llm::ContentBlock b;
    b.type = llm::kBlockToolUse;
    b.tool_use = llm::ToolUseBlock{};
    b.tool_use->id = "c" + std::to_string(i);
    b.tool_use->name = "bash";
    b.tool_use->input = "{\"command\":\"ls\"}";
    m.content.push_back(std::move(b));
  }
  return m;
}

// Saved sessions in memory; counts what it was asked.
class MemStore final : public SessionStore {
 public:
  // Ignores the directory argument and returns summaries in the order of the vector, which the
  // tests fill newest first.
  errs::Result<std::vector<SessionSummary>> List(const std::string&) const override {
    ++lists;
    std::vector<SessionSummary> out;
    for (const auto& s : sessions) {
      SessionSummary sum;
      sum.id = s.id;
      sum.title = s.title;
      sum.first_user_message = s.first_user_message;
      sum.updated_at = s.updated_at;
      sum.message_count = static_cast<int64_t>(s.messages.size());
      out.push_back(sum);
    }
    return out;
  }
  // Matches the whole id only. A test that views "abc" and gets abc111 therefore proves that the
  // tool resolved the prefix itself before loading.
  errs::Result<SessionSnapshot> Load(const std::string&, const std::string& id) const override {
    ++loads;
    for (const auto& s : sessions) {
      if (s.id == id) return s;
    }
    return errs::Fail(errs::Error::Plain("no such session"));
  }
  std::vector<SessionSnapshot> sessions;  // newest first
  // Mutable because List and Load are const yet have to count their calls.
  mutable std::atomic<int> lists{0}, loads{0};
};

// Each turn is a user message followed by an answer, so the question of turn t sits at index
// 2(t-1); turn 3 starts at index 4. Tests that insert messages by position rely on this layout.
SessionSnapshot Session(std::string id, int turns, std::string title = "") {
  SessionSnapshot s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.first_user_message = "question 1";
  for (int t = 1; t <= turns; ++t) {
    s.messages.push_back(Msg(llm::kRoleUser, "question " + std::to_string(t)));
    s.messages.push_back(Msg(llm::kRoleAssistant, "answer " + std::to_string(t)));
  }
  return s;
}

TEST(SessionIDs, OnlyWellFormedIDsPass) {
  for (std::string ok : {"5b84ae8f08579120", "abc", "s1-sub_2.x:y", "A9"}) EXPECT_TRUE(WellFormedSessionID(ok)) << ok;
  // The last two entries are edge cases: 129 letters is one over the limit of 128, and the
  // explicit length 3 keeps the NUL byte, which a plain literal would cut off to the valid id "a".
  for (const std::string& bad : std::vector<std::string>{"", "../etc", "a/b", "a\\b", "..", "a..b", ".hidden", "-x", "a b", "a\nb", "~root",
                          std::string(129, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(WellFormedSessionID(bad)) << bad;
  }
}

TEST(SessionView, RefusesMalformedIDsBeforeAskingTheStore) {
  auto store = std::make_shared<MemStore>();
  ExecEnv env;
  env.sessions_get = [store] { return store; };
  SessionViewTool tool;
  for (std::string id : {"../../secrets", "a/b", "x\ny"}) {
    auto r = Call(tool, env, {{"session_id", id}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text().rfind("session_view: invalid session_id ", 0), 0u) << r.Text();
  }
  // Both counters must stay at zero: even the listing used to resolve a prefix has to come after
  // the id check.
  EXPECT_EQ(store->loads, 0);
  EXPECT_EQ(store->lists, 0);
}

TEST(SessionView, PrefixesWindowsAndBudget) {
  auto store = std::make_shared<MemStore>();
  // "abc" fits one id while "abd" fits two, which gives the unique and the ambiguous prefix from
  // the same data.
  store->sessions = {Session("abc111", 12, "Build fix"), Session("abd222", 1), Session("abd333", 1)};
  ExecEnv env;
  env.sessions_get = [store] { return store; };
  SessionViewTool tool;

  auto r = Call(tool, env, {{"session_id", "abc"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text().rfind("[session_view] session_id=abc111\n  title:    Build fix\n", 0), 0u);
  // The message number counts from 0 and the turn number from 1, so the first question is #0 in
  // t1.
  EXPECT_NE(r.Text().find("[#0 t1 role=user]\n  question 1\n\n"), std::string::npos);
  EXPECT_TRUE(r.Text().ends_with("\n[end of session]\n"));

  r = Call(tool, env, {{"session_id", "abd"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "session_view: prefix \"abd\" matches 2 sessions; use more characters: abd222, abd333");
  r = Call(tool, env, {{"session_id", "zzz"}});
  EXPECT_EQ(r.Text(), "session_view: no session matches prefix \"zzz\" (use search_sessions to find the right id)");

  // Turns 3 to 5 are shown with both ends included. The end marker must be missing, since the
  // window stops before the last of the 12 turns.
  r = Call(tool, env, {{"session_id", "abc111"}, {"turn_range", "t3-t5"}});
  EXPECT_NE(r.Text().find("  range:    t3-t5\n"), std::string::npos);
  EXPECT_NE(r.Text().find("question 3"), std::string::npos);
  EXPECT_NE(r.Text().find("answer 5"), std::string::npos);
  EXPECT_EQ(r.Text().find("question 2\n"), std::string::npos);
  EXPECT_EQ(r.Text().find("question 6"), std::string::npos);
  EXPECT_EQ(r.Text().find("[end of session]"), std::string::npos);

  // Asking for more turns than exist is no error; the window is cut to the whole session and the
  // header shows the resolved range.
  r = Call(tool, env, {{"session_id", "abc111"}, {"turn_range", "last 20"}});
  EXPECT_NE(r.Text().find("  range:    t1-t12\n"), std::string::npos);

  // One byte leaves no room for even the first message, yet the truncation notice is still
  // appended in full, so the result may be longer than max_bytes.
  r = Call(tool, env, {{"session_id", "abc111"}, {"max_bytes", 1}});
  EXPECT_TRUE(r.Text().ends_with(
      "\n\n[...session_view truncated at max_bytes; pass turn_range= to narrow, or max_bytes= to widen]\n"));
  EXPECT_EQ(r.Text().find("[#0"), std::string::npos);
}

TEST(SessionView, TurnRangeParsing) {
  // A leading '-' or "last" counts back from the end: the start is turns - N + 1, raised to at
  // least 1. With 12 turns, -1 gives 12 to 12 and -20 gives 1 to 12. With no turns, -5 gives 1 to
  // 0, an empty window, which differs from 0 to 0, the whole session. Any other '-' splits start
  // from end, so "t-3" fails on the start "t" and "5-" on an empty end. "last" ignores case, but
  // the turn prefix must be a lowercase t.
  struct Case {
    std::string text;
    int64_t turns;
    int64_t start, end;
    std::string err;
  } cases[] = {
      {"", 12, 0, 0, ""},
      {"5", 12, 5, 5, ""},
      {"t5", 12, 5, 5, ""},
      {"t5-t5", 12, 5, 5, ""},
      {"-20", 12, 1, 12, ""},
      {"LAST 20", 12, 1, 12, ""},
      {"-1", 12, 12, 12, ""},
      {"-5", 0, 1, 0, ""},
      {"t5-t3", 12, 0, 0, "turn_range out of order or non-positive: \"t5-t3\""},
      {"t0-t2", 12, 0, 0, "turn_range out of order or non-positive: \"t0-t2\""},
      {"t-3", 12, 0, 0, "invalid turn_range start: \"t\""},
      {"T5", 12, 0, 0, "invalid turn_range: \"T5\""},
      {"last x", 12, 0, 0, "invalid 'last N' form: \"last x\""},
      {"5-", 12, 0, 0, "invalid turn_range end: \"\""},
      {"-x", 12, 0, 0, "invalid negative turn_range \"-x\" (use -N where N is a positive integer)"},
      {"0", 12, 0, 0, "turn_range must be positive: \"0\""},
  };
  for (const auto& c : cases) {
    auto w = ParseTurnRange(c.text, c.turns);
    if (c.err.empty()) {
      ASSERT_TRUE(w) << c.text << ": " << w.error().Text();
      EXPECT_EQ(w->start, c.start) << c.text;
      EXPECT_EQ(w->end, c.end) << c.text;
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(w.error().Text(), c.err);
    }
  }
  // The limit counts only the body: 400 characters are kept and the notice goes on a line of its
  // own. Clipping comes before indenting, so the prefix neither uses up the limit nor is missing
  // from the notice line.
  const std::string body(1000, 'x');
  const std::string clipped = IndentBlock(ClipToolBody(body, 400), "    ");
  EXPECT_EQ(clipped, "    " + std::string(400, 'x') + "\n    …[clipped, original was 1000 runes]");
}

TEST(SearchSessions, HighlightTokensAndToolLines) {
  // Operators, brackets and quotes are dropped, and the one-letter word gives no token.
  EXPECT_EQ(TokenizeForHighlight("(build && fail) || 'timeout' x"),
            (std::vector<std::string>{"build", "fail", "timeout"}));
  // Both tokens match at the same place; the expected result is one mark around the longer word,
  // with no nested or second mark.
  EXPECT_EQ(HighlightAndClip("an error here", {"error", "err"}, 100), "an <match>error</match> here");

  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 3);
  // The filler holds only a, b and c, so the match at 600 is the only one. The window starts 40
  // characters before it, at 560, and ends at 860: 40 + 3 + 257 = 300. Marks and ellipses are not
  // counted. The lowercase token finds the uppercase text, which keeps its case.
  long_text.replace(600, 3, "ZZZ");
  std::string got = HighlightAndClip(long_text, {"zzz"}, 300);
  EXPECT_EQ(got, "…" + long_text.substr(560, 40) + "<match>ZZZ</match>" + long_text.substr(603, 257) + "…");
  std::string tail = long_text;
  // Puts the filler back, as index 600 is a multiple of 3, and moves the match near the end. A
  // window from 940 would run past 1000, so it slides back to 700: 280 + 3 + 17 = 300. It reaches
  // the end of the text, hence no closing ellipsis.
  tail.replace(600, 3, "abc");
  tail.replace(980, 3, "YYY");
  got = HighlightAndClip(tail, {"yyy"}, 300);
  EXPECT_EQ(got, "…" + tail.substr(700, 280) + "<match>YYY</match>" + tail.substr(983));

  SessionSnapshot s;
  // A turn runs from one user message to the next, counted from 0. Turn 0 gathers 5 + 7 = 12 calls
  // over two messages, of which 8 are listed and 4 are counted as more. Turn 2 has no calls and
  // gives an empty string, as does a null snapshot.
  s.messages = {Msg(llm::kRoleUser, "q0"), ToolCalls(5), ToolCalls(7), Msg(llm::kRoleUser, "q1"), ToolCalls(8),
                Msg(llm::kRoleUser, "q2")};
  const std::string one = "bash({\"command\":\"ls\"})";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += (i ? " · " : "") + one;
  EXPECT_EQ(CollectToolsForTurn(&s, 0), eight + " · + 4 more");
  EXPECT_EQ(CollectToolsForTurn(&s, 1), eight + " · + 0 more");
  EXPECT_EQ(CollectToolsForTurn(&s, 2), "");
  EXPECT_EQ(CollectToolsForTurn(nullptr, 0), "");
}

TEST(SearchSessions, SearchRendersHitsAndBoundsTheExpansion) {
  FakeDaemon fake;
  fake.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "search") return std::nullopt;
    Frame ans;
    ans.type = "search_result";
    ans.id = f.id;
    sessionproto::SearchResult res;
    // The reply is chosen from the text that arrives at the daemon, so a rewritten query has to
    // contain "nothing" as well to get the empty result.
    if (f.query->text.find("nothing") != std::string::npos) {
      res.page = 1;
      res.pages = 1;
    } else {
      res.total = 60;
      res.page = 2;
      res.pages = 2;
      sessionproto::SearchHit h;
      h.session_id = "abc111";
      // Counted from 0, so this hit is shown as turn t2.
      h.turn_idx = 1;
      h.user_text = "how to build the cache";
      h.reply_snip = "run make";
      h.keywords = {"build", "cache"};
      h.score = 1.5;
      sessionproto::SearchHit bad = h;
      // The second hit differs only in its malformed id. It is still rendered, but as an untitled
      // session.
      bad.session_id = "../../x";
      res.hits = std::vector<sessionproto::SearchHit>{h, bad};
    }
    ans.result = res;
    return Reaction::Answer({ans});
  });
  auto client = sessionclient::Connect(kit::Context::Background(), fake.url(), "topic", "/w");
  ASSERT_TRUE(client) << client.error().Text();
  std::shared_ptr<sessionclient::Client> shared(std::move(*client));
  auto store = std::make_shared<MemStore>();
  store->sessions = {Session("abc111", 2, "Cache work")};
  // Index 3 lies between the second question and its answer, which puts the tool call in the turn
  // the hit points to.
  store->sessions[0].messages.insert(store->sessions[0].messages.begin() + 3, ToolCalls(1));
  ExecEnv env;
  env.cwd = "/w";
  env.session_index_get = [shared] { return shared; };
  env.sessions_get = [store] { return store; };
  std::optional<kit::Clock::duration> expand_limit;
  env.summary_model_llm = [&](const kit::Context& ctx, const CompletionRequest&) -> errs::Result<std::string> {
    // Records the time left when the model is called. The value stays unset if the callback never
    // runs or runs without a deadline, and the test tells both from a limit that is too long.
    if (auto d = ctx.Deadline()) expand_limit = *d - kit::Clock::now();
    return errs::Fail(errs::Error::Plain("summary model down"));
  };
  SearchSessionsTool tool;

  // The page size of 100 is cut to 50: the first hit on page 2 is numbered (2 - 1) * 50 + 1 = 51.
  auto r = Call(tool, env, {{"query", "build"}, {"page", 2}, {"page_size", 100}, {"include_tools", true}});
  ASSERT_FALSE(r.is_error) << r.Text();
  ASSERT_TRUE(expand_limit.has_value()) << "the expansion must run under a time limit of its own";
  EXPECT_LE(*expand_limit, kQueryExpandLimit);
  const std::string t = r.Text();
  EXPECT_EQ(t.rfind("[search_sessions] 60 hits / page 2 of 2  query=\"build\"  scope=user_q + reply (tool bodies not "
                    "indexed)\n\n51. [Cache work] turn t2 · score=1.50 · session_id=abc111\n"
                    "   user: how to <match>build</match> the cache\n   reply: run make\n"
                    "   tools(turn): bash({\"command\":\"ls\"})\n   keywords: build, cache\n   ---\n"
                    "52. [(untitled session)] turn t2",
                    0),
            0u)
      << t;
  EXPECT_EQ(t.find("More:"), std::string::npos);
  // The malformed id from the daemon was never handed to the store.
  EXPECT_EQ(store->loads, 1);
  const auto searches = fake.FramesOf("search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].frame.query->text, "build") << "a failed expansion searches the query as sent";

  r = Call(tool, env, {{"query", "nothing at all"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(r.Text().rfind("[search_sessions] 未找到与 \"nothing at all\" 相关的对话记录。\n", 0), 0u) << r.Text();
  EXPECT_NE(r.Text().find("search_sessions(query=\"\")"), std::string::npos);
  EXPECT_EQ(r.Text().find(".vantrelo"), std::string::npos) << "the guidance names no file that does not exist";
  EXPECT_EQ(r.Text().find("read_file"), std::string::npos);
  EXPECT_NE(r.Text().find("\n  3. "), std::string::npos) << r.Text();

  // A rewritten query: the answer says what was searched, beside the
  // words the model sent.
  env.summary_model_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return std::string("build || compile");
  };
  // No page is requested here, yet the header says page 2 of 2, because the paging shown is what
  // the daemon answered.
  r = Call(tool, env, {{"query", "build"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text().rfind("[search_sessions] 60 hits / page 2 of 2  query=\"build\"  searched=\"build || compile\"  "
                           "scope=",
                           0),
            0u)
      << r.Text();
  env.summary_model_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return std::string("nothing whatsoever");
  };
  r = Call(tool, env, {{"query", "nothing at all"}});
  EXPECT_EQ(r.Text().rfind("[search_sessions] 未找到与 \"nothing at all\" 相关的对话记录。（实际检索的是改写后的 "
                           "\"nothing whatsoever\"）\n",
                           0),
            0u)
      << r.Text();

  // Without a session store (a one-shot run) no suggested call would work.
  env.sessions_get = nullptr;
  // The guidance has three numbered items with a store and two without, since suggestions that
  // need saved sessions are left out.
  r = Call(tool, env, {{"query", "nothing at all"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(r.Text().find("search_sessions(query=\"\")"), std::string::npos) << r.Text();
  EXPECT_EQ(r.Text().find("session_view("), std::string::npos) << r.Text();
  EXPECT_NE(r.Text().find("\n  2. "), std::string::npos) << r.Text();
  EXPECT_EQ(r.Text().find("\n  3. "), std::string::npos) << r.Text();
}

TEST(SearchSessions, EmptyQueryListsRecentSessions) {
  auto store = std::make_shared<MemStore>();
  for (int i = 0; i < 7; ++i) store->sessions.push_back(Session("s" + std::to_string(i), 1));
  ExecEnv env;
  env.sessions_get = [store] { return store; };
  SearchSessionsTool tool;
  // A blank query counts as empty and needs no search index. Page size 0 falls back to 5 per page,
  // so 7 sessions make 2 pages, page 9 is cut to 2, and its first entry is number 6, s5. Without a
  // title, the first user message is shown instead.
  auto r = Call(tool, env, {{"query", "  "}, {"page", 9}, {"page_size", 0}});
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text().rfind("[search_sessions] 7 sessions / page 2 of 2  mode=recent", 0), 0u) << r.Text();
  EXPECT_NE(r.Text().find("6. [question 1] session_id=s5\n"), std::string::npos) << r.Text();
  EXPECT_EQ(r.Text().find("More:"), std::string::npos);

  ExecEnv no_index;
  r = Call(tool, no_index, {{"query", "x"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "search_sessions: session index not configured");
}

}  // namespace
}  // namespace pelmo::tools::builtin
