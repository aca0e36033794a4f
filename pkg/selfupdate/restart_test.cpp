#include "pkg/selfupdate/restart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::selfupdate {
namespace {

TEST(Restart, EnvironmentMarksTheNewProgramOnce) {
  EXPECT_EQ(RestartEnvironment({"A=1", "PELMO_UPGRADE_RESTART_CHILD=0", "PELMO_UPGRADE_RESTART_CHILDX=2", "B="}),
            (std::vector<std::string>{"A=1", "PELMO_UPGRADE_RESTART_CHILDX=2", "B=", "PELMO_UPGRADE_RESTART_CHILD=1"}));
  {
    testkit::ScopedEnv env("PELMO_UPGRADE_RESTART_CHILD", "1");
    EXPECT_TRUE(IsRestartChild());
  }
  for (const char* v : {"", "0", "true", " 1"}) {
    testkit::ScopedEnv env("PELMO_UPGRADE_RESTART_CHILD", v);
    EXPECT_FALSE(IsRestartChild()) << v;
  }
}

TEST(Restart, ReplacesTheProcessImageInPlace) {
  testkit::TempDir scratch("restart");
  const std::string out = scratch / "out";
  // In a child of the test, so that the test process itself goes on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto failed = Restart("/bin/sh", {"sh", "-c", "echo \"$$ $PELMO_UPGRADE_RESTART_CHILD $0 $1\" > \"$1\"", "arg0", out});
    (void)failed;
    ::_exit(111);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testkit::ReadFile(out), std::to_string(pid) + " 1 arg0 " + out + "\n") << "same process, marked";

  auto failed = Restart(scratch / "missing", {"missing"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exec " + (scratch / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace pelmo::selfupdate
