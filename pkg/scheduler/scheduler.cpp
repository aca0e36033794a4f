#include "pkg/scheduler/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/state_file.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::scheduler {

// The worker's stop request, made anew at each Start.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

namespace {

// Another process holds the file only for a read and a rewrite of a small
// file; this is long enough for any queue of them and short enough that a
// wedged holder does not hang a command.
constexpr std::chrono::seconds kLockWait{10};

// Later entries win, as when the file is loaded.
std::map<std::string, Task> ByID(std::vector<Task> tasks) {
  std::map<std::string, Task> out;
  for (auto& t : tasks) {
    if (t.id.empty()) continue;
    std::string id = t.id;
    out[id] = std::move(t);
  }
  return out;
}

// Three-way merge of this scheduler's table (mine) with the file (theirs)
// against the file as this scheduler last saw it (base). Tasks another
// process added are taken in while the table has room; the others join the
// tasks the table left out (outside), which take the file's copies.
std::map<std::string, Task> Merge(const std::map<std::string, Task>& mine, const std::map<std::string, Task>& theirs,
                                  const std::map<std::string, Task>& base, std::map<std::string, Task>& outside) {
  std::map<std::string, Task> out;
  for (const auto& [id, m] : mine) {
    auto t = theirs.find(id);
    auto b = base.find(id);
    if (t == theirs.end()) {
      // Not in the file: deleted by another process when it was there
      // before, else new here.
      if (b == base.end()) out.emplace(id, m);
      continue;
    }
    // Unchanged here: the file's copy holds whatever another process did.
    out.emplace(id, (b != base.end() && b->second == m) ? t->second : m);
  }
  std::map<std::string, Task> left_out;
  for (const auto& [id, t] : theirs) {
    if (mine.count(id) != 0) continue;
    if (outside.count(id) != 0) {
      left_out.emplace(id, t);
      continue;
    }
    // Not here and seen before: deleted (or evicted) here.
    if (base.count(id) != 0) continue;
    if (out.size() < static_cast<size_t>(kMaxTasks)) {
      out.emplace(id, t);
    } else {
      left_out.emplace(id, t);
    }
  }
  outside = std::move(left_out);
  return out;
}

std::vector<Task> SortedByCreation(const std::map<std::string, Task>& tasks) {
  std::vector<Task> out;
  out.reserve(tasks.size());
  for (const auto& [id, t] : tasks) out.push_back(t);
  // The map gives id order, so equal creation times stay in id order.
  std::stable_sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return out;
}

errs::Error NotFound(const std::string& id) { return errs::Errorf("task {} not found", id); }

// Slots are bytes of the holders file; one picked at random keeps two live
// schedulers from sharing one (and a clash only makes holds name no slot).
int64_t PickSlot() {
  std::random_device rd;
  std::uniform_int_distribution<int64_t> pick(1, (int64_t{1} << 40) - 1);
  return pick(rd);
}

}  // namespace

const char* RunNote(const Task& task, bool loop_done) {
  if (task.kind != kKindLoop) return "fired";
  return loop_done ? "[LOOP-DONE] seen — loop ending" : "iteration done, re-firing";
}

std::string NormalFolder(std::string_view folder) { return folder.empty() ? std::string() : platform::AbsolutePath(folder); }

Scope ScopeOf(std::string_view state_dir, std::string_view cwd) {
  const std::filesystem::path state(platform::AbsolutePath(state_dir));
  if (state.filename() == ".pelmo" && !platform::IsUserStateDir(state.string())) {
    return Scope{state.parent_path().string(), true};
  }
  return Scope{NormalFolder(cwd), false};
}

Scheduler::Scheduler(Options opts)
    : path_(std::move(opts.path)),
      tick_(opts.tick > Duration::zero() ? opts.tick : Duration(kDefaultTick)),
      now_(std::move(opts.now)),
      env_(opts.env ? *opts.env : platform::RealEnv()),
      can_fire_(std::move(opts.can_fire)),
      park_after_(opts.park_after ? std::max(*opts.park_after, Duration::zero()) : tick_ * kWaitTicksBeforePark),
      on_parked_(std::move(opts.on_parked)),
      park_note_(std::move(opts.park_note)),
      bind_session_(std::move(opts.bind_session)),
      own_(std::move(opts.own)),
      on_fire_(std::move(opts.on_fire)),
      by_folder_(!opts.folder.empty()),
      folder_(NormalFolder(opts.folder)),
      sub_folders_(opts.sub_folders),
      slot_(PickSlot()),
      holder_(fmt::format("{}:{}", ::getpid(), slot_)),
      worker_(kit::TaskGroup::Options{.limit = 1, .name = "scheduler worker", .starter = std::move(opts.starter)}) {
  if (by_folder_) folders_.insert(folder_);
}

