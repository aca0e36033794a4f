#include "pkg/agent/bg_review.h"

#include <ctime>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

constexpr size_t kReminderCommandBytes = 80;
constexpr int kKeepFinishedPerTurn = 3;
constexpr auto kStartupRefreshLimit = std::chrono::seconds(30);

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

std::string RenderBgReminder(const std::vector<bgtask::Event>& events, const std::vector<bgtask::Task>& tasks) {
  std::string out;
  if (!events.empty()) {
    out += "Events since last turn (newest issues first):\n";
    for (const auto& ev : events) out += fmt::format("- {} [{}]: {}\n", ev.task_id, ev.type, ev.summary);
  }
  std::string running;
  for (const auto& t : tasks) {
    if (t.status != bgtask::Status::kRunning) continue;
    std::string command = t.command;
    if (command.size() > kReminderCommandBytes) command = textutil::SafeCut(command, kReminderCommandBytes) + "...";
    running += fmt::format("- {} [{}, started {}]: {}\n", t.id, t.StatusWord(), TimeOfDay(t.started_at), command);
  }
  if (!running.empty()) {
    if (!out.empty()) out += "\n";
    out += "Currently running:\n" + running;
  }
  return out;
}

std::string Agent::ReviewBackgroundTasks(const kit::Context& ctx) {
  if (!opts_.bg_tasks) return "";
  bgtask::Registry& reg = *opts_.bg_tasks;
  // Shell jobs need the driver to be asked about; sub-agents of this process
  // record their own ends, so their news is shown with or without one.
  if (opts_.bg_driver) {
    auto errors = reg.RefreshAll(ctx, BackgroundQueryFn(opts_.bg_driver));
    if (!errors.empty()) log::Debug(ctx, "agent.bgtask.refresh_partial", "errors", static_cast<int64_t>(errors.size()));
  }
  const std::string session = SessionID();
  auto events = reg.DrainEventsForSession(session);
  if (int deleted = reg.PruneCompletedForSession(session, kKeepFinishedPerTurn); deleted > 0) {
    log::Info(ctx, "agent.bgtask.pruned_per_turn", "deleted", static_cast<int64_t>(deleted));
  }
  return RenderBgReminder(events, reg.SnapshotForSession(session));
}

void Agent::ScheduleStartupBgRefresh() {
  if (!opts_.bg_tasks || !opts_.bg_driver) return;
  tasks_.Start([reg = opts_.bg_tasks, query = BackgroundQueryFn(opts_.bg_driver)](const kit::Context& ctx) {
    auto [limited, cancel] = kit::WithTimeout(ctx, kStartupRefreshLimit);
    reg->RefreshAll(limited, query);  // failed queries leave their jobs alone
    cancel();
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
