/*
 * Checks the tokenizer at three levels: fixed texts with their expected output, properties that
 * must hold for every corpus line, and searches in a real in-memory FTS5 table. Most tests share
 * the process-wide instance through one helper that also checks its load, while tests that need an
 * unloaded, failing or independent tokenizer build their own. The full-text tests store the index
 * form of a text as a row and search it with the quoted query form, so the two forms are tested
 * against each other as document and phrase.
 */
#include "pkg/mnemor/tokenizer.h"

#include <sqlite3.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::mnemor {
namespace {

// Runs of white space count as one separator, so a doubled or leading space would go unnoticed
// here; the whole-string comparisons in the Forms test catch those.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
}

// EXPECT is used because ASSERT can only stand in a function returning void. If the file cannot be
// opened, the failure is recorded and the list is empty, so loops over it do nothing.
std::vector<std::string> CorpusLines() {
  std::ifstream in(PELMO_MNEMOR_TESTDATA "/segmenter_corpus.txt", std::ios::binary);
  EXPECT_TRUE(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Default has already run the load, so Init only returns its kept result here and loads nothing
// again.
Tokenizer& Loaded() {
  Tokenizer& tk = Default();
  EXPECT_TRUE(tk.Init()) << "built-in segmenter failed to load";
  return tk;
}

// Rows of the tokenizing rules; a row fails when the rule it names is broken.
TEST(TokenizerTest, Forms) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::string index;  // with the segmenter loaded
  };
  // In the T恤衫 row, the run "t" ends when 恤 arrives, and 恤 and 衫 follow as single tokens. The
  // segments t恤, 恤衫 and t恤衫 come after them because each holds an ideograph and is new to the
  // list. The literal with \xFF is split in two because the following c and d would otherwise be
  // read as further hex digits.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only white space, Unicode included", " \t\n\u3000\u00A0", "", ""},
      {"only punctuation and symbols", "!!! —— 。，？ $%^ 😀 ✓", "", ""},
      {"circled digit is no decimal digit", "①", "", ""},
      {"roman numeral and superscript end a run", "x\u216Bx\u00B2y", "x y", "x x y"},
      {"repeats: query keeps first, index keeps all", "数据数据", "数 据", "数 据 数 据 数据"},
      {"repeated word", "go go GO", "go", "go go go"},
      {"lower-casing", "ÄBC", "äbc", "äbc"},
      {"combining mark ends the run", "cafe\u0301x", "cafe x", "cafe x"},
      {"compatibility ideograph joins the run", "a\uF900", "a\uF900", "a\uF900"},
      {"extension C ideograph joins the run", "a\U0002A700", "a\U0002A700", "a\U0002A700"},
      {"extension A and B ideographs stand alone", "㐀𠀀x", "㐀 𠀀 x", "㐀 𠀀 x"},
      {"underscore and hyphen separate", "snake_case-name", "snake case name", "snake case name"},
      {"fullwidth letters and digits stay one run", "ＡＢＣ１２３", "ａｂｃ１２３", "ａｂｃ１２３"},
      {"kana and hangul are runs", "カタカナ 한국어", "カタカナ 한국어", "カタカナ 한국어"},
      {"invalid UTF-8 separates", "ab\xFF" "cd", "ab cd", "ab cd"},
      {"mixed scripts", "Web-API 与 user_name 3.14", "web api 与 user name 3 14", "web api 与 user name 3 14"},
      {"segments follow the stream", "Hello, World! 你好世界 hello", "hello world 你 好 世 界",
       "hello world 你 好 世 界 hello 你好 世界"},
      {"search-mode pieces of a long word", "据说数据库很快", "据 说 数 库 很 快",
       "据 说 数 据 库 很 快 据说 数据 据库 数据库 很快"},
      {"letters of other scripts give no segments", "Привет мир café", "привет мир café", "привет мир café"},
      {"dictionary word with Latin letter, lower-cased", "T恤衫", "t 恤 衫", "t 恤 衫 t恤 恤衫 t恤衫"},
  };
  Tokenizer& tk = Loaded();
  for (const auto& c : cases) {
    EXPECT_EQ(tk.TokensForQuery(c.text), c.query) << c.name;
    EXPECT_EQ(tk.TokensForIndex(c.text), c.index) << c.name;
  }
}

