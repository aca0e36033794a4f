/*
 * Checks the glob and grep tools, and the engine below them, against real directory trees built in
 * temporary directories. The SearchToolsTest cases mostly pass JSON arguments through the tools
 * and compare the answer text, trailers and notes included. The GrepEngine and GlobEngine cases
 * call RunGrep and RunGlob directly, where thread counts and caps can be set and matches come back
 * as data. Reference is a second, simple matcher whose results the parallel engine must reproduce;
 * it takes its files in walk order, so the caller sorts them first.
 */
#include "pkg/tools/builtin/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/tools/builtin/search_tools.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Creates missing parent directories first, so a test can name a nested path without setting up
// the tree; directories that already exist are no error.
void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, content);
}

// gtest builds a new fixture object for every test, so each one starts with an empty directory and
// leaves nothing for the next.
class SearchToolsTest : public ::testing::Test {
 protected:
  Result Glob(const json& args) { return testing::Call(glob_, env_, args); }
  Result Grep(const json& args, const kit::Context& ctx = kit::Context::Background()) {
    return testing::Call(grep_, env_, args, ctx);
  }
  // Gives the absolute form of a path, which is how the answers print it.
  std::string P(const std::string& rel) { return dir_ / rel; }

  TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it: members are initialized in declaration
  // order.
  ExecEnv env_ = testing::MakeEnv(dir_.path(), nullptr);
  GlobTool glob_;
  GrepTool grep_;
};

TEST_F(SearchToolsTest, GlobPatternsSkipsAndOrder) {
  for (const char* f : {"c.txt", "a/b.txt", "a/x/y.txt", "a/build/z.txt", "node_modules/m.txt", "b/.git/c.txt",
                        "gen/generated/g.txt", "k/yarn.lock", "a/Q.TXT"}) {
    Put(P(f), "x\n");
  }
  ASSERT_EQ(::symlink(P("a").c_str(), P("link").c_str()), 0);
  struct Case {
    json args;
    std::vector<std::string> want;  // relative to the base; empty: "(no matches)"
  } cases[] = {
      {{{"pattern", "**/*.txt"}}, {"a/b.txt", "a/x/y.txt", "c.txt", "gen/generated/g.txt"}},
      {{{"pattern", "*.txt"}}, {"c.txt"}},
      {{{"pattern", "a/*.txt"}}, {"a/b.txt", "a/x/y.txt"}},
      {{{"pattern", "a/**/*.txt"}}, {"a/x/y.txt"}},
      {{{"pattern", "**/*.TXT"}}, {"a/Q.TXT"}},
      {{{"pattern", "**/*.txt"}, {"exclude", {"generated"}}}, {"a/b.txt", "a/x/y.txt", "c.txt"}},
      {{{"pattern", "**/*"}, {"exclude", {"*.lock", "*.txt", "*.TXT"}}}, {"link"}},
      // Dependency paths come last when the defaults are off.
      {{{"pattern", "**/*.txt"}, {"no_default_exclude", true}},
       {"a/b.txt", "a/x/y.txt", "c.txt", "gen/generated/g.txt", "a/build/z.txt", "b/.git/c.txt",
        "node_modules/m.txt"}},
      {{{"pattern", "a"}, {"include_dirs", true}}, {"a"}},
      {{{"pattern", "x"}, {"path", "a"}, {"include_dirs", true}}, {"x"}},
      {{{"pattern", "*.none"}}, {}},
  };
  for (const auto& c : cases) {
    Result r = Glob(c.args);
    EXPECT_FALSE(r.is_error) << r.Text();
    std::string want;
    // Patterns are matched relative to the path argument, but answers are absolute: pattern "x"
    // with path "a" must print the base directory followed by /a/x.
    const std::string base = c.args.contains("path") ? P(c.args["path"].get<std::string>()) : dir_.path();
    for (const auto& rel : c.want) want += base + "/" + rel + "\n";
    // The trailer follows the last path line and has no line break of its own.
    want = c.want.empty() ? "(no matches)" : want + fmt::format("[{} matches]", c.want.size());
    EXPECT_EQ(r.Text(), want) << c.args.dump();
  }
  // A base directory that does not exist gives an empty answer, not an error; a pattern of the
  // wrong JSON type is an error.
  EXPECT_EQ(Glob({{"pattern", "**"}, {"path", "missing"}}).Text(), "(no matches)");
  EXPECT_TRUE(Glob({{"pattern", 3}}).is_error);
}

