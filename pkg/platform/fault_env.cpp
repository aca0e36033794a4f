/*
 * Runs file steps through a table of rules that can fail, shorten or stall them. Each overridden
 * file step first calls Check, which logs it, picks at most one rule and returns a Verdict; the
 * step then returns the fault's errno or goes on to the Env base. One mutex guards the rules, the
 * log and both clocks, and one condition variable carries news between held calls and the test. A
 * test adds faults first, then for a holding fault calls WaitHeld before Release.
 */
#include "pkg/platform/fault_env.h"

#include <fnmatch.h>

#include <algorithm>

namespace pelmo::platform {

const char* EnvOpName(EnvOp op) {
  switch (op) {
    case EnvOp::kOpen: return "open";
    case EnvOp::kWrite: return "write";
    case EnvOp::kRead: return "read";
    case EnvOp::kSync: return "sync";
    case EnvOp::kRename: return "rename";
    case EnvOp::kLink: return "link";
    case EnvOp::kRemove: return "remove";
    case EnvOp::kMakeDir: return "mkdir";
    case EnvOp::kStat: return "stat";
    case EnvOp::kListDir: return "list";
    case EnvOp::kSetMode: return "chmod";
  }
  return "?";
}

FaultEnv::FaultEnv(std::chrono::system_clock::time_point now)
    : now_(now), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

int FaultEnv::Add(Fault fault) {
  std::lock_guard lock(mu_);
  // The id is the rule's index, so after Clear ids start again at 0 and an old id may name a new
  // rule.
  rules_.push_back(Rule{std::move(fault)});
  return static_cast<int>(rules_.size()) - 1;
}

void FaultEnv::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  ++generation_;
  cv_.notify_all();
}

int FaultEnv::Hits(int id) const {
  std::lock_guard lock(mu_);
  return id >= 0 && static_cast<size_t>(id) < rules_.size() ? rules_[static_cast<size_t>(id)].hits : 0;
}

bool FaultEnv::WaitHeld(int id, int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // The bounds are tested on every wake-up because Clear can empty the table meanwhile. An id
    // with no rule waits out the whole limit and gives false.
    return id >= 0 && static_cast<size_t>(id) < rules_.size() && rules_[static_cast<size_t>(id)].held >= count;
  });
}

void FaultEnv::Release(int id) {
  std::lock_guard lock(mu_);
  // The flag stays set, so later calls still hit and take the fault's errno but no longer stop.
  if (id >= 0 && static_cast<size_t>(id) < rules_.size()) rules_[static_cast<size_t>(id)].released = true;
  cv_.notify_all();
}

std::vector<std::string> FaultEnv::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FaultEnv::SetNow(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only the wall clock moves here; the steady clock changes through Advance alone.
  now_ = now;
}

void FaultEnv::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

std::chrono::system_clock::time_point FaultEnv::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FaultEnv::SteadyNow() {
  std::lock_guard lock(mu_);
  return steady_;
}

FaultEnv::Verdict FaultEnv::Check(EnvOp op, const std::string& path, const std::string& logged) {
  std::unique_lock lock(mu_);
  calls_.push_back(std::string(EnvOpName(op)) + " " + logged);
  // Every matching fault counts the call, so that "skip" means the same
  // calls whichever faults come before it; the first one due hits.
  std::optional<size_t> due;
  for (size_t i = 0; i < rules_.size(); ++i) {
    Rule& r = rules_[i];
    if (r.fault.op != op || ::fnmatch(r.fault.path.c_str(), path.c_str(), 0) != 0) continue;
    const int n = r.seen++;
    // With skip 1 and times 2, n = 0 passes, 1 and 2 hit, 3 passes. Subtracting skip, rather than
    // adding it to times, keeps kAlways from overflowing. A turn taken by an earlier rule is still
    // used up here.
    if (n < r.fault.skip || n - r.fault.skip >= r.fault.times || due) continue;
    due = i;
  }
  if (!due) return {};
  Rule& r = rules_[*due];
  ++r.hits;
  // Copied before any wait, since the lock is dropped there and Clear may destroy the rule or Add
  // may move it.
  Verdict v{true, r.fault.err, r.fault.max_bytes};
  if (r.fault.hold) {
    const uint64_t gen = generation_;
    const size_t i = *due;
    ++r.held;
    cv_.notify_all();
    // The generation is compared first: once Clear has run, index i may be gone or belong to
    // another rule, so neither this test nor the decrement below may touch it.
    cv_.wait(lock, [&] { return generation_ != gen || rules_[i].released; });
    if (generation_ == gen) --rules_[i].held;
  }
  return v;
}

