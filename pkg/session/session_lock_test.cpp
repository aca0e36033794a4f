// One writer per session, checked with real second processes: the helper
// program session_lock_holder claims a session beside the test process.
#include "pkg/session/session_lock.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"
#include "pkg/platform/process.h"
#include "pkg/session/session.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFile;
using testkit::TempDir;

// The helper program, driven line by line.
class Other {
 public:
  // Starts it on lock_path; `then` is a program it starts after its claim.
  explicit Other(const std::string& lock_path, std::vector<std::string> then = {}) {
    platform::SpawnOptions so;
    so.argv = {HOLDER_BIN, lock_path};
    so.argv.insert(so.argv.end(), then.begin(), then.end());
    so.in = platform::Stdio::Pipe();
    so.out = platform::Stdio::Pipe();
    auto p = platform::Spawn(so);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (p) proc_ = std::move(*p);
  }

  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  platform::Process& proc() { return *proc_; }

  // Its next line ("" when it ended or said nothing for a minute: a hang guard).
  std::string Line() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (proc_) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char b[256];
      const ssize_t n = ::read(proc_->stdout_fd(), b, sizeof b);
      if (n <= 0) break;
      buf_.append(b, static_cast<size_t>(n));
    }
    return {};
  }

  // Sends a command and gives the answer.
  std::string Say(const std::string& command) {
    EXPECT_EQ(platform::WriteAll(proc_->stdin_fd(), command + "\n"), 0);
    return Line();
  }

  // Kills only the helper (not a program it started) and waits until it is gone.
  void Kill() {
    ::kill(proc_->pid(), SIGKILL);
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 60s);
    EXPECT_TRUE(proc_->Wait(ctx));
    cancel();
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string buf_;
};

std::string Held(pid_t pid) { return "held " + std::to_string(pid); }
std::string Busy(pid_t pid) { return "busy " + std::to_string(pid); }

Claim Must(const std::string& path) {
  auto c = ClaimSession(path);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : Claim{};
}

TEST(SessionLock, AnotherProcessIsRefusedWhileOneHoldsAndToldWhichOne) {
  TempDir tmp;
  const std::string lock = tmp / "s.jsonl.lock";
  Other other(lock);
  ASSERT_EQ(other.Line(), Held(other.pid()));

  // Every way of asking in this process is refused while the other holds it.
  Claim c = Must(lock);
  EXPECT_EQ(c.hold, nullptr);
  ASSERT_TRUE(c.held_elsewhere.has_value());
  EXPECT_EQ(c.held_elsewhere->pid, other.pid()) << "the refusal names the holder";
  EXPECT_EQ(HeldElsewhereText("s", *c.held_elsewhere),
            "session s is open in another pelmo process (pid " + std::to_string(other.pid()) + ")");
  EXPECT_FALSE(Must(lock).hold) << "asking again changes nothing";

  // Let go while the other process goes on: the session is free at once.
  EXPECT_EQ(other.Say("release"), "released");
  Claim mine = Must(lock);
  ASSERT_TRUE(mine.hold) << "still refused after the holder let go";
  EXPECT_FALSE(mine.held_elsewhere);
  // And now the other one is refused, named by this process's pid.
  EXPECT_EQ(other.Say("claim"), Busy(::getpid()));
}

TEST(SessionLock, EveryHandleInOneProcessSharesTheHoldUntilTheLastGoes) {
  TempDir tmp;
  const std::string lock = tmp / "s.jsonl.lock";
  Claim first = Must(lock);
  Claim second = Must(lock);
  ASSERT_TRUE(first.hold && second.hold) << "a process never refuses itself";
  Other other(lock);
  EXPECT_EQ(other.Line(), Busy(::getpid()));

  first.hold->Release();
  first.hold->Release();  // again: no second let-go of the other handle's count
  first.hold.reset();
  EXPECT_EQ(other.Say("claim"), Busy(::getpid())) << "one handle still holds it";
  second.hold->Release();
  EXPECT_FALSE(fs::exists(lock)) << "the lock file goes with the last hold";
  EXPECT_EQ(other.Say("claim"), Held(other.pid()));
}

