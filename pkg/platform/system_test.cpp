#include "pkg/platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemTest, CharacterDevicesAndTerminals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int null = ::open("/dev/null", O_RDONLY);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  EXPECT_FALSE(IsCharDevice(p[0])) << "a pipe is piped input";
  EXPECT_TRUE(IsCharDevice(null));
  EXPECT_TRUE(IsCharDevice(slave));
  EXPECT_TRUE(IsCharDevice(987654)) << "what can't be inspected is not read as input";
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_FALSE(IsTerminal(null));
  EXPECT_FALSE(IsTerminal(p[0]));
  for (int fd : {p[0], p[1], null, master, slave}) ::close(fd);
}

TEST(SystemTest, ExecutablePathNamesThisBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_test");
}

// The soft open-file limit goes up to what is asked, at most the hard one,
// from wherever it stood; it is never lowered. Children inherit it, so it is
// never raised further than the servers can use.
TEST(SystemTest, RaiseOpenFileLimitLiftsTheSoftLimitAsFarAsAsked) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower under";
  // Restored however the test ends: a soft limit of 64 left behind would
  // fail every later test of this program that opens files.
  struct Restore {
    rlimit to;
    ~Restore() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &to), 0); }
  } restore{start};
  const rlim_t hard = start.rlim_max;
  const rlim_t mid = hard == RLIM_INFINITY ? 4096 : hard / 2;
  struct Case {
    rlim_t soft;
    uint64_t want;
    rlim_t expect;
  } cases[] = {
      {64, 128, 128},               // raised to what is asked
      {64, UINT64_MAX, hard},       // at most the hard limit
      {mid, 128, mid},              // never lowered
      {hard, 128, hard},
  };
  for (const auto& c : cases) {
    rlimit lim = start;
    lim.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << c.soft;
    const uint64_t now = RaiseOpenFileLimit(c.want);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, c.expect) << "from " << c.soft << " asking " << c.want;
    EXPECT_EQ(after.rlim_max, hard) << "the hard limit is left alone";
    if (c.expect != RLIM_INFINITY) {
      EXPECT_EQ(now, c.expect);
    }
  }
}

TEST(SystemTest, IgnoredSigpipeTurnsIntoEpipe) {
  IgnoreWriteSignals();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  errno = 0;
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
}

TEST(SystemTest, IgnoredSigxfszTurnsIntoEfbig) {
  // In a child: the file-size limit would bind the test runner's own files
  // too. The child inherits the dispositions, as every thread does.
  IgnoreWriteSignals();
  testkit::TempDir dir("system-fsize");
  const std::string path = dir / "big";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(11);
    // Up to the limit, then nothing more: the write past it fails.
    if (::write(fd, "0123456789", 10) != 4) ::_exit(12);
    errno = 0;
    if (::write(fd, "x", 1) != -1) ::_exit(13);
    ::_exit(errno == EFBIG ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the write past the limit raised signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

// Collects the signals one watcher saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;

  std::function<void(int)> Callback() {
    return [this](int s) {
      std::lock_guard<std::mutex> lock(mu);
      signals.push_back(s);
      cv.notify_all();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return signals.size() >= n; });
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return signals;
  }
};

TEST(WatchSignalsTest, DeliversInterruptsAndOutlivesItsWatchers) {
  Seen first;
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  WatchSignals(ctx, first.Callback());
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(first.WaitCount(1));
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(first.WaitCount(2));
  ::kill(::getpid(), SIGHUP);  // a closed terminal ends the program gracefully too
  ASSERT_TRUE(first.WaitCount(3));
  EXPECT_EQ(first.Get(), (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));

  // After its context ends the watcher hears nothing more, and the signals
  // no longer kill the process either. A second watcher shows the signal
  // was delivered (one pass serves every watcher).
  cancel();
  Seen second;
  auto [ctx2, cancel2] = kit::WithCancel(kit::Context::Background());
  WatchSignals(ctx2, second.Callback());
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(second.WaitCount(1));
  EXPECT_EQ(first.Get().size(), 3u);
  cancel2();

  ::kill(::getpid(), SIGINT);  // nobody watches: still survived
  std::this_thread::sleep_for(50ms);
  SUCCEED();
}

// The umask is read, never changed: a file another thread makes meanwhile
// gets the user's umask, and the modes made for the user follow it.
TEST(SystemTest, UmaskIsReadAndTheUsersModesFollowIt) {
  struct Row {
    mode_t umask, file, dir;
  } rows[] = {{022, 0644, 0755}, {077, 0600, 0700}, {002, 0664, 0775}, {027, 0640, 0750}, {0, 0666, 0777}};
  for (const Row& r : rows) {
    testkit::ScopedUmask um(r.umask);
    EXPECT_EQ(CurrentUmask(), r.umask) << std::oct << r.umask;
    EXPECT_EQ(UserFileMode(), r.file) << std::oct << r.umask;
    EXPECT_EQ(UserDirMode(), r.dir) << std::oct << r.umask;
    const mode_t now = ::umask(r.umask);
    EXPECT_EQ(now, r.umask) << "reading the umask changed it";
  }
}

}  // namespace
}  // namespace pelmo::platform
