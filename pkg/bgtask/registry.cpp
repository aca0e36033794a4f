/*
 * Keeps a table of background tasks in memory and mirrors it to a file that other registries and
 * processes may write too. Changes are made under mu_ and then handed to PersistLocked, which
 * merges them with the file under a file lock. Observed states arrive through UpdateFromQuery or
 * RefreshAll, pass through ApplyLocked and leave events in a bounded queue until a drain takes
 * them. Methods ending in Locked expect the caller to hold mu_, while queries, done callbacks and
 * cancel functions run after it is released.
 */
#include <algorithm>
#include <mutex>

#include "pkg/bgtask/bgtask.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/platform/state_file.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::bgtask {
namespace {

using namespace std::chrono_literals;

// How long a write waits for another registry's read-merge-write of the
// same file before it gives up (and leaves the file to the next write).
constexpr auto kLockWait = 10s;

// An empty session_id asks for every task, and a task without a session belongs to all sessions.
// Asking for "S" thus matches tasks of "S" and of "", but not those of "OTHER".
bool BelongsTo(const Task& t, const std::string& session_id) {
  return session_id.empty() || t.session_id.empty() || t.session_id == session_id;
}

// The last n bytes of s, moved forward to the start of a character.
std::string Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The result can be shorter than n: the last 4 bytes of "ab中文" begin inside the first Chinese
  // character, so start moves from 4 to 5 and only the 3 bytes of the second remain.
  size_t start = s.size() - n;
  while (start < s.size() && textutil::IsContinuationByte(static_cast<unsigned char>(s[start]))) ++start;
  return std::string(s.substr(start));
}

// Line feeds as blanks, trimmed, and cut to n bytes (never inside a
// character) followed by "..." when longer.
std::string OneLine(std::string_view s, size_t n) {
  std::string flat(s);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string out(textutil::TrimSpace(flat));
  // The dots come on top of the cut, so the result can be up to three bytes longer than n.
  if (out.size() > n) out = textutil::SafeCut(out, n) + "...";
  return out;
}

// Sets aside a file that can't be parsed; gives the error to report.
errs::Error SetAside(platform::Env& env, const std::string& path, const errs::Error& cause) {
  // The caller must hold the file lock, or a good file that another writer has just put in place
  // could be the one moved.
  auto moved = env.MoveAside(path);
  if (!moved) {
    return errs::Error::Wrap("bgtask.Load decode",
                             errs::Errorf("{} (could not move it aside: {})", cause.Text(), moved.error().Text()));
  }
  log::Warn(kit::Context::Background(), "bgtask.file_moved_aside", "path", path, "moved_to", *moved, "err", cause);
  return errs::Error::Wrap("bgtask.Load decode", errs::Errorf("{} (moved aside to {})", cause.Text(), *moved));
}

}  // namespace

// env_ is initialized from opts_, so opts_ has to be declared before it in the class.
Registry::Registry(Options opts) : opts_(std::move(opts)), env_(opts_.env ? *opts_.env : platform::RealEnv()) {}

std::shared_ptr<Registry> NewRegistry(Options opts) { return std::make_shared<Registry>(std::move(opts)); }

TimePoint Registry::Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

// Neither reads nor writes the file: Load brings in what it holds, and the next change writes to
// it. An empty path turns persistence off.
void Registry::SetPersistPath(std::string path) {
  std::unique_lock lock(mu_);
  path_ = std::move(path);
}

