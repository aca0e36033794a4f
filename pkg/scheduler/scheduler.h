// Timed prompts: tasks that, when due, are handed to the front end that owns
// the scheduler (the REPL, the ACP server), which runs the task's prompt as an
// ordinary agent turn whose user text is FormatFireInjection(task).
//
// Three kinds of task:
//   loop     made by /loop: due at once, then again after each recorded
//            iteration (MarkFired), until the model says "[LOOP-DONE]", its
//            run limit (1000 unless given) or the user stops it;
//   wakeup   made by the model's schedule_wakeup: fires once after a delay;
//            with no_agent_stop a persistent watch that fires every interval
//            until its run limit (100 unless given, at most 9999);
//   schedule made by /schedule add: fires every interval and expires 7 days
//            after creation; with one_shot it fires once after a delay.
//
// Persistence. The tasks live in memory and in one JSON file
// (scheduled_tasks.json of the project state directory), which every
// process of the project shares: a REPL and an ACP server, or two REPLs. So
// every write, and every check, takes the lock file "<path>.lock", reads the
// file and merges it with this scheduler's table three ways against the
// table as last synced with the file: a task only one side changed takes
// that side's copy (both changed: this side's), a task another process added
// is taken in, and a task either side deleted stays deleted. Because the
// check syncs too, a task another process added fires here as well; a due
// task is held (next fire a day ahead) in the file before its callback runs,
// so two processes do not both fire it. A file that exists but does not
// decode is moved aside at the next write ("<name>.corrupt-<time>") and
// reported, never overwritten; at New it is an error and left untouched
// (with retry_failed_load, below, the first sync sets it aside). The file is
// created 0600 (prompts may carry hosts, paths and commands).
//
// Folders. A task belongs to the folder recorded on it by Add
// (Options::folder when the caller names none), and a scheduler with a
// folder sees only the tasks of its folders (its own, and those AddFolder
// adds): the others stay in the file exactly as they are, and are neither
// listed, nor fired, expired, parked or counted here. Whose tasks a tasks
// file holds is said by ScopeOf: a project's own state folder holds the
// tasks of the whole project (a session anywhere in it sees them, tasks an
// earlier version recorded with the session's sub-folder too), while the
// user's own ~/.pelmo, which every folder under the home folder without a
// .pelmo of its own shares, holds each working folder's own. A task
// recorded before tasks had a folder belongs to every folder.
//
// Fires. A check (FireDueNow; at Start and then once a tick) expires tasks
// past their expiry and calls the OnFire callback for each due one, on the
// ticker's thread and without the lock. A callback that fails or throws
// (a front end whose inbox is full says so this way) does not count as a
// run: the task gets the error as last_error and is due again at the next
// check. A fire is recorded only when its turn has ended (RecordTurn,
// below; Requeue for one whose turn never began). Until then the task is
// held, its hold naming this scheduler's fire slot (held_by); a slot is a
// byte of "<path>.holders" that the scheduler keeps locked for its life, so
// a hold whose scheduler has gone (its process was killed in the middle of
// the turn) is void, and the next check of any scheduler of the folder
// finds the task due again instead of leaving a one-shot spent and a loop
// held for a day.
//
// A file that cannot be read at New fails New, unless
// Options::retry_failed_load: then the scheduler starts with an empty table
// (LoadProblem says why) and takes the file in at its next check or change
// that can read it, instead of leaving a front end without timed prompts
// for the rest of its life.
//
// Tasks the front end cannot run now. A front end that only runs tasks of
// sessions it has open (the ACP server) says so through CanFire, asked for
// each due task before it is held: such a task is neither held, nor handed
// out, nor written, nor logged at every check; it waits (its reason written
// as last_error and logged once, when the wait begins) and is due again at
// the next check. A task that has waited Options::park_after (by default
// kWaitTicksBeforePark ticks) is parked: disabled, with the reason as its
// last error and "parked: ..." as its last result, as expired work is, so
// that tasks of sessions nobody opens again neither stay due forever nor
// fill the table (disabled tasks are evicted when it is full). Enable runs
// a parked task again. A front end that will never run such a task (the
// REPL, for a session that is not the user's) sets a zero park_after: the
// check that finds it parks it, and it is never handed out, nor counted as
// a run, not even for a moment. Options::on_parked hears of each, and
// Options::park_note words what a parked task keeps.
//
// Sessions. A front end that only fires tasks of sessions its user's store
// knows (the REPL) hears through Options::bind_session of every session a
// task is about to be bound to (Add, Rebind), so it can make that session
// known before the task is stored: a task is never kept for a session the
// next start would take for a stranger's.
//
// Volume. The table holds at most kMaxTasks tasks. A file that holds more
// (planted, or filled by several processes at once) is not taken in whole:
// the table keeps the front end's own tasks first (Options::own), then
// enabled ones, then the newest; the others are left out: they stay in the
// file as they are, are neither listed nor fired here, and LeftOut() counts
// them. Tasks another process adds while the table is full are left out the
// same way.
//
// A fire whose turn ran and failed (the model or a tool broke it, not an
// interrupt) is handed back by the front end with RecordFailure: it is not a
// run, but it is counted (failures) with its error, the task is tried again
// after a delay that grows with each failure in a row, and after
// kMaxFailuresInRow failures in a row it is disabled, so a vendor that is
// down is not asked again at every check, forever. A recorded run, or the
// user's Enable, starts the count afresh.
//
// A fire's turn is recorded by RecordTurn, the one place where both front
// ends say how it ended: a turn that began is a run, also when the user
// stopped it or the front end ended under it (the model has had its
// prompt; firing it again would ask twice), unless it failed. Only a fire
// that never began is handed back (Requeue), and one whose process died in
// the middle of the turn comes due again through its void hold.
//
// Every operation is safe for concurrent use; one lock serialises them, and
// file writes happen under it. Callers get copies, never the stored records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/platform/env.h"
#include "pkg/platform/filelock.h"

