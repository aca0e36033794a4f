/*
 * Runs DirWatch on a real temporary directory: each change is made in this process and Drain is
 * called straight after, with no wait or retry, so a late event fails the test. The cases share
 * one watch and one directory and depend on their order, since the removal case deletes the file
 * the first case wrote.
 */
#include "pkg/platform/dirwatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirWatchTest, ReportsEntryChangesAtOnce) {
  testkit::TempDir tmp("dirwatch");
  auto w = DirWatch::New();
  ASSERT_TRUE(w) << w.error().Text();
  auto id = (*w)->Add(tmp.path());
  ASSERT_TRUE(id) << id.error().Text();
  auto drained = (*w)->Drain();
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->empty());

  // Each change is reported by the time the changing call has returned.
  struct Case {
    const char* what;
    // An ASSERT that fails inside one of these lambdas leaves only the lambda; the loop below
    // still drains and checks.
    std::function<void()> change;
    std::string name;
    bool is_dir;
  } cases[] = {
      {"a file written", [&] { ASSERT_TRUE(testkit::WriteFile(tmp / "a.md", "x")); }, "a.md", false},
      {"a file renamed in", [&] {
         // Writing the temporary file queues events of its own, drained here so that only the
         // rename is left to judge.
         ASSERT_TRUE(testkit::WriteFile(tmp / ".b.tmp", "x"));
         (void)(*w)->Drain();
         fs::rename(tmp / ".b.tmp", tmp / "b.md");
       }, "b.md", false},
      {"a file removed", [&] { fs::remove(tmp / "a.md"); }, "a.md", false},
      {"a subdirectory made", [&] { fs::create_directory(tmp / "sub"); }, "sub", true},
  };
  for (const auto& c : cases) {
    c.change();
    auto events = (*w)->Drain();
    ASSERT_TRUE(events) << c.what;
    bool seen = false;
    // One change may queue several events: the rename gives .b.tmp going and b.md coming. One
    // match is enough, but each event must carry the watch id.
    for (const auto& e : *events) {
      EXPECT_EQ(e.watch, *id) << c.what;
      EXPECT_FALSE(e.lost || e.dir_gone) << c.what;
      if (e.name == c.name && e.is_dir == c.is_dir) seen = true;
    }
    EXPECT_TRUE(seen) << c.what;
  }

  // The watched directory going away is a report of its own.
  fs::rename(tmp.path(), tmp.path() + ".moved");
  auto gone = (*w)->Drain();
  // Moved back before the assertions, as a failed ASSERT returns at once and would leave the
  // directory under its other name.
  fs::rename(tmp.path() + ".moved", tmp.path());
  ASSERT_TRUE(gone);
  bool dir_gone = false;
  for (const auto& e : *gone) dir_gone = dir_gone || e.dir_gone;
  EXPECT_TRUE(dir_gone);
}

TEST(DirWatchTest, AMissingDirectoryCannotBeWatched) {
  auto w = DirWatch::New();
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Add("/nonexistent/dir/for/pelmo"));
}

}  // namespace
}  // namespace pelmo::platform