errs::Status Registry::Load() {
  std::string path;
  {
    // The path is copied so that waiting for the file lock and reading the file happen without
    // holding mu_.
    std::shared_lock lock(mu_);
    path = path_;
  }
  if (path.empty()) return {};

  std::optional<platform::FileLock> file_lock;
  if (auto got = platform::LockStateFile(path, kLockWait)) {
    file_lock = std::move(*got);
  } else if (platform::FileInfo dir; env_.Stat(platform::ParentDir(path), dir) == 0) {
    // The directory is there but the lock is not to be had: reading without
    // it is still sound (writers replace the file whole), only setting a
    // corrupt file aside waits for a later load.
    log::Warn(kit::Context::Background(), "bgtask.lock_failed", "path", path, "err", got.error());
  }

  auto data = env_.ReadBounded(path, platform::StateFileLimits());
  if (!data) return errs::Fail(errs::Errorf("bgtask.Load {}: {}", path, data.error().Text()));
  // No data without an error means there is no file yet, which loads as an empty list.
  if (!*data) return {};
  auto decoded = DecodeFile((*data)->data);
  if (!decoded) {
    // Without the lock, a writer may have replaced the file since it was read, so only the error
    // is reported and the file stays.
    if (!file_lock) return errs::Fail(errs::Error::Wrap("bgtask.Load decode", decoded.error()));
    return errs::Fail(SetAside(env_, path, decoded.error()));
  }

  std::unique_lock lock(mu_);
  for (auto& t : *decoded) {
    // What is in memory wins over the file, and pruned ids stay out. If the file names an id
    // twice, the first entry is taken.
    if (t.id.empty() || tasks_.count(t.id) != 0 || pruned_.count(t.id) != 0) continue;
    std::string id = t.id;
    tasks_.emplace(std::move(id), std::move(t));
  }
  return {};
}

// Writes the whole table, not one change, so a failed write is only logged and the next one that
// works makes up for it. Needs mu_ held, because it reads tasks_ and pruned_.
void Registry::PersistLocked() {
  if (path_.empty()) return;
  const kit::Context bg = kit::Context::Background();
  const std::string dir = platform::ParentDir(path_);
  if (auto st = env_.EnsureDir(dir, 0700); !st) {
    log::Warn(bg, "bgtask.persist_failed", "path", path_, "err", st.error());
    return;
  }
  // Held until the method returns, so that reading, merging and replacing are one step. Otherwise
  // two registries could start from the same old file, and the later write would drop the job the
  // earlier one added.
  auto file_lock = platform::LockStateFile(path_, kLockWait);
  if (!file_lock) {
    log::Warn(bg, "bgtask.persist_failed", "path", path_, "err", file_lock.error());
    return;
  }

  // What other registries wrote since: kept, unless this one knows better.
  std::vector<Task> theirs;
  auto data = env_.ReadBounded(path_, platform::StateFileLimits());
  if (!data) {
    // Replacing a file we can't read could lose another registry's jobs.
    log::Warn(bg, "bgtask.persist_failed", "path", path_, "err", data.error());
    return;
  }
  if (*data) {
    if (auto decoded = DecodeFile((*data)->data)) {
      theirs = std::move(*decoded);
    } else {
      // The broken file must be out of the way before the write below. If it can't be moved,
      // nothing is written, so its content is not lost.
      auto moved = env_.MoveAside(path_);
      if (!moved) {
        log::Warn(bg, "bgtask.persist_failed", "path", path_, "err", decoded.error(), "move_err", moved.error());
        return;
      }
      log::Warn(bg, "bgtask.file_moved_aside", "path", path_, "moved_to", *moved, "err", decoded.error());
    }
  }

  // If the file says "failed" and memory says "running", the file's copy is written, though the
  // one in memory stays as it is. For other ids known to both, ours is written, and ids known to
  // the file alone are carried over.
  std::map<std::string, Task> merged;
  for (auto& t : theirs) {
    if (t.id.empty() || pruned_.count(t.id) != 0) continue;
    auto mine = tasks_.find(t.id);
    // A job that finished elsewhere (killed by another process, polled by
    // another session) stays finished: our running copy is just older news.
    if (mine != tasks_.end() && !(IsFinished(t.status) && mine->second.status == Status::kRunning)) continue;
    std::string id = t.id;
    merged[id] = std::move(t);
  }
  // emplace does not overwrite, so the finished copies taken from the file above survive.
  for (const auto& [id, t] : tasks_) merged.emplace(id, t);

  std::vector<Task> out;
  out.reserve(merged.size());
  for (auto& [id, t] : merged) out.push_back(std::move(t));
  // merged is ordered by id and the sort is stable, so tasks with equal start times are written in
  // the order of their ids.
  std::stable_sort(out.begin(), out.end(),
                   [](const Task& a, const Task& b) { return a.started_at < b.started_at; });
  // Command lines and their output can carry tokens: readable by the owner only.
  if (auto st = env_.WriteFileAtomic(path_, EncodeFile(out), 0600); !st) {
    log::Warn(bg, "bgtask.persist_failed", "path", path_, "err", st.error());
  }
}

