/*
 * Pins down the path helpers, the guard that keeps direct edits away from pelmo's configuration
 * file, and the text cutter, by comparing their results with literal expectations. Most tests walk
 * a table of cases and stream the input into the failure message, so that a failing row can be
 * told from its neighbours. Only the symbolic link test builds files, under a TempDir.
 */
#include "pkg/tools/builtin/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using testing::TempDir;

// An absolute path replaces cwd and a relative one is joined to it before cleaning: /work with
// ../b.txt is /work/../b.txt and so /b.txt. Surplus .. steps stop at the root, while an empty cwd
// leaves the result relative.
TEST(ResolvePath, CleansAndJoins) {
  struct Case {
    std::string cwd, path, want;
  } cases[] = {
      {"/work", "a.txt", "/work/a.txt"},
      {"/work", "../b.txt", "/b.txt"},
      {"/work", "/work/./x/../y.txt", "/work/y.txt"},
      {"/work", "sub//deep/", "/work/sub/deep"},
      {"/work/", "./a", "/work/a"},
      {"/work", "/../../etc", "/etc"},
      {"/work", "../../../../x", "/x"},
      {"", "a/../b", "b"},
      {"/", "a", "/a"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.cwd, c.path);
    // An ASSERT, because the next line dereferences got.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.cwd << " + " << c.path;
  }
  // An empty path is refused rather than taken to mean cwd itself.
  auto empty = ResolvePath("/work", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty path");
}

// A .. cancels the name before it, but at the start of a relative path it has nothing to cancel
// and stays: ../a/../.. loses a and keeps ../.. as its result.
TEST(CleanPath, GoRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."}, {".", "."}, {"/", "/"}, {"//", "/"}, {"/..", "/"}, {"a/..", "."}, {"../a/../..", "../.."},
      {"a/./b/", "a/b"}, {"/a/b/../../c", "/c"}, {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The split is at the last slash as written, so the trailing slash of a/b/ leaves an empty base.
// The directory is never empty here: without a slash it is a single dot.
TEST(SplitPath, BaseAndDirName) {
  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b"}, {"c.txt", "c.txt", "."}, {"/c.txt", "c.txt", "/"},
      {"a/b/", "", "a/b"},             {"/", "", "/"},          {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
}

// A refusal takes both the exact file name and .pelmo as its direct parent, with case significant;
// a suffix, a missing dot or a directory in between lets the path through.
TEST(ConfigGuard, ExactNamesOnly) {
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/home/me/.pelmo/config.toml", true},
      {"/proj/.pelmo/config.toml", true},
      {"/proj/.pelmo/config.toml.bak", false},
      {"/proj/pelmo/config.toml", false},
      {"/proj/.PELMO/config.toml", false},
      {"/proj/.pelmo/Config.toml", false},
      {"/custom-config-dir/config.toml", false},
      {"/proj/.pelmo/sub/config.toml", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPelmoConfigFile(c.path), c.refused) << c.path;
    // The check that follows links has to agree with the one on names alone when no link is
    // involved.
    EXPECT_EQ(TargetsPelmoConfigFile(c.path), c.refused) << c.path;
  }
  EXPECT_EQ(ConfigEditRefusal("/p/.pelmo/config.toml"),
            "拒绝直接编辑 pelmo 配置文件 /p/.pelmo/config.toml：配置变更必须通过 configure 工具进行（它会校验语法/结构、"
            "检查模型可达性、并在写入前自动备份）。请调用 configure 工具，把你要改的意图描述给它。");
}

TEST(ConfigGuard, SeesThroughSymbolicLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home/.pelmo");
  testing::WriteFile(dir / "home/.pelmo/config.toml", "x=1\n");
  // A file link to the configuration, a dangling link to where it would be,
  // and a directory link to the state directory.
  ASSERT_EQ(::symlink((dir / "home/.pelmo/config.toml").c_str(), (dir / "notes.toml").c_str()), 0);
  // Nothing is created under proj, so the guard must judge this link by where it points, not by
  // what it finds there.
  ASSERT_EQ(::symlink((dir / "proj/.pelmo/config.toml").c_str(), (dir / "dangling.toml").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "home/.pelmo").c_str(), (dir / "state").c_str()), 0);
  EXPECT_TRUE(TargetsPelmoConfigFile(dir / "notes.toml"));
  EXPECT_TRUE(TargetsPelmoConfigFile(dir / "dangling.toml"));
  EXPECT_TRUE(TargetsPelmoConfigFile(dir / "state/config.toml"));
  // The state directory as such is not off limits, only the configuration file in it.
  EXPECT_FALSE(TargetsPelmoConfigFile(dir / "state/other.toml"));
  // The check on names alone does not follow the link, which is why the two functions differ here.
  EXPECT_FALSE(IsPelmoConfigFile(dir / "notes.toml"));
}

TEST(Snippet, CutsCleanlyAndCountsWhatWasDropped) {
  const std::string big(300000, 'x');
  auto [cut, was_cut] = Snippet(big, 262144);
  EXPECT_TRUE(was_cut);
  // 300000 - 262144 = 37856 bytes dropped.
  EXPECT_EQ(cut, std::string(262144, 'x') + "\n... [truncated 37856 bytes]");

  // A three-byte character straddling the limit is dropped whole; kept plus
  // reported is the full length.
  std::string cjk = std::string(9, 'a') + "日本";  // 9 + 6 bytes
  // Byte 10 is the first byte of a three-byte character, so the cut falls back to 9 and 15 - 9 = 6
  // bytes are reported.
  auto [c2, w2] = Snippet(cjk, 10);
  EXPECT_TRUE(w2);
  EXPECT_EQ(c2, std::string(9, 'a') + "\n... [truncated 6 bytes]");

  // Invalid bytes in the kept part are removed too.
  auto [c3, w3] = Snippet("a\xff" "bcdef", 4);
  // The first four bytes are a, 0xff, b and c; three survive, and 7 - 3 = 4 are reported, the
  // invalid byte among them.
  EXPECT_EQ(c3, "abc\n... [truncated 4 bytes]");

  // A text of exactly the limit is not cut.
  auto [same, w4] = Snippet("exact", 5);
  EXPECT_FALSE(w4);
  EXPECT_EQ(same, "exact");
}

}  // namespace
}  // namespace pelmo::tools::builtin