namespace pelmo::scheduler {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr char kKindLoop[] = "loop";
inline constexpr char kKindWakeup[] = "wakeup";
inline constexpr char kKindSchedule[] = "schedule";

// What a model's reply holds to end a loop.
inline constexpr char kLoopDoneSentinel[] = "[LOOP-DONE]";

// The file name in the project state directory.
inline constexpr char kFileName[] = "scheduled_tasks.json";
// How long a fire's turn may run, in every front end that fires.
inline constexpr std::chrono::minutes kFireTurnLimit{30};

inline constexpr std::chrono::seconds kDefaultTick{60};
inline constexpr int kMaxTasks = 50;
inline constexpr int kKeepDisabledOnEvict = 10;
inline constexpr int64_t kLoopDefaultMaxRuns = 1000;
inline constexpr int64_t kWatchDefaultMaxRuns = 100;
inline constexpr int64_t kWatchMaxRunsCap = 9999;
inline constexpr std::chrono::hours kScheduleLifetime{24 * 7};
// How long a fired task is held back while its fire runs (and a loop until
// its iteration is recorded).
inline constexpr std::chrono::hours kFireHold{24};
// Failed fires in a row after which a task is disabled.
inline constexpr int64_t kMaxFailuresInRow = 3;
// Ticks a due task the front end cannot run waits before it is parked.
inline constexpr int64_t kWaitTicksBeforePark = 10;

// One timed prompt. A plain value. Zero time points (the epoch) stand for
// "never"/"unset" and are written as Go's zero time.
struct Task {
  std::string id;    // "task_" + lower-case hex, made by Add
  std::string kind;  // kKindLoop, kKindWakeup, kKindSchedule (a file may hold anything)
  std::string prompt;
  Duration interval{0};  // delay, period, or spacing between loop iterations
  bool one_shot = false;
  int64_t max_runs = 0;  // 0 or less: no limit
  int64_t runs = 0;
  bool no_agent_stop = false;  // persistent watch: the model cannot cancel it
  std::string session_id;
  // The working folder of the session that made the task; empty for a task
  // recorded before tasks had one (it belongs to every folder).
  std::string folder;
  TimePoint created_at{};
  TimePoint last_fired_at{};
  TimePoint next_fire_at{};  // zero: due now
  TimePoint expires_at{};    // zero: never
  bool enabled = false;
  std::string last_result;
  std::string last_error;
  int64_t failures = 0;  // fires in a row whose turn failed; 0 after a recorded run
  // The fire slot of the scheduler whose fire holds the task ("<pid>:<slot>");
  // empty when no fire holds it (or the hold came from a scheduler without one).
  std::string held_by;