int FaultEnv::Open(const std::string& path, int flags, mode_t mode, UniqueFd& out) {
  // A hit with err 0, such as a pure hold, falls through to the real open.
  if (auto v = Check(EnvOp::kOpen, path, path); v.hit && v.err != 0) return v.err;
  return Env::Open(path, flags, mode, out);
}

int FaultEnv::WriteSome(int fd, const std::string& path, std::string_view data, size_t& wrote) {
  auto v = Check(EnvOp::kWrite, path, path);
  // Tested before err, which defaults to EIO and would otherwise turn a short write into a
  // failure. With max_bytes 4 and 10 bytes of data, 4 are passed on.
  if (v.hit && v.max_bytes) return Env::WriteSome(fd, path, data.substr(0, std::min(*v.max_bytes, data.size())), wrote);
  if (v.hit && v.err != 0) {
    wrote = 0;
    return v.err;
  }
  return Env::WriteSome(fd, path, data, wrote);
}

int FaultEnv::ReadSome(int fd, const std::string& path, char* buf, size_t size, size_t& got) {
  if (auto v = Check(EnvOp::kRead, path, path); v.hit && v.err != 0) {
    got = 0;
    return v.err;
  }
  return Env::ReadSome(fd, path, buf, size, got);
}

int FaultEnv::Sync(int fd, const std::string& path) {
  if (auto v = Check(EnvOp::kSync, path, path); v.hit && v.err != 0) return v.err;
  return Env::Sync(fd, path);
}

int FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (auto v = Check(EnvOp::kRename, to, from + " -> " + to); v.hit && v.err != 0) return v.err;
  return Env::Rename(from, to);
}

int FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  // Shares kRename with Rename, so one fault counts and hits calls of both kinds.
  if (auto v = Check(EnvOp::kRename, to, from + " -> " + to); v.hit && v.err != 0) return v.err;
  return Env::RenameNoReplace(from, to);
}

int FaultEnv::Link(const std::string& from, const std::string& to) {
  if (auto v = Check(EnvOp::kLink, to, from + " -> " + to); v.hit && v.err != 0) return v.err;
  return Env::Link(from, to);
}

int FaultEnv::Remove(const std::string& path) {
  if (auto v = Check(EnvOp::kRemove, path, path); v.hit && v.err != 0) return v.err;
  return Env::Remove(path);
}

int FaultEnv::MakeDir(const std::string& path, mode_t mode) {
  if (auto v = Check(EnvOp::kMakeDir, path, path); v.hit && v.err != 0) return v.err;
  return Env::MakeDir(path, mode);
}

int FaultEnv::Stat(const std::string& path, FileInfo& out, bool follow_links) {
  // On an injected failure out is left as the caller passed it.
  if (auto v = Check(EnvOp::kStat, path, path); v.hit && v.err != 0) return v.err;
  return Env::Stat(path, out, follow_links);
}

int FaultEnv::ListDir(const std::string& dir, std::vector<DirEntry>& out) {
  if (auto v = Check(EnvOp::kListDir, dir, dir); v.hit && v.err != 0) return v.err;
  return Env::ListDir(dir, out);
}

int FaultEnv::SetMode(const std::string& path, mode_t mode) {
  if (auto v = Check(EnvOp::kSetMode, path, path); v.hit && v.err != 0) return v.err;
  return Env::SetMode(path, mode);
}

// In the short-write case the first write hits the first rule and sends short_bytes, while the
// second rule counts it as n = 0 and skips it. The next write is past the first rule's single hit
// and is n = 1 for the second, so it gets ENOSPC.
std::vector<SaveFault> AtomicSaveFaults(const std::string& temp, const std::string& target, size_t short_bytes) {
  return {
      {"full disk", {{.op = EnvOp::kWrite, .path = temp, .err = ENOSPC}}},
      {"short write, then a full disk",
       {{.op = EnvOp::kWrite, .path = temp, .max_bytes = short_bytes},
        {.op = EnvOp::kWrite, .path = temp, .skip = 1, .err = ENOSPC}}},
      {"failed rename", {{.op = EnvOp::kRename, .path = target, .err = EIO}}},
  };
}

}  // namespace pelmo::platform