TEST(TokenizerTest, IndexFormIsFullStreamThenUnseenSegments) {
  // Over the corpus: the index form starts with every stream token in order
  // (its distinct tokens in first-seen order are the query form), and what
  // follows are segments of several ideographs that occur once each.
  Tokenizer& tk = Loaded();
  for (const auto& line : CorpusLines()) {
    const auto query = Split(tk.TokensForQuery(line));
    const auto index = Split(tk.TokensForIndex(line));
    Tokenizer unready;  // never initialised: the stream alone
    const auto stream = Split(unready.TokensForIndex(line));
    // This must stop the test on failure: the three-iterator std::equal below has no end for its
    // second range and would read past a shorter index form.
    ASSERT_LE(stream.size(), index.size()) << line;
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), index.begin())) << line;

    // Rebuilds the query form from the stream: 数 据 数 据 gives 数 据. The set is kept for the loop
    // below, where a segment equal to a stream token or to an earlier segment fails to insert.
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& t : stream) {
      if (seen.insert(t).second) distinct.push_back(t);
    }
    EXPECT_EQ(distinct, query) << line;

    for (size_t i = stream.size(); i < index.size(); ++i) {
      // Decoded so that the length counts code points, not bytes: 数据 is 2 here but 6 in UTF-8. A
      // segment of one ideograph cannot appear, because the stream already holds that token and
      // the list takes the repeat back.
      const std::u32string seg = DecodeUtf8(index[i]);
      EXPECT_GE(seg.size(), 2u) << line << ": " << index[i];
      EXPECT_TRUE(std::any_of(seg.begin(), seg.end(), IsCJK)) << line << ": " << index[i];
      EXPECT_TRUE(seen.insert(index[i]).second) << "repeated segment " << index[i] << " in " << line;
    }
  }
}

TEST(TokenizerTest, HelperPredicates) {
  EXPECT_TRUE(IsAllPunct(""));
  EXPECT_TRUE(IsAllPunct("-_ ①²\xFF"));
  EXPECT_FALSE(IsAllPunct("-a-"));
  EXPECT_FALSE(IsAllPunct("٣"));  // Arabic-Indic digit three is a decimal digit
  EXPECT_TRUE(IsCJK(0x4E00));
  EXPECT_TRUE(IsCJK(0x9FFF));
  EXPECT_TRUE(IsCJK(0x3400));
  EXPECT_TRUE(IsCJK(0x2A6DF));
  // These three lie outside the ranges. The Forms test shows the effect for the first two: they
  // join a run of letters instead of standing alone.
  EXPECT_FALSE(IsCJK(0xF900));
  EXPECT_FALSE(IsCJK(0x2A700));
  EXPECT_FALSE(IsCJK(0x3007));
}

TEST(TokenizerTest, FailedLoadIsKeptAndLeavesQueryFormIntact) {
  // Declared before the tokenizer because the loader holds a reference to it.
  int loads = 0;
  Tokenizer tk([&loads]() -> errs::Result<const Segmenter*> {
    ++loads;
    return errs::Fail("segmenter data: bad magic");
  });
  EXPECT_FALSE(tk.ready());
  // The loader reports its error by returning normally, so the once flag counts as used, and the
  // second and third calls only read the kept error.
  for (int i = 0; i < 3; ++i) {
    const auto st = tk.Init();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "segmenter data: bad magic");
  }
  EXPECT_EQ(loads, 1) << "the load must happen once";
  EXPECT_FALSE(tk.ready());
  // The query form never consults the segmenter, so an unready tokenizer must give the same result
  // as a loaded one.
  EXPECT_EQ(tk.TokensForQuery("据说数据库很快"), Loaded().TokensForQuery("据说数据库很快"));
  EXPECT_EQ(tk.TokensForIndex("数据数据"), "数 据 数 据") << "no segments while unready";

  // Init catches the exception inside the once call and turns it into an error with its own
  // prefix, so only part of the text is compared. If the exception escaped, the flag would stay
  // unset and the next Init would load again.
  Tokenizer throwing([]() -> errs::Result<const Segmenter*> { throw std::runtime_error("boom"); });
  const auto st = throwing.Init();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("boom"), std::string::npos);
}