  bool operator==(const Task&) const = default;
};

struct FireEvent {
  Task task;      // the task as it was when found due
  TimePoint now;  // the time of the check that found it due
};

// The front end's fire callback. An error (or an exception) means the fire
// did not happen: the task is not counted and is due again at the next check.
using OnFire = std::function<errs::Status(const kit::Context&, const FireEvent&)>;

// Whether the front end can run the task now: empty when it can, else why
// not ("session <id> is not open"). Called on the checking thread without
// the scheduler's lock, so it may look at the front end's own state; it
// must not call the scheduler.
using CanFire = std::function<std::string(const Task&)>;

// Told of a task just parked (its record as written), after the check,
// without the scheduler's lock.
using OnParked = std::function<void(const Task&)>;

// What a parked task keeps: its last result and its last error.
struct ParkNote {
  std::string result;
  std::string error;
};
// Words the note of a task about to be parked for why (the reason CanFire
// or Park gave); waited is how long it waited (zero: it did not). Called
// under the scheduler's lock: it must not call the scheduler.
using ParkNoteFn = std::function<ParkNote(const Task&, const std::string& why, Duration waited)>;

// Asked before a task is bound to session_id (Add of a task that names a
// session, Rebind to a non-empty one), without the scheduler's lock; an
// error refuses the change and is given to the caller as it is.
using BindSessionFn = std::function<errs::Status(const std::string& session_id)>;

struct StopSignal;

// Whose tasks a scheduler over one state folder's tasks file sees.
struct Scope {
  std::string folder;        // recorded on the tasks added there
  bool sub_folders = false;  // tasks recorded beneath folder are its too
};

// The scope of a front end working in cwd over state_dir's tasks file: the
// folder that holds state_dir, sub-folders included, for a project's own
// state folder (<project>/.pelmo); cwd alone where state_dir is the user's
// own (~/.pelmo, shared by every folder under the home folder without a
// .pelmo of its own) or one kept elsewhere for cwd.
Scope ScopeOf(std::string_view state_dir, std::string_view cwd);

// How the turn of a fire ended, as its front end saw it.
struct TurnEnd {
  // The turn failed: it could not start, or the vendor or a tool broke it
  // (not an interrupt, nor the front end's end).
  bool failed = false;
  // failed: why; otherwise the run's last error (empty: none).
  std::string error_text;
  bool loop_done = false;  // the loop's marker stood in the answer
};

// What RecordTurn made of a fire's turn.
struct TurnRecord {
  bool failed = false;       // counted as a failure, not a run
  std::optional<Task> task;  // the task as recorded; nullopt when it is gone (or, failed, run since)
};

struct Options {
  std::string path;        // the tasks file; empty: memory only
  // The folder of the front end's scope (ScopeOf): recorded on the tasks
  // Add is given without one, and the folder whose tasks this scheduler
  // sees. Empty: the scheduler sees every task of the file.
  std::string folder;
  // Tasks recorded in folders beneath folder are this scheduler's too (the
  // scope of a project's own state folder, ScopeOf).
  bool sub_folders = false;
  // true: a file New cannot read does not fail New (see LoadProblem).
  bool retry_failed_load = false;
  Duration tick{0};        // 0 or less: kDefaultTick
  OnFire on_fire;          // may be empty
  CanFire can_fire;        // empty: every due task is handed to on_fire
  // How long a task can_fire refuses waits: unset, kWaitTicksBeforePark
  // ticks; zero or less, none (the check that finds it parks it).
  std::optional<Duration> park_after;
  OnParked on_parked;  // may be empty
  // Empty: the reason as last error, "parked: <why>[ (waited <d>)];
  // /schedule enable <id> runs it again" as last result.
  ParkNoteFn park_note;
  BindSessionFn bind_session;  // empty: every session is taken
  // Whether a task is the front end's own, for choosing what the table
  // keeps of a file that holds more than kMaxTasks tasks; empty: none is.
  // Called under the scheduler's lock: it must not call the scheduler.
  std::function<bool(const Task&)> own;
  std::function<TimePoint()> now;  // the clock; the wall clock when empty
  kit::ThreadStarter starter;      // starts the worker's thread; empty: the real way
  platform::Env* env = nullptr;    // the files; platform::RealEnv() when null
};

class Scheduler {
 public:
  // Use New.
  explicit Scheduler(Options opts);
  ~Scheduler();  // stops the worker
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the ticker worker (a check at once, then one a tick); does
  // nothing while one runs. When ctx ends the worker ends, and Start does
  // nothing more until Stop. Errors: the worker's thread could not start
  // (nothing runs; Start may be called again).
  errs::Status Start(const kit::Context& ctx);
  // Stops the worker and waits for it (a check in progress, callbacks
  // included, finishes first). Must not be called from the callback.
  void Stop();
  void SetOnFire(OnFire on_fire);

