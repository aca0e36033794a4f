// The pseudo-terminal sessions of one agent, by id. The manager owns its
// sessions; it forgets an exited one ten minutes after the exit, and Close
// kills every session's programs. The agent's bundle makes one manager and
// closes it with the bundle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/pty/session.h"

namespace pelmo::pty {

struct ManagerOptions {
  std::chrono::milliseconds reap_after = std::chrono::minutes(10);
  int64_t ring_size = kDefaultRingSize;
  kit::ThreadStarter starter;  // starts the reaper's thread; empty: the real way
};

// Safe for concurrent use.
class Manager {
 public:
  explicit Manager(ManagerOptions opts = {});
  // Closes the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a session and files it under its id. Errors of Session::Start
  // unchanged; the manager is not changed by a failure.
  errs::Result<std::shared_ptr<Session>> Create(const std::vector<std::string>& argv, const std::string& tag,
                                                const std::string& cwd, const std::map<std::string, std::string>& env,
                                                const std::string& owner);
  // Error: "session not found: <id>".
  errs::Result<std::shared_ptr<Session>> Get(const std::string& id) const;
  // Every session, running and exited; in no defined order.
  std::vector<SessionInfo> List() const;
  // The sessions whose owner equals owner exactly.
  std::vector<SessionInfo> ListByOwner(const std::string& owner) const;
  // The running session of owner (any owner when empty) whose command,
  // lower-cased, holds every non-empty substring, lower-cased; of several
  // the one with the latest input. nullptr when none.
  std::shared_ptr<Session> FindRunning(const std::string& owner, const std::vector<std::string>& substrings) const;
  // Get, then Kill of the session.
  errs::Status Kill(const std::string& id);
  // Kills the sessions of owner (exited ones included); gives how many.
  int KillByOwner(const std::string& owner);
  // Kills every session, waits (a few seconds at most) until their programs
  // are reaped, and forgets all of them.
  void KillAll();
  // Stops the reaper (once) and KillAll. May be called more than once; the
  // manager still accepts Create afterwards, without a reaper.
  void Close();
  // Forgets the sessions that exited more than reap_after before now; gives
  // how many. The reaper calls it every minute.
  int Reap(SystemTime now);

 private:
  void ReapLoop();

  const ManagerOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_

  std::mutex reaper_mu_;
  std::condition_variable reaper_cv_;
  bool stopped_ = false;         // guarded by reaper_mu_
  bool reaper_started_ = false;  // guarded by reaper_mu_
  kit::TaskGroup reaper_;        // started by the first Create, joined by Close
};

std::shared_ptr<Manager> NewManager(ManagerOptions opts = {});

}  // namespace pelmo::pty
