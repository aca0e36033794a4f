/*
 * Checks the test helpers against the real file system, environment, threads and child processes.
 * Where a guard is tested it lives in an inner block, so that its destructor has run before the
 * last checks. The failing side is covered too: missing files, a predicate that never holds, a
 * program that cannot start and a pid nobody has.
 */
#include "pkg/testkit/testkit.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelmo::testkit {
namespace {

TEST(TempDir, IsCreatedAndRemovedWithItsContent) {
  std::string path;
  {
    TempDir dir("testkit");
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    EXPECT_NE(path.find("pelmo-testkit-"), std::string::npos);
    ASSERT_TRUE(WriteFile(dir / "nested/deeper/file.txt", "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "a scratch directory outlived its owner";
}

TEST(Files, WriteReplacesAndReadGivesBytes) {
  TempDir dir("testkit");
  // The length is given because the literal holds a NUL: without it the string would stop after
  // "a" instead of keeping all 5 bytes.
  const std::string bytes("a\0b\r\n", 5);
  ASSERT_TRUE(WriteFile(dir / "f", "much longer first content"));
  ASSERT_TRUE(WriteFile(dir / "f", bytes));
  EXPECT_EQ(ReadFile(dir / "f"), bytes) << "the old content must not shine through";
  EXPECT_EQ(ReadFile(dir / "missing"), "");
  // f is a regular file by now, so no directory of that name can be made for the new file.
  EXPECT_FALSE(WriteFile(dir / "f/under-a-file", "x"));
}

TEST(Files, ModeGivesPermissionBits) {
  TempDir dir("testkit");
  ASSERT_TRUE(WriteFile(dir / "f", "x"));
  // 04700 carries the set-user-ID bit, which a mask of 0777 would drop.
  for (int mode : {0600, 0644, 0755, 04700}) {
    ASSERT_EQ(::chmod((dir / "f").c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(FileMode(dir / "f"), mode) << std::oct << mode;
  }
  EXPECT_EQ(FileMode(dir / "missing"), -1);
}

TEST(Eventually, WaitsForAnotherThreadAndGivesUp) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag = true;
  });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(Eventually([] { return false; }, std::chrono::milliseconds(30)));
}

TEST(RunChild, GivesExitOutputAndFeedsInput) {
  auto cat = RunChild({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "input\n");
  ASSERT_TRUE(cat.has_value()) << cat.error().Text();
  EXPECT_EQ(cat->exit_code, 3);
  EXPECT_EQ(cat->out, "input\n");
  EXPECT_EQ(cat->err, "err\n");

  // A timeout comes back as a result with timed_out set, not as an error; here a 200 ms limit cuts
  // short a 30 s sleep.
  auto slow = RunChild({"/bin/sleep", "30"}, "", std::chrono::milliseconds(200));
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timed_out) << "the hang guard must end the child";

  EXPECT_FALSE(RunChild({"/nonexistent/program"}).has_value());
}

TEST(ScopedEnv, PutsBackValuesAndAbsence) {
  ::setenv("PELMO_TESTKIT_A", "old", 1);
  ::unsetenv("PELMO_TESTKIT_B");
  {
    ScopedEnv env;
    env.Set("PELMO_TESTKIT_A", "first");
    env.Set("PELMO_TESTKIT_A", "second");  // the value to restore stays "old"
    env.Set("PELMO_TESTKIT_B", "new");
    EXPECT_STREQ(std::getenv("PELMO_TESTKIT_A"), "second");
    // Declared after env, so it is destroyed first: it puts back "new", and then env unsets the
    // variable. The other order would leave "new" behind.
    ScopedEnv inner("PELMO_TESTKIT_B", "inner");
    EXPECT_STREQ(std::getenv("PELMO_TESTKIT_B"), "inner");
  }
  EXPECT_STREQ(std::getenv("PELMO_TESTKIT_A"), "old");
  EXPECT_EQ(std::getenv("PELMO_TESTKIT_B"), nullptr) << "an unset variable must be unset again";
  {
    ScopedEnv saved = ScopedEnv::Saving("PELMO_TESTKIT_A");
    ::unsetenv("PELMO_TESTKIT_A");
  }
  EXPECT_STREQ(std::getenv("PELMO_TESTKIT_A"), "old");
  ::unsetenv("PELMO_TESTKIT_A");
}

TEST(GoneOrZombie, TellsALiveProcessFromAnEndedOne) {
  EXPECT_FALSE(GoneOrZombie(::getpid()));
  // The number lies far above the process ids Linux hands out.
  EXPECT_TRUE(GoneOrZombie(0x7ffffff0)) << "no such pid";
}

}  // namespace
}  // namespace pelmo::testkit
