#include "pkg/platform/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "pkg/platform/platform.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

class UserConfigDirTest : public ::testing::Test {
 protected:
  void TearDown() override { SetUserConfigDir(""); }
  testkit::ScopedEnv home_ = testkit::ScopedEnv::Saving("HOME");
};

TEST_F(UserConfigDirTest, OverrideIsUsedAsGivenElseHomeDotPelmo) {
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(UserConfigDir(), "/home/someone/.pelmo");

  // --config-dir D means D itself holds config.toml, not D/.pelmo.
  SetUserConfigDir("/srv/pelmo-conf");
  EXPECT_EQ(UserConfigDir(), "/srv/pelmo-conf");
  // The daemon's state stays in the home directory whatever the override.
  EXPECT_EQ(HomeStateDir(), "/home/someone/.pelmo");

  SetUserConfigDir("");
  EXPECT_EQ(UserConfigDir(), "/home/someone/.pelmo");
}

TEST_F(UserConfigDirTest, EmptyOrMissingHomeFallsBackToTheAccount) {
  passwd* pw = ::getpwuid(::getuid());
  std::string account = (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) ? pw->pw_dir : ".";
  ::setenv("HOME", "", 1);
  EXPECT_EQ(Current().HomeDir(), account);
  ::unsetenv("HOME");
  EXPECT_EQ(Current().HomeDir(), account);
}

TEST_F(UserConfigDirTest, NoHomeAnywhereGivesRelativeDotPelmo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account";
  // A child becomes a user id with no passwd entry, so both sources fail.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    const uid_t nobody_known = 54321;
    if (::getpwuid(nobody_known) != nullptr) ::_exit(3);
    if (::setgid(nobody_known) != 0 || ::setuid(nobody_known) != 0) ::_exit(4);
    if (Current().HomeDir() != ".") ::_exit(1);
    if (UserConfigDir() != ".pelmo") ::_exit(2);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 3) GTEST_SKIP() << "uid 54321 has an account here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: HomeDir not \".\"; 2: UserConfigDir not \".pelmo\"";
}

// A tree under a fresh temp dir; '/' ends a directory, anything else is a file.
void Make(const std::string& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    fs::path p = fs::path(root) / e;
    if (e.back() == '/') {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      testkit::WriteFile(p.string(), "x");
    }
  }
}

// The search with no folder trusted and no fallback.
std::string ProjectConfigDir(const std::string& start) { return FindProjectConfigDir(start, {}).dir; }

// Account files in which the test's own user has a private group (its
// effective gid) and gid 65534 is no one's private group, put back when the
// test ends.
class PrivateGroupFiles {
 public:
  PrivateGroupFiles() : dir_("dirs-accounts") {
    EXPECT_TRUE(testkit::WriteFile(dir_ / "passwd", fmt::format("me:x:{}:{}::/:/bin/sh\n", ::geteuid(), ::getegid())));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "group", fmt::format("me:x:{}:\nnogroup:x:65534:a,b\n", ::getegid())));
    SetAccountFilesForTesting(dir_ / "passwd", dir_ / "group");
  }
  ~PrivateGroupFiles() { SetAccountFilesForTesting("", ""); }

 private:
  TempDir dir_;
};

bool AncestorHasPelmo(const fs::path& dir) {
  for (fs::path p = dir; ; p = p.parent_path()) {
    if (fs::is_directory(p / ".pelmo")) return true;
    if (p == p.parent_path()) return false;
  }
}

// Folders compared by whole names: a sibling whose name extends the
// folder's is not beneath it, and spellings of one path are one path.
TEST(PathBeneathTest, WholeElementsOfCleanAbsolutePaths) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(AbsolutePath(""), cwd);
  EXPECT_EQ(AbsolutePath("a/./b/"), cwd + "/a/b");
  EXPECT_EQ(AbsolutePath("/p/x/../.pelmo//"), "/p/.pelmo");
  struct Row {
    const char* folder;
    const char* path;
    bool beneath;
  } rows[] = {
      {"/p/.pelmo", "/p/.pelmo", true},         {"/p/.pelmo", "/p/.pelmo/config.toml", true},
      {"/p/.pelmo", "/p/.pelmorc", false},      {"/p/.pelmo", "/p/.pelmo-old/x", false},
      {"/p/.pelmo", "/p", false},               {"/", "/p", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PathBeneath(AbsolutePath(r.folder), AbsolutePath(r.path)), r.beneath) << r.folder << " " << r.path;
  }
}

