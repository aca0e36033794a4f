#include "pkg/instructions/instructions.h"


#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::instructions {
namespace {

namespace fs = std::filesystem;

// The state folder a session in cwd uses when cwd is its own project.
std::string StateOf(const std::string& cwd) { return (fs::path(cwd) / ".pelmo").string(); }
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

class InstructionsTest : public ::testing::Test {
 protected:
  // tmp/r0/r1/.../r<n-1>: a chain of nested directories; gives the deepest.
  std::string Nest(int n) {
    std::string p = tmp_.path();
    for (int i = 0; i < n; ++i) p += "/r" + std::to_string(i);
    fs::create_directories(p);
    return p;
  }
  static std::string Up(const std::string& p, int levels) {
    fs::path d(p);
    for (int i = 0; i < levels; ++i) d = d.parent_path();
    return d.string();
  }
  TempDir tmp_;
};

TEST_F(InstructionsTest, WalkStopsAtRepositoryRoot) {
  std::string cwd = Nest(3);
  WriteFile(cwd + "/AGENTS.md", "  near  \n");
  WriteFile(Up(cwd, 1) + "/CLAUDE.md", "root");
  fs::create_directories(Up(cwd, 1) + "/.git");
  WriteFile(Up(cwd, 2) + "/AGENTS.md", "beyond the root");
  EXPECT_EQ(LoadRaw(cwd), "near\n\n---\n\nroot");

  // A .git file (a worktree) stops the walk too.
  fs::remove_all(Up(cwd, 1) + "/.git");
  WriteFile(Up(cwd, 1) + "/.git", "gitdir: elsewhere");
  EXPECT_EQ(LoadRaw(cwd), "near\n\n---\n\nroot");
}

TEST_F(InstructionsTest, EmptyAgentsHidesClaudeAndDirectoryCountsAsUnreadable) {
  std::string cwd = Nest(2);
  fs::create_directories(cwd + "/.git");
  WriteFile(cwd + "/AGENTS.md", "\n\n");
  WriteFile(cwd + "/CLAUDE.md", "hidden");
  EXPECT_EQ(LoadRaw(cwd), "");
  fs::remove(cwd + "/AGENTS.md");
  fs::create_directories(cwd + "/AGENTS.md");  // not a readable file
  EXPECT_EQ(LoadRaw(cwd), "hidden");
}

// A cloned project can plant any kind of file under the instruction names.
// Each row is one such planting in a repository "repo" beside a file of the
// user's; the text that reaches the prompt is what the row says.
TEST_F(InstructionsTest, PlantedFilesNeitherLeakHangNorOverrun) {
  struct Case {
    const char* row;
    std::function<void(const std::string& repo, const std::string& user)> plant;
    std::string want;  // LoadRaw of repo/sub
  };
  const Case cases[] = {
      {"AGENTS.md links to the user's config", [](const std::string& r, const std::string& u) {
         fs::create_symlink(u + "/config.toml", r + "/sub/AGENTS.md");
       }, ""},
      {"a refused AGENTS.md leaves CLAUDE.md to speak", [](const std::string& r, const std::string& u) {
         fs::create_symlink(u + "/config.toml", r + "/sub/AGENTS.md");
         WriteFile(r + "/sub/CLAUDE.md", "claude rules");
       }, "claude rules"},
      {"a link that stays inside the repository", [](const std::string& r, const std::string&) {
         WriteFile(r + "/docs/rules.md", "shared rules");
         fs::create_symlink("../docs/rules.md", r + "/sub/AGENTS.md");
       }, "shared rules"},
      {"a link to /dev/zero", [](const std::string& r, const std::string&) {
         fs::create_symlink("/dev/zero", r + "/sub/AGENTS.md");
       }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string base = tmp_.path() + "/case" + std::to_string(++n);
    const std::string repo = base + "/repo", user = base + "/user";
    fs::create_directories(repo + "/.git");
    fs::create_directories(repo + "/sub");
    fs::create_directories(user);
    WriteFile(user + "/config.toml", "api_key = \"sk-secret\"\n");
    c.plant(repo, user);
    EXPECT_EQ(LoadRaw(repo + "/sub"), c.want);
  }
  // A FIFO is passed over at once, never waited on for a writer.
  const std::string repo = tmp_.path() + "/fifo-repo";
  fs::create_directories(repo + "/.git");
  std::string got = "not run";
  ASSERT_TRUE(testkit::ReturnsBesideFifo(repo + "/AGENTS.md", [&] { got = LoadRaw(repo); }))
      << "the walk waited on the FIFO";
  EXPECT_EQ(got, "");
}

// The folder links may resolve inside is the project's own: the folder
// holding its state folder, else its repository root, but never the home
// folder or above it (a home kept as a dotfiles repository holds the user's
// keys), and nothing under the user's state folder is read at all. Each row
// plants files under a scratch home that is a git repository, with a
// project under it; the text the walk from the row's folder gives is what
// the row says.
TEST_F(InstructionsTest, LinksStayInsideTheProjectsOwnFolderNeverTheHomeFolder) {
  struct Case {
    const char* row;
    std::function<void(const fs::path& home, const fs::path& proj)> plant;
    std::string from;  // the working folder, relative to home
    std::string want;
  };
  const Case cases[] = {
      {"a project without a .git of its own links to the user's config",
       [](const fs::path&, const fs::path& proj) {
         fs::create_symlink("../../.pelmo/config.toml", proj / "AGENTS.md");
       },
       "src/proj", ""},
      {"the same with a state folder of its own",
       [](const fs::path&, const fs::path& proj) {
         fs::create_directories(proj / ".pelmo");
         fs::create_symlink("../../.pelmo/config.toml", proj / "AGENTS.md");
       },
       "src/proj", ""},
      {"a link to another file of the home folder",
       [](const fs::path& home, const fs::path& proj) {
         WriteFile((home / "notes.md").string(), "private notes");
         fs::create_symlink("../../notes.md", proj / "AGENTS.md");
       },
       "src/proj", ""},
      {"a link inside a project with its own state folder",
       [](const fs::path&, const fs::path& proj) {
         fs::create_directories(proj / ".pelmo");
         WriteFile((proj / "docs/rules.md").string(), "shared rules");
         fs::create_directories(proj / "sub");
         fs::create_symlink("../docs/rules.md", proj / "sub/AGENTS.md");
       },
       "src/proj/sub", "shared rules"},
      {"the home folder's own instructions are read, a link into its state folder is not",
       [](const fs::path& home, const fs::path& proj) {
         WriteFile((home / "CLAUDE.md").string(), "home rules");
         fs::create_symlink(".pelmo/config.toml", home / "AGENTS.md");
         WriteFile((proj / "AGENTS.md").string(), "project rules");
       },
       "src/proj", "project rules\n\n---\n\nhome rules"},
      {"nothing under the user's state folder is an instruction file",
       [](const fs::path& home, const fs::path&) {
         WriteFile((home / ".pelmo/agents/x/AGENTS.md").string(), "from the state folder");
       },
       ".pelmo/agents/x", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const fs::path home = fs::path(tmp_.path()) / ("home" + std::to_string(++n));
    const fs::path proj = home / "src/proj";
    fs::create_directories(home / ".git");
    fs::create_directories(proj);
    WriteFile((home / ".pelmo/config.toml").string(), "api_key = \"sk-secret\"\n");
    testkit::ScopedEnv env("HOME", home.string());
    c.plant(home, proj);
    const fs::path from = home / c.from;
    // The state folder the session resolved: the project's own, else the user's.
    const std::string state = fs::is_directory(proj / ".pelmo") ? (proj / ".pelmo").string() : (home / ".pelmo").string();
    EXPECT_EQ(LoadRaw(from.string(), state), c.want);
    EXPECT_EQ(Load(from.string(), state).raw, c.want);
  }
}

// What exists and is not taken is named, file and reason, once each; a
// folder others may write ends the walk's trust for everything above it;
// a link out of the project is followed only in a folder the user trusts.
TEST_F(InstructionsTest, WhatIsPassedOverIsNamedWithItsReason) {
  TempDir dotfiles("instructions-dotfiles");
  WriteFile(dotfiles / "AGENTS.md", "dotfile rules");
  struct Case {
    const char* row;
    std::function<void(const fs::path& repo)> plant;
    bool trust;
    std::string want;                  // LoadRaw of repo/a/b
    std::vector<std::string> passed;   // each "<file relative to repo>: <a piece of the reason>"
  };
  const Case cases[] = {
      {"a folder anyone may write, with files in it and above it",
       [](const fs::path& r) {
         WriteFile((r / "a/b/AGENTS.md").string(), "near");
         WriteFile((r / "a/AGENTS.md").string(), "in the shared folder");
         WriteFile((r / "CLAUDE.md").string(), "above it");
         fs::permissions(r / "a", fs::perms::all, fs::perm_options::replace);
       },
       false,
       "near",
       {"a/AGENTS.md: writable by group or others (mode 0777)", "CLAUDE.md: writable by group or others (mode 0777)"}},
      {"a link out of the project, untrusted: CLAUDE.md beside it speaks",
       [&](const fs::path& r) {
         fs::create_symlink(dotfiles / "AGENTS.md", r / "a/b/AGENTS.md");
         WriteFile((r / "a/b/CLAUDE.md").string(), "claude rules");
       },
       false, "claude rules", {"a/b/AGENTS.md: it is a link that leads out of"}},
      {"the same link in a trusted folder",
       [&](const fs::path& r) {
         fs::create_symlink(dotfiles / "AGENTS.md", r / "a/b/AGENTS.md");
         WriteFile((r / "a/b/CLAUDE.md").string(), "claude rules");
       },
       true, "dotfile rules", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const fs::path repo = fs::path(tmp_.path()) / ("repo" + std::to_string(++n));
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "a/b");
    c.plant(repo);
    const TrustFunc trusts = [&](const std::string&) { return c.trust; };
    std::vector<std::string> passed;
    EXPECT_EQ(LoadRaw((repo / "a/b").string(), "", trusts, &passed), c.want);
    ASSERT_EQ(passed.size(), c.passed.size()) << ::testing::PrintToString(passed);
    for (size_t i = 0; i < passed.size(); ++i) {
      const std::string& want = c.passed[i];
      const std::string file = (repo / want.substr(0, want.find(':'))).string();
      EXPECT_EQ(passed[i].rfind(file + " is not used as project instructions: ", 0), 0u) << passed[i];
      EXPECT_NE(passed[i].find(want.substr(want.find(':') + 2)), std::string::npos) << passed[i];
    }
    EXPECT_EQ(Load((repo / "a/b").string(), "", trusts).passed_over, passed);
    fs::permissions(repo / "a", fs::perms::owner_all, fs::perm_options::replace);
  }
}

// A huge instruction file is read only as far as the summary needs, and the
// text says how much was left out.
TEST_F(InstructionsTest, AHugeFileIsReadOnlyInPart) {
  std::string cwd = Nest(1);
  fs::create_directories(cwd + "/.git");
  WriteFile(cwd + "/AGENTS.md", "Rules.\n");
  fs::resize_file(cwd + "/AGENTS.md", 200u << 20);  // sparse: cheap to make
  const std::string raw = LoadRaw(cwd);
  EXPECT_LT(raw.size(), static_cast<size_t>(kMaxFileBytes) + 200);
  EXPECT_NE(raw.find(fmt::format("AGENTS.md cut: the first {} of its {} bytes are kept", kMaxFileBytes, 200u << 20)),
            std::string::npos)
      << raw.substr(raw.size() - 200);
}

TEST_F(InstructionsTest, WalkVisitsEightDirectories) {
  std::string cwd = Nest(9);
  WriteFile(Up(cwd, 7) + "/AGENTS.md", "eighth");
  WriteFile(Up(cwd, 8) + "/AGENTS.md", "ninth");
  EXPECT_EQ(LoadRaw(cwd), "eighth");
}

TEST_F(InstructionsTest, LimitAndCut) {
  std::string cwd = Nest(1);
  fs::create_directories(cwd + "/.git");
  struct Case {
    const char* name;
    std::string raw;
    std::string want_kept;  // the text before the marker; empty: used whole
  } cases[] = {
      {"exactly the limit is used whole", std::string(8192, 'a'), ""},
      {"one byte over is cut", std::string(8193, 'a'), std::string(8192, 'a')},
      {"character spanning the limit is dropped whole", std::string(8190, 'a') + "中文", std::string(8190, 'a')},
  };
  for (const auto& c : cases) {
    WriteFile(cwd + "/AGENTS.md", c.raw);
    LoadResult r = Load(cwd, StateOf(cwd));
    EXPECT_EQ(r.raw, c.raw) << c.name;
    EXPECT_EQ(r.cache_file, cwd + "/.pelmo/agents_cache.json");
    if (c.want_kept.empty()) {
      EXPECT_EQ(r.text, c.raw) << c.name;
      EXPECT_FALSE(r.needs_summary) << c.name;
    } else {
      EXPECT_TRUE(r.needs_summary) << c.name;
      EXPECT_EQ(r.text, c.want_kept + "\n\n[... 项目指令过长，本次已临时截断；后台正在生成精简版，下次启动生效 ...]")
          << c.name;
      EXPECT_TRUE(textutil::ValidUTF8(r.text)) << c.name;
    }
  }
  WriteFile(cwd + "/AGENTS.md", "");
  LoadResult none = Load(cwd, StateOf(cwd));
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.needs_summary);
}

TEST_F(InstructionsTest, SummaryIsCachedAndInvalidatedByEdits) {
  std::string cwd = Nest(1);
  fs::create_directories(cwd + "/.git");
  std::string raw(9000, 'x');
  WriteFile(cwd + "/AGENTS.md", raw);
  LoadResult first = Load(cwd, StateOf(cwd));
  ASSERT_TRUE(first.needs_summary);

  std::string got_system, got_user;
  int64_t got_max = 0;
  SummariseFunc fake = [&](const kit::Context& ctx, const std::string& system, const std::string& user,
                           int64_t max_tokens) -> errs::Result<std::string> {
    EXPECT_TRUE(ctx.Deadline().has_value()) << "the summary runs under its own limit";
    got_system = system;
    got_user = user;
    got_max = max_tokens;
    return std::string("  short version  ");
  };
  ASSERT_TRUE(SummariseAndCache(kit::Context::Background(), first.raw, first.cache_file, fake));
  EXPECT_EQ(got_system.rfind("You are a concise technical editor.", 0), 0u);
  EXPECT_EQ(got_user, "Project instructions to compress:\n\n" + raw);
  EXPECT_EQ(got_max, 16000);

  nlohmann::ordered_json cache = nlohmann::ordered_json::parse(ReadFile(first.cache_file));
  std::vector<std::string> keys;
  for (auto it = cache.begin(); it != cache.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "summary", "updated_at"}));
  EXPECT_EQ(cache["hash"], HashStr(raw));
  EXPECT_EQ(cache["summary"], "  short version  ");
  EXPECT_EQ(cache["updated_at"].get<std::string>().back(), 'Z');

