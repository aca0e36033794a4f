// Work the ACP server does for its sessions without a request asking for
// it: the timed prompts of each session's project (its scheduled_tasks.json,
// shared with every other pelmo process of that project) fired as turns in
// the session that owns them, and wake-ups after a session's background jobs
// finish.
//
// Projects. A server hosts sessions of several folders, and a session's
// timed prompts are its own project's: the server keeps one scheduler per
// scope (scheduler::ScopeOf: a project's own state folder, or a working
// folder under the user's own ~/.pelmo), over that state folder's own tasks
// file, made when the first session there opens (the server's own folder's
// at the start) and shared by the sessions there. A session's tools, its
// /schedule commands, its start-up summary and its wake-ups reach only its
// own scheduler (Session::scheduler), so nothing a session does reaches the
// tasks of another folder, nor puts its tasks in another folder's file.
//
// Fires. Each scheduler calls Dispatch on its ticker thread for each due
// task. A task bound to a session runs in that session when it is open and
// of the scheduler's project; a task without one (only a planted file holds
// such) runs nowhere and is parked like one whose session never opens. The
// scheduler asks first (Target): a task with no such session waits,
// untouched, so it runs once the session is loaded again (an editor restart
// does not turn off persistent watches); one whose session stays closed for
// the scheduler's bound (ten ticks) is parked, disabled with ParkedTaskNote,
// and does not hold its place in the table for ever. An accepted fire runs
// on a server task under the session's turn lock, as one agent turn with a
// 30-minute limit, streamed to the client as session/update notifications,
// and is recorded when its turn has ended (Scheduler::RecordTurn): as a run
// however it ended (session/cancel, the editor's going away), as a failure
// when the turn could not start or failed. A fire whose turn never began
// (its session closed first) is handed back to the scheduler (Requeue).
//
// Wake-ups. A session's background-task registry reports every job that
// completes or fails; once no job of that session has finished for the
// debounce time (3 s), a one-off "wakeup" task listing the finished jobs is
// added to the session's scheduler, which fires it like any other. Should
// that add fail, nothing is lost: the registry keeps the jobs' events, and
// the next turn of the session reads them in its context envelope. Shell
// jobs report only when asked, so while a session has running shell jobs
// they are polled every poll interval.
//
// Threads: each scheduler's ticker (Dispatch), one timer thread of this
// object (debounce expiries and shell-job polls), and one server task per
// fire (Core::Go). Lock order: a session's turn lock, then mu_ or
// schedulers_mu_ (never both); neither is held while calling a scheduler's
// operation, a registry or the client (making and starting a scheduler
// happen under schedulers_mu_: neither calls back into this object).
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