Scheduler::~Scheduler() { Stop(); }

TimePoint Scheduler::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

errs::Result<std::shared_ptr<Scheduler>> New(Options opts) {
  const bool retry = opts.retry_failed_load;
  auto s = std::make_shared<Scheduler>(std::move(opts));
  if (auto st = s->Load(); !st) {
    if (!retry) return errs::Fail(st.error());
    log::Warn(kit::Context(), "scheduler.load_failed", "path", s->path(), "err", st.error(), "note",
              "starting empty; the file is read again at the next check or change");
  }
  return s;
}

errs::Result<std::shared_ptr<Scheduler>> New(std::string path, Duration tick, OnFire on_fire) {
  Options opts;
  opts.path = std::move(path);
  opts.tick = tick;
  opts.on_fire = std::move(on_fire);
  return New(std::move(opts));
}

errs::Status Scheduler::Load() {
  if (path_.empty()) {
    std::lock_guard lock(mu_);
    loaded_ = true;
    return {};
  }
  auto failed = [&](errs::Error err) -> errs::Status {
    std::lock_guard lock(mu_);
    load_problem_ = err.Text();
    return errs::Fail(std::move(err));
  };
  auto data = env_.ReadBounded(path_, platform::StateFileLimits());
  if (!data) return failed(errs::Errorf("scheduler: load {}: {}", path_, data.error().Text()));
  std::map<std::string, Task> all;
  if (*data) {
    auto decoded = DecodeFile((*data)->data);
    if (!decoded) {
      return failed(errs::Error::Wrap(fmt::format("scheduler: load {}", path_),
                                      errs::Error::Wrap(fmt::format("parse {}", path_), decoded.error())));
    }
    all = ByID(std::move(*decoded));
  }
  std::lock_guard lock(mu_);
  TakeInLocked(std::move(all));
  return {};
}

std::string Scheduler::LoadProblem() const {
  std::lock_guard lock(mu_);
  return load_problem_;
}

bool Scheduler::OursLocked(const Task& t) const {
  if (!by_folder_ || t.folder.empty()) return true;
  const std::string f = NormalFolder(t.folder);
  if (folders_.count(f) != 0) return true;
  if (!sub_folders_) return false;
  return std::any_of(folders_.begin(), folders_.end(), [&](const std::string& mine) { return platform::PathBeneath(mine, f); });
}

void Scheduler::TakeInLocked(std::map<std::string, Task> all) {
  std::map<std::string, Task> ours, kept, left, away;
  for (const auto& [id, t] : all) (OursLocked(t) ? ours : away).emplace(id, t);
  if (ours.size() <= static_cast<size_t>(kMaxTasks)) {
    kept = std::move(ours);
  } else {
    // The front end's own work first, then what can still fire, then the
    // newest: a file stuffed with strangers' tasks does not push the
    // user's out, and what is left out stays in the file untouched.
    struct Ranked {
      const Task* task;
      bool own;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(ours.size());
    for (const auto& [id, t] : ours) ranked.push_back({&t, own_ && own_(t)});
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.own != b.own) return a.own;
      if (a.task->enabled != b.task->enabled) return a.task->enabled;
      return a.task->created_at > b.task->created_at;
    });
    for (size_t i = 0; i < ranked.size(); ++i) {
      (i < static_cast<size_t>(kMaxTasks) ? kept : left).emplace(ranked[i].task->id, *ranked[i].task);
    }
    log::Warn(kit::Context(), "scheduler.load_left_out", "path", path_, "tasks", static_cast<int64_t>(ours.size()),
              "kept", static_cast<int64_t>(kept.size()), "left_out", static_cast<int64_t>(left.size()));
  }
  tasks_ = std::move(kept);
  outside_ = std::move(left);
  elsewhere_ = std::move(away);
  base_ = std::move(all);
  loaded_ = true;
  load_problem_.clear();
}

void Scheduler::AddFolder(const std::string& folder) {
  std::lock_guard lock(mu_);
  AddFolderLocked(folder);
}

