#include "pkg/mnemor/query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>

#include "pkg/mnemor/tokenizer.h"

namespace pelmo::mnemor {
namespace {

std::string Match(std::string_view text) {
  auto m = BuildFTSMatch(text, Default());
  EXPECT_TRUE(m) << text << ": " << m.error().Text();
  return m ? *m : "<error>";
}

TEST(BuildFTSMatch, Grammar) {
  const struct {
    const char* text;
    const char* want;
    const char* fault;  // what a wrong answer would mean
  } cases[] = {
      // Plain text: every word required, each a phrase of its query tokens.
      {"docker compose", R"(("docker" AND "compose"))", "words not all required"},
      {"Error-Handling", R"("error handling")", "a word's tokens not kept together as a phrase"},
      {"数据库 连接", R"(("数 据 库" AND "连 接"))", "ideographs not matched as a run"},
      // Repeats are asked for once: FTS5's cost grows with their square.
      {"go go", R"("go")", "a repeated word kept"},
      {"go Go GO stop go", R"(("go" AND "stop"))", "a repeated word kept"},
      {"a || a || a", R"("a")", "a repeated side of || kept"},
      {"a && a && b && a", R"(("a" AND "b"))", "a repeated side of && kept"},
      {"a b || b a || a b", R"((("a" AND "b") OR ("b" AND "a")))", "sides merged that differ"},
      {"(a || b) && (a || b) && c", R"((("a" OR "b") AND "c"))", "a repeated group kept"},
      {"a) b", R"(("a" AND "b"))", "a lone ) parsed as an operator"},
      {"cats NOT dogs", R"(("cats" AND "not" AND "dogs"))", "a typed NOT became an FTS5 operator"},
      {"a\tb\nc", R"(("a" AND "b" AND "c"))", "words split only at spaces"},
      // Boolean expressions.
      {"docker && (compose || swarm)", R"(("docker" AND ("compose" OR "swarm")))", "grouping lost"},
      {"a || b && c", R"(("a" OR ("b" AND "c")))", "&& not binding tighter than ||"},
      {"a || b || c", R"(("a" OR "b" OR "c"))", "chain not read to its end"},
      {"(a || b) || c", R"((("a" OR "b") OR "c"))", "a group merged into the chain around it"},
      {"a && b || c && d && e", R"((("a" AND "b") OR ("c" AND "d" AND "e")))", "&& not binding tighter than ||"},
      {"a&&b", R"(("a" AND "b"))", "operators without blanks not seen"},
      {"a\t&&\tb", R"(("a" AND "b"))", "tabs not blanks"},
      {"((a || b) && (c || d)) || e", R"(((("a" OR "b") AND ("c" OR "d")) OR "e"))", "nested groups"},
      {"a || && b || ()", R"(("a" OR "b"))", "empty sides of a chain kept"},
      {"error (retry)", R"(("error" AND "retry"))", "a ( inside a term taken as a group"},
      {"foo(bar) && baz", R"("foo bar")", "text after an unusable ) kept"},
      // Tolerated malformation.
      {"(a || b", R"(("a" OR "b"))", "a missing ) refused"},
      {"(a) b", R"("a")", "text after a group without operator kept"},
      {"a &&", R"("a")", "an empty side not dropped"},
      {"a || )b", R"("a")", "parse did not stop at a stray )"},
      {"&& ||", "", "empty terms rendered"},
      {"()", "", "an empty group rendered"},
      {"!!!", "", "punctuation became a phrase"},
      {")))", "", "punctuation became a phrase"},
      {"", "", "empty text"},
      {" \t\n ", "", "blank text"},
      // User-typed FTS5 syntax stays words or disappears.
      {R"("exact phrase")", R"(("exact" AND "phrase"))", "a typed quote opened an FTS5 string"},
      {R"(foo" OR "bar)", R"(("foo" AND "or" AND "bar"))", "a typed quote closed the phrase"},
      {"NEAR(a b)", R"(("near a" AND "b"))", "NEAR( became the FTS5 NEAR group"},
      {"doc*", R"("doc")", "a typed * became a prefix query"},
      {"col:value", R"("col value")", "a column filter got through"},
      {"^start", R"("start")", "an initial-token marker got through"},
      {"a + b", R"(("a" AND "b"))", "a typed + got through"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.text), c.want) << "query [" << c.text << "]: " << c.fault;
  }
}

TEST(BuildFTSMatch, HasBoolOps) {
  EXPECT_TRUE(HasBoolOps("a && b"));
  EXPECT_TRUE(HasBoolOps("a||b"));
  EXPECT_TRUE(HasBoolOps("f(x"));
  EXPECT_FALSE(HasBoolOps("a) b"));
  EXPECT_FALSE(HasBoolOps("a & b | c"));
  EXPECT_FALSE(HasBoolOps(""));
}

// An FTS5 table to check that SQLite takes an expression as it stands.
class FTS5 {
 public:
  FTS5() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE VIRTUAL TABLE t USING fts5(tokens, tokenize='unicode61');"
                           "INSERT INTO t(tokens) VALUES('a b c not near 数 据 库');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &st_, nullptr), SQLITE_OK);
  }
  ~FTS5() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // "" when accepted, else SQLite's message.
  std::string Check(const std::string& match) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st_) == SQLITE_ROW ? "" : sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Groups nested as deep as allowed, each level adding the most nesting to
// the expression: an OR chain holding an AND chain holding the next group.
std::string DeepestQuery(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "x || y && (";
  text += "p q";
  for (int i = 0; i < depth; ++i) text += ")";
  return text;
}

