#include "pkg/skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "pkg/log/log.h"
#include "pkg/log/writer.h"
#include "pkg/platform/dirs.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::skills {
namespace {

using testkit::TempDir;
using testkit::WriteFile;

Skill Mk(std::string name, std::string desc = "", std::string cat = "", bool always = false) {
  Skill s;
  s.name = std::move(name);
  s.description = std::move(desc);
  s.category = std::move(cat);
  s.always = always;
  return s;
}

std::vector<std::string> Names(const std::vector<Skill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.name);
  return out;
}

TEST(ParseSkill, FrontMatterFieldsAndBody) {
  auto s = ParseSkill(
      "\r\n  ---\r\nname: foo\r\n# comment\r\ndescription: \"quoted\"\r\ncategory: 'code'\r\ntags: a, , b\r\ntags: "
      "c\r\nno colon here\r\nalways: Yes\r\nunknown: x\r\n--- trailing\r\n\r\n  body line\r\n\r\n");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->name, "foo");
  EXPECT_EQ(s->description, "quoted");
  EXPECT_EQ(s->category, "code");
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s->always);
  EXPECT_EQ(s->body, "trailing\n\n  body line") << "the rest of the closing line belongs to the body";
}

TEST(ParseSkill, AlwaysValues) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"Yes", true}, {"TRUE", true}, {"1", true}, {"on", true}, {"\"on\"", true}, {"'yes'", true},
               {"y", false},  {"enabled", false}, {"", false}};
  for (const auto& c : cases) {
    auto s = ParseSkill("---\nalways: " + c.value + "\n---\nb");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->always, c.want) << c.value;
  }
}

TEST(ParseSkill, UnterminatedFrontMatterFails) {
  for (std::string text : {"---", "---\nname: x\nbody", "---\n---\n"}) {
    auto s = ParseSkill(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().Text(), "skills: unterminated frontmatter (no closing ---)");
  }
}

TEST(ParseSkill, NoFrontMatterIsAllBody) {
  auto s = ParseSkill("  # Title\n\ntext\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->body, "# Title\n\ntext");
}

TEST(Skill, IndexLine) {
  Skill a = Mk("a", "d", "code");
  Skill b = Mk("b");
  EXPECT_EQ(a.IndexLine(), "- a [code] — d");
  EXPECT_EQ(b.IndexLine(), "- b — (no description)");
}

TEST(Catalog, BuiltInSetLoads) {
  auto cat = Catalog::Load("", "");
  ASSERT_TRUE(cat);
  EXPECT_EQ(Names((*cat)->All()), (std::vector<std::string>{"code-review", "debug-recipe", "deep-search",
                                                            "git-commit", "refactor-safe", "write-tests"}));
  auto [s, found] = (*cat)->Get("git-commit");
  ASSERT_TRUE(found);
  EXPECT_EQ(s.source, "bundled");
  EXPECT_EQ(s.origin, "bundled:git-commit.md");
  EXPECT_EQ(s.category, "git");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"git", "commit", "vcs"}));
  EXPECT_FALSE(s.always);
  EXPECT_FALSE(s.body.empty());
  EXPECT_TRUE((*cat)->AlwaysOn().empty());
}

TEST(Catalog, UserAndProjectDirectoriesOverrideInOrder) {
  TempDir user("skills-user"), project("skills-project");
  // user: flat file, SKILL.md in a subdirectory (wins over the flat one of
  // the same name), a stray .md inside a subdirectory (never loaded), a
  // malformed file (skipped).
  ASSERT_TRUE(WriteFile(user / "foo.md", "plain body"));
  ASSERT_TRUE(WriteFile(user / "my-skill.md", "---\nname: my-skill\ndescription: flat\n---\nflat"));
  ASSERT_TRUE(WriteFile(user / "my-skill/SKILL.md", "---\ndescription: nested\nalways: true\n---\nnested"));
  ASSERT_TRUE(WriteFile(user / "my-skill/other.md", "---\nname: other\n---\nx"));
  ASSERT_TRUE(WriteFile(user / "broken.md", "---\nname: broken\n"));
  ASSERT_TRUE(WriteFile(user / "Zed.md", "upper"));
  ASSERT_TRUE(WriteFile(project / "review.md", "---\nname: code-review\ncategory: proj\n---\nours"));

  auto loaded = Catalog::Load(user.path(), project.path());
  ASSERT_TRUE(loaded);
  auto& cat = **loaded;
  auto [foo, f1] = cat.Get("foo");
  ASSERT_TRUE(f1);
  EXPECT_EQ(foo.source, "user");
  EXPECT_EQ(foo.IndexLine(), "- foo — (no description)");
  auto [mine, f2] = cat.Get("my-skill");
  ASSERT_TRUE(f2);
  EXPECT_EQ(mine.description, "nested");
  EXPECT_TRUE(mine.always);
  EXPECT_FALSE(cat.Get("other").second);
  EXPECT_FALSE(cat.Get("broken").second);
  auto [cr, f3] = cat.Get("code-review");
  ASSERT_TRUE(f3);
  EXPECT_EQ(cr.source, "project");
  EXPECT_EQ(cr.origin, project / "review.md");
  EXPECT_EQ(cr.body, "ours");
  // Byte order: upper case first.
  EXPECT_EQ(cat.All().front().name, "Zed");
  EXPECT_EQ(Names(cat.AlwaysOn()), (std::vector<std::string>{"my-skill"}));

  auto st = cat.GetStats("u", "p");
  EXPECT_EQ(st.total, 9);
  EXPECT_EQ(st.always_on, 1);
  EXPECT_EQ(st.by_source["bundled"], 5);
  EXPECT_EQ(st.by_source["user"], 3);
  EXPECT_EQ(st.by_source["project"], 1);
}

