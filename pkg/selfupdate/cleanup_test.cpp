#include "pkg/selfupdate/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/selfupdate/apply.h"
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

// What an update in progress has beside the executable (its download, the
// old files a roll-back puts back) is not a leftover: a program started
// meanwhile, the new one the update runs to see that it starts included,
// removes none of it.
TEST(CleanupStale, LeavesWhatAnUpdateInProgressHolds) {
  testkit::TempDir scratch("cleanup-busy");
  const fs::path dir = scratch.path();
  std::ofstream(dir / "pelmo") << "new";
  std::ofstream(dir / "pelmo.old-0123456789ab") << "old";
  fs::create_directories(dir / ".pelmo-upgrade-tmp-0123456789ab");
  {
    auto update = detail::UpgradeLock::Acquire((dir / "pelmo").string());
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(CleanupStale((dir / "pelmo").string()), 0);
    EXPECT_TRUE(fs::exists(dir / "pelmo.old-0123456789ab"));
    EXPECT_TRUE(fs::exists(dir / ".pelmo-upgrade-tmp-0123456789ab"));
  }
  EXPECT_EQ(CleanupStale((dir / "pelmo").string()), 2);
  EXPECT_FALSE(fs::exists(dir / "pelmo.old-0123456789ab"));
  EXPECT_FALSE(fs::exists(dir / ".pelmo-upgrade.lock")) << "the cleaner's own lock is let go";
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