void Scheduler::AddFolderLocked(const std::string& folder) {
  const std::string f = NormalFolder(folder);
  if (!by_folder_ || f.empty()) return;
  if (!folders_.insert(f).second) return;
  // Its tasks as the file last held them join the table now, so a listing
  // shows them before the next sync brings any change.
  for (auto it = elsewhere_.begin(); it != elsewhere_.end();) {
    if (!OursLocked(it->second)) {
      ++it;
      continue;
    }
    (tasks_.size() < static_cast<size_t>(kMaxTasks) ? tasks_ : outside_).emplace(it->first, it->second);
    it = elsewhere_.erase(it);
  }
}

bool Scheduler::HoldSlotLocked() {
  if (slot_lock_) return true;
  if (path_.empty()) return false;
  auto got = platform::FileLock::TryAcquire(path_ + ".holders", platform::LockRange{slot_, 1});
  if (got && *got) {
    slot_lock_ = std::move(**got);
    return true;
  }
  if (!slot_failed_) {
    slot_failed_ = true;
    log::Warn(kit::Context(), "scheduler.fire_slot_failed", "path", path_, "err",
              got ? std::string("slot taken") : got.error().Text(), "note",
              "fires are held without a slot: a fire this process does not finish waits out its hold");
  }
  return false;
}

bool Scheduler::HolderAliveLocked(const std::string& held_by) const {
  if (held_by == holder_ || path_.empty()) return true;
  const size_t colon = held_by.rfind(':');
  const std::string_view text = colon == std::string::npos ? std::string_view(held_by)
                                                           : std::string_view(held_by).substr(colon + 1);
  int64_t slot = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), slot);
  if (ec != std::errc() || end != text.data() + text.size() || slot <= 0) return true;
  // The slot is free only when the scheduler that locked it has gone. Asked
  // of the kernel without taking the lock: a probe's lock, however brief,
  // would turn away a scheduler taking that slot at that moment.
  auto held = platform::FileLock::HeldNote(path_ + ".holders", 0, platform::LockRange{slot, 1});
  return !held || held->has_value();
}

void Scheduler::HoldLocked(Task& t, TimePoint check) {
  t.next_fire_at = check + kFireHold;
  t.held_by = HoldSlotLocked() ? holder_ : std::string();
}

errs::Status Scheduler::SyncLocked(const std::function<bool()>& change) {
  if (path_.empty()) {
    change();
    return {};
  }
  const kit::Context bg;
  if (auto st = env_.EnsureDir(platform::ParentDir(path_), 0700); !st) {
    if (change()) return errs::Fail(errs::Error::Wrap("scheduler: save", st.error()));
    return {};
  }
  auto file_lock = platform::LockStateFile(path_, kLockWait);
  if (!file_lock) {
    // Without the lock the file is neither merged nor written: the change
    // stays in memory for the next write that gets it.
    if (change()) return errs::Fail(errs::Error::Wrap("scheduler: lock " + path_, file_lock.error()));
    return {};
  }

  std::map<std::string, Task> theirs;
  bool aside = false;
  auto data = env_.ReadBounded(path_, platform::StateFileLimits());
  if (!data) {
    // Replacing a file we cannot read could lose another process's tasks.
    if (change()) return errs::Fail(errs::Errorf("scheduler: read {}: {}", path_, data.error().Text()));
    return {};
  }
  if (*data) {
    if (auto decoded = DecodeFile((*data)->data)) {
      theirs = ByID(std::move(*decoded));
    } else {
      auto moved = env_.MoveAside(path_);
      if (!moved) {
        log::Warn(bg, "scheduler.save_failed", "path", path_, "err", decoded.error(), "move_err", moved.error());
        if (change()) return errs::Fail(errs::Error::Wrap("scheduler: move damaged file aside", moved.error()));
        return {};
      }
      log::Warn(bg, "scheduler.file_moved_aside", "path", path_, "moved_to", *moved, "err", decoded.error());
      aside = true;
    }
  }
  // A damaged file says nothing about deletions: every task here stays.
  if (aside) base_.clear();
  if (!loaded_) {
    // The load at New failed: this read is the load.
    TakeInLocked(theirs);
    log::Info(bg, "scheduler.loaded", "path", path_, "tasks", static_cast<int64_t>(tasks_.size()));
  }
  // The tasks of other folders are the file's: neither merged nor changed here.
  std::map<std::string, Task> here, away;
  for (const auto& [id, t] : theirs) {
    const bool ours = OursLocked(t);
    // Of another folder at the last sync, this scheduler's now: taken in as
    // new, not taken for one deleted here.
    if (ours && elsewhere_.count(id) != 0) base_.erase(id);
    (ours ? here : away).emplace(id, t);
  }
  tasks_ = Merge(tasks_, here, base_, outside_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (OursLocked(it->second)) {
      ++it;
      continue;
    }
    away.insert_or_assign(it->first, it->second);
    it = tasks_.erase(it);
  }
  elsewhere_ = std::move(away);
  base_ = theirs;

  const bool want_write = change();
  // The tasks left out, and those of other folders, go back as the file
  // held them.
  std::map<std::string, Task> file = tasks_;
  for (const auto& [id, t] : outside_) file.emplace(id, t);
  for (const auto& [id, t] : elsewhere_) file.emplace(id, t);
  if (!want_write && !aside && file == theirs) return {};
  // Prompts may name hosts, paths and commands: readable by the owner only.
  if (auto st = env_.WriteFileAtomic(path_, EncodeFile(SortedByCreation(file)), 0600); !st) {
    log::Warn(bg, "scheduler.save_failed", "path", path_, "err", st.error());
    return errs::Fail(errs::Error::Wrap("scheduler: save " + path_, st.error()));
  }
  base_ = std::move(file);
  return {};
}