TEST_F(SearchToolsTest, GlobCapsAndSaysSo) {
  // 1200 files exceed both the default of 500 and the ceiling of 1000, so every row below has
  // something to cut.
  for (int i = 0; i < 1200; ++i) Put(P(fmt::format("d{}/f{:04d}.go", i % 7, i)), "");
  struct Case {
    // Null leaves the argument out. The rows expect 0 to act like a missing value (500 shown) and
    // 5000 to be lowered to the ceiling of 1000.
    json max;
    size_t shown;
    std::string trailer;
  } cases[] = {
      {0, 500, "[showing 500 of 1200 matches — truncated at max_results=500; refine pattern or raise max_results (≤1000)]"},
      {json(), 500, "[showing 500 of 1200 matches — truncated at max_results=500; refine pattern or raise max_results (≤1000)]"},
      {5000, 1000, "[showing 1000 of 1200 matches — truncated at max_results=1000; refine pattern or raise max_results (≤1000)]"},
      {1000, 1000, "[showing 1000 of 1200 matches — truncated at max_results=1000; refine pattern or raise max_results (≤1000)]"},
  };
  for (const auto& c : cases) {
    json args = {{"pattern", "**/*.go"}};
    if (!c.max.is_null()) args["max_results"] = c.max;
    Result r = Glob(args);
    const std::string& t = r.Text();
    // Every path line ends in a line break and the trailer does not, so the number of line breaks
    // is the number of paths shown.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), static_cast<long>(c.shown));
    EXPECT_EQ(t.substr(t.rfind('\n') + 1), c.trailer);
    EXPECT_TRUE(r.truncated);
  }
}

TEST_F(SearchToolsTest, GrepAnswers) {
  Put(P("a/z.txt"), "one needle\ntwo\r\nNEEDLE three\r\n");
  Put(P("b.txt"), "needle four\nneedle five\nneedle six\n");
  // The explicit length keeps the bytes after the embedded NUL; built from the bare pointer, the
  // string would end at "bad". sizeof counts the closing terminator, hence the minus one. The two
  // lines before the NUL are expected as matches, the line holding it and the one after are not.
  static const char kBin[] = "needle ok\nneedle ok\nbad\0needle\nneedle after\n";
  Put(P("c.bin"), std::string(kBin, sizeof(kBin) - 1));
  Put(P("node_modules/n.txt"), "needle dep\n");
  // The line is 7 + 5000 = 5007 bytes. Cut at 2048 it keeps "needle " and 2041 of the w's, the
  // numbers the last row expects.
  Put(P("long.txt"), "needle " + std::string(5000, 'w') + "\n");
  // The max_results row needs the third needle in b.txt: one match beyond the two wanted is what
  // turns the count into "2+". The "three$" row matches because the carriage return is dropped
  // before the pattern is applied.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"pattern", "needle"}, {"path_glob", "**/z.txt"}}, P("a/z.txt") + ":1:one needle\n[1 matches]"},
      {{{"pattern", "needle"}, {"ignore_case", true}, {"path", "a"}},
       P("a/z.txt") + ":1:one needle\n" + P("a/z.txt") + ":3:NEEDLE three\n[2 matches]"},
      {{{"pattern", "three$"}, {"ignore_case", true}}, P("a/z.txt") + ":3:NEEDLE three\n[1 matches]"},
      {{{"pattern", "needle"}, {"path_glob", "*.bin"}},
       P("c.bin") + ":1:needle ok\n" + P("c.bin") + ":2:needle ok\n[2 matches]"},
      {{{"pattern", "needle"}, {"path_glob", "b.txt"}, {"max_results", 2}},
       P("b.txt") + ":1:needle four\n" + P("b.txt") +
           ":2:needle five\n[2+ matches — result truncated at max_results=2; refine pattern or raise max_results (≤1000)]"},
      {{{"pattern", "needle dep"}}, "(no matches)"},
      {{{"pattern", "needle dep"}, {"no_default_exclude", true}}, P("node_modules/n.txt") + ":1:needle dep\n[1 matches]"},
      {{{"pattern", "needle w+"}},
       P("long.txt") + ":1:needle " + std::string(2041, 'w') + " [... line cut at 2048 of 5007 bytes]\n[1 matches]"},
  };
  for (const auto& c : cases) {
    Result r = Grep(c.args);
    EXPECT_FALSE(r.is_error) << r.Text();
    EXPECT_EQ(r.Text(), c.want) << c.args.dump();
  }
  // A base that is a file is searched itself.
  EXPECT_EQ(Grep({{"pattern", "four"}, {"path", "b.txt"}}).Text(), P("b.txt") + ":1:needle four\n[1 matches]");
  // The path glob still applies when the base is itself a file, so b.txt is filtered out by
  // "*.go".
  EXPECT_EQ(Grep({{"pattern", "four"}, {"path", "b.txt"}, {"path_glob", "*.go"}}).Text(), "(no matches)");
  // Walk order: a's contents come before b.txt.
  Result all = Grep({{"pattern", "needle (four|three)"}, {"ignore_case", true}});
  EXPECT_EQ(all.Text(), P("a/z.txt") + ":3:NEEDLE three\n" + P("b.txt") + ":1:needle four\n[2 matches]");

  struct Failure {
    json args;
    std::string want;
  } failures[] = {
      {{{"pattern", ""}}, "pattern required"},
      {{{"pattern", "("}}, "regex: missing ): ("},
      {{{"pattern", "x"}, {"exclude", "notalist"}}, "invalid args: "},
  };
  for (const auto& f : failures) {
    Result r = Grep(f.args);
    EXPECT_TRUE(r.is_error);
    // Compares the start of the text alone, so the wording that follows "invalid args: " is not
    // pinned.
    EXPECT_EQ(r.Text().rfind(f.want, 0), 0u) << r.Text();
  }
}

