/*
 * Plants files, links, owners and modes in temporary folders and compares the answers of
 * ReadProjectFile and LinkBoundary with what each row expects. Two tests go through RunRows, which
 * builds a project, an outside folder and a home, lets the row's plant change them, reads
 * sub/AGENTS.md and flattens the result to one line with Outcome. The group test calls the gate
 * directly under made-up account files, and the last test checks LinkBoundary alone. Where rows
 * have a home, HOME points at it before the row plants or calls anything.
 */
#include "pkg/platform/project_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/owner.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
// Named: the unity build shares one file with the other tests of the package.
namespace read_gate_test {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::WriteFile;

// The expected reasons spell this number out, so the two must change together.
constexpr uid_t kNobody = 65534;

// lchown changes a link itself and not its target, which the row with another account's link
// needs; a gid of -1 leaves the group as it was. A failed ASSERT here leaves only this helper, and
// the row goes on.
void Own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, static_cast<gid_t>(-1)), 0) << p; }
// chmod sets the bits whatever the umask, where a mode given at creation would be masked; it
// follows links, so it is used on real files and folders.
void Mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// What ReadProjectFile gave, as one comparable line.
std::string Outcome(const errs::Result<std::optional<BoundedFile>>& read) {
  // The two prefixes keep an error of another kind from matching a row that wants "passed over: ".
  if (!read) return (errs::Is(read.error(), kPassedOver) ? "passed over: " : "other error: ") + read.error().Text();
  if (!*read) return "absent";
  return "read: " + (*read)->data;
}

// Each row plants one file the project holds for the prompt, in a project
// (a repository, its own boundary) beside a folder of the user's outside it
// and the user's home with its state folder. The row says what the read
// gives: the text, "absent", or the piece of the reason it is passed over
// with. The fault a row catches is in its name.
struct Case {
  const char* name;
  // Runs once the .git and sub folders, the outside folder and the home's config.toml exist; a row
  // that needs docs gets it from WriteFile.
  std::function<void(const fs::path& proj, const fs::path& outside, const fs::path& home)> plant;
  bool trusted;
  std::string want;  // "read: <text>", "absent", or "passed over: ..." (a piece of it)
};

void RunRows(const std::vector<Case>& cases) {
  TempDir tmp("project-files");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for each row, so modes and owners set by one cannot change the answer of the
    // next.
    const fs::path base = fs::path(tmp.path()) / fmt::format("case{}", ++n);
    const fs::path proj = base / "proj", outside = base / "outside", home = base / "home";
    fs::create_directories(proj / ".git");
    fs::create_directories(proj / "sub");
    fs::create_directories(outside);
    // The key is a marker: if its text turns up in an outcome, a private file was read.
    WriteFile((home / ".pelmo/config.toml").string(), "api_key = \"sk-secret\"\n");
    testkit::ScopedEnv env("HOME", home.string());
    c.plant(proj, outside, home);
    // Ties the boundary passed by hand below to what LinkBoundary derives: from sub the walk up
    // meets proj/.git. Being fatal, a mismatch ends the whole run of rows.
    ASSERT_EQ(LinkBoundary((proj / "sub").string(), ""), proj.string());

    ProjectFileRead r;
    r.path = (proj / "sub/AGENTS.md").string();
    // The same folder that holds the file, so the first ownership walk covers sub alone; proj is
    // judged only when a link leads to another folder inside the boundary.
    r.from = (proj / "sub").string();
    r.boundary = proj.string();
    r.trusted = c.trusted;
    // 1 MiB, far more than a row plants, so the size limit decides no row.
    r.max_bytes = 1 << 20;
    const std::string got = Outcome(ReadProjectFile(r));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // Checked for each row, whatever it wants.
    EXPECT_EQ(got.find("sk-secret"), std::string::npos) << got;
  }
}