void Scheduler::ParkLocked(Task& t, const std::string& why, Duration waited) const {
  t.enabled = false;
  t.held_by.clear();
  if (park_note_) {
    ParkNote note = park_note_(t, why, waited);
    t.last_result = TruncateResult(note.result);
    t.last_error = TruncateResult(note.error);
    return;
  }
  t.last_error = TruncateResult(why);
  const std::string after = waited > Duration::zero() ? fmt::format(" (waited {})", FormatDuration(waited)) : "";
  t.last_result = TruncateResult(fmt::format("parked: {}{}; /schedule enable {} runs it again", why, after, t.id));
}

errs::Status Scheduler::BindSession(const std::string& session_id) const {
  if (session_id.empty() || !bind_session_) return {};
  return bind_session_(session_id);
}

size_t Scheduler::LeftOut() const {
  std::lock_guard lock(mu_);
  return outside_.size();
}

size_t Scheduler::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_since_.size();
}

void Scheduler::SetOnFire(OnFire on_fire) {
  std::lock_guard lock(mu_);
  on_fire_ = std::move(on_fire);
}

std::string Scheduler::MintIDLocked() const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(nanos) + static_cast<uint64_t>(attempt));
    std::string id = fmt::format("task_{:x}", low);
    // The file's other tasks keep their ids too: the file is written as one
    // map of them, where a clash would leave one out.
    if (tasks_.count(id) == 0 && outside_.count(id) == 0 && elsewhere_.count(id) == 0) return id;
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  return fmt::format("task_{:x}", static_cast<uint64_t>(nanos));
}

void Scheduler::EvictLocked() {
  std::vector<const Task*> disabled;
  for (const auto& [id, t] : tasks_) {
    if (!t.enabled) disabled.push_back(&t);
  }
  if (disabled.size() <= static_cast<size_t>(kKeepDisabledOnEvict)) return;
  std::stable_sort(disabled.begin(), disabled.end(),
                   [](const Task* a, const Task* b) { return a->created_at < b->created_at; });
  std::vector<std::string> gone;
  for (size_t i = 0; i + kKeepDisabledOnEvict < disabled.size(); ++i) gone.push_back(disabled[i]->id);
  for (const auto& id : gone) tasks_.erase(id);
}