// grep on a path the caller named follows it when it is a link to a file
// (read_file reads through it, so "no matches" there was a wrong answer);
// links met below a directory are still not followed.
TEST_F(SearchToolsTest, GrepFollowsANamedLinkButNotLinksInTheWalk) {
  Put(P("real/notes.txt"), "alpha\nneedle here\n");
  fs::create_directories(P("links"));
  ASSERT_EQ(::symlink(P("real/notes.txt").c_str(), P("links/abs.txt").c_str()), 0);
  // A relative target is resolved from the directory that holds the link, here links/, not from
  // the working directory of the process.
  ASSERT_EQ(::symlink("../real/notes.txt", P("links/rel.txt").c_str()), 0);
  // A link to a link: chain.txt leads to abs.txt and from there to the file.
  ASSERT_EQ(::symlink("abs.txt", P("links/chain.txt").c_str()), 0);
  // The target is never created. Naming such a link gives "(no matches)", not an error.
  ASSERT_EQ(::symlink(P("real/gone.txt").c_str(), P("links/dangling.txt").c_str()), 0);
  // Where a named link is followed, the answer prints the path as the caller gave it, not the path
  // of the target.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"pattern", "needle"}, {"path", "links/abs.txt"}}, P("links/abs.txt") + ":2:needle here\n[1 matches]"},
      {{{"pattern", "needle"}, {"path", "links/rel.txt"}}, P("links/rel.txt") + ":2:needle here\n[1 matches]"},
      {{{"pattern", "needle"}, {"path", "links/chain.txt"}}, P("links/chain.txt") + ":2:needle here\n[1 matches]"},
      {{{"pattern", "needle"}, {"path", "links/dangling.txt"}}, "(no matches)"},
      // The walk below links/ passes over the links themselves.
      {{{"pattern", "needle"}, {"path", "links"}}, "(no matches)"},
      {{{"pattern", "needle"}}, P("real/notes.txt") + ":2:needle here\n[1 matches]"},
  };
  for (const auto& c : cases) {
    Result r = Grep(c.args);
    EXPECT_FALSE(r.is_error) << r.Text();
    EXPECT_EQ(r.Text(), c.want) << c.args.dump();
  }
}

