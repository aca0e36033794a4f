// The background-task registry: jobs that outlive the tool call that started
// them (shell jobs under tessmux, sub-agents running in this process), their
// status and latest output, and the notifications the agent shows the model.
//
// A registry with a persist path keeps its jobs in that file (bgtasks.json of
// the project state directory), rewritten after every change. Several
// registries, in this process and in other processes of the same project,
// share one file: every write takes the lock file "<path>.lock", reads what
// is there, merges it with this registry's jobs and replaces the file
// atomically, so no registry drops jobs another one added. In the merge a job
// this registry holds replaces the file's copy, except that a job the file
// shows finished is never set back to running; jobs it does not hold are
// kept as they are (and are not taken into memory: that is what Load does),
// except jobs this registry pruned: those are left out of the file too, so a
// pruned job does not come back with the next write or the next Load.
// A file that exists but cannot be parsed is moved aside
// ("bgtasks.json.corrupt-<time>") and reported, never overwritten; the file is
// created with mode 0600 (it holds command lines and their output).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/env.h"

namespace pelmo::bgtask {

using TimePoint = std::chrono::system_clock::time_point;

// Task statuses. kOther stands for a word this build does not know (a file
// written by another version): the task keeps the word (Task::other_status)
// so the file is written back with it, unchanged.
enum class Status {
  kRunning,    // "running"
  kCompleted,  // "completed"
  kFailed,     // "failed"
  kOther,
};

// The word of the file; empty for kOther (use Task::StatusWord).
std::string_view ToString(Status status);
// The exact word, or nullopt for any other text.
std::optional<Status> ParseStatus(std::string_view word);
// kCompleted or kFailed.
bool IsFinished(Status status);
// The status a background driver's status word stands for: "ok" completed,
// "error" failed, "running" running; any other word (among them "unknown")
// nullopt, so the registry keeps the status and only takes the output.
std::optional<Status> StatusOfDriverWord(std::string_view word);

// Dispositions: what the model decided about a job.
inline constexpr char kDispositionUnknown[] = "unknown";
inline constexpr char kDispositionAcknowledged[] = "acknowledged";
inline constexpr char kDispositionKeepRunning[] = "keep_running";
inline constexpr char kDispositionCleanupClose[] = "cleanup_close";

// Kinds: empty for a shell job, "in_process" for a sub-agent of this process.
inline constexpr char kKindInProcess[] = "in_process";
inline constexpr char kKindBash[] = "bash";  // the effective kind of a shell job

// Event types.
inline constexpr char kEventCompleted[] = "completed";
inline constexpr char kEventFailed[] = "failed";
inline constexpr char kEventLongRunningQuiet[] = "long_running_quiet";

// Output tails are kept to this many bytes.
inline constexpr size_t kSnippetBytes = 800;
// Event summaries are cut to this many bytes (and "...").
inline constexpr size_t kSummaryBytes = 240;
// Pending events kept at most. Nobody may drain for a long time (no turn
// runs while jobs keep finishing or staying quiet); past the bound the oldest
// of the least urgent events go first.
inline constexpr size_t kMaxPendingEvents = 256;

// One job. A plain value; the registry hands out copies.
// JSON keys (bgtasks.json): "ID", "Command", "Cwd", "StartedAt",
// "StartedAtTurn", "Status", "LastChecked", "LastSnippet", "Disposition",
// "kind" (left out when empty), "Notified", "session_id" (left out when empty).
struct Task {
  std::string id;       // unique in the registry
  std::string command;  // the command line, or a short description of a sub-agent
  std::string cwd;
  TimePoint started_at{};  // the zero value (the epoch) means unset
  int64_t started_at_turn = 0;
  Status status = Status::kRunning;
  std::string other_status;  // the word when status is kOther
  TimePoint last_checked{};  // last observed change: new output, status change, kill
  std::string last_snippet;  // latest output tail, at most kSnippetBytes
  std::string disposition;
  std::string kind;
  bool notified = false;   // the agent has been shown the job's current state
  std::string session_id;  // owning session; empty: visible to every session