errs::Result<std::string> Scheduler::Add(Task task) {
  if (task.kind.empty()) return errs::Fail("task kind required");
  if (task.prompt.empty()) return errs::Fail("task prompt required");
  task.created_at = Now();
  task.enabled = true;
  if (task.runs != 0) return errs::Fail("Runs must be zero on Add");
  if (task.kind == kKindLoop) {
    task.next_fire_at = task.created_at;
    if (task.max_runs <= 0) task.max_runs = kLoopDefaultMaxRuns;
  } else if (task.kind == kKindWakeup) {
    if (task.interval <= Duration::zero()) return errs::Fail("wakeup needs a positive Interval (delay)");
    if (task.no_agent_stop) {
      task.one_shot = false;
      if (task.max_runs <= 0) task.max_runs = kWatchDefaultMaxRuns;
      if (task.max_runs > kWatchMaxRunsCap) task.max_runs = kWatchMaxRunsCap;
    } else {
      task.one_shot = true;
    }
    task.next_fire_at = task.created_at + task.interval;
  } else if (task.kind == kKindSchedule && task.one_shot) {
    if (task.interval <= Duration::zero()) {
      return errs::Fail("one-shot schedule needs a positive Interval (delay until fire)");
    }
    task.next_fire_at = task.created_at + task.interval;
  } else if (task.kind == kKindSchedule) {
    if (task.interval <= Duration::zero()) return errs::Fail("recurring schedule needs a positive Interval");
    task.next_fire_at = task.created_at + task.interval;
    task.expires_at = task.created_at + kScheduleLifetime;
  } else {
    return errs::Fail(fmt::format("unknown kind {}", textutil::Quote(task.kind)));
  }
  if (by_folder_) task.folder = task.folder.empty() ? folder_ : NormalFolder(task.folder);
  task.held_by.clear();
  if (auto st = BindSession(task.session_id); !st) return errs::Fail(st.error());

  std::lock_guard lock(mu_);
  // A task added here is fired here: its folder is one of this scheduler's.
  AddFolderLocked(task.folder);
  std::optional<errs::Error> refused;
  std::string id;
  auto st = SyncLocked([&] {
    if (tasks_.size() >= static_cast<size_t>(kMaxTasks)) EvictLocked();
    if (tasks_.size() >= static_cast<size_t>(kMaxTasks)) {
      refused = errs::Errorf("scheduler: max jobs reached ({} enabled) — delete some first", kMaxTasks);
      return false;
    }
    id = MintIDLocked();
    task.id = id;
    tasks_[id] = task;
    return true;
  });
  if (refused) return errs::Fail(*refused);
  if (!st) {
    tasks_.erase(id);
    return errs::Fail(st.error());
  }
  return id;
}

errs::Result<Scheduler::AddOutcome> Scheduler::AddOrReusePersistent(Task task) {
  if (task.kind == kKindWakeup && task.no_agent_stop) {
    std::optional<std::string> match;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, t] : tasks_) {
        if (t.enabled && t.no_agent_stop && t.kind == kKindWakeup && t.session_id == task.session_id &&
            t.prompt == task.prompt && t.interval == task.interval) {
          match = id;
          break;
        }
      }
    }
    if (match) {
      log::Warn(kit::Context(), "scheduler.persistent_watch_dedup", "reused_id", *match, "session_id",
                task.session_id, "note",
                "identical persistent watch already active — reusing instead of creating a duplicate");
      return AddOutcome{*match, true};
    }
  }
  auto id = Add(std::move(task));
  if (!id) return errs::Fail(id.error());
  return AddOutcome{*id, false};
}

std::optional<std::string> Scheduler::ActivePersistentWatch(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : tasks_) {
    if (t.enabled && t.no_agent_stop && t.kind == kKindWakeup && t.session_id == session_id) return id;
  }
  return std::nullopt;
}

errs::Status Scheduler::ChangeTaskLocked(const std::string& id, const std::function<void(Task&)>& change) {
  bool found = false;
  auto st = SyncLocked([&] {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    found = true;
    change(it->second);
    return true;
  });
  if (!found) return errs::Fail(NotFound(id));
  return st;
}

errs::Status Scheduler::Enable(const std::string& id) {
  std::lock_guard lock(mu_);
  // A task the user turns on again gets a whole wait of its own.
  waiting_since_.erase(id);
  return ChangeTaskLocked(id, [&](Task& t) {
    const TimePoint now = Now();
    t.enabled = true;
    t.last_error.clear();
    t.failures = 0;
    t.next_fire_at = t.interval > Duration::zero() ? now + t.interval : now;
    t.held_by.clear();
  });
}

errs::Status Scheduler::RunNow(const std::string& id) {
  std::lock_guard lock(mu_);
  waiting_since_.erase(id);
  return ChangeTaskLocked(id, [&](Task& t) {
    t.next_fire_at = Now();
    t.enabled = true;
    t.held_by.clear();
  });
}

errs::Status Scheduler::Disable(const std::string& id, const std::string& reason) {
  std::lock_guard lock(mu_);
  waiting_since_.erase(id);
  return SyncLocked([&] {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    it->second.enabled = false;
    it->second.held_by.clear();
    if (!reason.empty()) it->second.last_result = TruncateResult(reason);
    return true;
  });
}