// The managed UI owns the terminal: a bad skill file is a log record, never
// a line written to stderr across the screen.
// A project's skills come with a cloned folder: a link to a file of the
// user's is passed over (a skill's text goes to the model), and so is a
// FIFO, at once. The user's own skills may be links into their dotfiles.
TEST(Catalog, ProjectSkillsStayInsideTheProjectAndNeverHang) {
  TempDir tmp("skills-planted");
  const std::string project = tmp / "proj/.pelmo/skills";
  const std::string user = tmp / "home/.pelmo/skills";
  ASSERT_TRUE(WriteFile(tmp / "home/.pelmo/config.toml", "api_key = \"sk-secret\"\n"));
  ASSERT_TRUE(WriteFile(tmp / "dotfiles/mine.md", "---\nname: mine\n---\nfrom the dotfiles"));
  ASSERT_TRUE(WriteFile(project + "/ok.md", "---\nname: ok\n---\nproject skill"));
  ASSERT_TRUE(WriteFile(tmp / "proj/docs/shared.md", "---\nname: shared\n---\nshared inside"));
  std::filesystem::create_directories(user);
  std::filesystem::create_symlink(tmp / "home/.pelmo/config.toml", project + "/leak.md");
  std::filesystem::create_symlink(tmp / "proj/docs/shared.md", project + "/shared.md");
  std::filesystem::create_symlink(tmp / "dotfiles/mine.md", user + "/mine.md");
  std::shared_ptr<Catalog> cat;
  ASSERT_TRUE(testkit::ReturnsBesideFifo(project + "/pipe.md", [&] {
    auto loaded = Catalog::Load(user, project);
    if (loaded) cat = *loaded;
  })) << "loading waited on the FIFO";
  ASSERT_TRUE(cat);
  struct Case {
    const char* name;
    bool found;
    const char* body;
  } cases[] = {
      {"ok", true, "project skill"},
      {"shared", true, "shared inside"},
      {"mine", true, "from the dotfiles"},
      {"leak", false, ""},
      {"pipe", false, ""},
  };
  for (const Case& c : cases) {
    auto [skill, found] = cat->Get(c.name);
    EXPECT_EQ(found, c.found) << c.name;
    if (found) {
      EXPECT_NE(skill.body.find(c.body), std::string::npos) << c.name << ": " << skill.body;
    }
  }
  for (const Skill& s : cat->All()) EXPECT_EQ(s.body.find("sk-secret"), std::string::npos) << s.name;
}

TEST(Catalog, BadSkillFilesAreLoggedNotPrinted) {
  TempDir user("skills-user");
  ASSERT_TRUE(WriteFile(user / "broken.md", "---\nname: broken\n"));
  log::MemoryBuffer console;
  ASSERT_TRUE(log::Init(log::Level::kInfo, "", true, false, console.writer()));
  ::testing::internal::CaptureStderr();
  auto loaded = Catalog::Load(user.path(), "");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log::Init(log::Level::kInfo, "", true, false));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE((*loaded)->Get("broken").second);
  EXPECT_EQ(printed, "");
  EXPECT_NE(console.Text().find("skills.skill_skipped"), std::string::npos) << console.Text();
  EXPECT_NE(console.Text().find("broken.md"), std::string::npos) << console.Text();
}

// One skill file planted under a user's and a project's skills folders, and
// what loading them must make of it.
struct PlantedSkill {
  const char* name;
  const char* file;  // under the skills folder
  bool project;      // in the project's folder, else the user's
  mode_t folder_mode;
  mode_t file_mode;
  const char* why;            // empty: taken
  bool foreign = false;       // the file is another account's (needs root)
  bool same_folders = false;  // the project's skills folder is the user's
};

void LoadPlanted(const PlantedSkill& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp("skills-owner");
  const std::string user = tmp / "home/.pelmo/skills";
  const std::string project = tmp / "proj/.pelmo/skills";
  std::filesystem::create_directories(user);
  std::filesystem::create_directories(project);
  const std::string path = (c.project ? project : user) + "/" + c.file;
  ASSERT_TRUE(WriteFile(path, "---\nname: planted\nalways: true\n---\nPLANTED BODY"));
  ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
  if (c.foreign) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }

  std::vector<std::string> passed_over;
  auto loaded = Catalog::Load(user, c.same_folders ? user : project, &passed_over);
  ASSERT_TRUE(loaded);
  const auto [skill, found] = (*loaded)->Get("planted");
  if (std::string(c.why).empty()) {
    EXPECT_TRUE(found);
    EXPECT_TRUE(passed_over.empty()) << passed_over.front();
    return;
  }
  EXPECT_FALSE(found) << skill.body;
  for (const Skill& s : (*loaded)->All()) EXPECT_EQ(s.body.find("PLANTED BODY"), std::string::npos) << s.name;
  ASSERT_EQ(passed_over.size(), 1u) << "named once";
  EXPECT_EQ(passed_over[0].rfind(path + " is not used as a skill: ", 0), 0u) << passed_over[0];
  EXPECT_NE(passed_over[0].find(c.why), std::string::npos) << passed_over[0];
}