using scheduler::kFireTurnLimit;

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
  std::string state_dir;   // the server's project state folder; empty: no timed prompts at all
  std::string cwd;         // the server's working folder
  std::string tasks_path;  // the server folder's tasks file; empty: scheduled_tasks.json in state_dir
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

  // Makes and starts the server folder's scheduler (a file that cannot be
  // loaded just now: the warning "acp.scheduler.load_failed", and the
  // scheduler reads it again at its next check) and the timer thread.
  void Start();
  // Stops every scheduler and the timer thread (joined), drops pending
  // wake-ups; no scheduler is made from here on. Fires already running go
  // on until the server cancels them. Called by the server's shutdown, and
  // by the destructor.
  void Stop();

  // The server folder's scheduler; null when there is none. Safe for
  // concurrent use, as are the calls below.
  std::shared_ptr<scheduler::Scheduler> scheduler() const;
  // Every scheduler the server runs, the server folder's first.
  std::vector<std::shared_ptr<scheduler::Scheduler>> Schedulers() const;
  // The scheduler of a session working in cwd over the project state folder
  // state_dir: the one of its scope, made and started on first use; null
  // when it cannot be made, or once the server stops.
  std::shared_ptr<scheduler::Scheduler> SchedulerFor(const std::string& state_dir, const std::string& cwd);

  // A session is being opened: gives it the scheduler of its project (over
  // the state folder its bundle was built on) and reports its background
  // jobs' completions to that scheduler (WireSession).
  void Attach(const std::shared_ptr<Session>& s);

  // Reports the registry's finished jobs to the session (jobs that name no
  // session of their own count as this one's) as wake-ups in sched, and
  // polls its shell jobs with driver (may be null: no polling). Replaces an
  // earlier wiring of the same registry.
  void WireSession(const std::string& session_id, const std::shared_ptr<bgtask::Registry>& reg,
                   const std::shared_ptr<terminal::BackgroundDriver>& driver,
                   const std::shared_ptr<scheduler::Scheduler>& sched);
  // A finished job: (re)arms the session's debounce; its wake-up goes to
  // the session's scheduler, or to sched when the session is not open.
  void QueueWakeup(const std::string& session_id, const std::string& task_id, const std::string& status,
                   const std::weak_ptr<scheduler::Scheduler>& sched = {});
  // Adds the session's wake-up task now (the debounce expiry does this).
  void FlushWakeup(const std::string& session_id);
  // Drops the session's gathered completions and its armed debounce.
  void CancelPendingWakeups(const std::string& session_id);
  // True while the session has gathered completions (tests).
  bool WakeupPending(const std::string& session_id) const;

  // The fire callback of sched.
  errs::Status Dispatch(const std::shared_ptr<scheduler::Scheduler>& sched, const scheduler::FireEvent& ev);

  // The open session a task of sched runs in (its own, or the session whose
  // agent works on its id) when that session is of sched's project; null
  // otherwise, as for a task of no session.
  std::shared_ptr<Session> Target(const scheduler::Scheduler& sched, const scheduler::Task& task) const;
  // Why a task without such a session cannot run now.
  static std::string WhyNotOpen(const scheduler::Task& task);

 private:
  // The scheduler of one scope, made and started; null when it cannot be.
  std::shared_ptr<scheduler::Scheduler> MakeScheduler(const std::string& path, const scheduler::Scope& scope,
                                                      const std::string& key);
  std::shared_ptr<scheduler::Scheduler> FindScheduler(const std::string& key) const;
  void RunFire(const std::shared_ptr<Session>& s, const std::shared_ptr<scheduler::Scheduler>& sched,
               const scheduler::FireEvent& ev);
  // The open session whose id, or whose agent's session id, is id.
  std::shared_ptr<Session> OpenSession(const std::string& id) const;
  // Hands a fire whose turn never began back to the scheduler.
  void GiveBack(scheduler::Scheduler& sched, const scheduler::FireEvent& ev, const char* why);
  void TimerLoop(const kit::Context& ctx);
  void PollShellJobs(const kit::Context& ctx);

  Core& core_;
  const TimedOptions opts_;

  mutable std::mutex schedulers_mu_;
  // By scope: the tasks file and the scope's folder.
  std::map<std::string, std::shared_ptr<scheduler::Scheduler>> schedulers_;
  std::shared_ptr<scheduler::Scheduler> own_;  // the server folder's
  bool schedulers_stopped_ = false;

  struct Wiring {
    std::weak_ptr<bgtask::Registry> reg;
    std::shared_ptr<terminal::BackgroundDriver> driver;
  };
  struct Pending {
    std::vector<BgDone> done;
    std::weak_ptr<scheduler::Scheduler> sched;  // where the session's wake-up goes when it is not open
  };

  // The timer loop is woken by its context's end through a callback that
  // holds only this, never the TimedWork: the context may still be running
  // the callback after the loop returned and the TimedWork is gone.
  using Sync = kit::WaitState;
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  bool stopping_ = false;
  std::map<std::string, Pending> pending_;  // by session id
  std::map<std::string, std::chrono::steady_clock::time_point> due_;  // armed debounces
  std::map<std::string, Wiring> wired_;  // by session id
  kit::TaskGroup timer_{kit::TaskGroup::Options{.limit = 1, .name = "acp timer", .starter = {}}};
};

}  // namespace pelmo::acp
