#include "pkg/platform/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/platform/fault_env.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

using namespace std::chrono_literals;

TEST(StateFileTest, ParentDir) {
  const std::pair<std::string, std::string> cases[] = {
      {"tasks.json", "."}, {"/tasks.json", "/"}, {"/a/b/tasks.json", "/a/b"}, {"rel/tasks.json", "rel"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(ParentDir(path), want) << path;
}

TEST(StateFileTest, ReadTellsMissingFromUnreadable) {
  testkit::TempDir dir("statefile");
  auto missing = RealEnv().ReadBounded(dir / "none.json", StateFileLimits());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(testkit::WriteFile(dir / "f.json", std::string("[1,\0 2]", 7)));
  auto read = RealEnv().ReadBounded(dir / "f.json", StateFileLimits());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->data, std::string("[1,\0 2]", 7));

  auto is_dir = RealEnv().ReadBounded(dir.path(), StateFileLimits());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Text(), "read " + dir.path() + ": not a regular file");

  // A link as the state file is not followed: writers replace the file by
  // rename, so a link there was planted.
  ::symlink("f.json", (dir / "link.json").c_str());
  auto link = RealEnv().ReadBounded(dir / "link.json", StateFileLimits());
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(errs::Is(link.error(), kLinkRefused)) << link.error().Text();

  if (::geteuid() != 0) {  // root reads anything
    ASSERT_EQ(::chmod((dir / "f.json").c_str(), 0), 0);
    auto denied = RealEnv().ReadBounded(dir / "f.json", StateFileLimits());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Text(), "open " + (dir / "f.json") + ": permission denied");
  }
}

// Timed prompts and job lists in a project folder are acted on as the user:
// one another account owns, or may write, is never read.
TEST(StateFileTest, ReadOwnRefusesFilesThatAreNotTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  constexpr gid_t kNoGroup = 65534;  // a group that is no one's private group
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;      // 0: the test's own user
    gid_t group;      // 0: the test's own primary group
    const char* why;  // empty: read
  } cases[] = {
      {"own private file", 0600, 0, 0, ""},
      {"own file others may read", 0644, 0, 0, ""},
      {"another account's file", 0644, 65534, 0, "owned by uid 65534"},
      {"file its shared group may write", 0660, 0, kNoGroup, "writable by group or others"},
      {"world-writable file", 0666, 0, 0, "writable by group or others"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir("statefile");
    const std::string path = dir / "tasks.json";
    ASSERT_TRUE(testkit::WriteFile(path, "[]"));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner == 0 ? ::geteuid() : c.owner, c.group == 0 ? ::getegid() : c.group), 0);
    auto got = RealEnv().ReadBounded(path, StateFileLimits());
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
      EXPECT_EQ((*got)->data, "[]") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errs::Is(got.error(), kNotOurs)) << c.name;
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
  testkit::TempDir dir("statefile");
  auto missing = RealEnv().ReadBounded(dir / "none.json", StateFileLimits());
  ASSERT_TRUE(missing.has_value()) << "nothing there is no error";
  EXPECT_FALSE(missing->has_value());
}

// The failures past the look, on a disk that gives them whoever runs the test.
TEST(StateFileTest, ReadFailuresAreErrorsNeverAbsence) {
  testkit::TempDir dir("statefile");
  const std::string path = dir / "f.json";
  ASSERT_TRUE(testkit::WriteFile(path, "{}"));
  struct Case {
    EnvOp op;
    int err;
    std::string want;
  } cases[] = {
      {EnvOp::kOpen, EACCES, "open " + path + ": permission denied"},
      {EnvOp::kRead, EIO, "read " + path + ": input/output error"},
  };
  for (const auto& c : cases) {
    FaultEnv env;
    env.Add({.op = c.op, .err = c.err});
    auto got = env.ReadBounded(path, StateFileLimits());
    ASSERT_FALSE(got.has_value()) << EnvOpName(c.op);
    EXPECT_EQ(got.error().Text(), c.want) << EnvOpName(c.op);
  }
  // Gone between the look and the open: as if never there.
  FaultEnv env;
  env.Add({.op = EnvOp::kOpen, .err = ENOENT});
  env.Add({.op = EnvOp::kStat, .times = Fault::kAlways, .err = ENOENT});
  auto gone = env.ReadBounded(path, StateFileLimits());
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST(StateFileTest, LockIsASiblingAndExcludes) {
  testkit::TempDir dir("statefile");
  const std::string path = dir / "tasks.json";
  auto held = LockStateFile(path, 10s);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_EQ(held->path(), path + ".lock");
  // A second holder gives up once its wait is over.
  auto second = LockStateFile(path, 50ms);
  EXPECT_FALSE(second.has_value());
  held->Unlock();
  auto third = LockStateFile(path, 10s);
  EXPECT_TRUE(third.has_value());
}

}  // namespace
}  // namespace pelmo::platform