TEST(ProjectConfigDirTest, FindsNearestDirectoryUpward) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    const char* start;
    const char* want;  // relative to the temp root
  } cases[] = {
      // a/.pelmo present, a/b/.pelmo absent.
      {"parent has it", {"a/.pelmo/", "a/b/"}, "a/b", "a/.pelmo"},
      {"start has it", {"a/b/.pelmo/"}, "a/b", "a/b/.pelmo"},
      {"nearest wins", {".pelmo/", "a/.pelmo/", "a/b/c/"}, "a/b/c", "a/.pelmo"},
      // A .pelmo file at a nearer level must not stop the walk.
      {"file passed over", {"a/.pelmo/", "a/b/.pelmo"}, "a/b", "a/.pelmo"},
      {"trailing slash", {"a/.pelmo/", "a/b/"}, "a/b/", "a/.pelmo"},
      {"dot segments", {"a/.pelmo/", "a/b/c/"}, "a/b/./c/..", "a/.pelmo"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Make(tmp.path(), c.tree);
    EXPECT_EQ(ProjectConfigDir(tmp / c.start), tmp / c.want) << c.name;
  }
}

TEST(ProjectConfigDirTest, NoneFoundGivesStartDotPelmo) {
  TempDir tmp;
  if (AncestorHasPelmo(tmp.path())) GTEST_SKIP() << "a .pelmo directory sits above the temp dir";
  Make(tmp.path(), {"a/b/", "a/.pelmo"});  // only a file
  EXPECT_EQ(ProjectConfigDir(tmp / "a/b"), tmp / "a/b/.pelmo");
  EXPECT_FALSE(fs::exists(tmp / "a/b/.pelmo")) << "nothing is created";
}

TEST(ProjectConfigDirTest, RelativeStartWalksUpToTheCurrentDirectory) {
  TempDir tmp;
  Make(tmp.path(), {".pelmo/", "a/b/"});
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  std::string found = ProjectConfigDir("a/b");
  fs::remove(tmp / ".pelmo");
  std::string none_found = ProjectConfigDir("a/b");
  fs::current_path(old);
  EXPECT_EQ(found, ".pelmo");
  EXPECT_EQ(none_found, "a/b/.pelmo");
}

// Another account, for folders and files that must not pass as ours, and a
// group that is no one's private group.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// One entry of a tree that CheckOwnedByUs looks at: a folder ('/' at the
// end), a file, or a link (target set), with its mode and owner. Made in
// order, so a parent comes before what it holds.
struct Node {
  std::string path;
  mode_t mode = 0700;
  uid_t owner = 0;  // 0: the test's own effective user
  std::string target = "";
  gid_t group = 0;  // 0: the test's own effective group (its private group)
};

void MakeNodes(const std::string& root, const std::vector<Node>& nodes) {
  for (const auto& n : nodes) {
    const std::string p = root + "/" + n.path;
    const uid_t owner = n.owner == 0 ? ::geteuid() : n.owner;
    if (!n.target.empty()) {
      ASSERT_EQ(::symlink(n.target.c_str(), p.c_str()), 0) << p;
      ASSERT_EQ(::lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0) << p;
      continue;
    }
    if (n.path.back() == '/') {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else {
      ASSERT_TRUE(testkit::WriteFile(p, "x")) << p;
    }
    // chmod after mkdir: the umask would take write bits off.
    ASSERT_EQ(::chmod(p.c_str(), n.mode), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), owner, n.group == 0 ? ::getegid() : n.group), 0) << p;
  }
}