TEST(ReadProjectFileTest, OnlyTheUsersOwnFilesAndFoldersAndLinksWithinBounds) {
  RunRows({
      {"the user's own file", [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "sub/AGENTS.md", "own");
       }, false, "read: own"},
      {"nothing there", [](const fs::path&, const fs::path&, const fs::path&) {}, false, "absent"},
      {"a link to nothing", [](const fs::path& p, const fs::path&, const fs::path&) {
         // The entry itself exists, so the first Stat, which does not follow links, succeeds;
         // "absent" has to come from the target's ENOENT.
         fs::create_symlink("gone.md", p / "sub/AGENTS.md");
       }, false, "absent"},
      {"a file anyone may write", [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "sub/AGENTS.md", "planted");
         Mode(p / "sub/AGENTS.md", 0666);
       }, false, "passed over: writable by group or others (mode 0666)"},
      {"a folder on the way anyone may write", [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "sub/AGENTS.md", "planted");
         // The file keeps its own good mode, so the reason begins with "folder ".
         Mode(p / "sub", 0777);
       }, false, "passed over: folder "},
      {"a link inside the project to the user's own file",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "docs/rules.md", "shared rules");
         // Resolved from sub, this is proj/docs/rules.md. That folder differs from sub, so proj
         // and docs are both put to the ownership rule.
         fs::create_symlink("../docs/rules.md", p / "sub/AGENTS.md");
       }, false, "read: shared rules"},
      {"a link inside the project into a folder anyone may write",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "docs/rules.md", "planted");
         // sub and the link pass; only the second walk, from the boundary to the target, meets
         // this folder.
         Mode(p / "docs", 0777);
         fs::create_symlink("../docs/rules.md", p / "sub/AGENTS.md");
       }, false, "/docs: writable by group or others"},
      {"a link out of the project where the user does not trust it",
       [](const fs::path& p, const fs::path& o, const fs::path&) {
         WriteFile(o / "AGENTS.md", "dotfile rules");
         fs::create_symlink(o / "AGENTS.md", p / "sub/AGENTS.md");
       }, false, "passed over: it is a link that leads out of"},
      {"the same link where the user trusts the project",
       [](const fs::path& p, const fs::path& o, const fs::path&) {
         WriteFile(o / "AGENTS.md", "dotfile rules");
         // Trust skips the boundary but not ownership: the outside folder and the target must
         // still pass.
         fs::create_symlink(o / "AGENTS.md", p / "sub/AGENTS.md");
       }, true, "read: dotfile rules"},
      {"a trusted link into the user's state folder",
       [](const fs::path& p, const fs::path&, const fs::path& h) {
         // The private folders are checked before trust is looked at, so trusted cannot open them.
         fs::create_symlink(h / ".pelmo/config.toml", p / "sub/AGENTS.md");
       }, true, "the user's own state folder"},
      {"a trusted link to a file anyone may write",
       [](const fs::path& p, const fs::path& o, const fs::path&) {
         WriteFile(o / "AGENTS.md", "planted");
         // Write is given to others and not to the group (6, 4, 6), so no private group can excuse
         // it.
         Mode(o / "AGENTS.md", 0646);
         fs::create_symlink(o / "AGENTS.md", p / "sub/AGENTS.md");
       }, true, "passed over: writable by group or others (mode 0646)"},
      {"a FIFO", [](const fs::path& p, const fs::path&, const fs::path&) {
         // Mode 0600 passes the ownership rule, leaving the refusal to ReadBounded. Nothing writes
         // to the FIFO, so a plain blocking open for reading would hang the test.
         ASSERT_EQ(::mkfifo((p / "sub/AGENTS.md").c_str(), 0600), 0);
       }, false, "passed over: not a regular file"},
  });
}

// The same, for what another account leaves: those rows need root to give
// a file away.
TEST(ReadProjectFileTest, AnotherAccountsFilesFoldersAndLinksArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  RunRows({
      {"another account's file", [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "sub/AGENTS.md", "planted");
         Own(p / "sub/AGENTS.md", kNobody);
       }, false, "passed over: owned by uid 65534"},
      {"another account's link to a file of the user's inside the project",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "docs/rules.md", "the user's");
         fs::create_symlink("../docs/rules.md", p / "sub/AGENTS.md");
         // Only the link is given away and its target stays the user's, so the refusal must come
         // from the link's own owner.
         Own(p / "sub/AGENTS.md", kNobody);
       }, false, "passed over: a link owned by uid 65534"},
      {"another account's folder on the way", [](const fs::path& p, const fs::path&, const fs::path&) {
         WriteFile(p / "sub/AGENTS.md", "planted");
         // The file inside still belongs to the user; the folder alone is at fault.
         Own(p / "sub", kNobody);
       }, false, "passed over: folder "},
      {"a trusted link to another account's file",
       [](const fs::path& p, const fs::path& o, const fs::path&) {
         WriteFile(o / "AGENTS.md", "planted");
         Own(o / "AGENTS.md", kNobody);
         fs::create_symlink(o / "AGENTS.md", p / "sub/AGENTS.md");
       }, true, "passed over: owned by uid 65534"},
  });
}

