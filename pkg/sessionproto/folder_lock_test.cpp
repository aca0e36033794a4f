#include "pkg/sessionproto/folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/platform/filelock.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::sessionproto {
namespace {

namespace fs = std::filesystem;

// Who serves a folder is what its held lock says: a note left behind by a
// daemon that has gone (its lock gone with it) names nobody, and asking
// never takes the lock from whoever would.
TEST(FolderServer, OnlyAHeldLockNamesItsHolder) {
  testkit::TempDir dir("folder-lock-test");
  const std::string base = dir.path();
  EXPECT_EQ(FolderLockPath(base), base + "/mnemor.lock");
  EXPECT_FALSE(FolderServer(base)) << "no lock file";

  std::ofstream(FolderLockPath(base)) << FolderNote(4242, false);
  EXPECT_FALSE(FolderServer(base)) << "a note its holder left when it died";

  const struct {
    const char* name;
    std::string note;
    int64_t pid;
    bool stopping;
  } cases[] = {
      {"serving", FolderNote(4242, false), 4242, false},
      {"stopping", FolderNote(4242, true), 4242, true},
      {"the note not written yet", "", 0, false},
      {"not a note of ours", "pid x\n", 0, false},
  };
  for (const auto& c : cases) {
    auto lock = platform::FileLock::TryAcquire(FolderLockPath(base));
    ASSERT_TRUE(lock && *lock) << c.name;
    ASSERT_TRUE((**lock).Rewrite(c.note)) << c.name;
    auto holder = FolderServer(base);
    ASSERT_TRUE(holder) << c.name;
    EXPECT_EQ(holder->pid, c.pid) << c.name;
    EXPECT_EQ(holder->stopping, c.stopping) << c.name;
    // The holder keeps its lock: nobody else can take it.
    auto other = platform::FileLock::TryAcquire(FolderLockPath(base));
    ASSERT_TRUE(other) << c.name;
    EXPECT_FALSE(other->has_value()) << c.name << ": asking took or dropped the lock";
  }
  EXPECT_FALSE(FolderServer(base)) << "the lock was let go";
  EXPECT_FALSE(FolderServer("")) << "no folder";
}

TEST(FolderServer, TheDefaultFolderIsSessionsInTheHomeStateDir) {
  EXPECT_EQ(DefaultBaseDir("/home/u/.pelmo"), "/home/u/.pelmo/sessions");
}

}  // namespace
}  // namespace pelmo::sessionproto