// Each row would catch a way another local account could hand pelmo a
// project state folder or file of its choosing.
TEST(CheckOwnedByUsTest, OnlyTheUsersOwnUnsharedEntriesPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another account";
  PrivateGroupFiles accounts;
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    const char* path;
    const char* why;  // empty: passes; else text the error holds
  } cases[] = {
      {"own private folder", {{"d/", 0700}}, "d", ""},
      {"own folder others may read", {{"d/", 0755}}, "d", ""},
      {"another account's folder", {{"d/", 0700, kNobody}}, "d", "owned by uid 65534, not by this user"},
      {"folder its shared group may write", {{"d/", 0770, 0, "", kNoGroup}}, "d",
       "writable by group or others (mode 0770"},
      {"folder its owner's private group may write (umask 002)", {{"d/", 0775}}, "d", ""},
      {"others-writable folder", {{"d/", 0707}}, "d", "writable by group or others (mode 0707)"},
      {"shared sticky folder itself", {{"d/", 01777}}, "d", "mode 1777"},
      {"own file", {{"f", 0644}}, "f", ""},
      {"file its shared group may write", {{"f", 0664, 0, "", kNoGroup}}, "f", "mode 0664"},
      {"file its owner's private group may write (umask 002)", {{"f", 0664}}, "f", ""},
      {"another account's file", {{"f", 0600, kNobody}}, "f", "owned by uid 65534"},
      {"own link to own folder", {{"d/", 0700}, {"l", 0, 0, "d"}}, "l", ""},
      {"link another account made", {{"d/", 0700}, {"l", 0, kNobody, "d"}}, "l", "a link owned by uid 65534"},
      {"own link to another's folder", {{"d/", 0700, kNobody}, {"l", 0, 0, "d"}}, "l", "owned by uid 65534"},
      {"own link to a shared folder", {{"d/", 0777}, {"l", 0, 0, "d"}}, "l", "mode 0777"},
      {"nothing there", {}, "none", ""},
      {"dangling own link", {{"l", 0, 0, "gone"}}, "l", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    MakeNodes(tmp.path(), c.nodes);
    auto got = CheckOwnedByUs(tmp / c.path);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(ProjectConfigDirTest, PassesOverFoldersThatAreNotTheUsersAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another account";
  PrivateGroupFiles accounts;
  struct Case {
    const char* name;
    std::vector<Node> nodes;  // the temp root holds an own .pelmo besides
    const char* start;
    const char* want;        // relative to the temp root
    const char* passed_why;  // empty: nothing passed over; else what the one sentence holds
    bool trusted = false;    // the temp root is under [projects] trusted
  } cases[] = {
      {"own folder above", {{"a/", 0755}, {"a/.pelmo/"}, {"a/b/", 0755}}, "a/b", "a/.pelmo", ""},
      {"another account's folder above",
       {{"a/", 0755}, {"a/.pelmo/", 0700, kNobody}, {"a/b/", 0755}}, "a/b", ".pelmo", "owned by uid 65534"},
      {"folder above its shared group may write",
       {{"a/", 0755}, {"a/.pelmo/", 0775, 0, "", kNoGroup}, {"a/b/", 0755}}, "a/b", ".pelmo", "mode 0775"},
      {"folder above of umask 002 in the user's private group", {{"a/", 0755}, {"a/.pelmo/", 0775}, {"a/b/", 0755}},
       "a/b", "a/.pelmo", ""},
      {"world-writable folder above", {{"a/", 0755}, {"a/.pelmo/", 0777}, {"a/b/", 0755}}, "a/b", ".pelmo",
       "mode 0777"},
      {"another account's folder at the start", {{"a/", 0755}, {"a/.pelmo/", 0700, kNobody}}, "a", ".pelmo",
       "owned by uid 65534"},
      // /tmp: anyone may make a folder, only its maker may remove it.
      {"own folder in a shared sticky folder",
       {{"tmp/", 01777}, {"tmp/me/", 0755}, {"tmp/me/.pelmo/"}, {"tmp/me/repo/", 0755}}, "tmp/me/repo",
       "tmp/me/.pelmo", ""},
      {"another account's folder in a shared sticky folder",
       {{"tmp/", 01777}, {"tmp/.pelmo/", 0755, kNobody}, {"tmp/repo/", 0755}}, "tmp/repo", ".pelmo",
       "owned by uid 65534"},
      // A checkout can hold the link: it would carry the user's state wherever it leads.
      {"own link to own folder, folder not trusted",
       {{"a/", 0755}, {"real/"}, {"a/.pelmo", 0, 0, "../real"}, {"a/b/", 0755}}, "a/b", ".pelmo",
       "it is a symbolic link, taken only in a folder under [projects] trusted"},
      {"own link to own folder in a trusted folder",
       {{"a/", 0755}, {"real/"}, {"a/.pelmo", 0, 0, "../real"}, {"a/b/", 0755}}, "a/b", "a/.pelmo", "", true},
      {"own link in a trusted folder to a folder others may write",
       {{"a/", 0755}, {"real/", 0777}, {"a/.pelmo", 0, 0, "../real"}, {"a/b/", 0755}}, "a/b", ".pelmo",
       "mode 0777", true},
      {"link another account made",
       {{"a/", 0777}, {"real/"}, {"a/.pelmo", 0, kNobody, "../real"}, {"a/b/", 0755}}, "a/b", ".pelmo",
       "a link owned by uid 65534"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / ".pelmo").c_str(), 0700), 0);
    MakeNodes(tmp.path(), c.nodes);
    ProjectDirRules rules;
    if (c.trusted) rules.trusted = {tmp.path()};
    const ProjectDirSearch got = FindProjectConfigDir(tmp / c.start, rules);
    EXPECT_EQ(got.dir, tmp / c.want) << c.name;
    if (std::string(c.passed_why).empty()) {
      EXPECT_TRUE(got.passed_over.empty()) << c.name << ": " << got.passed_over.front();
    } else {
      ASSERT_EQ(got.passed_over.size(), 1u) << c.name;
      EXPECT_NE(got.passed_over[0].find(c.passed_why), std::string::npos) << c.name << ": " << got.passed_over[0];
      // The sentence names the folder, so the user knows which one.
      EXPECT_NE(got.passed_over[0].find(tmp.path()), std::string::npos) << c.name << ": " << got.passed_over[0];
    }
  }
}

