#include "pkg/platform/fd.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pelmo::platform {
namespace {

void Ignore(int) {}

// Runs work on a thread of its own and hits that thread with signals until
// it ends (the handler is installed without SA_RESTART, so a blocked read or
// write returns EINTR or a short count), while meanwhile runs here.
void RunInterrupted(const std::function<void()>& work, const std::function<void()>& meanwhile) {
  struct sigaction sa {};
  sa.sa_handler = Ignore;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const pthread_t handle = worker.native_handle();
  std::thread pester([&] {
    while (!done) {
      ::pthread_kill(handle, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  meanwhile();
  worker.join();
  pester.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

// A pipe holds far less than the data, so the writer blocks again and again
// and is interrupted while the reader drains it.
TEST(WriteAll, SurvivesShortWritesAndInterruptions) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);

  int result = -1;
  std::string got;
  RunInterrupted(
      [&] {
        result = WriteAll(write_end.get(), data);
        write_end.reset();
      },
      [&] {
        char buf[4096];  // small reads keep the pipe full most of the time
        for (;;) {
          const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            ADD_FAILURE() << "read: " << std::strerror(errno);
            return;
          }
          if (n == 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
      });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(WriteAll, ReportsTheFailingErrno) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0) << "nothing to write is not a failure";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(WriteAll(read_end.get(), "x"), EBADF) << "the read end of a pipe";
}

// The reader waits in read(2) and is interrupted while the writer feeds the
// pipe; all bytes must arrive once, in order, after what out already held.
TEST(ReadAll, GathersEverythingThroughInterruptions) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 999);

  std::string got = "head:";
  int result = -1;
  RunInterrupted([&] { result = ReadAll(read_end.get(), got); },
                 [&] {
                   for (size_t off = 0; off < data.size(); off += 4096) {
                     EXPECT_EQ(WriteAll(write_end.get(), std::string_view(data).substr(off, 4096)), 0);
                   }
                   write_end.reset();
                 });

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got == "head:" + data) << "bytes lost, repeated, reordered, or the old content dropped";
}

TEST(ReadAll, ReportsTheFailingErrno) {
  std::string out = "kept";
  EXPECT_EQ(ReadAll(-1, out), EBADF);
  EXPECT_EQ(out, "kept");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  EXPECT_EQ(ReadAll(write_end.get(), out), EBADF) << "the write end of a pipe";
}

TEST(ErrnoText, StartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace pelmo::platform
