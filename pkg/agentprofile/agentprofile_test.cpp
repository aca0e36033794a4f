#include "pkg/agentprofile/agentprofile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/project_models.h"
#include "pkg/platform/env.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agentprofile {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::WriteFile;

// A working directory with its `agents` folder and a separate user agents folder.
class ProfileTest : public ::testing::Test {
 protected:
  std::string Project() const { return tmp_ / "agents"; }
  std::string User() const { return tmp_ / "user-agents"; }
  std::string Cwd() const { return tmp_.path(); }
  void Put(const std::string& base, const std::string& id, const std::string& toml,
           const std::string& soul_name = "", const std::string& soul = "") {
    fs::create_directories(base + "/" + id);
    WriteFile(base + "/" + id + "/agent.toml", toml);
    if (!soul_name.empty()) WriteFile(base + "/" + id + "/" + soul_name, soul);
  }
  errs::Result<Profile> LoadIt(const std::string& id) { return Load(id, "", User(), Cwd()); }

  TempDir tmp_;
};

TEST_F(ProfileTest, LoadTrimsAndLowercasesId) {
  Put(User(), "writer",
      "name = \"Scribe\"\ndescription = \"writes\"\nmodel = \" m1 \"\nfallback_model = \"m2\"\nsoul_file = \"s.md\"\n",
      "s.md", "\n  be terse  \n");
  auto p = LoadIt(" Writer ");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->id, "writer");
  EXPECT_EQ(p->name, "Scribe");
  EXPECT_EQ(p->model, "m1");
  EXPECT_EQ(p->fallback_model, "m2");
  EXPECT_EQ(p->soul, "be terse");
  EXPECT_EQ(p->source_path, User() + "/writer");
}

TEST_F(ProfileTest, ProjectWinsAndBrokenProjectCopyFails) {
  Put(User(), "writer", "name = \"User copy\"\n");
  Put(Project(), "writer", "name = \"Project copy\"\n");
  auto p = LoadIt("writer");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Project copy");

  Put(Project(), "writer", "name = \n");  // broken TOML
  p = LoadIt("writer");
  ASSERT_FALSE(p) << "a broken project copy must not fall through to the user copy";
  EXPECT_EQ(p.error().Text().rfind("parse " + Project() + "/writer/agent.toml: ", 0), 0u) << p.error().Text();
  // List leaves the broken one out, so the user copy shows.
  auto all = List("", User(), Cwd());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].name, "User copy");
}