void Registry::Register(Task task) {
  std::unique_lock lock(mu_);
  // The first registration of an id stands. A second one changes nothing and writes nothing.
  if (task.id.empty() || tasks_.count(task.id) != 0) return;
  if (task.started_at == TimePoint{}) task.started_at = Now();
  if (task.last_checked == TimePoint{}) task.last_checked = task.started_at;
  // An unset status becomes running, but an unknown word such as "paused" is left alone, since
  // other_status holds it.
  if (task.status == Status::kOther && task.other_status.empty()) task.status = Status::kRunning;
  if (task.disposition.empty()) task.disposition = kDispositionUnknown;
  // An id that is used again must stop counting as pruned, or its entries in the file would go on
  // being skipped.
  pruned_.erase(task.id);
  std::string id = task.id;
  tasks_.emplace(std::move(id), std::move(task));
  PersistLocked();
}

// Changes the task and queues its event, but neither writes the file nor calls the done callback.
// The returned Applied tells the caller whether there is something to write and whether the job
// has just finished.
Registry::Applied Registry::ApplyLocked(const std::string& id, std::optional<Status> observed,
                                        std::string_view output) {
  Applied out;
  // A word the query did not know says nothing about the job.
  const bool has_status = observed.has_value() && *observed != Status::kOther;
  const Status status = has_status ? *observed : Status::kOther;
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return out;
  Task& t = it->second;
  const TimePoint now = Now();
  // A late "running" is dropped together with its output, so the last snippet of a finished job
  // stays.
  if (IsFinished(t.status) && has_status && status == Status::kRunning) return out;

  std::string tail = Tail(output, kSnippetBytes);
  // Repeated output leaves last_checked alone. The field therefore holds the time of the last
  // news, not of the last query, and the quiet check in RefreshAll relies on that.
  if (!tail.empty() && tail != t.last_snippet) {
    t.last_snippet = std::move(tail);
    t.last_checked = now;
    out.changed = true;
  }
  if (has_status && status != t.status) {
    t.status = status;
    t.other_status.clear();
    t.last_checked = now;
    // Pruning takes only notified tasks, so a job that has just finished stays listed until its
    // event is drained or it is acknowledged.
    t.notified = false;
    out.changed = true;
    if (IsFinished(status)) {
      Event ev;
      ev.task_id = id;
      ev.type = status == Status::kFailed ? kEventFailed : kEventCompleted;
      ev.at = now;
      // Uses the snippet as updated above, so the summary shows the output that came with this
      // status.
      ev.summary = OneLine(t.last_snippet, kSummaryBytes);
      // Lower is more urgent: 0 for failed, 1 for quiet and 2 for completed.
      ev.severity = status == Status::kFailed ? 0 : 2;
      PushEventLocked(std::move(ev));
      out.done = status;
      out.session_id = t.session_id;
    }
  }
  return out;
}

void Registry::UpdateFromQuery(const std::string& id, std::optional<Status> observed, std::string_view output) {
  Applied applied;
  TaskDoneFn callback;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    // An observation "running" of a finished job changes nothing and is
    // not written.
    if (IsFinished(it->second.status) && observed == Status::kRunning) return;
    applied = ApplyLocked(id, observed, output);
    callback = on_task_done_;
    // Written even if ApplyLocked changed nothing, unlike in RefreshAll.
    PersistLocked();
  }
  // Called on a copy after mu_ is released, so the callback can use the registry itself.
  if (applied.done && callback) callback(id, applied.session_id, *applied.done);
}

