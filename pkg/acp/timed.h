// Work the ACP server does for its sessions without a request asking for
// it: the project's timed prompts (scheduled_tasks.json, shared with every
// other pelmo process of the project) fired as turns in the session that owns
// them, and wake-ups after a session's background jobs finish.
//
// Fires. The scheduler calls Dispatch on its ticker thread for each due task.
// The tasks file may be shared with other folders: the scheduler sees only
// the tasks of the server's folder and of the folders its sessions were
// opened in; the others are left exactly as they are. A task bound to a session
// runs in that session when it is open; a task without one (only a planted
// file holds such) runs nowhere and is parked like one whose session never
// opens. The scheduler asks first
// (Target): a task with no such session waits, untouched, so it runs once
// the session is loaded again (an editor restart does not turn off
// persistent watches); one whose session stays closed for the scheduler's
// bound (ten ticks) is parked, disabled with ParkedTaskNote, and does not
// hold its place in the table for ever. A fire that never ran is never recorded
// as one. An accepted fire runs on a server task under the session's turn
// lock, as one agent turn with a 30-minute limit, streamed to the client as
// session/update notifications, and is recorded as a run when its turn has
// ended; a fire that finds its session closed, or whose turn the server's
// shutdown cut short, is handed back to the scheduler (Requeue), and one
// whose turn could not start or failed is recorded as a failure, instead of
// counting.
//
// Wake-ups. A session's background-task registry reports every job that
// completes or fails; once no job of that session has finished for the
// debounce time (3 s), a one-off "wakeup" task listing the finished jobs is
// added to the scheduler, which fires it like any other. Should that add
// fail, nothing is lost: the registry keeps the jobs' events, and the next
// turn of the session reads them in its context envelope. Shell jobs report
// only when asked, so while a session has running shell jobs they are polled
// every poll interval.
//
// Threads: the scheduler's ticker (Dispatch), one timer thread of this
// object (debounce expiries and shell-job polls), and one server task per
// fire (Core::Go). Lock order: a session's turn lock, then mu_; mu_ is held
// only over the wake-up maps, never while calling the scheduler, a registry
// or the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/kit/wait_state.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::bgtask {
class Registry;
}
namespace pelmo::terminal {
class BackgroundDriver;
}

namespace pelmo::acp {

class Core;
class Session;

// How long a scheduled fire's turn may run.
inline constexpr std::chrono::minutes kFireTurnLimit{30};

// The prompt of a wake-up task: the header line, one "- <id> (status=<s>)"
// line per finished job in arrival order, and the request to look at them.
struct BgDone {
  std::string task_id;
  std::string status;  // "completed" or "failed"
};
std::string WakeupPrompt(const std::vector<BgDone>& done);

// The line a fire sends before its turn: "\n[scheduled fire] task=<id>
// kind=<kind> at HH:MM:SS\n", the time in the local zone.
std::string FireHeader(const scheduler::FireEvent& ev);

// What a task keeps once it has waited for its session in vain and is
// parked: as its last result, for a persistent watch the note that the
// client restarted and that /schedule enable <id> resumes the watch, for
// any other task "session <id> not found"; as its last error "session
// <session> not found; task <id> parked". why is the reason of the wait.
scheduler::ParkNote ParkedTaskNote(const scheduler::Task& task, const std::string& why);

struct TimedOptions {
  std::string tasks_path;  // scheduled_tasks.json; empty: no scheduler
  std::string folder;      // the server's working folder: its tasks are the scheduler's
  scheduler::Duration tick{0};  // 0: the scheduler's default (60 s)
  // How long a task whose session is not open waits before it is parked;
  // 0: the scheduler's default (ten ticks).
  scheduler::Duration park_after{0};
  std::chrono::milliseconds wakeup_debounce{3000};
  std::chrono::milliseconds bg_poll_interval{10000};  // 0 or less: no polling
};

class TimedWork : public std::enable_shared_from_this<TimedWork> {
 public:
  TimedWork(Core& core, TimedOptions opts);
  ~TimedWork();
  TimedWork(const TimedWork&) = delete;
  TimedWork& operator=(const TimedWork&) = delete;

  // Makes the scheduler (a file that cannot be loaded just now: the warning
  // "acp.scheduler.load_failed", and the scheduler reads it again at its
  // next check) and starts it and the timer thread.
  void Start();
  // Stops the scheduler and the timer thread (joined), drops pending
  // wake-ups. Fires already running go on until the server cancels them.
  // Called by the server's shutdown, and by the destructor.
  void Stop();

  // The project's scheduler; null when there is none. Safe for concurrent use.
  std::shared_ptr<scheduler::Scheduler> scheduler() const { return sched_; }

  // A session was opened in cwd: the tasks made in that folder are this
  // server's to fire (in their own sessions) from now on.
  void ServeFolder(const std::string& cwd);

  // Reports the registry's finished jobs to the session (jobs that name no
  // session of their own count as this one's), and polls its shell jobs
  // with driver (may be null: no polling). Replaces an earlier wiring of the
  // same registry.
  void WireSession(const std::string& session_id, const std::shared_ptr<bgtask::Registry>& reg,
                   const std::shared_ptr<terminal::BackgroundDriver>& driver);
  // A finished job: (re)arms the session's debounce.
  void QueueWakeup(const std::string& session_id, const std::string& task_id, const std::string& status);
  // Adds the session's wake-up task now (the debounce expiry does this).
  void FlushWakeup(const std::string& session_id);
  // Drops the session's gathered completions and its armed debounce.
  void CancelPendingWakeups(const std::string& session_id);
  // True while the session has gathered completions (tests).
  bool WakeupPending(const std::string& session_id) const;

  // The scheduler's fire callback.
  errs::Status Dispatch(const kit::Context& ctx, const scheduler::FireEvent& ev);

  // The open session a task runs in (its own, or the session whose agent
  // works on its id); null when there is none, as for a task of no session.
  std::shared_ptr<Session> Target(const scheduler::Task& task) const;
  // Why a task without such a session cannot run now.
  static std::string WhyNotOpen(const scheduler::Task& task);

 private:
  void RunFire(const std::shared_ptr<Session>& s, const scheduler::FireEvent& ev);
  // The open session whose id, or whose agent's session id, is id.
  std::shared_ptr<Session> OpenSession(const std::string& id) const;
  // Hands a fire that did not run back to the scheduler.
  void GiveBack(const scheduler::FireEvent& ev, const char* why);
  // Records a fire whose turn failed and tells the session.
  void RecordFailure(const std::string& session_id, const scheduler::FireEvent& ev, const std::string& error_text);
  void TimerLoop(const kit::Context& ctx);
  void PollShellJobs(const kit::Context& ctx);

  Core& core_;
  const TimedOptions opts_;
  std::shared_ptr<scheduler::Scheduler> sched_;  // set by Start, then only read

  struct Wiring {
    std::weak_ptr<bgtask::Registry> reg;
    std::shared_ptr<terminal::BackgroundDriver> driver;
  };

  // The timer loop is woken by its context's end through a callback that
  // holds only this, never the TimedWork: the context may still be running
  // the callback after the loop returned and the TimedWork is gone.
  using Sync = kit::WaitState;
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  bool stopping_ = false;
  std::map<std::string, std::vector<BgDone>> pending_;  // by session id
  std::map<std::string, std::chrono::steady_clock::time_point> due_;  // armed debounces
  std::map<std::string, Wiring> wired_;  // by session id
  kit::TaskGroup timer_{kit::TaskGroup::Options{.limit = 1, .name = "acp timer", .starter = {}}};
};

}  // namespace pelmo::acp