  // Validates, completes and stores a new task; gives its id. A task that
  // names no folder gets Options::folder; its folder becomes one of this
  // scheduler's.
  errs::Result<std::string> Add(Task task);
  // Makes folder one of this scheduler's: its tasks in the file are seen
  // here from the next check or change on. Nothing for a scheduler without a
  // folder.
  void AddFolder(const std::string& folder);
  // Add, unless an enabled persistent watch of the same session, prompt and
  // interval exists: then its id and reused = true, nothing written.
  struct AddOutcome {
    std::string id;
    bool reused = false;
  };
  errs::Result<AddOutcome> AddOrReusePersistent(Task task);
  // An enabled persistent watch of the session (empty id: tasks without one).
  std::optional<std::string> ActivePersistentWatch(const std::string& session_id) const;

  // "task <id> not found" for an unknown id.
  errs::Status Enable(const std::string& id);
  errs::Status RunNow(const std::string& id);
  // An unknown id is success and writes nothing.
  errs::Status Disable(const std::string& id, const std::string& reason);
  // Switches a task off as a check parks one the front end will not run
  // (with the note Options::park_note words, by default why as its last
  // error and "parked: <why>; /schedule enable <id> runs it again" as its
  // last result), for a front end that finds such tasks before any check.
  // An unknown id is success and writes nothing.
  errs::Status Park(const std::string& id, const std::string& why);
  // Park of every (id, why), in one write: however many tasks a front end
  // finds at its start, parking them costs one read and one write of the
  // file. Unknown ids are skipped.
  errs::Status Park(const std::vector<std::pair<std::string, std::string>>& which);
  errs::Status Delete(const std::string& id);
  errs::Status Rebind(const std::string& id, const std::string& session_id);
  // Records one run, when the turn of its fire has ended, and re-arms or
  // ends the task (a one-shot is done, a loop's "[LOOP-DONE]" ends it).
  errs::Status MarkFired(const std::string& id, const std::string& result, const std::string& error_text,
                         bool loop_done);

  // Takes back a fire that was handed to the front end but whose turn never
  // began (it was still queued when the front end ended, its session closed
  // first): when the task is still held by that fire, it is due again as
  // before. A task changed since (run, re-armed, edited, deleted) is left
  // alone.
  errs::Status Requeue(const FireEvent& ev);

  // Records the turn of a fire (ev, as the check handed it out) that began:
  // a failed one with RecordFailure, any other, however it ended, as a run
  // (MarkFired, with the run note RunNote gives).
  errs::Result<TurnRecord> RecordTurn(const FireEvent& ev, const TurnEnd& end);

