/*
 * Compares the full output of both skill tools with a small catalog that is rebuilt for each test.
 * The fixture keeps its own pointer to the catalog the tools reach through the environment, so a
 * test can inspect what a view activated. Inputs go in either as JSON fields or as raw text, the
 * latter to cover empty input.
 */
#include "pkg/tools/history/skill_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/skills/skills.h"
#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using testing::Call;

skills::Skill Mk(std::string name, std::string source, std::string cat = "", bool always = false,
                 std::vector<std::string> tags = {}) {
  skills::Skill s;
  s.name = std::move(name);
  s.source = std::move(source);
  s.category = std::move(cat);
  s.always = always;
  s.tags = std::move(tags);
  s.description = "d";
  // Reads s.name because the parameter has already been moved from.
  s.body = "BODY of " + s.name;
  return s;
}

struct SkillToolsTest : ::testing::Test {
  void SetUp() override {
    cat = std::make_shared<skills::Catalog>();
    // Added out of name order, zeta before alpha, and with bundled before project, so the expected
    // listing proves both sorting and group order. "Code" beside "code" serves the filter test.
    cat->AddOrReplace(Mk("zeta", "bundled", "code"));
    cat->AddOrReplace(Mk("alpha", "bundled", "git"));
    cat->AddOrReplace(Mk("mine", "user", "Code", true));
    cat->AddOrReplace(Mk("proj", "project", "", false, {"a", "b"}));
    env.skills_get = [c = cat] { return c; };
  }
  // Passes the input unparsed, so tests can send an empty string.
  Result Raw(Tool& t, std::string_view input) {
    auto r = t.Execute(kit::Context::Background(), input, env);
    EXPECT_TRUE(r);
    return *r;
  }
  std::shared_ptr<skills::Catalog> cat;
  ExecEnv env;
  SkillListTool list;
  SkillViewTool view;
};

TEST_F(SkillToolsTest, ListGroupsBySourceInFixedOrder) {
  const std::string want =
      "[skill_list] available skills — call skill_view(name=...) for the full playbook.\n\n"
      "## project (1)\n- proj — d\n\n"
      "## user (1)\n- mine [Code] — d [always-on]\n\n"
      "## bundled (2)\n- alpha [git] — d\n- zeta [code] — d";
  // No input, no category and a blank category must all list everything.
  for (std::string_view input : {"", "{}", R"({"category":"   "})"}) {
    auto r = Raw(list, input);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.Text(), want) << input;
  }
}

TEST_F(SkillToolsTest, ListFilterIgnoresCaseAndNamesAMissingCategoryAsPassed) {
  // Matches "Code" and "code" alike. The bundled count falls from 2 to 1, since groups are counted
  // after filtering, and the project group, whose skill has no category, disappears.
  auto r = Call(list, env, {{"category", "CODE"}});
  EXPECT_EQ(r.Text(),
            "[skill_list] available skills — call skill_view(name=...) for the full playbook.\n\n"
            "## user (1)\n- mine [Code] — d [always-on]\n\n## bundled (1)\n- zeta [code] — d");
  r = Call(list, env, {{"category", " Nope "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "[skill_list] no skills in category \" Nope \"");
}

TEST_F(SkillToolsTest, ViewShowsAndActivates) {
  // The name is trimmed before lookup. Category and tag lines appear only when set: proj has tags
  // but no category, and zeta below is the reverse.
  auto r = Call(view, env, {{"name", " proj "}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.Text(), "[skill_view name=proj source=project]\ntags: a, b\n\nBODY of proj");
  ASSERT_EQ(cat->Activated().size(), 1u);
  EXPECT_EQ(cat->Activated()[0].name, "proj");
  r = Call(view, env, {{"name", "zeta"}});
  EXPECT_EQ(r.Text(), "[skill_view name=zeta source=bundled]\ncategory: code\n\nBODY of zeta");
}

TEST_F(SkillToolsTest, ViewErrors) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"name":"ALPHA"})", "skill \"ALPHA\" not found. did you mean: alpha?"},
      {R"({"name":"nothing"})", "skill \"nothing\" not found. call skill_list to see what's available."},
      {R"({"name":"  "})", "name required"},
  };
  for (const auto& c : cases) {
    auto r = Raw(view, c.input);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), c.want);
  }
  EXPECT_TRUE(cat->Activated().empty()) << "nothing is activated by a failed view";
  // Empty input is an argument error here, whereas the list tool accepts it.
  auto r = Raw(view, "");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text().rfind("invalid args: ", 0), 0u) << r.Text();

  ExecEnv bare;
  for (Tool* t : {static_cast<Tool*>(&list), static_cast<Tool*>(&view)}) {
    // The view tool needs a name to get as far as the catalog check; the list tool is given the
    // same input and still reaches its own.
    auto res = t->Execute(kit::Context::Background(), R"({"name":"alpha"})", bare);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->is_error);
    EXPECT_EQ(res->Text(), "skills: catalog not available in this environment");
  }
}

}  // namespace
}  // namespace pelmo::tools::builtin
