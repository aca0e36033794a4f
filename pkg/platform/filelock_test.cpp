/*
 * Exercises the lock between two opens in one process, between threads and between processes, then
 * the notes a holder leaves in the locked file. Contention is probed with a second, non-blocking
 * attempt on the same path, while waiting is tested through contexts with a deadline. For the
 * cross-process cases a forked child takes the lock and reports over one pipe, then holds it until
 * a second pipe closes or a signal kills it.
 */
#include "pkg/platform/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/testkit/testkit.h"

namespace pelmo::platform {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

// A lock this gets is dropped on return, when t is destroyed, so the probe leaves the range as
// free as it found it. It does create a missing file.
bool Free(const std::string& path, LockRange range = {}) {
  auto t = FileLock::TryAcquire(path, range);
  EXPECT_TRUE(t.has_value());
  return t.has_value() && t->has_value();
}

TEST(FileLockTest, ExcludesWithinOneProcess) {
  TempDir tmp;
  const std::string path = tmp / "store.lock";
  auto a = FileLock::TryAcquire(path);
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_FALSE(Free(path)) << "a second open of the same file is a second owner";

  // The lock in a is held throughout, so this wait can end only by the deadline.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 100ms);
  auto blocked = FileLock::Acquire(ctx, path);
  cancel();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(errs::Is(blocked.error(), errs::kDeadlineExceeded));

  (*a)->Unlock();
  EXPECT_TRUE(Free(path));
}

TEST(FileLockTest, AcquireWaitsForTheHolderThread) {
  TempDir tmp;
  const std::string path = tmp / "store.lock";
  auto held = FileLock::TryAcquire(path);
  ASSERT_TRUE(held.has_value() && held->has_value());
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    // Set before Unlock: were it set after, the waiter could take the lock and check the flag
    // while it was still false.
    released = true;
    (*held)->Unlock();
  });
  // A generous limit that only turns a lock never released into a failure instead of a hang.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
  auto got = FileLock::Acquire(ctx, path);
  cancel();
  holder.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(released.load()) << "acquired while the other thread still held it";
}

TEST(FileLockTest, DisjointRangesDoNotExclude) {
  TempDir tmp;
  const std::string path = tmp / "ranges.lock";
  // Covers bytes 0 to 9: {10, 5} starts just past them, {9, 1} shares byte 9.
  auto first = FileLock::TryAcquire(path, {0, 10});
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(Free(path, {10, 5}));
  EXPECT_FALSE(Free(path, {9, 1}));
  EXPECT_FALSE(Free(path, {}));  // whole file overlaps
}