  // Records that the turn of a fire (ev, as the check handed it out) ran and
  // failed with error_text: not a run, but the failure is counted and kept
  // as last_error, and the task is due again after FailureBackoff, or
  // disabled once it has failed kMaxFailuresInRow times in a row. Gives the
  // task as recorded (nullopt when it is gone, or was run or recorded
  // since: then nothing changes).
  errs::Result<std::optional<Task>> RecordFailure(const FireEvent& ev, const std::string& error_text);

  // Copies, oldest created first, equal times by id.
  std::vector<Task> List() const;
  std::optional<Task> Get(const std::string& id) const;

  // One check: syncs with the file, expires tasks, lets due tasks the front
  // end cannot run wait (or parks them), fires the other due ones. Gives
  // the number of tasks handed to the callback (0 without one: they stay
  // due).
  int FireDueNow(const kit::Context& ctx);

  Duration tick() const { return tick_; }
  const std::string& path() const { return path_; }

  // How many of the file's tasks the table left out for its limit (as of
  // the last read of the file).
  size_t LeftOut() const;
  // How many due tasks are waiting for the front end now (CanFire refused
  // them at a check; none has been parked or run since).
  size_t Waiting() const;

  // Loads the file (a missing one is an empty table).
  errs::Status Load();
  // Why the file could not be loaded; empty once it has been.
  std::string LoadProblem() const;

 private:
  TimePoint Now() const;
  // REQUIRES: mu_ held. Under the file's lock: reads the file, merges it
  // into tasks_, runs change (which says whether it changed anything) and
  // writes the table when it did or when it differs from the file. Without
  // a path only change runs. Gives the write's error (or the lock's, or the
  // read's, when change changed something).
  errs::Status SyncLocked(const std::function<bool()>& change);
  // REQUIRES: mu_ held. SyncLocked with change applied to the task id; "task
  // <id> not found" when the merged table has no such task.
  errs::Status ChangeTaskLocked(const std::string& id, const std::function<void(Task&)>& change);
  std::string MintIDLocked() const;
  // REQUIRES: mu_ held. Whether t belongs to one of this scheduler's folders.
  bool OursLocked(const Task& t) const;
  // REQUIRES: mu_ held. AddFolder.
  void AddFolderLocked(const std::string& folder);
  // REQUIRES: mu_ held. Takes in the tasks of a file just read as the
  // table: the ones of other folders aside, and of a file with more than
  // kMaxTasks of ours, the front end's own first.
  void TakeInLocked(std::map<std::string, Task> all);
  // REQUIRES: mu_ held, the file's directory made. Locks this scheduler's
  // fire slot once; false when it cannot (holds then name no slot).
  bool HoldSlotLocked();
  // REQUIRES: mu_ held. Whether the scheduler whose fire slot held_by names
  // is still there (true when that cannot be told).
  bool HolderAliveLocked(const std::string& held_by) const;
  // REQUIRES: mu_ held. Holds t for a fire found due at check.
  void HoldLocked(Task& t, TimePoint check);
  // REQUIRES: mu_ held. Switches t off with the note for why.
  void ParkLocked(Task& t, const std::string& why, Duration waited) const;
  // Asks bind_session about a session a task is about to be bound to.
  errs::Status BindSession(const std::string& session_id) const;
  void EvictLocked();
  errs::Status MarkFiredLocked(const std::string& id, const std::string& result, const std::string& error_text,
                               bool loop_done);
  void Run(kit::Context ctx, std::shared_ptr<StopSignal> stop);
  // The second half of a check with a CanFire: holds the due tasks that can
  // run (given back as they were found), notes or parks the others.
  std::vector<Task> HoldOrWait(const kit::Context& ctx, const std::vector<Task>& due,
                               const std::map<std::string, std::string>& why_not, TimePoint check);

  const std::string path_;
  const Duration tick_;
  const std::function<TimePoint()> now_;
  platform::Env& env_;
  const CanFire can_fire_;
  const Duration park_after_;
  const OnParked on_parked_;
  const ParkNoteFn park_note_;
  const BindSessionFn bind_session_;
  const std::function<bool(const Task&)> own_;