// A walk ended by the call's context stays an error that says so (a caller
// must tell a cancelled call from a failed one), and folds into the same
// "walk: ..." answer as before.
TEST_F(SearchToolsTest, AnEndedContextStaysACancellation) {
  Put(P("a.txt"), "needle\n");
  auto [cancelled, cancel] = kit::WithCancel(kit::Context::Background());
  // Cancelled before any tool runs, so the outcome does not depend on how fast the walk is.
  cancel();
  // A timeout of zero is already due when the tools start, which gives the deadline rows the same
  // certainty without a sleep.
  auto [expired, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::milliseconds(0));
  struct Case {
    const char* name;
    Tool* tool;
    json args;
    const kit::Context* ctx;
    const errs::Sentinel* why;
  } cases[] = {
      {"grep cancelled", &grep_, {{"pattern", "needle"}}, &cancelled, &errs::kCanceled},
      {"glob cancelled", &glob_, {{"pattern", "**/*"}}, &cancelled, &errs::kCanceled},
      {"grep past its deadline", &grep_, {{"pattern", "needle"}}, &expired, &errs::kDeadlineExceeded},
      {"glob past its deadline", &glob_, {{"pattern", "**/*"}}, &expired, &errs::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls Execute itself because the error value is needed here, before it is folded into answer
    // text.
    auto outcome = c.tool->Execute(*c.ctx, c.args.dump(), env_);
    ASSERT_FALSE(outcome) << outcome->Text();
    EXPECT_TRUE(errs::Is(outcome.error(), *c.why)) << outcome.error().Text();
    // Takes the outcome by move, so the checks on its error have to come before this line.
    Result folded = NormalizeOutcome(std::move(outcome));
    EXPECT_TRUE(folded.is_error);
    EXPECT_EQ(folded.Text(), "walk: " + std::string(c.why->text));
  }
  // Called after the rows have run, so that they meet a passed deadline and not a cancel.
  stop();
}

// The fault this guards against: grep used to stop after 500 files and
// present what it had found as the complete answer.
TEST_F(SearchToolsTest, GrepSaysWhenTheFileLimitCutTheSearch) {
  // The zero-padded numbers make byte order equal numeric order, so the first 500 files of the
  // walk are exactly f000 to f499.
  for (int i = 0; i < 600; ++i) Put(P(fmt::format("src/f{:03d}.txt", i)), fmt::format("hit {}\n", i));
  // Each file holds one hit, so a match limit of 1000 cannot be reached and the file limit is what
  // ends the search.
  Result r = Grep({{"pattern", "hit"}, {"max_results", 1000}});
  ASSERT_FALSE(r.is_error);
  const std::string& t = r.Text();
  EXPECT_NE(t.find(P("src/f499.txt") + ":1:hit 499\n"), std::string::npos);
  EXPECT_EQ(t.find("f500.txt"), std::string::npos);
  EXPECT_NE(t.find("\n[500 matches]\n[incomplete: searched only the first 500 files (walk order)"), std::string::npos)
      << t.substr(t.size() - 400);
  EXPECT_TRUE(r.truncated);

  // 500 files exactly: complete, no note.
  Result under = Grep({{"pattern", "hit"}, {"path_glob", "src/f[0-4]*.txt"}, {"max_results", 1000}});
  // The glob lets f000 to f499 through while 100 more files exist: files it rejects do not count
  // against the limit and do not make the answer incomplete.
  EXPECT_EQ(under.Text().find("incomplete"), std::string::npos);
  EXPECT_NE(under.Text().find("\n[500 matches]"), std::string::npos);
  EXPECT_FALSE(under.truncated);
}

TEST_F(SearchToolsTest, GrepSaysWhenALongLineStoppedAFile) {
  // The middle line is 10 bytes over the limit. The hit before it must still be reported and the
  // one after it must not, since reading ends there.
  Put(P("wide.txt"), "early hit\n" + std::string(kGrepMaxLineBytes + 10, 'w') + "\nlate hit\n");
  Result r = Grep({{"pattern", "hit"}});
  EXPECT_EQ(r.Text(), P("wide.txt") + ":1:early hit\n[1 matches]\n[incomplete: 1 file(s) searched only up to a line "
                                       "longer than 1 MiB: " + P("wide.txt") + "]");
  // The flag covers any incomplete search, not just too many matches: here a single match was
  // found.
  EXPECT_TRUE(r.truncated);
}

// The fault: every file was read to its end, so a log of gigabytes cost its
// whole size per search. A file is searched in its first 64 MiB, and the
// answer says which files were cut.
TEST_F(SearchToolsTest, GrepSaysWhenTheByteCapCutAFile) {
  std::string big = "early needle\n";
  // Lines of 100 bytes stay far below the line limit, so it must be the byte cap that stops the
  // file. The loop below fills past 64 MiB by another MiB, which puts the late needle out of
  // reach.
  const std::string filler = std::string(99, 'f') + "\n";
  while (big.size() < kGrepMaxFileBytes + (1 << 20)) big += filler;
  big += "late needle\n";
  Put(P("big.log"), big);
  Put(P("small.log"), "one needle\n");
  Result r = Grep({{"pattern", "needle"}});
  EXPECT_EQ(r.Text(), P("big.log") + ":1:early needle\n" + P("small.log") +
                          ":1:one needle\n[2 matches]\n[incomplete: 1 file(s) searched only in their first 64 MiB: " +
                          P("big.log") + "]");
  EXPECT_TRUE(r.truncated);
}

// ---- the engine against a plain line-by-line reference ----

struct RefMatch {
  std::string path;
  int64_t line;
  std::string text;
  // Lets whole result lists be compared at once, order included.
  bool operator==(const RefMatch&) const = default;
};

// Reads each file whole and matches one line at a time, with no chunks, literal scan or threads,
// so its results are easy to verify by reading. Matches come out in the order of
// files_in_walk_order, which must therefore be the order the engine walks in.
std::vector<RefMatch> Reference(const std::string& base, const std::vector<std::string>& files_in_walk_order,
                                const std::string& pattern) {
  RE2 re(pattern);
  std::vector<RefMatch> out;
  for (const auto& rel : files_in_walk_order) {
    const std::string path = base + "/" + rel;
    const std::string content = testing::ReadFile(path);
    size_t from = 0;
    int64_t n = 0;
    // Stopping at the end of the content means a final line break does not open another, empty
    // line: "a\n" is one line. Patterns such as "x*" and "^$", which match empty lines, would
    // otherwise count one too many.
    while (from < content.size()) {
      size_t nl = content.find('\n', from);
      size_t end = nl == std::string::npos ? content.size() : nl;
      std::string line = content.substr(from, end - from);
      ++n;
      // Measured before the carriage return is dropped. The break gives up the rest of the file,
      // but matches already found stay.
      if (line.size() > kGrepMaxLineBytes) break;
      // A NUL within the first 256 bytes of a line ends the file as binary; one further in leaves
      // the line as text.
      if (line.substr(0, 256).find('\0') != std::string::npos) break;
      // Removes one carriage return at most, so a line ending in two keeps the first.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (RE2::PartialMatch(line, re)) out.push_back(RefMatch{path, n, line.substr(0, kGrepMaxShownLineBytes)});
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  return out;
}

TEST(GrepEngine, AgreesWithLineByLineMatching) {
  TempDir dir;
  // The fixed seed yields the same files on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Kelvin sign and long s: (?i) folds k and s to them, which a caseless
  // literal scan over ASCII would miss.
  const char* tokens[] = {"foo", "bar", "baz", " ", " ", "end", "word", "café", "123", "x", "abc", "\t", "FOO",
                          "a.c", "\r", "ab", "MuTeX", "mutex_lock", "spin", "\u212Aeep", "keep", "ſpin", "_t",
                          "Worker", "CAFÉ", "(config "};
  constexpr size_t kTokens = sizeof(tokens) / sizeof(tokens[0]);
  std::vector<std::string> files;
  for (int f = 0; f < 40; ++f) {
    std::string rel = fmt::format("{}/{}/f{:02d}.txt", (f * 7) % 3, f % 4, f);
    std::string content;
    const int lines = 1 + static_cast<int>(rng() % 300);
    for (int l = 0; l < lines; ++l) {
      // Zero words leaves a line empty, unless the NUL run below is added, which gives "^$"
      // something to find.
      const int words = static_cast<int>(rng() % 8);
      for (int w = 0; w < words; ++w) content += tokens[rng() % kTokens];
      if (rng() % 50 == 0) content += std::string(300, 'p') + '\0';  // a NUL deep in a line: still text
      content += (rng() % 5 == 0) ? "\r\n" : "\n";
    }
    static const char kTail[] = "\0binary tail foo\n";
    // Every line before it ends in a line break, so the NUL starts a line of its own and ends file
    // 13 as binary; the "foo" behind it must not be found.
    if (f == 13) content += std::string(kTail, sizeof(kTail) - 1);
    // Where the last line ended in "\r\n", this leaves a bare carriage return at the end of the
    // file, which must still be dropped from the line.
    if (f % 9 == 0) content.pop_back();  // no final line break
    Put(dir / rel, content);
    files.push_back(rel);
  }
  // Large files whose lines straddle the 1 MiB read chunks.
  for (int f = 0; f < 2; ++f) {
    std::string content;
    int i = 0;
    while (content.size() < 3 * (1 << 20)) {
      // "foo" starts just one row in a thousand, so matches lie far apart, while the varying run
      // of q's shifts the line ends against the chunk borders.
      content += fmt::format("{} row {} {}\n", i % 1000 == 0 ? "foo" : "bar", i, std::string(rng() % 200, 'q'));
      ++i;
    }
    std::string rel = fmt::format("big{}.txt", f);
    Put(dir / rel, content);
    files.push_back(rel);
  }
  // Walk order: directories' entries in byte order, depth first.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    // Paths here have one file name per level, so comparing them element by
    // element in byte order is the depth-first order.
    return a < b;
  });

  struct Case {
    std::string pattern;
    bool ignore_case = false;
  };
  // Patterns apply to single lines, whatever the engine scans at once. So "^", "\\A" and "\\z"
  // must hold at every line's edges, and "\\s+end" must not start on the line before, although
  // "\\s" matches a line break.
  const Case cases[] = {{"foo"}, {"fo+ba?r"}, {"^foo"}, {"end$"}, {"\\bword\\b"}, {"(?i)FOO bar"}, {"x*"},
                        {"\\s+end"}, {"a.c"}, {"[0-9]{3}"}, {"\\Aab"}, {"ab\\z"}, {"café"}, {"ba(r|z) "},
                        {"^$"}, {"q{150}"}, {"row 1\\d\\d\\d "}, {"\\pL+é"},
                        // with a literal prefix
                        {"foo ?bar"}, {"baz\\s+\\w"}, {"word$"}, {"abcab+"}, {"123\\b"}, {"bar row 3\\d*0 "},
                        // required literals inside, alternatives, and caseless literals
                        {"\\bmutex\\w*"}, {"\\w+_lock\\b"}, {"mutex|spin|word"}, {"\\b(?:word|baz)\\b"},
                        // a word between boundaries: one side, both, occurrences that fail before one that holds
                        {"\\bword"}, {"word\\b"}, {"\\bfoo\\b"}, {"\\b_t\\b"}, {"\\bmutex_lock\\b"}, {"\\b123"},
                        {"\\bx\\b"}, {"\\bab\\b"},
                        {"(foo|bar)+baz"}, {"[A-Z][a-z]+\\(config "}, {"x?(abc|FOO)\\s"}, {"(?P<n>end)d*"},
                        {"mutex", true}, {"foo", true}, {"\\bmutex\\b", true}, {"keep", true}, {"spin", true},
                        {"worker|café", true}, {"CAFÉ", true}, {"ab+c", true}, {"[a-z]+_lock", true},
                        {"row 1\\d+ ", true}, {"end$", true}};
  for (const auto& [pattern, ignore_case] : cases) {
    // One thread and four must give the same list in the same order.
    for (int threads : {1, 4}) {
      GrepRequest req;
      req.base = dir.path();
      req.pattern = pattern;
      req.ignore_case = ignore_case;
      req.max_files = 0;
      // The reference has no limits, so both are switched off here; the default of 500 would cut
      // off patterns like "x*", which matches every line.
      req.max_matches = 0;
      req.threads = threads;
      auto got = RunGrep(kit::Context::Background(), req);
      ASSERT_TRUE(got) << pattern << ": " << got.error().Text();
      std::vector<RefMatch> mine;
      for (const auto& m : got->matches) {
        // The engine adds a note after the text of a cut line and the reference does not, so both
        // are compared on their first 2048 bytes.
        mine.push_back(RefMatch{std::string(m.path), m.line, std::string(m.text.substr(0, kGrepMaxShownLineBytes))});
      }
      auto want = Reference(dir.path(), files, ignore_case ? "(?i)" + pattern : pattern);
      // Checked first because a count says more on failure than the bare true or false of the next
      // comparison.
      ASSERT_EQ(mine.size(), want.size()) << pattern << " threads=" << threads;
      EXPECT_TRUE(mine == want) << pattern << " threads=" << threads;
      // The file that ends early as binary counts as searched too.
      EXPECT_EQ(got->files_searched, files.size());
    }
  }
}

TEST(GrepEngine, MatchCapStopsInWalkOrder) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) Put(dir / fmt::format("f{:02d}.txt", i), "m\nm\nm\n");
  GrepRequest req;
  req.base = dir.path();
  req.pattern = "m";
  req.max_matches = 10;
  // With several threads a later file may be finished before an earlier one; the result must still
  // be the first matches of the walk.
  req.threads = 4;
  auto got = RunGrep(kit::Context::Background(), req);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->truncated);
  ASSERT_EQ(got->matches.size(), 11u);
  for (size_t i = 0; i < got->matches.size(); ++i) {
    EXPECT_EQ(got->matches[i].path, dir / fmt::format("f{:02d}.txt", i / 3));
    EXPECT_EQ(got->matches[i].line, static_cast<int64_t>(i % 3) + 1);
  }
}