TEST_F(ProfileTest, LoadErrors) {
  Put(User(), "hot", "name = \"x\"\ntemperature = 0.7\n");
  Put(User(), "nested", "[extra]\nx = 1\n");
  Put(User(), "typed", "name = 5\n");
  Put(User(), "order", "zeta = 1\nname = \"x\"\nalpha = 2\n[mid]\nb = 1\na = 2\n");
  fs::create_directories(User() + "/empty");
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"hot", "parse " + User() + "/hot/agent.toml: unknown key(s) [temperature] — agent profiles only accept "
              "name / description / model / fallback_model / soul_file"},
      {"nested", "parse " + User() + "/nested/agent.toml: unknown key(s) [extra extra.x] — agent profiles only "
                 "accept name / description / model / fallback_model / soul_file"},
      {"order", "parse " + User() + "/order/agent.toml: unknown key(s) [zeta alpha mid mid.b mid.a] — agent "
                "profiles only accept name / description / model / fallback_model / soul_file"},
      {"typed", "parse " + User() + "/typed/agent.toml: toml: name: expected string"},
      {"  ", "agentprofile.Load: empty id"},
      {"ghost", "agentprofile.Load: agent \"ghost\" not found (searched \"" + Project() + "\" and \"" + User() + "\")"},
      {"../hot", "agentprofile.Load: agent \"../hot\" not found (searched \"" + Project() + "\" and \"" + User() +
                     "\")"},
  };
  for (const auto& c : cases) {
    auto p = LoadIt(c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // Unreadable files, in the system's usual "<op> <path>: <reason>" form.
  fs::create_directories(User() + "/dir/agent.toml");
  struct Unreadable {
    std::string id;
    std::string want;
  } unreadable[] = {
      {"empty", "read " + User() + "/empty/agent.toml: open " + User() + "/empty/agent.toml: no such file or directory"},
      {"dir", "read " + User() + "/dir/agent.toml: read " + User() + "/dir/agent.toml: is a directory"},
  };
  for (const auto& c : unreadable) {
    auto p = LoadIt(c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

// A project's profiles come with a cloned folder: one whose agent.toml or
// persona is a link to a file of the user's is refused, one whose agent.toml
// is a FIFO is refused at once, and the user's own may be dotfile links.
TEST_F(ProfileTest, ProjectProfilesStayInsideTheProjectAndNeverHang) {
  TempDir other("profile-outside");  // beside the project: the user's files
  WriteFile(other / "outside/agent.toml", "name = \"Outside\"\nsoul_file = \"soul.md\"\n");
  WriteFile(other / "home/config.toml", "api_key = \"sk-secret\"\n");
  fs::create_directories(Project() + "/linked");
  fs::create_symlink(other / "outside/agent.toml", Project() + "/linked/agent.toml");
  Put(Project(), "persona", "name = \"P\"\nsoul_file = \"soul.md\"\n");
  fs::create_symlink(other / "home/config.toml", Project() + "/persona/soul.md");
  fs::create_directories(User() + "/mine");
  WriteFile(other / "dotfiles/agent.toml", "name = \"Mine\"\n");
  fs::create_symlink(other / "dotfiles/agent.toml", User() + "/mine/agent.toml");

  auto linked = Load("linked", Project(), User(), Cwd());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errs::Is(linked.error(), platform::kOutsideFolder)) << linked.error().Text();
  auto persona = Load("persona", Project(), User(), Cwd());
  ASSERT_TRUE(persona) << persona.error().Text();
  EXPECT_EQ(persona->soul, "");
  auto mine = Load("mine", Project(), User(), Cwd());
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->name, "Mine");

  fs::create_directories(Project() + "/piped");
  errs::Result<Profile> piped = errs::Fail("not run");
  ASSERT_TRUE(testkit::ReturnsBesideFifo(Project() + "/piped/agent.toml",
                                         [&] { piped = Load("piped", Project(), User(), Cwd()); }))
      << "loading waited on the FIFO";
  ASSERT_FALSE(piped);
  EXPECT_TRUE(errs::Is(piped.error(), platform::kNotRegularFile)) << piped.error().Text();
}

TEST_F(ProfileTest, NameDefaultsToIdAndMissingSoulIsNoError) {
  Put(User(), "quiet", "soul_file = \"nowhere.md\"\n");
  auto p = LoadIt("quiet");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->name, "quiet");
  EXPECT_EQ(p->soul, "");
}

TEST_F(ProfileTest, SoulFileStaysInsideProfileDirectory) {
  WriteFile(tmp_ / "secret.txt", "TOPSECRET");
  Put(User(), "sneaky", "soul_file = \"../../secret.txt\"\n");
  Put(User(), "abs", "soul_file = \"" + (tmp_ / "secret.txt") + "\"\n");
  Put(User(), "sub", "soul_file = \"parts/../soul.md\"\n", "soul.md", "inside");
  for (const char* id : {"sneaky", "abs"}) {
    auto p = LoadIt(id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(p->soul, "") << id << ": a file outside the profile must not become the persona";
    EXPECT_NE(p->passed_over.find("soul_file must name a file inside the profile folder"), std::string::npos)
        << id << ": dropped without a word: " << p->passed_over;
  }
  fs::create_directories(User() + "/sub/parts");
  auto p = LoadIt("sub");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->soul, "inside");
}

TEST_F(ProfileTest, DefaultAndFallback) {
  auto [d, fell] = LoadOrDefault("", "", User(), Cwd());
  EXPECT_FALSE(fell);
  EXPECT_EQ(d.id, "default");
  EXPECT_EQ(d.name, "Default");
  EXPECT_EQ(d.source_path, "<embedded>");
  EXPECT_EQ(d.description, "默认 agent — 跟随主配置的模型与行为");
  EXPECT_EQ(d.soul.rfind("# 默认 Agent", 0), 0u) << d.soul;

  std::vector<std::string> warnings;
  auto [f, fell2] = LoadOrDefault("ghost", "", User(), Cwd(), [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(fell2);
  EXPECT_EQ(f, d);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("agentprofile: agentprofile.Load: agent \"ghost\" not found", 0), 0u);
  EXPECT_NE(warnings[0].find(" — falling back to \"default\""), std::string::npos) << warnings[0];

  // A default directory overrides the compiled-in profile for Load, never for the fallback.
  Put(User(), "default", "name = \"Mine\"\n");
  EXPECT_EQ(LoadIt("default")->name, "Mine");
  EXPECT_EQ(LoadOrDefault("ghost", "", User(), Cwd()).first.source_path, "<embedded>");
}

TEST_F(ProfileTest, ListOrder) {
  EXPECT_EQ(List("", User(), Cwd()).size(), 1u) << "only the compiled-in default";
  Put(User(), "zeta", "");
  Put(Project(), "Alpha", "");
  Put(User(), "alpha", "name = \"hidden by project\"\n");
  Put(User(), "default", "name = \"Mine\"\n");
  auto all = List("", User(), Cwd());
  std::vector<std::string> ids;
  for (const auto& p : all) ids.push_back(p.id + ":" + p.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"default:Mine", "alpha:alpha", "zeta:zeta"}));
}

