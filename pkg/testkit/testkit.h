// Helpers for tests: a scratch directory, whole-file reads and writes,
// polling with a generous limit, and running a child program. Linked only
// into test binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/platform/process.h"

namespace pelmo::testkit {

// A fresh directory under the system temp dir, removed with everything in it
// when the owner goes away.
class TempDir {
 public:
  // prefix names the directory ("pelmo-<prefix>-XXXXXX") so a left-over
  // tells which test made it.
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes dir (created when missing) a project of its own: dir/.pelmo, mode
// 0700, is made unless it is there. pelmo keeps a project's state in the
// nearest .pelmo at or above its working folder, so a test that runs it in a
// bare scratch folder would share any /tmp/.pelmo an earlier run left with
// every other such test. Call it on each folder a test runs the agent in.
// Gives dir/.pelmo; aborts when it cannot be made.
std::string MakeProjectRoot(const std::string& dir);

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content, creating missing parent directories; false
// when that fails.
bool WriteFile(const std::string& path, const std::string& data);

// The names of dir's entries, sorted. Throws std::filesystem::filesystem_error
// when dir cannot be listed.
std::vector<std::string> DirNames(const std::string& dir);

// The permission bits (07777) of path, links followed; -1 when it cannot be
// stat'ed.
int FileMode(const std::string& path);

// Polls pred every poll until it holds or limit passes, and gives its last
// answer. A hang guard, not a timing assertion: keep the limit generous. A
// pred that is costly to ask (a screen capture, a process listing) takes a
// longer poll.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Makes a FIFO at path and calls f on another thread with it in place.
// True when f returned by itself within limit (a hang guard, keep it
// generous); false when it still waited then, in which case a writer opens
// the FIFO so that a reader stuck in open(2) or read(2) is let go, and f is
// joined before returning.
bool ReturnsBesideFifo(const std::string& path, const std::function<void()>& f,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when no process has the id any more, or only its zombie is left.
bool GoneOrZombie(pid_t pid);

// The id of a process that ran a moment ago and has been reaped: what a
// stale pid file names.
pid_t DeadPid();

// Changes environment variables and puts the old values (or their absence)
// back when it goes away. Not synchronized: the environment is the process's.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { Set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // The moved-from object restores nothing.
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }

  // Only remembers name's value, for a test that changes it by other means.
  static ScopedEnv Saving(const std::string& name) {
    ScopedEnv env;
    env.Save(name);
    return env;
  }

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  void Save(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process's umask and puts the old one back when it goes away.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Runs argv to its end (killed after limit, a hang guard) with stdin_data on
// its standard input, and gives its exit and output. The error is a start
// failure.
errs::Result<platform::ProcessResult> RunChild(const std::vector<std::string>& argv, std::string stdin_data = "",
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace pelmo::testkit
