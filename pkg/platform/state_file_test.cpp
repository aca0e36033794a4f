#include "pkg/platform/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
