#include "pkg/selfupdate/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate {
namespace {
namespace fs = std::filesystem;

TEST(CleanupStale, RemovesOnlyWhatTheUpdaterLeaves) {
  testkit::TempDir scratch("cleanup");
  const fs::path dir = scratch.path();
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  touch("pelmo");
  touch("pelmo.old-0123456789ab");
  touch("mnemor.old-ABCDEF012345");
  touch("notes.old-backup");        // not an updater name
  touch("tool.old-0123456789abc");  // 13 digits: not ours
  fs::create_directories(dir / ".pelmo-upgrade-tmp-42" / "inner");
  fs::create_directories(dir / "keep-dir.old-0123456789ab");

  EXPECT_EQ(CleanupStale((dir / "pelmo").string()), 3);
  EXPECT_TRUE(fs::exists(dir / "pelmo"));
  EXPECT_FALSE(fs::exists(dir / "pelmo.old-0123456789ab"));
  EXPECT_FALSE(fs::exists(dir / "mnemor.old-ABCDEF012345"));
  EXPECT_FALSE(fs::exists(dir / ".pelmo-upgrade-tmp-42"));
  EXPECT_TRUE(fs::exists(dir / "notes.old-backup"));
  EXPECT_TRUE(fs::exists(dir / "tool.old-0123456789abc"));
  EXPECT_TRUE(fs::exists(dir / "keep-dir.old-0123456789ab"));
}

TEST(CleanupStale, ExecutableItselfAndMissingDirectory) {
  testkit::TempDir scratch("cleanup-self");
  const fs::path dir = scratch.path();
  std::ofstream(dir / "pelmo.old-aaaaaaaaaaaa") << "running";
  // Running from a moved-aside file (an old daemon) must not delete itself.
  EXPECT_EQ(CleanupStale((dir / "pelmo.old-aaaaaaaaaaaa").string()), 0);
  EXPECT_TRUE(fs::exists(dir / "pelmo.old-aaaaaaaaaaaa"));
  EXPECT_EQ(CleanupStale("/nonexistent-dir-for-cleanup/pelmo"), 0);
}

}  // namespace
}  // namespace pelmo::selfupdate