std::vector<std::string> Registry::PickForRefresh(const RefreshLimits& limits) {
  struct Candidate {
    std::string id;
    bool own;
    uint64_t polled;
    TimePoint started_at;
  };
  std::unique_lock lock(mu_);
  std::vector<Candidate> all;
  for (const auto& [id, t] : tasks_) {
    // Only running tasks of the bash kind are worth a query.
    if (t.status != Status::kRunning || t.EffectiveKind() != kKindBash || !BelongsTo(t, limits.session_id)) continue;
    auto p = polled_.find(id);
    all.push_back({id, !limits.session_id.empty() && t.session_id == limits.session_id,
                   p == polled_.end() ? 0 : p->second, t.started_at});
  }
  // With max_jobs at 0 there is no limit, and the order then does not matter for who is asked.
  if (limits.max_jobs > 0 && all.size() > limits.max_jobs) {
    // Own jobs come first, then those asked longest ago, then the newest. With a limit of 8, two
    // own jobs and 40 without a session, each refresh asks the two and six others: six refreshes
    // reach 36 of them and the seventh the last four.
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
      if (a.own != b.own) return a.own;
      if (a.polled != b.polled) return a.polled < b.polled;
      return a.started_at > b.started_at;
    });
    all.resize(limits.max_jobs);
  }
  std::vector<std::string> ids;
  ids.reserve(all.size());
  // Marked now, so that a refresh running beside this one (the start's and
  // a turn's) asks about other jobs.
  ++poll_count_;
  for (auto& c : all) {
    // Stores the number of the refresh, not a time. Jobs never asked count as 0 and so sort ahead
    // of those already asked.
    polled_[c.id] = poll_count_;
    ids.push_back(std::move(c.id));
  }
  return ids;
}

// Picks jobs under mu_, queries them without it, then applies the answers under one lock with at
// most one write. A failed query adds its error to the result and leaves the task as it was.
std::vector<errs::Error> Registry::RefreshAll(const kit::Context& ctx, const QueryFn& query,
                                              const RefreshLimits& limits) {
  std::vector<errs::Error> errors;
  if (!query) return errors;
  const std::vector<std::string> ids = PickForRefresh(limits);

  // Each job costs the query a process start or more: they run side by
  // side, and none starts once the caller's time is up.
  std::vector<std::optional<errs::Result<Observation>>> seen(ids.size());
  const size_t parallel = std::max<size_t>(limits.parallel, 1);
  if (parallel == 1 || ids.size() <= 1) {
    for (size_t i = 0; i < ids.size() && !ctx.Done(); ++i) seen[i] = query(ctx, ids[i]);
  } else {
    // Each query writes only its own slot of seen, which has its full size beforehand, so the
    // slots need no lock.
    kit::TaskGroup group(ctx, kit::TaskGroupOptions{.limit = parallel, .name = "bgtask refresh", .starter = {}});
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ctx.Done()) break;
      auto started = group.Start([&, i](const kit::Context& qctx) { seen[i] = query(qctx, ids[i]); },
                                 kit::TaskGroup::WhenFull::kWait, ctx);
      // No thread to be had: asked on this one instead.
      if (!started && !ctx.Done()) seen[i] = query(ctx, ids[i]);
    }
    // The started queries refer to seen and ids, so all must have ended before the results are
    // read.
    group.Wait();
  }

  std::vector<std::pair<std::string, Applied>> finished;
  TaskDoneFn callback;
  {
    std::unique_lock lock(mu_);
    bool changed = false;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!seen[i]) continue;  // never asked: the time was up
      if (!*seen[i]) {
        errors.push_back(seen[i]->error());
        continue;
      }
      // A task pruned while its query ran is no longer found, and its answer has no effect.
      Applied applied = ApplyLocked(ids[i], seen[i]->value().status, seen[i]->value().output);
      changed = changed || applied.changed;
      if (applied.done) finished.emplace_back(ids[i], std::move(applied));
    }
    if (changed) PersistLocked();
    callback = on_task_done_;
  }
  if (callback) {
    for (const auto& [id, applied] : finished) callback(id, applied.session_id, *applied.done);
  }

  if (opts_.quiet_threshold > std::chrono::nanoseconds::zero()) {
    std::unique_lock lock(mu_);
    const TimePoint now = Now();
    // Looks at the whole table, not only at the jobs just asked or the session in limits.
    for (const auto& [id, t] : tasks_) {
      // Draining events or Ack sets notified, and a running job marked so raises no quiet event.
      if (t.status != Status::kRunning || t.notified) continue;
      // With a threshold of 5 minutes and news last at 10:00, nothing is raised at 10:05 sharp,
      // only after it.
      if (now - t.last_checked <= opts_.quiet_threshold) continue;
      Event ev;
      ev.task_id = id;
      ev.type = kEventLongRunningQuiet;
      ev.at = now;
      ev.summary = "no new output for " + textutil::FormatDuration(opts_.quiet_threshold);
      ev.severity = 1;
      PushEventLocked(std::move(ev));
    }
  }
  return errors;
}

