/*
 * Types slash input into the palette code and checks the rows, their order, their insert text and
 * the drawn lines. The shared helper Complete runs CompleteSlashInput with a made-up session
 * source, so these tests read no configuration and no saved sessions. The other tests call the
 * filter, the window arithmetic and the cache directly. Expected rows are compared by name and in
 * order, so a reordered command table fails here as well as a missing row.
 */
#include "pkg/tuiapp/palette.h"

#include <gtest/gtest.h>

#include "pkg/tuiapp/cells.h"

namespace pelmo::tuiapp {
namespace {

std::vector<std::string> Names(const SuggestionList& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

SuggestionList Sessions() {
  SuggestionList rows;
  for (const char* id : {"s-alpha", "s-beta"}) {
    PaletteSuggestion r;
    r.Name = r.Value = id;
    r.Description = "d";
    rows.push_back(r);
  }
  return rows;
}

// Only sessions is set; models and agents stay empty functions. The counter is captured as a raw
// pointer, so the caller's int must outlive the source.
SlashCompletionSource FakeSource(int* calls = nullptr) {
  SlashCompletionSource s;
  s.sessions = [calls](const repl::SessionInfo&) -> errs::Result<SuggestionList> {
    if (calls) ++*calls;
    return Sessions();
  };
  return s;
}

// The limit of 4096 is far above any list used here, so no row is lost to it. On an error the test
// is marked failed and an empty palette comes back, which is why callers assert on the row count
// before indexing.
Completion Complete(std::string_view in, const SlashCompletionSource& src = FakeSource()) {
  auto c = CompleteSlashInput(in, src, 4096, repl::SessionInfo{});
  EXPECT_TRUE(c.has_value());
  return c ? *c : Completion{};
}

TEST(PaletteTest, CommandWord) {
  auto all = Complete("/");
  EXPECT_EQ(all.title, "命令");
  EXPECT_EQ(all.scope, "command");
  // Pins the size of the command table; adding or removing a command changes this number and the
  // "1–6/34" title in WindowAndDrawing.
  EXPECT_EQ(all.rows.size(), 34u);
  EXPECT_EQ(all.rows[0].Insert, all.rows[0].Name + " ");
  auto model = Complete("/model");
  ASSERT_GE(model.rows.size(), 2u);
  EXPECT_EQ(model.rows[0].Name, "/model") << "exact first";
  EXPECT_EQ(model.rows[1].Name, "/models") << "then prefix";
  // Matched only on descriptions, without the slash.
  auto ctx = Complete("/上下文");
  ASSERT_FALSE(ctx.rows.empty());
  for (const auto& r : ctx.rows) EXPECT_NE(r.Description.find("上下文"), std::string::npos) << r.Name;
  EXPECT_FALSE(Complete("  /mo").rows.empty()) << "leading blanks are fine";
  EXPECT_TRUE(Complete("hello /mo").rows.empty());
  EXPECT_TRUE(Complete("/mo\nx").rows.empty()) << "a line break never shows a palette";
}

// A palette belongs to the argument being typed: once "plan" is closed by a blank, /mode has
// nothing more to offer and the scope is empty too. "/memory reextract al" keeps "--all" and
// "s-alpha" because both contain "al", and leaves them in input order since they share the last
// bucket.
TEST(PaletteTest, ArgumentPalettes) {
  struct Case {
    const char* input;
    const char* scope;
    std::vector<std::string> names;
  } cases[] = {
      {"/MODE ", "arg:mode", {"primary", "primary (bypass)", "worker", "plan"}},
      {"/mode pl", "arg:mode", {"plan"}},
      {"/mode plan ", "", {}},
      {"/mode a b", "", {}},
      {"/schedule list ", "arg:/schedule:list", {"all"}},
      {"/schedule list all ", "", {}},
      {"/schedule foo ", "", {}},
      {"/schedule ", "arg:/schedule:subcommand", {"list", "add", "del", "run", "disable", "enable", "clear"}},
      {"/memory reextract ", "arg:/memory:reextract", {"--all", "s-alpha", "s-beta"}},
      {"/memory reextract al", "arg:/memory:reextract", {"--all", "s-alpha"}},
      {"/memory reextract s-b", "arg:/memory:reextract", {"s-beta"}},
      {"/loop clear ", "arg:/loop:clear", {"all"}},
      {"/show_tools o", "arg:/show_tools", {"on", "off"}},
      {"/resume ", "arg:sessions", {"s-alpha", "s-beta"}},
      {"/unknown ", "", {}},
  };
  for (const auto& c : cases) {
    auto got = Complete(c.input);
    EXPECT_EQ(got.scope, c.scope) << c.input;
    EXPECT_EQ(Names(got.rows), c.names) << c.input;
  }
}

TEST(PaletteTest, InsertAndSubmit) {
  auto sessions = Complete("/load ");
  ASSERT_FALSE(sessions.rows.empty());
  // An alias is rewritten on accepting: the input typed as /load becomes /resume.
  EXPECT_EQ(sessions.rows[0].Insert, "/resume s-alpha ");
  EXPECT_TRUE(sessions.rows[0].SubmitOnEnter);
  auto sub = Complete("/memory ");
  ASSERT_FALSE(sub.rows.empty());
  EXPECT_EQ(sub.rows[0].Insert, "/memory stats ");
  EXPECT_TRUE(sub.rows[0].SubmitOnEnter);
  EXPECT_FALSE(sub.rows[1].SubmitOnEnter) << "list takes a scope next";
  // The blank splits this into two fields, "primary" and "(", and /mode takes one argument, so the
  // label "primary (bypass)" cannot be typed. The next query reaches the same row through its
  // value, "primary-bypass".
  auto mode = Complete("/mode primary (");
  EXPECT_TRUE(mode.rows.empty());
  auto bypass = Complete("/mode primary-b");
  ASSERT_EQ(bypass.rows.size(), 1u);
  EXPECT_EQ(bypass.rows[0].Insert, "/mode primary-bypass ");
}

TEST(PaletteTest, SourcesAreReadOnlyWhenTheirPaletteIsBuilt) {
  int calls = 0;
  auto src = FakeSource(&calls);
  // None of these three may touch the session list: two palettes have no session rows, and
  // "/resume a b" already has one argument too many.
  Complete("/memory list ", src);
  Complete("/mode ", src);
  Complete("/resume a b", src);
  EXPECT_EQ(calls, 0);
  Complete("/resume ", src);
  EXPECT_EQ(calls, 1);
}

TEST(PaletteTest, FailingSourceGivesItsError) {
  SlashCompletionSource src;
  src.sessions = [](const repl::SessionInfo&) -> errs::Result<SuggestionList> {
    return errs::Fail(errs::Error::Wrap("读取历史会话", errs::Error::Plain("boom")));
  };
  auto c = CompleteSlashInput("/sessions ", src, 4096, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("读取历史会话"), std::string::npos);
  // The same broken source does no harm to a palette that never reads it.
  EXPECT_TRUE(CompleteSlashInput("/mode ", src, 4096, {}).has_value());
}

TEST(PaletteTest, CacheReadsOncePerOpening) {
  int calls = 0;
  CompletionCache cache(FakeSource(&calls));
  auto src = cache.Source();
  // Each input narrows the rows further, yet the filter works on the list kept from the first
  // read.
  for (const char* typed : {"/resume ", "/resume s", "/resume s-", "/resume s-b"}) Complete(typed, src);
  EXPECT_EQ(calls, 1);
  cache.Reset();
  Complete("/resume ", src);
  EXPECT_EQ(calls, 2);
}

TEST(PaletteTest, FilterBuckets) {
  SuggestionList rows;
  auto add = [&](const char* name, const char* desc) {
    PaletteSuggestion r;
    r.Name = r.Value = name;
    r.Description = desc;
    rows.push_back(r);
  };
  add("/models", "list");
  add("/xmodel", "x");
  add("/other", "about model");
  add("/model", "switch");
  // The query is trimmed and lower-cased to "/model". "/model" comes first as the exact match
  // although it was added last, "/models" follows as a prefix match, and "/other" gets in because
  // its description contains "model".
  EXPECT_EQ(Names(FilterPaletteSuggestions(rows, " /MODEL ", 10)),
            (std::vector<std::string>{"/model", "/models", "/other"}))
      << "/xmodel holds the query only with its slash removed";
  // An empty query ranks nothing: the rows keep their input order and are only cut at the limit.
  EXPECT_EQ(Names(FilterPaletteSuggestions(rows, "", 2)), (std::vector<std::string>{"/models", "/xmodel"}));
  EXPECT_TRUE(FilterPaletteSuggestions(rows, "", 0).empty());
}

TEST(PaletteTest, WindowAndDrawing) {
  // Room: height - input - 12, at most 6.
  struct {
    size_t rows;
    int selected, height;
    size_t start, count;
  } cases[] = {
      {34, 0, 24, 0, 6}, {34, 5, 24, 0, 6}, {34, 6, 24, 1, 6}, {34, 33, 24, 28, 6},
      {3, 2, 24, 0, 3},  {34, 0, 13, 0, 0}, {34, 0, 15, 0, 2},
  };
  // With height 24 and one input line the room is 24 - 1 - 12 = 11, capped at 6. The window moves
  // only when the selection would leave it: row 5 still fits from 0, row 6 needs start 6 - 5 = 1,
  // and row 33 needs 28. Height 15 leaves room for 2 rows and height 13 for none.
  for (auto c : cases) {
    auto w = VisibleSuggestionWindow(c.rows, c.selected, c.height, 1);
    EXPECT_EQ(w.start, c.start) << c.selected << "@" << c.height;
    EXPECT_EQ(w.count, c.count) << c.selected << "@" << c.height;
  }
  auto all = Complete("/");
  auto lines = RenderPalette(all.rows, all.title, 0, VisibleSuggestionWindow(all.rows.size(), 0, 24, 1), 80, true);
  // Six rows and the two borders.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find("命令 · 1–6/34"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("│ › /")) << lines[1];
  // Width is counted in terminal cells, not bytes; borders and Chinese text take several bytes per
  // character.
  for (const auto& l : lines) EXPECT_EQ(CellWidth(l), 80) << l;
}

}  // namespace
}  // namespace pelmo::tuiapp
