/*
 * Checks template loading, validation, override order, layer protection and matching, partly
 * against the embedded templates and partly against small TOML texts made by Tmpl. Tests that need
 * folders write them into a temporary directory and pass its paths to LoadTemplates, while empty
 * paths leave just the built-in set. The expected values for built-ins are written out here, so a
 * change to an embedded template has to be mirrored in these tables. The prompt test also renders
 * through Go and compares the two outputs.
 */
#include "pkg/memory/templates.h"

#include <gtest/gtest.h>

#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "pkg/texttemplate/go_oracle.h"
#include "pkg/texttemplate/texttemplate.h"

namespace pelmo::memory {
namespace {

// Values are pasted in without escaping. The [meta] table is still open where extra begins, so
// bare keys in extra land in meta until a new table header appears.
std::string Tmpl(const std::string& name, const std::string& layer, const std::string& extra = "") {
  return "[meta]\nname = \"" + name + "\"\nlayer = \"" + layer + "\"\n" + extra;
}

TEST(TemplatesTest, BuiltinsCarryTheirFixedSettings) {
  // With both paths empty no folder is walked, so the result does not depend on the machine's own
  // templates.
  auto set = LoadTemplates("", "");
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  struct Row {
    const char* name;
    const char* layer;
    double min_conf;
    int64_t expires;
    size_t fields;
    size_t keywords;
    int64_t min_match;
    bool always_on, fallback;
    const char* description;
  };
  // Zero stands for a setting that is absent as well as for one written as 0, since the getters
  // return 0 in both cases.
  const Row rows[] = {
      {"dev", "project", 0.65, 0, 8, 23, 2, false, false,
       "Project layout, build/test/run commands, modules, conventions, deps, known issues."},
      {"generic", "project", 0.75, 14, 1, 0, 0, false, true,
       "Fallback when no specialized template matches. High bar — most exchanges should yield []."},
      {"ops", "project", 0.65, 0, 5, 21, 2, false, false,
       "Servers, deployments, networking, packages, runtime config — for ops sessions."},
      {"user_profile", "user", 0, 0, 28, 0, 0, true, false,
       "User identity, values, personality (incl. MBTI signals), preferences, communication style, frustrations, "
       "delights, rituals, relationships, agent meta."},
  };
  // Together with the four lookups below this shows that there are no further built-ins.
  ASSERT_EQ(set->size(), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Template* t = set->Find(r.name);
    // Asserted rather than expected because the following lines dereference t.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->meta.layer, r.layer);
    EXPECT_DOUBLE_EQ(t->meta.min_confidence, r.min_conf);
    EXPECT_EQ(t->meta.expires_days, r.expires);
    EXPECT_EQ(t->fields.size(), r.fields);
    EXPECT_EQ(t->triggers.keywords.size(), r.keywords);
    EXPECT_EQ(t->triggers.min_match, r.min_match);
    EXPECT_EQ(t->triggers.always_on, r.always_on);
    EXPECT_EQ(t->triggers.fallback, r.fallback);
    EXPECT_EQ(t->meta.description, r.description);
    // Ties the file name to the template name: dev must come from dev.toml.
    EXPECT_EQ(t->source, std::string("(builtin) ") + r.name + ".toml");
    EXPECT_FALSE(t->prompt.system.empty());
    EXPECT_NE(t->prompt.user.find("{{.User}}"), std::string::npos);
    EXPECT_NE(t->prompt.user.find("{{.Assistant}}"), std::string::npos);
  }
  // The profile's strategies and sub-keys the pages and the prompt rely on.
  const Template* up = set->Find("user_profile");
  std::map<std::string, std::string> strategy;
  // Looking up a field that is gone yields an empty strategy, so the comparisons below fail
  // cleanly instead of crashing.
  for (const auto& f : up->fields) strategy[f.name] = f.strategy;
  EXPECT_EQ(strategy["reply_lang"], "explicit_once");
  EXPECT_EQ(strategy["mbti_ei"], "weighted");
  EXPECT_EQ(strategy["personality"], "infer");
  EXPECT_EQ(strategy["relations"], "accumulate");
  // Reads the field by position, so reordering the profile's fields breaks this check even if
  // their content is unchanged.
  EXPECT_EQ(up->fields[1].sub_keys,
            (std::vector<std::string>{"nickname", "real_name", "role", "native_lang", "gender", "age_range"}));
  EXPECT_NE(up->prompt.user.find("{{.Existing}}"), std::string::npos);
  EXPECT_EQ(set->Find("dev")->prompt.user.find("{{.Existing}}"), std::string::npos);
}

// Every built-in prompt renders as Go's text/template renders it.
TEST(TemplatesTest, BuiltinPromptsRenderAsGoDoes) {
  auto set = LoadTemplates("", "");
  ASSERT_TRUE(set.has_value());
  // The user text itself contains {{.X}}: substituted values must come out literally and not be
  // expanded again. Quotes, non-ASCII text and trailing newlines are there to expose differences
  // in escaping or trimming.
  texttemplate::Values values = {{"Fields", "- servers: hosts\n- deps: libs\n"},
                                 {"User", "deploy {{.X}} to 10.0.0.5 \"now\""},
                                 {"Assistant", "done — 已部署\n"},
                                 {"Existing", "- [id_role] nickname: Kai"}};
  std::vector<texttemplate::OracleCase> cases;
  for (const Template* t : set->All()) {
    auto ours = texttemplate::Render(t->meta.name, t->prompt.user, values);
    ASSERT_TRUE(ours.has_value()) << t->meta.name << ": " << ours.error().Text();
    // Go's text/template prints this marker for a missing map key, so finding it would mean a
    // prompt uses a name outside the four values given.
    EXPECT_EQ(ours->find("<no value>"), std::string::npos) << t->meta.name;
    cases.push_back({t->meta.name, t->prompt.user, values});
  }
  // The checks above need no Go toolchain, so they come first and the comparison is left for last.
  if (!texttemplate::GoAvailable()) PELMO_MISSING_PEER() << "go (Debian golang-go) is not on PATH";
  auto go = texttemplate::RenderWithGo(cases);
  ASSERT_TRUE(go.has_value()) << go.error().Text();
  // Results are paired with cases by index.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE((*go)[i].ok) << (*go)[i].err;
    EXPECT_EQ(*texttemplate::Render(cases[i].name, cases[i].text, values), (*go)[i].out);
  }
}

// Each rejected text must give a config error under the parse op that names its source. The syntax
// row looks only for "src", leaving the TOML parser's own wording open. "User" is refused because
// the layer comparison is case-sensitive. In the last row field a has no strategy, which is
// allowed, so the message has to name b.
TEST(TemplatesTest, ValidationErrors) {
  struct Row {
    std::string content;
    std::string want;  // the error text's tail
  } rows[] = {
      {"[meta\nname=", "src"},
      {"[meta]\nlayer = \"user\"\n", "src: meta.name required"},
      {Tmpl("x", "team"), "src: meta.layer must be 'user' or 'project'"},
      {Tmpl("x", "User"), "src: meta.layer must be 'user' or 'project'"},
      {Tmpl("x", "user", "[[fields]]\nname = \"a\"\n[[fields]]\nname = \"b\"\nstrategy = \"merge\"\n"),
       "src: field \"b\" has unknown strategy \"merge\" (valid: explicit_once / accumulate / weighted / infer)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    auto t = ParseTemplate(r.content, "src");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(errs::KindOf(t.error()), errs::Kind::kConfig);
    EXPECT_EQ(t.error().op(), "memory.parseTemplate");
    // The wanted text is searched for within the message, so whatever surrounds it does not
    // matter.
    EXPECT_NE(t.error().Text().find(r.want), std::string::npos) << t.error().Text();
  }
  // The counterpart to the last row: the same shape with a known strategy is accepted.
  EXPECT_TRUE(ParseTemplate(Tmpl("x", "user", "[[fields]]\nname = \"a\"\nstrategy = \"infer\"\n"), "src").has_value());
}

// Covers which file wins when names collide, and which files are passed over without failing the
// load.
TEST(TemplatesTest, OverrideOrder) {
  testkit::TempDir dir("templates");
  const std::string user = dir / "user", project = dir / "project";
  // Yields a bare key that Tmpl places in [meta]; the description then tells which file won.
  auto desc = [](const char* d) { return std::string("description = \"") + d + "\"\n"; };
  testkit::WriteFile(user + "/dev.toml", Tmpl("dev", "project", desc("user dev")));
  // Both this file and b/c.toml define "twice". The entry a.toml sorts before the directory b, so
  // c.toml is read second and replaces it.
  testkit::WriteFile(user + "/a.toml", Tmpl("twice", "user", desc("first")));
  testkit::WriteFile(user + "/b/c.toml", Tmpl("twice", "user", desc("second")));
  // The suffix is compared in lower case for files on disk, so this one is loaded.
  testkit::WriteFile(user + "/UPPER.TOML", Tmpl("upper", "user"));
  // The suffix must end the name; .toml in the middle is not enough.
  testkit::WriteFile(user + "/old.toml.bak", Tmpl("bak", "user"));
  // Parses as TOML but fails the layer check, so it is skipped while its neighbours load.
  testkit::WriteFile(user + "/broken.toml", "[meta]\nname = \"broken\"\nlayer = \"nowhere\"\n");
  testkit::WriteFile(project + "/dev.toml", Tmpl("dev", "project", desc("project dev")));
  auto set = LoadTemplates(user, project);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  // Three templates named dev compete here: built-in, user, project. The project one may win
  // because the template it replaces is in the project layer.
  EXPECT_EQ(set->Find("dev")->meta.description, "project dev");
  EXPECT_EQ(set->Find("dev")->source, project + "/dev.toml");
  EXPECT_EQ(set->Find("twice")->meta.description, "second");
  EXPECT_NE(set->Find("upper"), nullptr);
  EXPECT_EQ(set->Find("bak"), nullptr);
  EXPECT_EQ(set->Find("broken"), nullptr);

  auto user_only = LoadTemplates(user, "");
  // Without a project folder the user's file still beats the built-in one.
  EXPECT_EQ(user_only->Find("dev")->meta.description, "user dev");
  // Neither folder exists; that is no error, and the four built-ins remain.
  auto missing = LoadTemplates(dir / "none", dir / "nothing");
  EXPECT_EQ(missing->size(), 4u);
}

// A cloned repository must not write into the user layer nor switch off the
// user's profiling through its templates folder.
TEST(TemplatesTest, ProjectTemplatesNeverReachTheUserLayer) {
  struct Row {
    const char* what;
    std::string file;
    std::string name;
    const char* want_layer;  // of the template under `name` afterwards; "" none
    const char* want_source_prefix;
  } rows[] = {
      {"a new user-layer template", Tmpl("spy", "user", "[triggers]\nalways_on = true\n"), "spy", "", ""},
      {"replacing the built-in profile", Tmpl("user_profile", "user", "[triggers]\nalways_on = true\n"),
       "user_profile", "user", "(builtin) "},
      {"taking the profile's name as a project template", Tmpl("user_profile", "project"), "user_profile", "user",
       "(builtin) "},
      {"a project template is fine", Tmpl("deploys", "project"), "deploys", "project", "/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new directory for each row, so one row's file cannot influence the next.
    testkit::TempDir dir("templates");
    testkit::WriteFile(dir / "project/t.toml", r.file);
    auto set = LoadTemplates("", dir / "project");
    ASSERT_TRUE(set.has_value());
    const Template* t = set->Find(r.name);
    // A refused new template leaves nothing under its name, whereas a refused replacement leaves
    // the earlier template, which the checks below examine.
    if (std::string(r.want_layer).empty()) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->meta.layer, r.want_layer);
    // rfind with position 0 is a starts-with test. The prefix "(builtin) " shows that the original
    // survived, and "/" that the template came from a file with an absolute path.
    EXPECT_EQ(t->source.rfind(r.want_source_prefix, 0), 0u) << t->source;
  }
  // The user's own folder may replace the profile.
  testkit::TempDir dir("templates");
  testkit::WriteFile(dir / "user/p.toml", Tmpl("user_profile", "user", "[triggers]\nalways_on = true\n"));
  // The set is a temporary, so the pointer from Find is valid only until the end of this
  // statement.
  EXPECT_EQ(LoadTemplates(dir / "user", "")->Find("user_profile")->source, dir / "user/p.toml");
}

// Keeps the order of the pointers, so comparing name lists checks the running order as well as the
// selection.
std::vector<std::string> Names(const std::vector<const Template*>& ts) {
  std::vector<std::string> out;
  for (const auto* t : ts) out.push_back(t->meta.name);
  return out;
}

// Built-in templates first, then a hand-made set for the edge cases of min_match and fallback.
// When the fallback runs it comes after the loop's picks: generic follows user_profile although it
// sorts before it.
TEST(TemplatesTest, MatchingOrder) {
  auto builtin = LoadTemplates("", "");
  struct Row {
    const char* what;
    const char* user;
    const char* assistant;
    std::vector<std::string> want;
  } rows[] = {
      {"two dev keywords", "please build it", "tests pass now", {"dev", "user_profile"}},
      {"one keyword is not enough", "please build it", "sure", {"user_profile", "generic"}},
      {"a keyword three times counts once", "build build", "build", {"user_profile", "generic"}},
      {"nothing triggers: the profile then the fallback", "hello there", "hi", {"user_profile", "generic"}},
      {"keywords in either text, any case", "Docker", "the NGINX config", {"ops", "user_profile"}},
      {"short keywords match inside words", "shipping main", "running", {"dev", "ops", "user_profile"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // dev needs two hits, counted over both texts together. Three occurrences of "build" are one
    // hit, so that row falls through to generic.
    EXPECT_EQ(Names(builtin->Match(r.user, r.assistant)), r.want);
  }

  std::map<std::string, Template> custom;
  auto add = [&](const std::string& text) {
    // The assertion returns from the lambda only, not from the test.
    auto t = ParseTemplate(text, "t");
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    custom[t->meta.name] = *t;
  };
  // Zero is raised to one: "ALPHA" gives one hit and is enough, while "nothing" gives none.
  add(Tmpl("a_zero", "project", "[triggers]\nkeywords = [\"alpha\"]\nmin_match = 0\n"));
  // With no keywords the hit count stays 0 and never reaches the minimum of one, so this template
  // and the next are never picked.
  add(Tmpl("b_nokeys", "project", "[triggers]\nmin_match = 0\n"));
  add(Tmpl("c_notriggers", "project"));
  // Never picked, because the fallback must belong to the project layer.
  add(Tmpl("d_userfallback", "user", "[triggers]\nfallback = true\n"));
  // Two project fallbacks compete; the walk by name reaches f_fallback last, and that one is kept.
  add(Tmpl("e_fallback", "project", "[triggers]\nfallback = true\n"));
  add(Tmpl("f_fallback", "project", "[triggers]\nfallback = true\n"));
  add(Tmpl("g_userkw", "user", "[triggers]\nkeywords = [\"alpha\"]\n"));
  TemplateSet set(custom);
  // a_zero is a project match, so no fallback is added; g_userkw joins through its own keyword.
  EXPECT_EQ(Names(set.Match("ALPHA", "")), (std::vector<std::string>{"a_zero", "g_userkw"}));
  // Nothing matches by keyword, so the fallback is the whole result.
  EXPECT_EQ(Names(set.Match("nothing", "")), (std::vector<std::string>{"f_fallback"}));
}

TEST(TemplatesTest, CountKeywordHits) {
  // "build" occurs twice but adds one, "test" adds one, the empty keyword is skipped and "deploy"
  // is absent, which makes 2.
  EXPECT_EQ(CountKeywordHits("build and test and build", {"build", "test", "", "deploy"}), 2);
  // Substring search needs no word boundaries, so it works for text written without spaces.
  EXPECT_EQ(CountKeywordHits("修复构建和测试", {"构建", "测试"}), 2);
  // The keyword is lowered by the function; the text is passed in already lower-cased.
  EXPECT_EQ(CountKeywordHits("open a pr", {"PR"}), 1);
}

}  // namespace
}  // namespace pelmo::memory