// Setting notified as well makes a finished task ready for pruning without waiting for its event
// to be drained.
bool Registry::Ack(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second.disposition = kDispositionAcknowledged;
  it->second.notified = true;
  PersistLocked();
  return true;
}

bool Registry::SetDisposition(const std::string& id, const std::string& disposition) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second.disposition = disposition;
  PersistLocked();
  return true;
}

// The id need not be registered yet, and a later function replaces an earlier one. Kill uses it
// only if the task is in the table.
void Registry::RegisterCancel(const std::string& id, std::function<void()> cancel) {
  if (id.empty() || !cancel) return;
  std::unique_lock lock(mu_);
  cancels_[id] = std::move(cancel);
}

void Registry::ClearCancel(const std::string& id) {
  std::unique_lock lock(mu_);
  cancels_.erase(id);
}

// An empty result means the id is unknown.
std::string Registry::KindOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? std::string() : it->second.EffectiveKind();
}

// Marks the task failed before its cancel function runs. A task that is not running keeps its
// status and is only acknowledged, yet a cancel function left for it still runs. The done callback
// is not called from here.
bool Registry::Kill(const std::string& id) {
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      // Taken out of the table under the lock, so two calls of Kill can't both run it.
      cancel = std::move(c->second);
      cancels_.erase(c);
    }
    Task& t = it->second;
    if (t.status == Status::kRunning) {
      t.status = Status::kFailed;
      t.other_status.clear();
      t.last_checked = Now();
      t.last_snippet = "[killed by agent] " + t.last_snippet;
      t.disposition = kDispositionAcknowledged;
      Event ev;
      ev.task_id = id;
      ev.type = kEventFailed;
      ev.at = t.last_checked;
      ev.summary = "[killed by agent]";
      ev.severity = 0;
      PushEventLocked(std::move(ev));
    } else {
      t.disposition = kDispositionAcknowledged;
    }
    PersistLocked();
  }
  if (cancel) cancel();
  return true;
}

void Registry::PushEventLocked(Event ev) {
  events_.push_back(std::move(ev));
  if (events_.size() <= kMaxPendingEvents) return;
  // Drop the oldest of the least urgent (highest severity) events.
  auto victim = events_.begin();
  // The strict comparison keeps the first of equals, which is the oldest: of severities 0, 2, 2, 1
  // the first 2 goes. The event just added can be the one dropped if it alone has the highest
  // value.
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->severity > victim->severity) victim = it;
  }
  events_.erase(victim);
}