// With nothing acceptable the answer is start/.pelmo, to be made; but when
// that is the very folder passed over, a folder of the user's own stands in
// for it, never the other account's.
TEST(ProjectConfigDirTest, WithNoAcceptableFolderTheUsersOwnStandsInForTheStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another account";
  TempDir tmp;
  if (AncestorHasPelmo(tmp.path())) GTEST_SKIP() << "a .pelmo directory sits above the temp dir";
  SetUserConfigDir(tmp / "user");
  MakeNodes(tmp.path(), {{"a/", 0755}, {"a/.pelmo/", 0777}, {"a/b/", 0755}, {"a/b/.pelmo/", 0700, kNobody},
                         {"a/c/", 0755}});
  struct Case {
    const char* start;
    std::string want;
    size_t passed;
  } cases[] = {
      {"a/b", tmp / "user/elsewhere/" + UniqueFileName(tmp / "a/b"), 2},
      {"a", tmp / "user/elsewhere/" + UniqueFileName(tmp / "a"), 1},
      {"a/c", tmp / "a/c/.pelmo", 1},  // not there yet: the user's to make
  };
  for (const auto& c : cases) {
    const ProjectDirSearch got = FindProjectConfigDir(tmp / c.start, {.fallback_parent = tmp / "user/elsewhere"});
    EXPECT_EQ(got.dir, c.want) << c.start;
    EXPECT_EQ(got.passed_over.size(), c.passed) << c.start;
  }
  SetUserConfigDir("");
}

// The stand-in folder is named after the whole path of the start: a start
// deep enough that the name would pass what a file-name element holds
// still gets a folder that can be made (a 95-byte path once left the log,
// the scheduler and the skills without one).
TEST(ProjectConfigDirTest, AStandInForADeepStartIsAFolderThatCanBeMade) {
  TempDir tmp;
  if (AncestorHasPelmo(tmp.path())) GTEST_SKIP() << "a .pelmo directory sits above the temp dir";
  const std::string deep = "d" + std::string(100, 'x') + "/";
  MakeNodes(tmp.path(), {{deep, 0755}, {deep + ".pelmo/", 0777}, {"elsewhere/", 0700}});
  const std::string start = tmp / deep.substr(0, deep.size() - 1);
  const ProjectDirSearch got = FindProjectConfigDir(start, {.fallback_parent = tmp / "elsewhere"});
  ASSERT_EQ(got.passed_over.size(), 1u) << "the world-writable .pelmo";
  EXPECT_EQ(fs::path(got.dir).parent_path(), fs::path(tmp / "elsewhere"));
  EXPECT_LE(fs::path(got.dir).filename().string().size(), kMaxNameBytes);
  EXPECT_EQ(::mkdir(got.dir.c_str(), 0700), 0) << got.dir << ": " << std::strerror(errno);
  EXPECT_EQ(FindProjectConfigDir(start, {.fallback_parent = tmp / "elsewhere"}).dir, got.dir) << "found again";
}

