#include "pkg/agent/bg_review.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

constexpr size_t kReminderCommandBytes = 80;
constexpr int kKeepFinishedPerTurn = 3;

// What a turn's review may cost, whatever the project's file holds: the
// jobs asked about (each a process start or two), how many at once, and
// how long they may take together. Jobs not asked this time are asked at a
// later turn (the least recently asked go first).
constexpr size_t kRefreshJobs = 8;
constexpr size_t kRefreshParallel = 4;
constexpr auto kStartupRefreshLimit = std::chrono::seconds(30);

// What the reminder names at most; the rest it counts.
constexpr size_t kReminderEvents = 10;
constexpr size_t kReminderRunning = 5;


std::string TimeOfDay(bgtask::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

bgtask::QueryFn BackgroundQueryFn(std::shared_ptr<terminal::BackgroundDriver> driver) {
  return [driver = std::move(driver)](const kit::Context& ctx,
                                      const std::string& id) -> errs::Result<bgtask::Observation> {
    terminal::BackgroundQuery q = driver->QueryBackground(ctx, id, 0, 0);
    if (q.error) {
      if (!terminal::IsBackgroundJobId(id)) {
        return bgtask::Observation{bgtask::Status::kFailed, "[task no longer tracked: " + q.error->Text() + "]"};
      }
      return errs::Fail(errs::Error::Wrap("query " + id, *q.error));
    }
    return bgtask::Observation{bgtask::StatusOfDriverWord(q.status), q.output};
  };
}

std::vector<errs::Error> RefreshBackgroundJobs(const kit::Context& ctx, bgtask::Registry& reg,
                                               const std::shared_ptr<terminal::BackgroundDriver>& driver,
                                               const std::string& session_id, std::chrono::nanoseconds limit) {
  auto [limited, cancel] = kit::WithTimeout(ctx, limit);
  auto errors = reg.RefreshAll(
      limited, BackgroundQueryFn(driver),
      bgtask::RefreshLimits{.session_id = session_id, .max_jobs = kRefreshJobs, .parallel = kRefreshParallel});
  cancel();
  return errors;
}

std::string RenderBgReminder(const std::vector<bgtask::Event>& events, const std::vector<bgtask::Task>& tasks,
                             const std::string& session_id) {
  std::string out;
  if (!events.empty()) {
    out += "Events since last turn (newest issues first):\n";
    const size_t shown = std::min(events.size(), kReminderEvents);
    for (size_t i = 0; i < shown; ++i) {
      out += fmt::format("- {} [{}]: {}\n", events[i].task_id, events[i].type, events[i].summary);
    }
    if (events.size() > shown) {
      out += fmt::format("- ... and {} more (bash_background_list shows every job)\n", events.size() - shown);
    }
  }
  // The session's own jobs first, then the newest: what the model most
  // likely started and still cares about.
  std::vector<const bgtask::Task*> running;
  for (const auto& t : tasks) {
    if (t.status == bgtask::Status::kRunning) running.push_back(&t);
  }
  if (running.empty()) return out;
  std::vector<const bgtask::Task*> named = running;
  if (named.size() > kReminderRunning) {
    std::stable_sort(named.begin(), named.end(), [&](const bgtask::Task* a, const bgtask::Task* b) {
      const bool a_own = !session_id.empty() && a->session_id == session_id;
      const bool b_own = !session_id.empty() && b->session_id == session_id;
      if (a_own != b_own) return a_own;
      return a->started_at > b->started_at;
    });
    named.resize(kReminderRunning);
    // Listed by start, as the others would have been.
    std::stable_sort(named.begin(), named.end(),
                     [](const bgtask::Task* a, const bgtask::Task* b) { return a->started_at < b->started_at; });
  }
  if (!out.empty()) out += "\n";
  out += "Currently running:\n";
  for (const bgtask::Task* t : named) {
    std::string command = t->command;
    if (command.size() > kReminderCommandBytes) command = textutil::SafeCut(command, kReminderCommandBytes) + "...";
    out += fmt::format("- {} [{}, started {}]: {}\n", t->id, t->StatusWord(), TimeOfDay(t->started_at), command);
  }
  if (running.size() > named.size()) {
    out += fmt::format("- ... and {} more running (bash_background_list shows them all)\n",
                       running.size() - named.size());
  }
  return out;
}

std::string Agent::ReviewBackgroundTasks(const kit::Context& ctx) {
  if (!opts_.bg_tasks) return "";
  bgtask::Registry& reg = *opts_.bg_tasks;
  // Shell jobs need the driver to be asked about; sub-agents of this process
  // record their own ends, so their news is shown with or without one.
  const std::string session = SessionID();
  if (opts_.bg_driver) {
    auto errors = RefreshBackgroundJobs(ctx, reg, opts_.bg_driver, session);
    if (!errors.empty()) log::Debug(ctx, "agent.bgtask.refresh_partial", "errors", static_cast<int64_t>(errors.size()));
  }
  auto events = reg.DrainEventsForSession(session);
  if (int deleted = reg.PruneCompletedForSession(session, kKeepFinishedPerTurn); deleted > 0) {
    log::Info(ctx, "agent.bgtask.pruned_per_turn", "deleted", static_cast<int64_t>(deleted));
  }
  std::string news = RenderBgReminder(events, reg.SnapshotForSession(session), session);
  // The news quotes the jobs' last output, which is a tool's output too.
  if (opts_.secret_values) news = opts_.secret_values->Mask(news);
  return news;
}

void Agent::ScheduleStartupBgRefresh() {
  if (!opts_.bg_tasks || !opts_.bg_driver) return;
  tasks_.Start([reg = opts_.bg_tasks, driver = opts_.bg_driver, session = SessionID()](const kit::Context& ctx) {
    // Failed queries leave their jobs alone.
    RefreshBackgroundJobs(ctx, *reg, driver, session, kStartupRefreshLimit);
  });
}

bool Agent::KillBgTask(const kit::Context& ctx, const std::string& id) {
  if (!opts_.bg_tasks) return false;
  if (const auto* killer = dynamic_cast<const terminal::BackgroundKiller*>(opts_.bg_driver.get());
      killer != nullptr && opts_.bg_tasks->KindOf(id) != bgtask::kKindInProcess) {
    // A kill that did not happen must not mark the job killed: it may still
    // be running. Only "already gone" counts as ended.
    if (auto st = killer->KillBackground(ctx, id); !st && !terminal::IsSessionGoneError(st.error().Text())) {
      log::Warn(ctx, "agent.bgtask.kill_failed", "task_id", id, "err", st.error());
      return false;
    }
  }
  return opts_.bg_tasks->Kill(id);
}

std::vector<bgtask::Task> Agent::BgTasks() const {
  if (!opts_.bg_tasks) return {};
  return opts_.bg_tasks->SnapshotForSession(SessionID());
}

int Agent::KillAllBgTasks(const kit::Context& ctx) {
  if (!opts_.bg_tasks) return 0;
  int killed = 0;
  for (const auto& t : opts_.bg_tasks->SnapshotForSession(SessionID())) {
    if (t.status == bgtask::Status::kRunning && KillBgTask(ctx, t.id)) ++killed;
  }
  return killed;
}

}  // namespace pelmo::agent
