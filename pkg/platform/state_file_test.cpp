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
  auto missing = ReadStateFile(dir / "none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(testkit::WriteFile(dir / "f.json", std::string("[1,\0 2]", 7)));
  auto read = ReadStateFile(dir / "f.json");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, std::string("[1,\0 2]", 7));

  auto is_dir = ReadStateFile(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Text(), "is a directory");

  if (::geteuid() != 0) {  // root reads anything
    ASSERT_EQ(::chmod((dir / "f.json").c_str(), 0), 0);
    auto denied = ReadStateFile(dir / "f.json");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Text(), "Permission denied");
  }
}

// Timed prompts and job lists in a project folder are acted on as the user:
// one another account owns, or may write, is never read.
TEST(StateFileTest, ReadOwnRefusesFilesThatAreNotTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;      // 0: the test's own user
    const char* why;  // empty: read
  } cases[] = {
      {"own private file", 0600, 0, ""},
      {"own file others may read", 0644, 0, ""},
      {"another account's file", 0644, 65534, "owned by uid 65534"},
      {"group-writable file", 0660, 0, "writable by group or others"},
      {"world-writable file", 0666, 0, "writable by group or others"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir("statefile");
    const std::string path = dir / "tasks.json";
    ASSERT_TRUE(testkit::WriteFile(path, "[]"));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner == 0 ? ::geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
    auto got = ReadOwnStateFile(path);
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
      EXPECT_EQ(**got, "[]") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
  testkit::TempDir dir("statefile");
  auto missing = ReadOwnStateFile(dir / "none.json");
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
      {EnvOp::kStat, EACCES, "Permission denied"},
      {EnvOp::kOpen, EACCES, "Permission denied"},
      {EnvOp::kRead, EIO, "read failed"},
  };
  for (const auto& c : cases) {
    FaultEnv env;
    env.Add({.op = c.op, .err = c.err});
    auto got = ReadStateFile(path, env);
    ASSERT_FALSE(got.has_value()) << EnvOpName(c.op);
    EXPECT_EQ(got.error().Text(), c.want) << EnvOpName(c.op);
  }
  // Gone between the look and the open: as if never there.
  FaultEnv env;
  env.Add({.op = EnvOp::kOpen, .err = ENOENT});
  auto gone = ReadStateFile(path, env);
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