TEST(SessionLock, AHolderThatDiesLetsGoEvenWhenAProgramItStartedLivesOn) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> then;  // a program the holder starts
  } cases[] = {
      {"alone", {}},
      // A bash tool's command outliving pelmo must not keep the session.
      {"with a program it started", {"sleep", "600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = tmp / (std::string(c.name) + ".lock");
    Other other(lock, c.then);
    ASSERT_EQ(other.Line(), Held(other.pid()));
    struct Started {
      pid_t pid = -1;
      ~Started() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } started;
    if (!c.then.empty()) {
      const std::string line = other.Line();
      ASSERT_EQ(line.rfind("started ", 0), 0u) << line;
      started.pid = static_cast<pid_t>(std::stoi(line.substr(8)));
    }
    EXPECT_FALSE(Must(lock).hold);
    other.Kill();
    if (started.pid > 0) {
      ASSERT_EQ(::kill(started.pid, 0), 0) << "the started program still runs";
    }
    Claim mine = Must(lock);
    EXPECT_TRUE(mine.hold) << "the dead holder's lock is gone";
  }
}

TEST(SessionLock, ALockFileRemovedUnderAHoldIsTakenBackOrRefused) {
  TempDir tmp;
  const std::string lock = tmp / "s.jsonl.lock";
  Claim mine = Must(lock);
  ASSERT_TRUE(mine.hold);
  // Someone removes the file: the lock on it excludes nobody who opens the
  // path now. The next claim here takes it at the path again.
  ASSERT_TRUE(fs::remove(lock));
  Claim again = Must(lock);
  EXPECT_TRUE(again.hold);
  Other refused(lock);
  EXPECT_EQ(refused.Line(), Busy(::getpid())) << "the lock was not taken back at the path";

  // Removed again, and another process gets in first: this one is refused
  // from then on rather than write beside it.
  ASSERT_TRUE(fs::remove(lock));
  Other other(lock);
  ASSERT_EQ(other.Line(), Held(other.pid()));
  Claim after = Must(lock);
  EXPECT_FALSE(after.hold);
  ASSERT_TRUE(after.held_elsewhere);
  EXPECT_EQ(after.held_elsewhere->pid, other.pid());
}

// A lock file's note as a claim reads it.
errs::Result<std::optional<std::string>> ReadNote(const std::string& path) {
  auto read = platform::RealEnv().ReadBounded(path, {.max_bytes = 512, .follow_links = false});
  if (!read) return errs::Fail(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->data));
}

// A rival's moves put between the steps of a claim.
struct WithSteps {
  explicit WithSteps(ClaimSteps s) { SetClaimStepsForTesting(std::move(s)); }
  ~WithSteps() { SetClaimStepsForTesting({}); }
};

// A holder lets go by removing its file, then unlocking: a claim that meets
// either move half-way takes the session at the path, never a lock on the
// removed file, and never refuses a session that is free.
TEST(SessionLock, AHolderLettingGoDuringAClaimLeavesItToTheClaim) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool remove_after_lock;  // the file we locked was removed just then
    bool release_before_note;  // the holder let go before its note was read
  } cases[] = {
      {"the locked file was just removed by its holder", true, false},
      {"the holder let go before its note was read", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = tmp / (std::string(c.name) + ".lock");
    std::unique_ptr<Other> holder;
    if (c.release_before_note) {
      holder = std::make_unique<Other>(lock);
      ASSERT_EQ(holder->Line(), Held(holder->pid()));
    }
    int acquired = 0, notes = 0;
    ClaimSteps steps;
    steps.try_acquire = [&](const std::string& path) {
      auto got = platform::FileLock::TryAcquire(path);
      if (got && got->has_value() && c.remove_after_lock && ++acquired == 1) fs::remove(path);
      return got;
    };
    steps.read_note = [&](const std::string& path) {
      if (c.release_before_note && ++notes == 1) {
        EXPECT_EQ(holder->Say("release"), "released");
      }
      return ReadNote(path);
    };
    Claim mine;
    {
      WithSteps with(steps);
      mine = Must(lock);
    }
    ASSERT_TRUE(mine.hold) << "a free session was refused";
    EXPECT_TRUE(fs::exists(lock)) << "the hold is on a file no one else will open";
    Other later(lock);
    EXPECT_EQ(later.Line(), Busy(::getpid())) << "a second process got the session too";
  }
}