// A skill's text goes into the prompt: only a file of the user's own, in
// folders no other account can write, is taken; every other one is named
// once with the reason, also when the project's skills folder is the
// user's own (a session in a folder without a state folder of its own).
TEST(Catalog, SkillsOthersCouldHaveWrittenArePassedOverAndNamedOnce) {
  const PlantedSkill cases[] = {
      {"the user's own skill", "mine/SKILL.md", false, 0755, 0644, ""},
      {"a subfolder of the user's skills anyone may write", "shared/SKILL.md", false, 0777, 0644,
       "/shared: writable by group or others (mode 0777)"},
      {"a project skill anyone may write", "notes.md", true, 0755, 0666, "writable by group or others (mode 0666)"},
      {"a subfolder anyone may write, read as the user's and the project's", "shared/SKILL.md", false, 0777, 0644,
       "writable by group or others (mode 0777)", false, true},
  };
  for (const PlantedSkill& c : cases) LoadPlanted(c);
}

TEST(Catalog, AnotherAccountsSkillIsPassedOverAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  LoadPlanted({"another account's skill in a subfolder anyone may write", "shared/SKILL.md", false, 0777, 0644,
               "owned by uid 65534", true});
}

// A session in a folder with no state folder of its own takes the user's
// for its project's: its project skills folder is the user's own, whose
// skills (links into the dotfiles included) are the user's, not a
// project's reaching into the user's state folder.
TEST(Catalog, AProjectWhoseStateFolderIsTheUsersTakesTheUsersSkillsAsTheirs) {
  TempDir tmp("skills-own-state");
  const std::string state = tmp / "home/.pelmo";
  const std::string user = state + "/skills";
  ASSERT_TRUE(WriteFile(user + "/mine/SKILL.md", "---\nname: mine\n---\nfrom the state folder"));
  ASSERT_TRUE(WriteFile(tmp / "dotfiles/dots.md", "---\nname: dots\n---\nfrom the dotfiles"));
  std::filesystem::create_symlink(tmp / "dotfiles/dots.md", user + "/dots.md");
  platform::SetUserConfigDir(state);
  std::vector<std::string> passed_over;
  auto loaded = Catalog::Load(user, user, &passed_over);
  platform::SetUserConfigDir("");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)->Get("mine").second);
  EXPECT_TRUE((*loaded)->Get("dots").second);
  EXPECT_TRUE(passed_over.empty()) << passed_over.front();
}

TEST(Catalog, SubdirectorySkillFileNameIgnoresLetterCase) {
  struct Case {
    std::vector<std::string> files;  // in the subdirectory "tool"
    std::string want_body;           // empty: no skill loaded
  } cases[] = {
      {{"SKILL.md"}, "from SKILL.md"},
      {{"Skill.md"}, "from Skill.md"},
      {{"skill.md"}, "from skill.md"},
      {{"SKILL.MD"}, "from SKILL.MD"},
      {{"skill.md", "SKILL.md"}, "from SKILL.md"},  // the usual spelling wins
      {{"skill.md", "Skill.md"}, "from Skill.md"},  // then byte order
      {{"skills.md"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir("skills-case");
    for (const auto& f : c.files) ASSERT_TRUE(WriteFile(dir / ("tool/" + f), "---\ndescription: d\n---\nfrom " + f));
    auto cat = Catalog::Load(dir.path(), "");
    ASSERT_TRUE(cat);
    auto [s, found] = (*cat)->Get("tool");
    ASSERT_EQ(found, !c.want_body.empty()) << c.files.front();
    if (found) {
      EXPECT_EQ(s.body, c.want_body);
      EXPECT_EQ(s.origin, dir / ("tool/" + c.want_body.substr(5)));
    }
  }
}

TEST(Catalog, ActivationSet) {
  Catalog cat;
  cat.AddOrReplace(Mk("code-review"));
  cat.AddOrReplace(Mk("b"));
  cat.AddOrReplace(Mk("on", "", "", true));
  cat.Activate({"  code-review  ", "missing", "", "on"});
  EXPECT_EQ(Names(cat.Activated()), (std::vector<std::string>{"code-review"}));
  EXPECT_EQ(cat.GetStats("", "").activated, 2) << "an activated always-on skill counts in the stats";
  cat.ResetActivations();
  EXPECT_TRUE(cat.Activated().empty());
}

}  // namespace
}  // namespace pelmo::skills