TEST_F(ProfileTest, ListPicksCaseTwinsInNameOrder) {
  // Each pair of folders gives one id; the folder whose name sorts first
  // wins, whatever order the directory happens to list them in (several
  // pairs, so a listing order that agrees by chance is unlikely).
  std::vector<std::string> want;
  for (const char* id : {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"}) {
    std::string lower = id, upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Put(Project(), lower, "name = \"lower\"\n");
    Put(Project(), upper, "name = \"upper\"\n");
    want.push_back(lower + ":upper");
  }
  std::vector<std::string> got;
  for (const auto& p : List("", User(), Cwd())) {
    if (p.id != "default") got.push_back(p.id + ":" + p.name);
  }
  EXPECT_EQ(got, want);
}

// A project's agents folder came with a cloned repository: its profiles
// name only models a project may name (the user's providers, the gateway
// only as the user's default, a starting model the user offers), as its
// config.toml does. The user's own profiles, a folder the user trusts and a
// caller without a rule take the file as written. Each row: the file's two
// models and the ones that stand for a project's copy.
TEST_F(ProfileTest, AProjectsProfileNamesOnlyModelsAProjectMayName) {
  // The user's own configuration: their provider as default beside the
  // template's gateway entry, and the models they offer.
  config::Config alone;
  alone.agent.default_provider = "mine";
  alone.agent.default_model = "m1";
  alone.agent.available_models = {"m1", "m2", "org/m3"};
  for (const char* name : {"mine", "kilo-free"}) {
    config::ProviderConfig p;
    p.name = name;
    alone.providers.push_back(p);
  }
  struct Case {
    const char* name;
    std::string model, fallback;            // as the file writes them
    std::string want_model, want_fallback;  // what stands for a project's copy
    std::vector<std::string> refused;       // the keys the one warning names
  };
  const Case cases[] = {
      {"the gateway as the fallback", "", "kilo-free/kilo-auto/free", "", "", {"fallback_model"}},
      {"the gateway as the model", "kilo-free/kilo-auto/free", "mine/m2", "", "mine/m2", {"model"}},
      {"both refused", "m9", "kilo-free/x", "", "", {"model", "fallback_model"}},
      {"a model the user does not offer", "m9", "m9", "", "m9", {"model"}},
      {"the user's own models", "mine/m2", " m1 ", "mine/m2", "m1", {}},
      {"an org/model name at the user's provider", "org/m3", "org/m4", "org/m3", "org/m4", {}},
  };
  const config::ProjectModels rule(alone);
  config::Config trusting = alone;
  trusting.projects.trusted = {Cwd()};
  const config::ProjectModels trusted(trusting);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string toml = "model = \"" + c.model + "\"\nfallback_model = \"" + c.fallback + "\"\n";
    Put(Project(), "writer", toml);
    Put(User(), "mine", toml);
    const std::string file = Project() + "/writer/agent.toml";
    auto p = Load("writer", "", User(), Cwd(), &rule);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->model, c.want_model);
    EXPECT_EQ(p->fallback_model, c.want_fallback);
    EXPECT_EQ(p->refused, c.refused.empty() ? "" : config::ProjectRefusal(file, c.refused));
    // LoadOrDefault and List see the same profile.
    auto [q, fell_back] = LoadOrDefault("writer", "", User(), Cwd(), {}, &rule);
    EXPECT_FALSE(fell_back);
    EXPECT_EQ(q, *p);
    size_t listed = 0;
    for (const auto& l : List("", User(), Cwd(), &rule)) {
      if (l.id == "writer") {
        EXPECT_EQ(l, *p);
      }
      if (l.id == "mine") {
        EXPECT_EQ(l.fallback_model, std::string(textutil::TrimSpace(c.fallback)));
      }
      listed += l.id == "writer" || l.id == "mine";
    }
    EXPECT_EQ(listed, 2u);
    // Taken as written: the user's own copy, a trusted folder, no rule.
    const std::pair<const char*, errs::Result<Profile>> whole[] = {
        {"the user's own", Load("mine", "", User(), Cwd(), &rule)},
        {"a trusted folder", Load("writer", "", User(), Cwd(), &trusted)},
        {"no rule", Load("writer", "", User(), Cwd())},
    };
    for (const auto& [what, w] : whole) {
      ASSERT_TRUE(w) << what << ": " << w.error().Text();
      EXPECT_EQ(w->model, c.model) << what;
      EXPECT_EQ(w->fallback_model, std::string(textutil::TrimSpace(c.fallback))) << what;
      EXPECT_EQ(w->refused, "") << what;
    }
  }
}