TEST(BuildFTSMatch, NestingIsBoundedBelowWhatFTS5Takes) {
  FTS5 fts;
  const std::string deepest = Match(DeepestQuery(kMaxQueryDepth));
  EXPECT_TRUE(deepest.starts_with(R"(("x" OR ("y" AND ("x" OR ("y" AND )")) << deepest.substr(0, 60);
  EXPECT_EQ(fts.Check(deepest), "") << "the deepest query allowed must still run";
  EXPECT_EQ(Match(std::string(kMaxQueryDepth, '(') + "a" + std::string(kMaxQueryDepth, ')')), R"("a")");

  for (const std::string& text : {DeepestQuery(kMaxQueryDepth + 1),
                                  std::string(kMaxQueryDepth + 1, '(') + "a",
                                  std::string(30000, '('),
                                  "x && " + std::string(30000, '(') + "y" + std::string(30000, ')')}) {
    auto m = BuildFTSMatch(text, Default());
    ASSERT_FALSE(m) << text.substr(0, 20);
    EXPECT_EQ(m.error().Text(), "query nests parentheses deeper than 12 levels");
  }
  // Parentheses that do not open a group cost nothing.
  EXPECT_EQ(Match("a" + std::string(30000, '(')), R"("a")");
}

TEST(BuildFTSMatch, LongOperatorChainsStayFlat) {
  // The longest chain allowed; rendered nested, 98 operators would already
  // overflow FTS5's parser, so the flat form must hold at any length.
  FTS5 fts;
  std::string text = "w0";
  for (size_t i = 1; i < kMaxQueryTerms; ++i) text += (i % 2 ? " || w" : " && w") + std::to_string(i);
  const std::string m = Match(text);
  EXPECT_TRUE(m.starts_with(R"(("w0" OR ("w1" AND "w2") OR ("w3" AND "w4") OR )")) << m.substr(0, 60);
  EXPECT_EQ(fts.Check(m), "");

  // 16,000 operators of one message: the repeats leave three terms.
  std::string repeated = "a";
  for (int i = 0; i < 8000; ++i) repeated += " || b && c";
  EXPECT_EQ(Match(repeated), R"(("a" OR ("b" AND "c")))");
  std::string words;
  for (size_t i = 0; i < kMaxQueryTerms; ++i) words += "w" + std::to_string(i) + " ";
  EXPECT_EQ(fts.Check(Match(words)), "");
}

// Repeats go first, then the bounds hold: a request of the daemon's whole
// message limit either collapses to a few terms or is refused at once with
// a message that says why.
TEST(BuildFTSMatch, TermsAndTokensAreBounded) {
  auto repeat = [](const std::string& piece, const std::string& sep, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + piece;
    return out;
  };
  auto distinct = [](const std::string& sep, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + "w" + std::to_string(i);
    return out;
  };
  // n distinct CJK characters in one run, each a token of its own.
  auto ideographs = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned cp = 0x4E00 + static_cast<unsigned>(i);
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  const struct {
    std::string text;
    std::string want;  // the expression, or the start of the error
  } cases[] = {
      {repeat("zebra", " || ", 3000), R"("zebra")"},
      {repeat("zebra", " ", 5000), R"("zebra")"},
      {repeat("(zebra && lion)", " || ", 1500), R"(("zebra" AND "lion"))"},
      {distinct(" ", kMaxQueryTerms).substr(0, 3), R"("w0")"},
      {distinct(" || ", kMaxQueryTerms + 1), "error: query has too many terms: 65 (at most 64)"},
      {distinct(" ", kMaxQueryTerms + 1), "error: query has too many terms: 65 (at most 64)"},
      {distinct(" && ", 2000), "error: query has too many terms: 2000 (at most 64)"},
      // One word of many tokens: its phrase is within the term bound but
      // not the token bound.
      {distinct("-", kMaxQueryTokens + 1), "error: query has too many words: 257 (at most 256)"},
      {ideographs(300), "error: query has too many words: 300 (at most 256)"},
      // The tokenizer already merges a word's repeated tokens.
      {repeat("ab", "-", 1000), R"("ab")"},
  };
  for (const auto& c : cases) {
    auto m = BuildFTSMatch(c.text, Default());
    const std::string got = m ? *m : "error: " + m.error().Text();
    EXPECT_EQ(got, c.want) << c.text.substr(0, 40);
  }
  // Exactly at the bounds is allowed.
  EXPECT_TRUE(BuildFTSMatch(distinct(" || ", kMaxQueryTerms), Default()));
  EXPECT_TRUE(BuildFTSMatch(distinct("-", kMaxQueryTokens), Default()));
}

// Whatever the text, the expression is one SQLite accepts: no input can
// produce an FTS5 syntax error, let alone change the query's structure.
TEST(BuildFTSMatch, AnyInputGivesAnExpressionFTS5Accepts) {
  FTS5 fts;
  const std::vector<std::string> pieces = {"(", ")", "&&", "||", " ", "\t", "a", "b", "\"", "'", "*", "^", ":",
                                           "NOT", "AND", "OR", "NEAR", "+", "-", "{", "}", "数据", "\xff", "\\"};
  std::mt19937 rng(7);
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % (n < 4000 ? 24 : 400));
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    auto m = BuildFTSMatch(text, Default());
    if (!m) {
      const std::string err = m.error().Text();
      EXPECT_TRUE(err == "query nests parentheses deeper than 12 levels" || err.starts_with("query has too many"))
          << err;
      continue;
    }
    if (m->empty()) continue;
    ASSERT_EQ(fts.Check(*m), "") << "query [" << text << "] gave [" << *m << "]";
  }
}

}  // namespace
}  // namespace pelmo::mnemor