errs::Status Scheduler::Park(const std::string& id, const std::string& why) {
  return Park(std::vector<std::pair<std::string, std::string>>{{id, why}});
}

errs::Status Scheduler::Park(const std::vector<std::pair<std::string, std::string>>& which) {
  std::lock_guard lock(mu_);
  return SyncLocked([&] {
    bool changed = false;
    for (const auto& [id, why] : which) {
      waiting_since_.erase(id);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      ParkLocked(it->second, why, Duration::zero());
      changed = true;
    }
    return changed;
  });
}

errs::Status Scheduler::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  waiting_since_.erase(id);
  return SyncLocked([&] { return tasks_.erase(id) > 0; });
}

errs::Status Scheduler::Rebind(const std::string& id, const std::string& session_id) {
  if (auto st = BindSession(session_id); !st) return st;
  std::lock_guard lock(mu_);
  // Whatever it waited for was its old session.
  waiting_since_.erase(id);
  return SyncLocked([&] {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    it->second.session_id = session_id;
    return true;
  });
}

errs::Status Scheduler::MarkFired(const std::string& id, const std::string& result, const std::string& error_text,
                                  bool loop_done) {
  std::lock_guard lock(mu_);
  return MarkFiredLocked(id, result, error_text, loop_done);
}

errs::Status Scheduler::MarkFiredLocked(const std::string& id, const std::string& result,
                                        const std::string& error_text, bool loop_done) {
  return SyncLocked([&] {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    Task& t = it->second;
    const TimePoint now = Now();
    t.last_fired_at = now;
    t.runs++;
    t.last_result = TruncateResult(result);
    t.last_error = TruncateResult(error_text);
    t.failures = 0;
    t.held_by.clear();
    const bool limit_reached = t.max_runs > 0 && t.runs >= t.max_runs;
    if (t.kind == kKindLoop) {
      if (loop_done || limit_reached) {
        t.enabled = false;
        t.last_result = loop_done ? std::string("loop ended: [LOOP-DONE] sentinel")
                                  : fmt::format("loop ended: MaxRuns={} reached", t.max_runs);
      } else {
        t.next_fire_at = t.interval > Duration::zero() ? now + t.interval : now;
      }
    } else if (t.one_shot) {
      t.enabled = false;
    } else if (limit_reached) {
      t.enabled = false;
      t.last_result = fmt::format("ended: MaxRuns={} reached", t.max_runs);
    } else if (t.interval > Duration::zero()) {
      t.next_fire_at = now + t.interval;
    }
    return true;
  });
}

errs::Status Scheduler::Requeue(const FireEvent& ev) {
  std::lock_guard lock(mu_);
  return SyncLocked([&] {
    auto it = tasks_.find(ev.task.id);
    if (it == tasks_.end()) return false;
    Task& t = it->second;
    // Only while that fire's hold stands and nothing was recorded since.
    if (t.runs != ev.task.runs || t.next_fire_at != ev.now + kFireHold) return false;
    t.next_fire_at = ev.task.next_fire_at;
    t.held_by.clear();
    return true;
  });
}

errs::Result<TurnRecord> Scheduler::RecordTurn(const FireEvent& ev, const TurnEnd& end) {
  TurnRecord out;
  out.failed = end.failed;
  if (end.failed) {
    auto recorded = RecordFailure(ev, end.error_text);
    if (!recorded) return errs::Fail(recorded.error());
    out.task = std::move(*recorded);
    return out;
  }
  const bool done = ev.task.kind == kKindLoop && end.loop_done;
  if (auto st = MarkFired(ev.task.id, RunNote(ev.task, done), end.error_text, done); !st) return errs::Fail(st.error());
  out.task = Get(ev.task.id);
  return out;
}

errs::Result<std::optional<Task>> Scheduler::RecordFailure(const FireEvent& ev, const std::string& error_text) {
  std::lock_guard lock(mu_);
  std::optional<Task> recorded;
  auto st = SyncLocked([&] {
    auto it = tasks_.find(ev.task.id);
    if (it == tasks_.end()) return false;
    Task& t = it->second;
    // A run recorded since: this fire is stale.
    if (t.runs != ev.task.runs) return false;
    const TimePoint now = Now();
    t.failures = ev.task.failures + 1;
    t.held_by.clear();
    t.last_error = TruncateResult(error_text.empty() ? std::string("the turn failed") : error_text);
    if (t.failures >= kMaxFailuresInRow) {
      t.enabled = false;
      t.last_result = fmt::format("disabled after {} failed fires in a row", t.failures);
    } else {
      t.next_fire_at = now + FailureBackoff(tick_, t.failures);
      t.last_result = fmt::format("failed {} of {} times in a row; next try at {}", t.failures, kMaxFailuresInRow,
                                  textutil::FormatRFC3339(t.next_fire_at, true));
    }
    recorded = t;
    return true;
  });
  if (!st) return errs::Fail(st.error());
  return recorded;
}