// A child process takes the lock and holds it until told to go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Opened after the fork, so the child has an open file description of its own; an inherited
      // descriptor would share the parent's lock rather than compete with it.
      auto lock = FileLock::TryAcquire(path);
      char ok = (lock.has_value() && lock->has_value()) ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char c;
      // Blocks until the parent's end of the pipe closes and read returns 0. The child had to
      // close its own copy of go[1], or that end of file would never come.
      [[maybe_unused]] ssize_t n = ::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = 0;
    // Should the child die before reporting, read returns 0 because the parent has closed its
    // write end, and locked_ stays false.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    Release();
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // Lets the child exit (which releases the lock) and reaps it.
  void Release() {
    // Closing comes before waitpid, since the child exits only on that end of file. Resetting both
    // fields makes the destructor's second call do nothing.
    if (go_ >= 0) {
      ::close(go_);
      go_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

TEST(FileLockTest, ExcludesAnotherProcessBothWays) {
  TempDir tmp;
  const std::string path = tmp / "mnemor.lock";
  {
    LockHolder child(path);
    ASSERT_TRUE(child.locked());
    EXPECT_FALSE(Free(path));
    child.Release();
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
    EXPECT_TRUE(FileLock::Acquire(ctx, path).has_value());
    cancel();
  }
  auto mine = FileLock::TryAcquire(path);
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  LockHolder child(path);
  EXPECT_FALSE(child.locked()) << "the child got a lock this process holds";
}

TEST(FileLockTest, HolderThatDiesReleasesTheLock) {
  TempDir tmp;
  const std::string path = tmp / "crash.lock";
  LockHolder child(path);
  ASSERT_TRUE(child.locked());
  ::kill(child.pid(), SIGKILL);
  // The kill may take effect after the call returns, so this waits for the lock instead of trying
  // once.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
  auto got = FileLock::Acquire(ctx, path);
  cancel();
  EXPECT_TRUE(got.has_value());
}

// Who holds a lock is asked without taking it, and without making the file:
// the answer is the holder's note while a lock is held, by this process or
// another, and nothing once it is let go. Asking drops nobody's lock.
TEST(FileLockTest, HeldNoteTellsWhileALockIsHeldWithoutTakingIt) {
  TempDir tmp;
  const std::string path = tmp / "mnemor.lock";
  auto note = FileLock::HeldNote(path);
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_FALSE(*note);
  EXPECT_FALSE(std::filesystem::exists(path)) << "asking made the file";
  {
    auto mine = FileLock::TryAcquire(path);
    ASSERT_TRUE(mine && *mine);
    ASSERT_TRUE((**mine).Rewrite("pid 4242\n"));
    note = FileLock::HeldNote(path);
    ASSERT_TRUE(note && *note);
    EXPECT_EQ(**note, "pid 4242\n");
    // A limit of 3 cuts the note after "pid".
    EXPECT_EQ(*FileLock::HeldNote(path, 3), std::optional<std::string>("pid"));
    EXPECT_FALSE(Free(path)) << "asking let the lock go";
  }
  // The text is still in the file, as unlocking does not clear it; the lock alone decides the
  // answer.
  note = FileLock::HeldNote(path);
  ASSERT_TRUE(note);
  EXPECT_FALSE(*note) << "a note left behind by a holder that has gone";
  {
    LockHolder child(path);
    ASSERT_TRUE(child.locked());
    note = FileLock::HeldNote(path);
    ASSERT_TRUE(note);
    // The child writes no note, so only the presence of one is checked, not whose it is.
    EXPECT_TRUE(*note) << "held by another process";
  }
  std::filesystem::create_symlink(path, tmp / "link.lock");
  EXPECT_FALSE(FileLock::HeldNote(tmp / "link.lock")) << "a link is not followed";
  std::filesystem::create_directory(tmp / "dir.lock");
  EXPECT_FALSE(FileLock::HeldNote(tmp / "dir.lock"));
}

// A note is read from a file anyone holding the lock may have written: a
// malformed line names nobody rather than a wrong process.
TEST(FileLockTest, NotesNameTheirHolder) {
  // "pidx 5" begins with the key but has no space after it, "12x" leaves an unparsed x, and the
  // twenty-digit number overflows int64_t; each gives 0. "host " yields an empty value, which
  // differs from nullopt.
  const struct {
    const char* note;
    int64_t pid;
    std::optional<std::string_view> host;
    bool stopping;
  } cases[] = {
      {"pid 4242\nhost box\n", 4242, "box", false},
      {"pid 4242\nstopping\n", 4242, std::nullopt, true},
      {"host box\npid 7", 7, "box", false},
      {"", 0, std::nullopt, false},
      {"pid \n", 0, std::nullopt, false},
      {"pid -3\n", 0, std::nullopt, false},
      {"pid 0\n", 0, std::nullopt, false},
      {"pid 12x\n", 0, std::nullopt, false},
      {"pid 99999999999999999999\n", 0, std::nullopt, false},
      {"pidx 5\nhostname box\nstoppingly\n", 0, std::nullopt, false},
      {"host \n", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(NotePid(c.note), c.pid);
    EXPECT_EQ(NoteValue(c.note, "host"), c.host);
    EXPECT_EQ(NoteValue(c.note, "stopping").has_value(), c.stopping);
  }
}

}  // namespace
}  // namespace pelmo::platform