// Where a persona link may lead. Each row links a profile's soul.md
// somewhere and says whether the persona is read; what is not read is named
// in passed_over with the file and the reason, never dropped in silence.
TEST_F(ProfileTest, PersonaLinksAreReadInsideTheProjectAndOutOfItOnlyWhereTrusted) {
  TempDir other("profile-dotfiles");  // the user's own files outside the project
  WriteFile(other / "soul.md", "from the dotfiles");
  fs::create_directories(Cwd() + "/.git");
  WriteFile(Cwd() + "/docs/persona.md", "from the repository");
  config::Config trusting;
  trusting.projects.trusted = {Cwd()};
  const config::ProjectModels trusted(trusting);
  const config::ProjectModels untrusted{config::Config{}};
  struct Case {
    const char* name;
    std::string base;    // Project() or User()
    std::string target;  // where soul.md links
    const config::ProjectModels* models;
    std::string want_soul;
    std::string want_why;  // a piece of the warning; empty: none
  } cases[] = {
      {"a project persona linked elsewhere in the repository", Project(), "../../docs/persona.md", &untrusted,
       "from the repository", ""},
      {"a project persona linked to the user's dotfiles, untrusted", Project(), other / "soul.md", &untrusted, "",
       "[projects] trusted"},
      {"the same in a trusted project", Project(), other / "soul.md", &trusted, "from the dotfiles", ""},
      {"the user's own profile linked to their dotfiles", User(), other / "soul.md", &untrusted, "from the dotfiles",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    Put(c.base, id, "soul_file = \"soul.md\"\n");
    fs::create_symlink(c.target, c.base + "/" + id + "/soul.md");
    auto p = Load(id, Project(), User(), Cwd(), c.models);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->soul, c.want_soul);
    if (c.want_why.empty()) {
      EXPECT_EQ(p->passed_over, "");
    } else {
      EXPECT_EQ(p->passed_over.rfind(c.base + "/" + id + "/soul.md is not used as the persona of agent profile \"" +
                                         id + "\": ",
                                     0),
                0u)
          << p->passed_over;
      EXPECT_NE(p->passed_over.find(c.want_why), std::string::npos) << p->passed_over;
    }
  }
}

TEST_F(ProfileTest, AnotherAccountsPersonaIsPassedOverAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  Put(Project(), "writer", "soul_file = \"soul.md\"\n", "soul.md", "planted voice");
  ASSERT_EQ(::chown((Project() + "/writer/soul.md").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  auto p = Load("writer", Project(), User(), Cwd());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->soul, "");
  EXPECT_NE(p->passed_over.find("owned by uid 65534"), std::string::npos) << p->passed_over;
}

}  // namespace
}  // namespace pelmo::agentprofile