  mutable std::mutex mu_;
  OnFire on_fire_;
  // Due tasks the front end could not run, since the check that first
  // found them so. In memory only: a restart gives each a full wait again.
  std::map<std::string, TimePoint> waiting_since_;
  std::map<std::string, Task> tasks_;
  // The file's tasks the table left out for its limit, as the file last
  // held them: written back as they are, never listed or fired here.
  std::map<std::string, Task> outside_;
  // The file's tasks as this scheduler last read or wrote them.
  std::map<std::string, Task> base_;
  // The file's tasks of other folders, as the file last held them: written
  // back as they are, never listed, changed or fired here.
  std::map<std::string, Task> elsewhere_;
  const bool by_folder_;             // Options::folder was given
  const std::string folder_;         // Options::folder, in normal form
  const bool sub_folders_;           // Options::sub_folders
  std::set<std::string> folders_;    // the folders seen here, in normal form
  bool loaded_ = false;              // the file has been taken in
  std::string load_problem_;
  // This scheduler's fire slot: the byte at slot_ of "<path>.holders", locked
  // for its life once it holds a fire.
  const int64_t slot_;
  const std::string holder_;  // "<pid>:<slot>"
  std::optional<platform::FileLock> slot_lock_;
  bool slot_failed_ = false;  // told once

  std::atomic<bool> running_{false};
  std::shared_ptr<StopSignal> stop_;  // guarded by mu_
  std::mutex run_mu_;
  kit::TaskGroup worker_;  // at most one ticker; Start and Stop under run_mu_
};

// Makes a scheduler and loads its file. Errors: "scheduler: load <path>:
// <cause>" (with "parse <path>: <cause>" for a file that does not decode,
// which is left as it is); none with Options::retry_failed_load.
errs::Result<std::shared_ptr<Scheduler>> New(Options opts);
errs::Result<std::shared_ptr<Scheduler>> New(std::string path, Duration tick, OnFire on_fire);

// The user-turn text of a fire.
std::string FormatFireInjection(const Task& task);

// The result MarkFired records for a fire of task whose turn has ended:
// "fired", or for a loop whether the turn said "[LOOP-DONE]".
const char* RunNote(const Task& task, bool loop_done);

// A folder as tasks record it and schedulers compare it: absolute and
// lexically clean (platform::AbsolutePath), without a trailing slash. Links are not resolved: a folder reached by
// another name is another folder.
std::string NormalFolder(std::string_view folder);

// How long a task waits after its failures-th failed fire in a row: one
// tick after the first, four times longer after each further one.
Duration FailureBackoff(Duration tick, int64_t failures);

// What the user is told after RecordFailure: the failure, its error and
// when the task is tried again, or that it is now disabled and how to
// re-enable it. Ends with a line break. Without with_error the error is not
// named again, for a front end that showed it with the fire's turn.
std::string FailureNotice(const Task& task, bool with_error = true);

// Watches a turn's answer text, piece by piece, for the loop's stop marker
// wherever it stands (also split across pieces, also after megabytes of
// text) while keeping only a marker's length of it.
class LoopDoneScanner {
 public:
  void Feed(std::string_view piece);
  bool seen() const { return seen_; }

 private:
  std::string tail_;
  bool seen_ = false;
};

// Duration text with unit words ("5 minutes" is refused for its blank,
// "5min", "2hours", "30seconds" are read) and a day unit ("1d12h", "1.5d").
errs::Result<Duration> ParseDuration(std::string_view text);

// Go's duration text ("1m30s", "24h0m0s", "0s").
std::string FormatDuration(Duration d);

// Trimmed; beyond max code points, the first max and "...".
std::string TruncateText(std::string_view text, size_t max);
// TruncateText to 200: how last_result and last_error are kept.
std::string TruncateResult(std::string_view text);

// The file form: a JSON array of task objects, two-space indented.
std::string EncodeFile(const std::vector<Task>& tasks);
// Null entries are dropped.
errs::Result<std::vector<Task>> DecodeFile(std::string_view text);

}  // namespace pelmo::scheduler
