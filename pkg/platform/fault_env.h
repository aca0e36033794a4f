// An Env for tests that fails or holds chosen steps: a full disk (ENOSPC on
// write), a rename that fails, a short write, an fsync that stalls until the
// test lets it go. Everything it does not fail runs on the real files.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/env.h"

namespace pelmo::platform {

enum class EnvOp { kOpen, kWrite, kRead, kSync, kRename, kLink, kRemove, kMakeDir, kStat, kListDir, kSetMode };

// "open", "write", ...: the names Calls() gives.
const char* EnvOpName(EnvOp op);

struct Fault {
  EnvOp op = EnvOp::kWrite;
  // fnmatch(3) pattern of the path the step concerns ("*" crosses "/"); for
  // a rename or link, the destination. Temporaries of WriteFileAtomic are
  // ".<name>.tmp-<hex>" beside the target: "*/.s.jsonl.tmp-*".
  std::string path = "*";
  int skip = 0;    // matching calls let through before the first one hit
  int times = 1;   // calls hit after those; kAlways for every one
  int err = EIO;   // the errno a hit call gives; 0 lets the step run
  // kWrite: at most this many bytes of a hit call go out, and the call
  // reports what went out (a short write). Then err does not apply.
  std::optional<size_t> max_bytes = std::nullopt;
  // A hit call waits for Release before it does anything (then fails or
  // runs as err says).
  bool hold = false;

  static constexpr int kAlways = std::numeric_limits<int>::max();
};

// The three ways a bad disk breaks an atomic save: the temporary cannot be
// written (full disk), is written short and then cannot be written further,
// or cannot be renamed over the target. `temp` and `target` are Fault::path
// patterns; `short_bytes` must be less than what the save writes.
struct SaveFault {
  std::string name;
  std::vector<Fault> faults;
};
std::vector<SaveFault> AtomicSaveFaults(const std::string& temp, const std::string& target, size_t short_bytes);

class FaultEnv : public Env {
 public:
  // The clock stands at `now` (steady clock at a fixed origin) until moved
  // with Advance or SetNow.
  explicit FaultEnv(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Adds a fault; gives its id for Hits, WaitHeld and Release.
  int Add(Fault fault);
  // Removes every fault (held calls are released).
  void Clear();
  // How many calls the fault has hit so far.
  int Hits(int id) const;
  // Waits until `count` calls are held at the fault; false when the limit
  // passed first (a broken test, not a way to synchronise).
  bool WaitHeld(int id, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Lets the calls held at the fault, and any later ones, go on.
  void Release(int id);
  // "<op> <path>" of every step so far, in order (a rename: "<from> -> <to>").
  std::vector<std::string> Calls() const;

  void SetNow(std::chrono::system_clock::time_point now);
  void Advance(std::chrono::nanoseconds by);

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  int Open(const std::string& path, int flags, mode_t mode, UniqueFd& out) override;
  int WriteSome(int fd, const std::string& path, std::string_view data, size_t& wrote) override;
  int ReadSome(int fd, const std::string& path, char* buf, size_t size, size_t& got) override;
  int Sync(int fd, const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int MakeDir(const std::string& path, mode_t mode) override;
  int Stat(const std::string& path, FileInfo& out, bool follow_links) override;
  int ListDir(const std::string& dir, std::vector<DirEntry>& out) override;
  int SetMode(const std::string& path, mode_t mode) override;

 private:
  struct Rule {
    Fault fault;
    int seen = 0;  // matching calls
    int hits = 0;
    int held = 0;  // calls waiting now
    bool released = false;
  };
  struct Verdict {
    bool hit = false;
    int err = 0;
    std::optional<size_t> max_bytes = std::nullopt;
  };
  // Logs the step, finds the first fault it hits and waits there when the
  // fault holds.
  Verdict Check(EnvOp op, const std::string& path, const std::string& logged);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rule> rules_;
  uint64_t generation_ = 0;  // bumped by Clear, so held calls see it
  std::vector<std::string> calls_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace pelmo::platform