// While one claim waits for another holder's note, claims of other
// sessions in the process go on.
TEST(SessionLock, AClaimWaitingForANoteHoldsUpNoOtherClaim) {
  TempDir tmp;
  const std::string slow = tmp / "slow.lock";
  const std::string other_session = tmp / "other.lock";
  Other holder(slow);
  ASSERT_EQ(holder.Line(), Held(holder.pid()));
  std::promise<void> polling, go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> first_wait{true}, waited_out{false};
  ClaimSteps steps;
  steps.read_note = [&](const std::string& path) -> errs::Result<std::optional<std::string>> {
    if (path == slow) return std::optional<std::string>(std::string());  // its holder has not written it yet
    return ReadNote(path);
  };
  steps.note_wait = [&] {
    if (!first_wait.exchange(false)) return;
    polling.set_value();
    // A hang guard: the claim below must not need it.
    if (go_f.wait_for(60s) != std::future_status::ready) waited_out = true;
  };
  WithSteps with(steps);
  std::thread slow_claim([&] { EXPECT_FALSE(Must(slow).hold); });
  polling.get_future().wait();
  Claim quick = Must(other_session);
  EXPECT_TRUE(quick.hold);
  go.set_value();
  slow_claim.join();
  EXPECT_FALSE(waited_out) << "a claim of another session waited for the note";
}

TEST(SessionLock, TheRefusalNamesWhatIsKnownOfTheHolder) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    Holder holder;
    std::string want;
  } cases[] = {
      {{4242, host}, "session ab12 is open in another pelmo process (pid 4242)"},
      {{4242, ""}, "session ab12 is open in another pelmo process (pid 4242)"},
      // A state folder shared between machines: the pid alone would point
      // at the wrong process.
      {{4242, std::string(host) + "-elsewhere"},
       "session ab12 is open in another pelmo process (pid 4242 on " + std::string(host) + "-elsewhere)"},
      {{0, host}, "session ab12 is open in another pelmo process"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeldElsewhereText("ab12", c.holder), c.want);
}

// ---- The store keeps to it ----

Snapshot Said(const std::string& id, const std::string& cwd, const std::string& text) {
  Snapshot s;
  s.meta.session_id = id;
  s.meta.cwd = cwd;
  s.messages.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(text)}, false});
  return s;
}

TEST(SessionLock, TheStoreNeverWritesOrDeletesASessionOpenElsewhere) {
  TempDir tmp;
  FileStore store(tmp / "projects");
  const std::string cwd = tmp / "work";
  ASSERT_TRUE(store.Save(Said("s1", cwd, "ALPHA-1")));
  const std::string file = store.SessionPath(cwd, "s1");
  const std::string before = ReadFile(file);
  EXPECT_FALSE(fs::exists(LockPathFor(file))) << "a save that held nothing before lets go after";

  Other other(LockPathFor(file));
  ASSERT_EQ(other.Line(), Held(other.pid()));
  const std::string named = "session s1 is open in another pelmo process (pid " + std::to_string(other.pid()) + ")";
  auto saved = store.Save(Said("s1", cwd, "BRAVO-2"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Text().find(named), std::string::npos) << saved.error().Text();
  auto deleted = store.Delete(cwd, "s1");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().Text().find(named), std::string::npos) << deleted.error().Text();
  auto claim = store.ClaimWriter(cwd, "s1");
  ASSERT_TRUE(claim);
  ASSERT_TRUE(claim->held_elsewhere);
  EXPECT_EQ(claim->held_elsewhere->pid, other.pid());
  EXPECT_EQ(ReadFile(file), before) << "the file is as the other process left it";

  // A session of this process is saved through its own hold; a fresh one
  // (a fork's copy) is held for the save.
  EXPECT_EQ(other.Say("release"), "released");
  auto mine = store.ClaimWriter(cwd, "s1");
  ASSERT_TRUE(mine && mine->hold);
  EXPECT_TRUE(store.Save(Said("s1", cwd, "ALPHA-3")));
  EXPECT_NE(ReadFile(file).find("ALPHA-3"), std::string::npos);
  EXPECT_TRUE(store.Save(Said("fork", cwd, "ALPHA-3")));
  EXPECT_EQ(other.Say("claim"), Busy(::getpid())) << "the save let go of the hold this process keeps";
}

}  // namespace
}  // namespace pelmo::session