// Shown texts of several matches per file, a cut line among them, and a
// match cap that falls exactly on the last match of a file.
TEST(GrepEngine, MatchTextsPerFileAndCapAtAFileEnd) {
  TempDir dir;
  const std::string cut = "hit " + std::string(3000, 'w');
  Put(dir / "a.txt", "hit one\n" + cut + "\nhit\r\nno\n");
  Put(dir / "b.txt", "x hit\n");
  Put(dir / "c.txt", "hit c\n");
  // "hit " takes 4 of the 2048 bytes shown, which leaves 2044 w's; the note gives the full length,
  // 3004.
  const std::string shown_cut = "hit " + std::string(kGrepMaxShownLineBytes - 4, 'w') +
                                fmt::format(" [... line cut at {} of {} bytes]", kGrepMaxShownLineBytes, cut.size());
  struct Case {
    std::string base;
    size_t max_matches;
    std::vector<std::pair<std::string, int64_t>> want;  // path, line
    bool truncated;
  };
  // a.txt holds three matches. With a cap of 3 the extra match has to come from b.txt, so the
  // search may not stop at the end of a.txt; with a cap of 2 the extra one is a.txt's own third.
  const Case cases[] = {
      {dir.path(), 0, {{"a.txt", 1}, {"a.txt", 2}, {"a.txt", 3}, {"b.txt", 1}, {"c.txt", 1}}, false},
      {dir.path(), 3, {{"a.txt", 1}, {"a.txt", 2}, {"a.txt", 3}, {"b.txt", 1}}, true},
      {dir.path(), 2, {{"a.txt", 1}, {"a.txt", 2}, {"a.txt", 3}}, true},
      {dir / "a.txt", 0, {{"a.txt", 1}, {"a.txt", 2}, {"a.txt", 3}}, false},
      {dir / "a.txt", 1, {{"a.txt", 1}, {"a.txt", 2}}, true},
  };
  const std::map<std::pair<std::string, int64_t>, std::string> texts = {
      {{"a.txt", 1}, "hit one"}, {{"a.txt", 2}, shown_cut}, {{"a.txt", 3}, "hit"},
      {{"b.txt", 1}, "x hit"},   {{"c.txt", 1}, "hit c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " max " + std::to_string(c.max_matches));
    GrepRequest req;
    req.base = c.base;
    req.pattern = "hit";
    req.max_matches = c.max_matches;
    req.threads = 2;
    auto got = RunGrep(kit::Context::Background(), req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->truncated, c.truncated);
    ASSERT_EQ(got->matches.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got->matches[i].path, dir / c.want[i].first);
      EXPECT_EQ(got->matches[i].line, c.want[i].second);
      EXPECT_EQ(got->matches[i].text, texts.at(c.want[i]));
    }
  }
}