  // "bash" for the empty kind, else the kind.
  std::string EffectiveKind() const { return kind.empty() ? kKindBash : kind; }
  // The status as the file writes it.
  std::string StatusWord() const;
  // Sets the status from the file's word, keeping a word it does not know.
  void SetStatusWord(std::string_view word);
};

// One notification; kept in memory only.
struct Event {
  std::string task_id;
  std::string type;
  TimePoint at{};
  std::string summary;  // one line for the reminder
  int severity = 0;     // 0 failed, 1 long_running_quiet, 2 completed; lower is more urgent
};

struct Options {
  // Silence longer than this raises a "long_running_quiet" event; zero or
  // less turns the detection off.
  std::chrono::nanoseconds quiet_threshold{0};
  // The clock; the wall clock when empty.
  std::function<TimePoint()> now;
  // The files; platform::RealEnv() when null.
  platform::Env* env = nullptr;
};

// One observation of a job: its status (nullopt when not known to have
// changed) and its recent output.
struct Observation {
  std::optional<Status> status;
  std::string output;
};

// Asks about one job: (context, job id) -> observation or error.
using QueryFn = std::function<errs::Result<Observation>(const kit::Context&, const std::string& id)>;

// How much one refresh asks. A project's file may hold any number of running
// jobs (other sessions', or planted): a refresh bounded by these costs the
// same whatever it holds.
struct RefreshLimits {
  // Only the jobs of this session and those of none; empty: every job.
  std::string session_id;
  // The most jobs asked about; 0: no bound. The session's own jobs go
  // first, then the ones asked least recently, newest started first, so
  // that over several refreshes every job has its turn.
  size_t max_jobs = 0;
  // Queries running at once (0 counts as 1).
  size_t parallel = 1;
};
// Told when a job reaches a finished status through UpdateFromQuery:
// (job id, its session id, the new status).
using TaskDoneFn = std::function<void(const std::string& id, const std::string& session_id, Status status)>;

// Safe for concurrent use. Query functions, the task-done callback and
// cancel functions are called with no lock held, so they may call back in.
class Registry {
 public:
  explicit Registry(Options opts = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The file jobs are kept in; empty (the default) keeps them in memory only.
  void SetPersistPath(std::string path);

  // Adds the jobs of the file that this registry does not know yet (jobs it
  // knows stay as they are; nothing is written). A missing file or an empty
  // path is success. Errors: "bgtask.Load <path>: <cause>" when the file
  // cannot be read; "bgtask.Load decode: <cause>" when it cannot be parsed,
  // in which case it was moved aside (the text names the new path) and
  // nothing was added.
  errs::Status Load();

  // Adds a job. An empty or already known id is ignored. A zero started_at
  // becomes now, a zero last_checked becomes started_at, a kOther status
  // without a word kRunning, an empty disposition "unknown"; the rest is kept
  // as given.
  void Register(Task task);

  // Applies one observation of a job: the output's last kSnippetBytes become
  // the snippet when they differ from it; a new status is stored (a finished
  // job never returns to kRunning: such an observation changes nothing;
  // nullopt and kOther say nothing about the status) and, when it is
  // kCompleted or kFailed, raises an event and calls the task-done callback.
  // Unknown ids are ignored.
  void UpdateFromQuery(const std::string& id, std::optional<Status> status, std::string_view output);

  // Polls the running shell jobs that limits allow with query (no query is
  // started once ctx has ended) and applies the answers, all in one write
  // of the file; then raises "long_running_quiet" events for running jobs
  // that have not been notified and were silent longer than the threshold.
  // Gives one error per job whose query failed (that job is left as it is).
  // An empty query does nothing.
  std::vector<errs::Error> RefreshAll(const kit::Context& ctx, const QueryFn& query, const RefreshLimits& limits = {});

  // Disposition "acknowledged" and notified; false for an unknown id.
  bool Ack(const std::string& id);
  // The disposition as given; false for an unknown id.
  bool SetDisposition(const std::string& id, const std::string& disposition);

  // Remembers how to cancel an in-process job; ignored for an empty id or function.
  void RegisterCancel(const std::string& id, std::function<void()> cancel);
  void ClearCancel(const std::string& id);

  // The effective kind of a job; empty for an unknown id.
  std::string KindOf(const std::string& id) const;

  // Marks a running job "failed" with "[killed by agent] " before its snippet,
  // acknowledges it, raises a "failed" event and calls (then forgets) its
  // cancel function; a finished job is only acknowledged. Stopping a shell
  // job's process is the caller's business. False for an unknown id.
  bool Kill(const std::string& id);

  // Takes every pending event, most urgent first, oldest first within a
  // severity; their jobs count as notified.
  std::vector<Event> DrainEvents();
  // The same for the events of one session: those of its jobs, of jobs
  // without a session and of jobs that no longer exist. An empty session id
  // takes all.
  std::vector<Event> DrainEventsForSession(const std::string& session_id);

  // Copies of the jobs, oldest started first.
  std::vector<Task> Snapshot() const;
  // Jobs of the session and jobs without a session; empty id: all.
  std::vector<Task> SnapshotForSession(const std::string& session_id) const;
  // Running jobs whose disposition is not "keep_running", oldest first.
  std::vector<Task> ListUnattended() const;
  std::vector<Task> ListUnattendedForSession(const std::string& session_id) const;

  // Deletes the finished, notified jobs of the session (empty: all) beyond
  // the `keep` newest; gives how many went. A negative keep counts as 0.
  // Deleted jobs are also removed from the file and are not loaded again.
  int PruneCompleted(int keep);
  int PruneCompletedForSession(const std::string& session_id, int keep);

  void SetOnTaskDone(TaskDoneFn fn);

 private:
  TimePoint Now() const;
  // REQUIRES: mu_ held exclusively. Failures are logged, never returned:
  // the jobs in memory stay as they are.
  void PersistLocked();
  std::vector<Task> SortedLocked(const std::function<bool(const Task&)>& keep) const;
  std::vector<Event> TakeEventsLocked(const std::function<bool(const Event&)>& take);
  // REQUIRES: mu_ held exclusively. Appends and keeps the list bounded.
  void PushEventLocked(Event ev);
  // What an observation changed, for its caller to act on without the lock.
  struct Applied {
    bool changed = false;        // the job's snippet or status
    std::optional<Status> done;  // set when the job just finished
    std::string session_id;      // the job's, when it finished
  };
  // REQUIRES: mu_ held exclusively. UpdateFromQuery without the write.
  Applied ApplyLocked(const std::string& id, std::optional<Status> observed, std::string_view output);
  // The running shell jobs a refresh within limits asks about, marked as
  // asked.
  std::vector<std::string> PickForRefresh(const RefreshLimits& limits);

  mutable std::shared_mutex mu_;
  Options opts_;
  platform::Env& env_;
  std::map<std::string, Task> tasks_;
  // Ids of jobs this registry pruned: left out of every merge with the file
  // and skipped by Load, so pruning sticks across writes and processes.
  std::set<std::string> pruned_;
  std::vector<Event> events_;
  std::map<std::string, std::function<void()>> cancels_;
  // When each job was last picked by a refresh (a running count, not a
  // time); jobs never picked are not in it.
  std::map<std::string, uint64_t> polled_;
  uint64_t poll_count_ = 0;
  std::string path_;
  TaskDoneFn on_task_done_;
};

std::shared_ptr<Registry> NewRegistry(Options opts = {});

// The file form of a registry's jobs: {"version": 2, "tasks": [...] or null},
// two-space indented, no final newline, times as RFC 3339 with up to nine
// fraction digits in the local zone (a zero time as "0001-01-01T00:00:00Z"),
// and <, > and & in strings written as \u003c, \u003e and \u0026.
std::string EncodeFile(const std::vector<Task>& tasks);
// Reads the file form: keys matched regardless of letter case, unknown keys
// ignored, missing or null ones left at zero; "version" is not checked.
// Errors name the offending key.
errs::Result<std::vector<Task>> DecodeFile(std::string_view text);

}  // namespace pelmo::bgtask