  LoadResult second = Load(cwd, StateOf(cwd));
  EXPECT_EQ(second.text, "  short version  ") << "the summary is used untrimmed";
  EXPECT_FALSE(second.needs_summary);

  WriteFile(cwd + "/AGENTS.md", raw + "y");
  EXPECT_TRUE(Load(cwd, StateOf(cwd)).needs_summary) << "an edit changes the hash";
}

TEST_F(InstructionsTest, BadCachesAreIgnored) {
  std::string cwd = Nest(1);
  fs::create_directories(cwd + "/.git");
  std::string raw(9000, 'x');
  WriteFile(cwd + "/AGENTS.md", raw);
  std::string cache = cwd + "/.pelmo/agents_cache.json";
  fs::create_directories(cwd + "/.pelmo");
  const std::string h = HashStr(raw);
  for (const std::string& text : {std::string(R"({"hash":")") + h + R"(","summary":" \n\t","updated_at":"x"})",
                                  std::string(R"({"hash":")") + h + R"(","summary":"ok)",
                                  std::string(R"({"hash":")") + h + R"(","summary":"ok","updated_at":"soon"})",
                                  std::string(R"({"hash":")") + h + R"(","summary":"ok","updated_at":7})",
                                  std::string(R"({"hash":"other","summary":"ok"})"),
                                  std::string(R"(["not an object"])")}) {
    WriteFile(cache, text);
    EXPECT_TRUE(Load(cwd, StateOf(cwd)).needs_summary) << text;
  }
  // A record without a time, or with a null one, is still a record.
  for (const std::string& text : {std::string(R"({"hash":")") + h + R"(","summary":"ok"})",
                                  std::string(R"({"hash":")") + h + R"(","summary":"ok","updated_at":null})",
                                  std::string(R"({"hash":")") + h +
                                      R"(","summary":"ok","updated_at":"2026-12-14T21:19:52.5Z"})"}) {
    WriteFile(cache, text);
    LoadResult r = Load(cwd, StateOf(cwd));
    EXPECT_FALSE(r.needs_summary) << text;
    EXPECT_EQ(r.text, "ok") << text;
  }
}

TEST_F(InstructionsTest, FailedSummaryWritesNothing) {
  std::string cache = tmp_ / "sub/.pelmo/agents_cache.json";
  SummariseFunc failing = [](const kit::Context&, const std::string&, const std::string&,
                             int64_t) -> errs::Result<std::string> { return errs::Fail("model down"); };
  auto st = SummariseAndCache(kit::Context::Background(), "raw", cache, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "model down");
  EXPECT_FALSE(fs::exists(cache));
}

TEST(HashStrTest, KnownDigests) {
  EXPECT_EQ(HashStr(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashStr("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelmo::instructions
