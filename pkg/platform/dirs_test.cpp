#include "pkg/platform/dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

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

bool AncestorHasPelmo(const fs::path& dir) {
  for (fs::path p = dir; ; p = p.parent_path()) {
    if (fs::is_directory(p / ".pelmo")) return true;
    if (p == p.parent_path()) return false;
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