// Splits the queue by take: the events left behind keep their order, and those taken are returned
// most urgent first, then by time.
std::vector<Event> Registry::TakeEventsLocked(const std::function<bool(const Event&)>& take) {
  std::vector<Event> taken, left;
  for (auto& ev : events_) (take(ev) ? taken : left).push_back(std::move(ev));
  events_ = std::move(left);
  std::stable_sort(taken.begin(), taken.end(), [](const Event& a, const Event& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.at < b.at;
  });
  for (const auto& ev : taken) {
    // Changes memory only; the mark reaches the file with the next write.
    if (auto it = tasks_.find(ev.task_id); it != tasks_.end()) it->second.notified = true;
  }
  return taken;
}

std::vector<Event> Registry::DrainEvents() {
  std::unique_lock lock(mu_);
  return TakeEventsLocked([](const Event&) { return true; });
}

std::vector<Event> Registry::DrainEventsForSession(const std::string& session_id) {
  std::unique_lock lock(mu_);
  return TakeEventsLocked([&](const Event& ev) {
    auto it = tasks_.find(ev.task_id);
    // An event whose task is gone has no session left to check, so it goes to whichever session
    // drains first.
    return it == tasks_.end() || BelongsTo(it->second, session_id);
  });
}

// Returns copies, so callers can use the list after mu_ is released. The keep function runs under
// the lock and must not take it again.
std::vector<Task> Registry::SortedLocked(const std::function<bool(const Task&)>& keep) const {
  std::vector<Task> out;
  for (const auto& [id, t] : tasks_) {
    if (keep(t)) out.push_back(t);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Task& a, const Task& b) { return a.started_at < b.started_at; });
  return out;
}

std::vector<Task> Registry::Snapshot() const { return SnapshotForSession(""); }

std::vector<Task> Registry::SnapshotForSession(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  return SortedLocked([&](const Task& t) { return BelongsTo(t, session_id); });
}

std::vector<Task> Registry::ListUnattended() const { return ListUnattendedForSession(""); }

std::vector<Task> Registry::ListUnattendedForSession(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  return SortedLocked([&](const Task& t) {
    // An acknowledged job that still runs is listed too; only the keep-running disposition takes
    // it off.
    return t.status == Status::kRunning && t.disposition != kDispositionKeepRunning && BelongsTo(t, session_id);
  });
}

int Registry::PruneCompleted(int keep) { return PruneCompletedForSession("", keep); }

// Removes finished, notified tasks of the session except the newest keep by start time. With old,
// mid and new finished and keep at 1, new stays and the result is 2. A negative keep counts as 0.
int Registry::PruneCompletedForSession(const std::string& session_id, int keep) {
  if (keep < 0) keep = 0;
  std::unique_lock lock(mu_);
  std::vector<const Task*> done;
  for (const auto& [id, t] : tasks_) {
    if (IsFinished(t.status) && t.notified && BelongsTo(t, session_id)) done.push_back(&t);
  }
  if (done.size() <= static_cast<size_t>(keep)) return 0;
  std::stable_sort(done.begin(), done.end(),
                   [](const Task* a, const Task* b) { return a->started_at > b->started_at; });
  // The ids are copied first, because erasing a task leaves its pointer in done dangling.
  std::vector<std::string> gone;
  for (size_t i = static_cast<size_t>(keep); i < done.size(); ++i) gone.push_back(done[i]->id);
  for (const auto& id : gone) {
    tasks_.erase(id);
    // Must happen before the write below, whose merge would otherwise take the task back from the
    // file.
    pruned_.insert(id);
  }
  PersistLocked();
  return static_cast<int>(gone.size());
}

// An update that has already copied the previous function still calls that one.
void Registry::SetOnTaskDone(TaskDoneFn fn) {
  std::unique_lock lock(mu_);
  on_task_done_ = std::move(fn);
}

}  // namespace pelmo::bgtask
