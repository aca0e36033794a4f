/*
 * Drives a real pseudo-terminal through open, resize and a spawned shell, then checks which
 * session ids SignalSession turns away.
 */
#include "pkg/platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

TEST(PseudoTerminalTest, BothSidesAreCloseOnExecAndThePrimaryNeverBlocks) {
  auto t = OpenPseudoTerminal();
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  for (int fd : {t->primary.get(), t->secondary.get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_TRUE(::fcntl(t->primary.get(), F_GETFL) & O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(t->primary.get(), &c, 1), -1) << "nothing written yet";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(ResizePseudoTerminal(t->primary.get(), 220, 50).has_value());

  SpawnOptions so;
  so.argv = {"/bin/sh", "-c", "stty size"};
  so.tty_path = t->secondary_path;
  auto p = Spawn(so);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_TRUE((*p)->Wait(kit::Context()).has_value());
  // The secondary side is still held here, so the output waits in the
  // terminal even though the program is gone.
  std::string out;
  char buf[256];
  // Wait has already returned, so the drain needs no poll: once the buffer is empty the
  // non-blocking read gives -1 and the loop stops.
  for (ssize_t n; (n = ::read(t->primary.get(), buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  // stty prints rows before columns, so 220 columns by 50 rows reads "50 220"; the terminal's
  // output processing turns "\n" into "\r\n".
  EXPECT_EQ(out, "50 220\r\n");
}

TEST(SignalSessionTest, RefusesOurOwnSessionAndTheSystemOnes) {
  // Signal 0 only probes, so a broken guard would show as a nonzero count without killing the test
  // run.
  for (pid_t bad : {pid_t{0}, pid_t{1}, pid_t{-5}, ::getsid(0)}) EXPECT_EQ(SignalSession(bad, 0), 0) << bad;
}

}  // namespace
}  // namespace pelmo::platform