// The byte cap of one file: whole lines before it are searched, the line it
// falls in and everything after are not; a file that ends before it is
// searched whole. Each row is searched as a tree and as a named file.
TEST(GrepEngine, AFileIsReadOnlyUpToTheByteCap) {
  constexpr size_t kCap = 200 << 10;  // more than a read chunk
  const std::string filler = std::string(99, 'f') + "\n";
  // Appends whole 100-byte lines as long as the result stays within the given size, so it ends at
  // a line break less than 100 bytes short of it. For example, "hit\n" padded to 204600 takes 2045
  // lines and ends at 204504.
  auto padded = [&](std::string head, size_t to) {
    while (head.size() + filler.size() <= to) head += filler;
    return head;
  };
  const std::string whole = padded("hit\n", kCap - 200) + "hit";  // its last line has no line break
  // A file of exactly the cap whose last line is tail.
  auto exactly_cap = [&](const std::string& tail) {
    // Leaves at least 200 bytes free, which one line of g's then fills to the byte. For the tail
    // "hit" that is 204504 + 292 + 1 + 3 = 204800, the cap itself.
    std::string head = padded("hit\n", kCap - tail.size() - 200);
    return head + std::string(kCap - tail.size() - head.size() - 1, 'g') + "\n" + tail;
  };
  const std::string exact = exactly_cap("hit"), exact_ended = exactly_cap("hit\n");
  const auto exact_last = static_cast<int64_t>(std::count(exact.begin(), exact.end(), '\n')) + 1;
  const int64_t last_line = static_cast<int64_t>(std::count(whole.begin(), whole.end(), '\n')) + 1;
  // In the second row the padding ends at 204704 and the "hit" line runs to 204807, so the cap of
  // 204800 falls inside it. The endless line has 600 KiB, less than the 1 MiB line limit, so it
  // must be listed as cut and not as a long line.
  struct Case {
    const char* name;
    std::string content;
    std::vector<int64_t> lines;  // of the matches
    bool cut;
  } cases[] = {
      {"a match past the cap is not found", padded("hit\n", kCap + 1000) + "hit\n", {1}, true},
      {"the line the cap falls in is not searched",
       padded("hit\n", kCap - 50) + "hit" + std::string(100, 'x') + "\n" + padded("", kCap), {1}, true},
      {"a file ending before the cap is searched whole", whole, {1, last_line}, false},
      {"a file of exactly the cap is searched whole", exact, {1, exact_last}, false},
      {"a file of exactly the cap ending in a line break is not cut", exact_ended, {1, exact_last}, false},
      {"one endless line is cut, not taken for a long line", std::string(3 * kCap, 'h'), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Put(dir / "f.txt", c.content);
    for (const std::string& base : {dir.path(), dir / "f.txt"}) {
      GrepRequest req;
      req.base = base;
      req.pattern = "hit";
      req.max_file_bytes = kCap;
      req.threads = 2;
      auto got = RunGrep(kit::Context::Background(), req);
      ASSERT_TRUE(got);
      std::vector<int64_t> lines;
      for (const GrepMatch& m : got->matches) lines.push_back(m.line);
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(got->cut_files, c.cut ? std::vector<std::string>{dir / "f.txt"} : std::vector<std::string>{});
      EXPECT_TRUE(got->long_line_files.empty());
    }
  }
}

// Matches point into storage the outcome owns: they must stay whole in a copy
// after the original and the search are gone, across many storage blocks
// (texts of many files, one file whose records alone outgrow a block), and
// the matches of one file share one copy of its path.
TEST(GrepEngine, MatchesStayValidInACopyOfTheOutcome) {
  TempDir dir;
  std::map<std::pair<std::string, int64_t>, std::string> want;
  auto add = [&](const std::string& rel, int lines, size_t width) {
    std::string content;
    for (int i = 1; i <= lines; ++i) {
      std::string line = fmt::format("hit {} {} ", rel, i);
      // Pads short lines to the width and never shortens one. The fill letter changes from line to
      // line, so a view that points at a neighbour's bytes would show.
      line.resize(std::max(line.size(), width), static_cast<char>('a' + i % 26));
      content += line + "\n";
      want[{dir / rel, i}] = line;
    }
    Put(dir / rel, content);
  };
  for (int f = 0; f < 40; ++f) add(fmt::format("d{}/f{}.txt", f % 4, f), 100, 120);
  add("many.txt", 4000, 10);
  // Declared outside the block, so that the request and the original outcome are destroyed before
  // the matches are read.
  GrepOutcome copy;
  {
    GrepRequest req;
    req.base = dir.path();
    req.pattern = "^hit ";
    req.max_files = 0;
    req.max_matches = 0;
    req.threads = 4;
    auto got = RunGrep(kit::Context::Background(), req);
    ASSERT_TRUE(got) << got.error().Text();
    copy = *got;
  }
  ASSERT_EQ(copy.matches.size(), want.size());
  std::map<std::string, const char*> path_bytes;
  for (const GrepMatch& m : copy.matches) {
    const std::string path(m.path);
    auto it = want.find({path, m.line});
    ASSERT_NE(it, want.end()) << path << ":" << m.line;
    EXPECT_EQ(m.text, it->second);
    // emplace stores the address of the first match of a path and leaves it alone afterwards.
    // Later matches are compared by address, since equal text would not prove that the copy is
    // shared.
    auto [seen, fresh] = path_bytes.emplace(path, m.path.data());
    if (!fresh) {
      EXPECT_EQ(seen->second, m.path.data()) << path;
    }
  }
}

TEST(GlobEngine, ParallelWalkOfADeepTreeFindsEverything) {
  TempDir dir;
  std::vector<std::string> want;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      for (int c = 0; c < 5; ++c) {
        std::string rel = fmt::format("l{}/m{}/n{}.rs", a, b, c);
        Put(dir / rel, "");
        want.push_back(dir / rel);
      }
    }
  }
  // None of these directories is a dependency directory, so the whole result is one group in byte
  // order.
  std::sort(want.begin(), want.end());
  GlobRequest req;
  req.base = dir.path();
  req.pattern = "**/*.rs";
  req.threads = 8;
  auto got = RunGlob(kit::Context::Background(), req);
  ASSERT_TRUE(got);
  // Comparing the full lists catches a path that is missing, doubled or out of place among the 180
  // files.
  EXPECT_EQ(got->paths, want);
}

}  // namespace
}  // namespace pelmo::tools::builtin