// With the home folder reached through a link, a working folder's path is
// its real one, and the search meets the user's state folder under that
// name, not HOME's. It is still the user's own: its own link (into a
// dotfiles folder) is taken, and it holds no project's state. A project's
// .pelmo that links to it is the project's doing: passed over as any link
// in a folder the user does not trust, while what it leads to is still the
// user's folder.
TEST_F(UserConfigDirTest, TheUsersStateFolderUnderALinkedHome) {
  TempDir tmp;
  if (AncestorHasPelmo(tmp.path())) GTEST_SKIP() << "a .pelmo directory sits above the temp dir";
  MakeNodes(tmp.path(), {{"real/", 0755}, {"home", 0, 0, "real"}, {"dotfiles/", 0755}, {"dotfiles/pelmo/"},
                         {"real/proj/", 0755}, {"clone/", 0755}, {"clone/.pelmo", 0, 0, "../real/.pelmo"},
                         {"own/", 0755}, {"own/.pelmo/"}});
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  struct Case {
    const char* name;
    bool dotfiles;      // ~/.pelmo is a link into the dotfiles folder
    const char* start;
    const char* want;   // relative to the temp root
    bool passed;        // a .pelmo was passed over
    bool users;         // IsUserStateDir of what was found
  } cases[] = {
      {"the home's own folder by its real name", false, "real/proj", "real/.pelmo", false, true},
      {"the home's own link by its real name", true, "real/proj", "real/.pelmo", false, true},
      {"a project's link to the user's folder", false, "clone", "clone/.pelmo", true, true},
      {"a project's own folder", false, "own", "own/.pelmo", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "real/.pelmo");
    if (c.dotfiles) {
      fs::create_directory_symlink(tmp / "dotfiles/pelmo", tmp / "real/.pelmo");
    } else {
      ASSERT_EQ(::mkdir((tmp / "real/.pelmo").c_str(), 0700), 0);
    }
    const ProjectDirSearch got = FindProjectConfigDir(tmp / c.start, {});
    EXPECT_EQ(got.dir, tmp / c.want);
    EXPECT_EQ(got.passed_over.size(), c.passed ? 1u : 0u) << (got.passed_over.empty() ? "" : got.passed_over[0]);
    EXPECT_EQ(IsUserStateDir(got.dir), c.users);
  }
}

}  // namespace
}  // namespace pelmo::platform

namespace pelmo::platform {
namespace {

TEST(SafeFileNameTest, NeverLeavesItsFolder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc123", "abc123"},
      {"", "unknown"},
      {"../x", "__x"},            // parent reference and separator
      {"..\\..\\etc", "____etc"},  // backslash form
      {"a/b", "a_b"},
      {"...", "_."},              // ".." taken once, left to right
      {"..", "_"},
      {std::string("a\0b", 3), "a_b"},  // NUL would end the path in C calls
      {"x\ny", "x_y"},
      {"会话.1", "会话.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
    const std::string got = SafeFileName(c.in);
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_EQ(got.find(".."), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmo::platform

namespace pelmo::platform {
namespace {

TEST(UniqueFileNameTest, DifferentNamesNeverShareAFile) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc123", "abc123"},
      {"a_b", "a_b"},
      {"会话.1", "会话.1"},
      {"a.b", "a.b"},
      {"a/b", "a_b~612f62"},
      {"../x", "__x~2e2e2f78"},
      {"a~b", "a~b~617e62"},
      {"", "unknown~"},
      {"unknown", "unknown"},
      {std::string("a\0b", 3), "a_b~610062"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string got = UniqueFileName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(seen.insert(got).second) << "two names share " << got;
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_EQ(got.find('\\'), std::string::npos);
    EXPECT_EQ(got.find(".."), std::string::npos);
    EXPECT_EQ(got.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmo::platform

namespace pelmo::platform {
namespace {

// Names that fit are kept as callers have always made them (folders named
// so are found again); a longer one is bounded by a hash of the whole path.
TEST(PathFileNameTest, KeepsWhatFitsAndBoundsTheRest) {
  const std::string fits(kMaxNameBytes, 'a');
  EXPECT_EQ(PathFileName("home--me--p", "/home/me/p"), "home--me--p");
  EXPECT_EQ(PathFileName(fits, "/any"), fits) << "exactly the limit";

  const std::string path_a = "/" + std::string(300, 'p') + "/a";
  const std::string path_b = "/" + std::string(300, 'p') + "/b";
  const std::string name_a = PathFileName(path_a.substr(1), path_a);
  const std::string name_b = PathFileName(path_b.substr(1), path_b);
  for (const std::string& n : {name_a, name_b}) {
    EXPECT_LE(n.size(), kMaxNameBytes);
    EXPECT_TRUE(n.starts_with(std::string(100, 'p'))) << "the path's beginning still reads in the name";
    const size_t tilde = n.rfind('~');
    ASSERT_NE(tilde, std::string::npos) << n;
    EXPECT_EQ(n.size() - tilde - 1, 64u) << "a whole SHA-256 in hex";
  }
  EXPECT_NE(name_a, name_b) << "paths that begin alike keep names of their own";
  EXPECT_EQ(PathFileName(path_a.substr(1), path_a), name_a) << "the same path, the same name";

  // A cut that would fall inside a character backs up to its start.
  std::string name(189, 'w');
  for (int i = 0; i < 40; ++i) name += "会";
  const std::string got = PathFileName(name, "/" + name);
  const size_t tilde = got.rfind('~');
  EXPECT_EQ(got.substr(0, tilde), std::string(189, 'w')) << "no half of a character before the hash";
}

}  // namespace
}  // namespace pelmo::platform