// Group write is the owner's own only through their private group: a file
// made group-writable under umask 002 is read, the same file in a group
// others share is not.
TEST(ReadProjectFileTest, GroupWritableOnlyThroughTheOwnersPrivateGroup) {
  TempDir tmp("project-files-group");
  const fs::path proj = fs::path(tmp.path()) / "proj";
  fs::create_directories(proj / ".git");
  WriteFile((proj / "AGENTS.md").string(), "rules");
  // Group write without write for others, so the answer turns on who is in the group.
  Mode(proj / "AGENTS.md", 0664);
  struct stat st {};
  // The group is read back from the file, since a new file may take its folder's group and not the
  // process's.
  ASSERT_EQ(::stat((proj / "AGENTS.md").c_str(), &st), 0);
  // Makes the file's group the user's primary one: uid 1000 and gid 1000 give
  // "me:x:1000:1000::/:/bin/sh".
  const std::string passwd = fmt::format("me:x:{}:{}::/:/bin/sh\n", ::geteuid(), st.st_gid);
  ProjectFileRead r;
  r.path = (proj / "AGENTS.md").string();
  r.from = proj.string();
  r.boundary = proj.string();
  r.max_bytes = 1 << 20;
  struct Case {
    const char* name;
    std::string group;
    std::string want;
  } cases[] = {
      {"the owner's private group", fmt::format("me:x:{}:\n", st.st_gid), "read: rules"},
      {"a group another account belongs to", fmt::format("team:x:{}:me,other\n", st.st_gid),
       "passed over: writable by group or others"},
  };
  TempDir files("project-files-accounts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same in both rows; only the group line differs, so membership alone changes the outcome.
    WriteFile(files / "passwd", passwd);
    WriteFile(files / "group", c.group);
    SetAccountFilesForTesting(files / "passwd", files / "group");
    // Kept in a string so that the account files are set again before the expectation, with no
    // early return between the two calls.
    const std::string got = Outcome(ReadProjectFile(r));
    SetAccountFilesForTesting("", "");
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// The boundary is the nearer of the repository root and the folder holding
// the project's state folder, and never the home folder or above it.
TEST(LinkBoundaryTest, NearerOfRepositoryRootAndStateFolderNeverHome) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> plant;
    std::string cwd;        // relative to base
    std::string state_dir;  // relative to base; empty: none
    std::string want;       // relative to base; empty: no boundary
  };
  const Case cases[] = {
      {"a repository alone", [](const fs::path& b) { fs::create_directories(b / "ws/repo/.git"); }, "ws/repo/src",
       "", "ws/repo"},
      {"a repository inside a workspace with a state folder: the repository",
       [](const fs::path& b) {
         // The state folder's parent, ws, does not lie inside ws/repo, so the repository stays the
         // nearer.
         fs::create_directories(b / "ws/.pelmo");
         fs::create_directories(b / "ws/repo/.git");
       },
       "ws/repo", "ws/.pelmo", "ws/repo"},
      {"a state folder inside the repository: the state folder's",
       [](const fs::path& b) {
         // Here the state folder's parent, ws/repo/sub, lies inside the repository and replaces
         // it.
         fs::create_directories(b / "ws/repo/.git");
         fs::create_directories(b / "ws/repo/sub/.pelmo");
       },
       "ws/repo/sub/x", "ws/repo/sub/.pelmo", "ws/repo/sub"},
      {"the user's own state folder holds no project",
       [](const fs::path& b) {
         fs::create_directories(b / "home/.pelmo");
         fs::create_directories(b / "home/notes");
       },
       "home/notes", "home/.pelmo", ""},
      {"a home kept as a repository", [](const fs::path& b) {
         // The walk up from proj stops at home, which is refused as a boundary, and no state
         // folder offers a nearer one.
         fs::create_directories(b / "home/.git");
         fs::create_directories(b / "home/src/proj");
       }, "home/src/proj", "", ""},
      {"a project of its own inside a home kept as a repository",
       [](const fs::path& b) {
         // The project's state folder narrows the boundary from home to proj before the home
         // check, so the answer is not empty.
         fs::create_directories(b / "home/.git");
         fs::create_directories(b / "home/src/proj/.pelmo");
       },
       "home/src/proj", "home/src/proj/.pelmo", "home/src/proj"},
  };
  TempDir tmp("link-boundary");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = fs::path(tmp.path()) / fmt::format("case{}", ++n);
    fs::create_directories(base / "home");
    testkit::ScopedEnv env("HOME", (base / "home").string());
    c.plant(base);
    // After planting, for rows whose plant leaves the working folder out, such as ws/repo/src.
    fs::create_directories(base / c.cwd);
    // Empty must stay empty: base / "" is base with a trailing slash, which LinkBoundary would
    // take for a state folder. The expected value below is guarded the same way.
    const std::string state = c.state_dir.empty() ? "" : (base / c.state_dir).string();
    const std::string got = LinkBoundary((base / c.cwd).string(), state);
    EXPECT_EQ(got, c.want.empty() ? "" : (base / c.want).string());
  }
}

}  // namespace read_gate_test
}  // namespace pelmo::platform