std::vector<Task> Scheduler::List() const {
  std::lock_guard lock(mu_);
  return SortedByCreation(tasks_);
}

std::optional<Task> Scheduler::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

int Scheduler::FireDueNow(const kit::Context& ctx) {
  const TimePoint check = Now();
  const TimePoint hold = check + kFireHold;
  std::vector<Task> due;
  std::vector<std::pair<std::string, std::string>> revived;  // id, the slot of the hold
  OnFire callback;
  {
    std::lock_guard lock(mu_);
    callback = on_fire_;
    // Merging first lets this check see what other processes added, and
    // holds they set on tasks they are firing; the holds set here reach the
    // file before the lock is let go, so no other check fires these.
    SyncLocked([&] {
      for (auto& [id, t] : tasks_) {
        if (!t.enabled) continue;
        if (t.expires_at != TimePoint{} && check > t.expires_at) {
          t.enabled = false;
          t.held_by.clear();
          t.last_result = "auto-expired";
          continue;
        }
        if (!t.held_by.empty() && t.next_fire_at > check && !HolderAliveLocked(t.held_by)) {
          // Its fire's scheduler has gone without ending the fire (a process
          // killed in the middle of the turn): the work was never done.
          revived.emplace_back(id, t.held_by);
          t.next_fire_at = check;
          t.held_by.clear();
        }
        if (t.next_fire_at == TimePoint{} || t.next_fire_at <= check) due.push_back(t);
      }
      // A task no longer due (fired elsewhere, edited, gone) waits no more.
      for (auto it = waiting_since_.begin(); it != waiting_since_.end();) {
        const bool still = std::any_of(due.begin(), due.end(), [&](const Task& d) { return d.id == it->first; });
        it = still ? std::next(it) : waiting_since_.erase(it);
      }
      // With a CanFire the holds wait until it has answered.
      if (!callback || due.empty() || can_fire_) return !revived.empty();
      for (const auto& d : due) HoldLocked(tasks_[d.id], check);
      return true;
    });
  }
  for (const auto& [id, slot] : revived) {
    log::Warn(ctx, "scheduler.fire_never_ended", "task_id", id, "held_by", slot, "note",
              "the process that fired it ended before its turn did; due again");
  }
  if (!callback) return 0;
  if (can_fire_ && !due.empty()) {
    // Asked without the lock: the front end looks at its own state.
    std::map<std::string, std::string> why_not;
    for (const Task& t : due) {
      if (std::string why = can_fire_(t); !why.empty()) why_not.emplace(t.id, std::move(why));
    }
    due = HoldOrWait(ctx, due, why_not, check);
  }

  for (const Task& task : due) {
    FireEvent ev{task, check};
    const TimePoint start = Now();
    log::Info(ctx, "scheduler.fire", "task_id", task.id, "kind", task.kind, "session_id", task.session_id,
              "runs_before", task.runs, "scheduled_at", textutil::FormatRFC3339(task.next_fire_at, true), "fired_at",
              textutil::FormatRFC3339(start));
    errs::Status st;
    try {
      st = callback(ctx, ev);
    } catch (const std::exception& e) {
      st = errs::Fail(fmt::format("OnFire panic: {}", e.what()));
    } catch (...) {
      st = errs::Fail("OnFire panic: unknown exception");
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count();
    if (!st) {
      log::Warn(ctx, "scheduler.fire_done", "task_id", task.id, "kind", task.kind, "duration_ms", ms, "err",
                st.error());
    } else {
      log::Info(ctx, "scheduler.fire_done", "task_id", task.id, "kind", task.kind, "duration_ms", ms);
    }
    if (st) continue;  // held until the front end records the turn

    // The fire did not happen (the front end was busy, or broke): not a
    // run, and due again at the next check unless someone re-armed it.
    std::lock_guard lock(mu_);
    SyncLocked([&] {
      auto it = tasks_.find(task.id);
      if (it == tasks_.end()) return false;
      Task& t = it->second;
      t.last_error = TruncateResult(st.error().Text());
      if (t.next_fire_at == hold) {
        t.next_fire_at = task.next_fire_at;
        t.held_by.clear();
      }
      return true;
    });
  }
  return static_cast<int>(due.size());
}

std::vector<Task> Scheduler::HoldOrWait(const kit::Context& ctx, const std::vector<Task>& due,
                                        const std::map<std::string, std::string>& why_not, TimePoint check) {
  const Duration park_after = park_after_;
  std::vector<Task> ready;
  std::vector<std::pair<std::string, std::string>> began_waiting;  // id, why
  std::vector<std::pair<Task, std::string>> parked;                 // as written, why
  {
    std::lock_guard lock(mu_);
    SyncLocked([&] {
      bool changed = false;
      for (const Task& found : due) {
        auto it = tasks_.find(found.id);
        // Gone, turned off or fired elsewhere since the first half.
        if (it == tasks_.end() || !it->second.enabled || it->second.next_fire_at != found.next_fire_at) {
          waiting_since_.erase(found.id);
          continue;
        }
        Task& t = it->second;
        auto why = why_not.find(t.id);
        if (why == why_not.end()) {
          waiting_since_.erase(t.id);
          ready.push_back(t);
          HoldLocked(t, check);
          changed = true;
          continue;
        }
        auto [since, fresh] = waiting_since_.try_emplace(t.id, check);
        if (fresh) {
          // Written once, so that a listing tells why the task has not run.
          began_waiting.emplace_back(t.id, why->second);
          if (t.last_error != TruncateResult(why->second)) {
            t.last_error = TruncateResult(why->second);
            changed = true;
          }
        }
        if (check - since->second < park_after) continue;
        ParkLocked(t, why->second, park_after > Duration::zero() ? check - since->second : Duration::zero());
        waiting_since_.erase(since);
        parked.emplace_back(t, why->second);
        changed = true;
      }
      return changed;
    });
  }
  for (const auto& [id, why] : began_waiting) {
    log::Info(ctx, "scheduler.fire_waits", "task_id", id, "why", why, "parked_after",
              FormatDuration(park_after));
  }
  for (const auto& [t, why] : parked) {
    log::Warn(ctx, "scheduler.task_parked", "task_id", t.id, "why", why);
    if (on_parked_) on_parked_(t);
  }
  return ready;
}

errs::Status Scheduler::Start(const kit::Context& ctx) {
  std::lock_guard run(run_mu_);
  if (running_.load()) return {};
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
  }
  // A worker whose context ended may still be finishing its last check.
  worker_.Wait();
  if (auto st = worker_.Start([this, ctx, stop] { Run(ctx, stop); }); !st) {
    return errs::Fail(errs::Error::Wrap("scheduler", st.error()));
  }
  running_.store(true);
  return {};
}