TEST(TokenizerTest, DefaultIsOneInstanceSafeForConcurrentUse) {
  const auto lines = CorpusLines();
  std::vector<std::string> want;
  {
    // A private instance gives the reference results without touching Default.
    Tokenizer ref;
    ASSERT_TRUE(ref.Init());
    // Neither form can contain a line break, so joining them with one lets a single comparison
    // cover both without ambiguity.
    for (const auto& l : lines) want.push_back(ref.TokensForIndex(l) + "\n" + ref.TokensForQuery(l));
  }
  constexpr int kThreads = 8;
  // Each thread writes only the element at its own index, so the two vectors need no lock; they
  // are read after the join.
  std::vector<Tokenizer*> seen(kThreads);
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below. If nothing in the
    // process has called Default yet, the threads also race to create it.
    threads.emplace_back([&, t] {
      Tokenizer& tk = Default();
      seen[t] = &tk;
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < lines.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t) * 7) % lines.size();
          if (tk.TokensForIndex(lines[k]) + "\n" + tk.TokensForQuery(lines[k]) != want[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
  EXPECT_TRUE(Default().ready());
}

// ---- against real SQLite FTS5 --------------------------------------------------

class Fts5Test : public ::testing::Test {
 protected:
  // Every test gets a fresh in-memory database, so row ids can start from 1 each time. The
  // instance form of fts5vocab has one row per token occurrence, which is what FtsTokenCount
  // counts.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec("CREATE VIRTUAL TABLE docs USING fts5(tokens, tokenize='unicode61')");
    Exec("CREATE VIRTUAL TABLE docs_vocab USING fts5vocab(docs, 'instance')");
  }
  // sqlite3_close refuses to close while a statement is still open, so the helpers below finalize
  // theirs.
  void TearDown() override { sqlite3_close(db_); }

  void Exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }

  // Stores the text's index form as row `id`.
  void Index(int64_t id, const std::string& text) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO docs(rowid, tokens) VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
    const std::string tokens = Loaded().TokensForIndex(text);
    sqlite3_bind_int64(st, 1, id);
    // The length is given in bytes, and SQLITE_TRANSIENT makes SQLite take its own copy of the
    // string.
    sqlite3_bind_text(st, 2, tokens.c_str(), static_cast<int>(tokens.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // Row ids matching the phrase of the word's query form, the way the query
  // language turns one search word into a match expression.
  std::set<int64_t> Match(const std::string& word) {
    std::set<int64_t> ids;
    // The quotes make FTS5 treat the tokens as one phrase, which must match at consecutive
    // positions: Error-Handling becomes "error handling". The query form holds only letters,
    // digits and spaces, so it cannot end the quoted string early.
    const std::string phrase = "\"" + Loaded().TokensForQuery(word) + "\"";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid FROM docs WHERE docs MATCH ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, phrase.c_str(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.insert(sqlite3_column_int64(st, 0));
    // The loop also ends on an error, so the last code has to show that the rows really ran out.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return ids;
  }

  int64_t FtsTokenCount(int64_t id) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM docs_vocab WHERE doc = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(Fts5Test, PhraseFindsTextThatContainsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string word;
    bool found;
  };
  // For 数库 the stored positions are 据 0, 说 1, 数 2, 据 3, 库 4: 数 and 库 are not neighbours, so
  // nothing matches. For 14.3 the stream is 约 3 14; a number segment added behind it would be
  // split into 3 and 14 again and place a 3 right after the 14.
  const Case cases[] = {
      // A phrase runs across a token that occurred earlier in the text.
      {"word after a repeated character", "据说数据库很快", "数据库", true},
      {"phrase after an earlier occurrence", "error: retry failed. The error handling was wrong", "Error-Handling", true},
      {"repeat inside the phrase itself", "我们的数据数据库", "数据数据库", true},
      {"whole sentence", "小明硕士毕业于中国科学院计算所", "中国科学院计算所", true},
      {"dictionary word with Latin letter", "T恤衫很便宜", "T恤", true},
      // No phrase may match characters that are not next to each other.
      {"characters far apart", "据说数据库很快", "数库", false},
      {"separated by a word", "数据 and 库", "数据库", false},
      {"reversed order", "据说数据库很快", "库据", false},
      // Segments must not make pieces of non-Han words findable.
      {"single Cyrillic letter inside a word", "Привет мир", "и", false},
      {"prefix of an accented word", "café au lait", "caf", false},
      {"number repeated by its segment", "约 3.14", "14.3", false},
  };
  // All texts are stored before the first search. The second loop counts from 1 again, so a case
  // and its row share an id; other rows may match the same phrase, and only the case's own row is
  // checked.
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    Index(id, c.text);
  }
  id = 0;
  for (const auto& c : cases) {
    ++id;
    const auto ids = Match(c.word);
    EXPECT_EQ(ids.count(id) == 1, c.found) << c.name << ": \"" << c.word << "\" in \"" << c.text
                                         << "\" (index form: " << Loaded().TokensForIndex(c.text) << ")";
  }
}

TEST_F(Fts5Test, EveryTokenIsOneFullTextToken) {
  // unicode61 must neither split nor join what the tokenizer wrote, or phrase
  // positions would shift between the index form and the query form.
  const auto lines = CorpusLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto tokens = Split(Loaded().TokensForIndex(lines[i]));
    // A line without tokens has nothing to count. Skipping it leaves a gap in the row ids, which
    // does no harm because they come from the line index.
    if (tokens.empty()) continue;
    Index(static_cast<int64_t>(i + 1), lines[i]);
    EXPECT_EQ(FtsTokenCount(static_cast<int64_t>(i + 1)), static_cast<int64_t>(tokens.size())) << lines[i];
  }
}

}  // namespace
}  // namespace pelmo::mnemor
