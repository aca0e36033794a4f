/*
 * Checks the wildcard language, glob's directory rule, the skip filter and the dependency-path
 * test, mainly by running tables of small cases through them. The groups build on one another:
 * bare patterns against whole texts first, then patterns under the rule on slashes, then patterns
 * mixed with whole names. A table row holds an input and its expected verdict, and the loops print
 * the input on a mismatch, so a new rule usually needs only a new row.
 */
#include "pkg/tools/builtin/glob_match.h"

#include <gtest/gtest.h>

namespace pelmo::tools::builtin {
namespace {

// A match must cover the whole text, which is why "a*b" takes "a/x/b" but not "a/x/bc". In
// "{a,{b,c}d}" against "cd", the outer group takes its second alternative and the inner one gives
// "c" before the plain "d".
TEST(GlobPattern, Language) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "a/b/c", true},  // "*" crosses "/"
      {"*.txt", "a/b.txt", true},
      {"a*b", "ab", true},
      {"a*b", "a/x/b", true},
      {"a*b", "a/x/bc", false},
      {"**", "anything/at/all", true},
      {"?", "/", true},
      {"?", "日", true},  // one character, not one byte
      {"??", "日", false},
      {"[abc]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[日本]", "本", true},
      {"{a,b}.go", "b.go", true},
      {"{a,b}.go", "c.go", false},
      {"src/{lib/*.rs,main.rs}", "src/lib/x.rs", true},
      {"src/{lib/*.rs,main.rs}", "src/main.rs", true},
      {"{a,{b,c}d}", "cd", true},
      {"{,x}y", "y", true},
      {"x,y}", "x,y}", true},  // outside a group these are plain characters
      {"[abc", "a", false},    // malformed: matches nothing
      {"{a,b", "a", false},
      {"a\\b", "a/b", true},  // a backslash is a slash
      {"*.TXT", "b.txt", false},
      {"*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},  // no exponential backtracking
      {"caf\xe9", "caf\xe9", true},  // invalid bytes match themselves
      {"caf?", "caf\xe9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Only an opening bracket without its partner makes a pattern malformed; a lone "]" is a plain
  // character.
  EXPECT_TRUE(GlobPattern("[x").malformed());
  EXPECT_FALSE(GlobPattern("x]").malformed());
}

// Patterns of more than 64 automaton states take the general path.
TEST(GlobPattern, LongPatterns) {
  // The 70 plain characters alone push the pattern past 64 states. In the first match below, "*"
  // takes nothing, "y?" takes "y!" and the class takes "7"; in the second, "*" takes "zz/q".
  const std::string head(70, 'a');
  const GlobPattern p(head + "*/{x,y?}[0-9]*");
  EXPECT_TRUE(p.Match(head + "/y!7"));
  EXPECT_TRUE(p.Match(head + "zz/q/x3tail"));
  EXPECT_FALSE(p.Match(head + "/z3"));
  EXPECT_FALSE(p.Match(head.substr(1) + "/x3"));
  // With 40 stars over 40 letters, every star must match nothing. The 300-letter text holds no
  // "b", so a matcher that tried the splits one by one would not finish in reasonable time.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "*a";
  EXPECT_TRUE(GlobPattern(many).Match(std::string(40, 'a')));
  EXPECT_FALSE(GlobPattern(many + "b").Match(std::string(300, 'a')));
}

TEST(GlobMatcher, DirectoryRules) {
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"**/*.txt", "a/b.txt", true},
      {"**/*.txt", "c.txt", true},  // the top level too
      {"*.txt", "c.txt", true},
      {"*.txt", "a/b.txt", false},  // a bare pattern stays in the base
      {"a/*.txt", "a/b.txt", true},
      {"a/*.txt", "a/x/y.txt", true},  // "*" crosses levels once "/" is in the pattern
      {"a/**/*.txt", "a/x/y.txt", true},
      {"a/**/*.txt", "a/b.txt", false},
      {"**/*.TXT", "a/b.txt", false},
      {"**", "a/b/c", true},
      {"a", "a", true},
      {"**/a", "x/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatcher(c.pattern).Match(c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(SkipFilter, NamesAndPatterns) {
  SkipFilter defaults({" generated ", "*.lock", "**/dist2/**", "", "docs/private"}, false);
  struct Case {
    std::string rel;
    bool skip;
  } cases[] = {
      {"node_modules", true},
      {"a/b/.git", true},
      {"a/build", true},  // files and directories alike
      {"a/Build", false},
      {".backup-2024", true},
      {"x/.backup-2024", true},  // pattern without "/" also tried on the base name
      {"x/generated", true},
      {"deep/er/yarn.lock", true},
      {"a/dist2/x", true},
      {"a/dist2", false},
      {"docs/private", true},
      {"src/main.go", false},
  };
  for (const auto& c : cases) {
    const std::string_view rel = c.rel;
    const std::string_view base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    EXPECT_EQ(defaults.Skip(c.rel, base), c.skip) << c.rel;
  }
  // Turning the defaults off must drop both the names and the ".backup-*" pattern.
  SkipFilter none({}, true);
  EXPECT_FALSE(none.Skip("node_modules", "node_modules"));
  EXPECT_FALSE(none.Skip(".backup-x", ".backup-x"));
  EXPECT_EQ(DefaultSkipNames().size(), 23u);
}

// A name counts only as a full path element, so "buildx" and "my.git" must not pass for "build"
// and ".git".
TEST(IsDependencyPath, AnyDefaultNameAsAWholeElement) {
  struct Case {
    std::string path;
    bool dep;
  } cases[] = {
      {"/w/node_modules/x/a.js", true}, {"node_modules/a.js", true}, {"/w/x/build", true}, {"build", true},
      {"/w/src/a.js", false},          {"/w/buildx/a", false},      {"/w/my.git/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDependencyPath(c.path), c.dep) << c.path;
}

}  // namespace
}  // namespace pelmo::tools::builtin