void Scheduler::Stop() {
  std::lock_guard run(run_mu_);
  if (!running_.load()) return;
  running_.store(false);
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) {
    std::lock_guard l(stop->mu);
    stop->stop = true;
    stop->cv.notify_all();
  }
  worker_.Wait();
}

void Scheduler::Run(kit::Context ctx, std::shared_ptr<StopSignal> stop) {
  using Steady = std::chrono::steady_clock;
  auto wake = [stop] {
    std::lock_guard l(stop->mu);
    stop->stop = true;
    stop->cv.notify_all();
  };
  auto sub = ctx.OnDone(wake);

  FireDueNow(ctx);
  auto last = Steady::now();
  auto next = last + tick_;
  for (;;) {
    {
      std::unique_lock l(stop->mu);
      if (stop->cv.wait_until(l, next, [&] { return stop->stop; })) break;
    }
    if (ctx.Done()) break;
    const auto tick_at = Steady::now();
    int enabled = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, t] : tasks_) enabled += t.enabled ? 1 : 0;
    }
    log::Info(ctx, "scheduler.heartbeat", "gap_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(tick_at - last).count(), "expected_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(tick_).count(), "enabled_tasks", enabled);
    last = tick_at;
    FireDueNow(ctx);
    // Ticks that fell due during a slow check collapse into one, run at
    // once; the ones after keep the original rhythm.
    next += tick_;
    const auto now = Steady::now();
    if (next < now) next += ((now - next) / tick_) * tick_;
  }
}

}  // namespace pelmo::scheduler
