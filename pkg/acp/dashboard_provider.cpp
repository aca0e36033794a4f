#include "pkg/acp/dashboard_provider.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/timed.h"
#include "pkg/agent/agent.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::acp {

using json = nlohmann::json;

namespace {

constexpr char kGone[] = "the ACP server is shutting down";

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// The agent of an open session. Errors: "session_id is required for this
// action", "session %q is not active".
errs::Result<std::shared_ptr<agent::Agent>> ActionAgent(const Core& core, const std::string& session_id) {
  const std::string id = Trim(session_id);
  if (id.empty()) return errs::Fail("session_id is required for this action");
  auto s = core.FindSession(id);
  std::shared_ptr<agent::Agent> a;
  if (s && !s->Closed()) a = s->RuntimeSnapshot().agent;
  if (!a) return errs::Fail(fmt::format("session {} is not active", textutil::Quote(id)));
  return a;
}

}  // namespace

DashboardHooks::DashboardHooks(Core& core, Converter convert)
    : core_(&core),
      convert_(convert ? std::move(convert) : Converter([](std::string label, const std::shared_ptr<agent::Agent>& a) {
        return dashboard::Convert(std::move(label), a);
      })) {}

std::vector<dashboard::AgentSnapshot> DashboardHooks::Snapshots() const {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::shared_lock lock(mu_);
    if (core_ == nullptr) return {};
    // A copy of the list under the table lock; the agents are read after it
    // is let go, each under its own locks.
    sessions = core_->Sessions();
  }
  std::vector<dashboard::AgentSnapshot> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    if (s->Closed()) continue;
    out.push_back(convert_(s->id(), s->RuntimeSnapshot().agent));
  }
  return out;
}

std::vector<scheduler::Task> DashboardHooks::ScheduledTasks() const {
  std::vector<std::shared_ptr<scheduler::Scheduler>> all;
  {
    std::shared_lock lock(mu_);
    if (core_ == nullptr || !core_->timed) return {};
    all = core_->timed->Schedulers();
  }
  // The user's own page: the tasks of every project the server's sessions
  // work in.
  std::vector<scheduler::Task> out;
  for (const auto& sched : all) {
    auto tasks = sched->List();
    out.insert(out.end(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
  }
  return out;
}

std::shared_ptr<scheduler::Scheduler> DashboardHooks::ActionScheduler(const dashboard::ActionRequest& req) const {
  // A session acts on its own project's tasks only.
  if (auto s = core_->FindSession(Trim(req.session_id)); s && !s->Closed()) return s->scheduler();
  // The user's own page, or a session that is not open: the project whose
  // scheduler holds the task.
  std::string task_id;
  if (dashboard::DecodeActionPayload(req.payload, {{"task_id", &task_id}})) {
    task_id = Trim(task_id);
    for (const auto& sched : core_->timed->Schedulers()) {
      if (sched->Get(task_id)) return sched;
    }
  }
  return core_->timed->scheduler();
}

errs::Result<std::string> DashboardHooks::HandleAction(const kit::Context& ctx,
                                                       const dashboard::ActionRequest& req) const {
  errs::Result<std::shared_ptr<agent::Agent>> target = errs::Fail(kGone);
  {
    std::shared_lock lock(mu_);
    if (core_ == nullptr) return errs::Fail(kGone);
    if (req.action == "schedule.enable" || req.action == "schedule.disable") {
      // Held to the end: the owner below looks at the session table.
      auto sched = core_->timed ? ActionScheduler(req) : nullptr;
      return dashboard::ScheduleAction(sched, req, {},
                                       [this, sched](const scheduler::Task& task, const dashboard::ActionRequest& r) {
                                         return EnableOwner(*sched, task, r);
                                       });
    }
    target = ActionAgent(*core_, req.session_id);
  }
  // Every other action needs an open session first, so an unknown action
  // for an inactive session reports the session.
  if (!target) return errs::Fail(target.error());
  return dashboard::AgentAction(ctx, **target, req, fmt::format(" in session {}", textutil::Quote(req.session_id)));
}

errs::Result<std::string> DashboardHooks::EnableOwner(const scheduler::Scheduler& sched, const scheduler::Task& task,
                                                      const dashboard::ActionRequest& req) const {
  // A task switched on runs in the session the request names, which must be
  // open; without one, only in its own session when that is open. Anything
  // else would be parked again after its wait, having never run.
  if (!Trim(req.session_id).empty()) {
    auto a = ActionAgent(*core_, req.session_id);
    if (!a) return errs::Fail(a.error());
    return Trim(req.session_id);
  }
  if (core_->timed && core_->timed->Target(sched, task)) return std::string();
  return errs::Fail(fmt::format(
      "scheduled task {} belongs to {}, which is not open; /schedule enable {} in an open session takes it over",
      textutil::Quote(task.id), task.session_id.empty() ? "no session" : "session " + textutil::Quote(task.session_id),
      task.id));
}

void DashboardHooks::Retire() {
  std::unique_lock lock(mu_);
  core_ = nullptr;
}

std::shared_ptr<DashboardHooks> InstallDashboard(Core& core, DashboardHooks::Converter convert) {
  auto hooks = std::make_shared<DashboardHooks>(core, std::move(convert));
  dashboard::Server& d = dashboard::Global();
  d.SetProvider([hooks] { return hooks->Snapshots(); });
  // Without a scheduler the dashboard shows no task list at all.
  if (core.timed && core.timed->scheduler()) {
    d.SetSchedulerProvider([hooks] { return hooks->ScheduledTasks(); });
  } else {
    d.SetSchedulerProvider(nullptr);
  }
  d.SetActionHandler([hooks](const kit::Context& ctx, const dashboard::ActionRequest& req) {
    return hooks->HandleAction(ctx, req);
  });
  return hooks;
}

void NotifyWidget(Core& core, const std::string& session_id) {
  const dashboard::Server& d = dashboard::Global();
  json params = {
      {"sessionId", session_id},
      {"protocol", dashboard::kWidgetProtocol},
      {"visible", d.Running()},
      {"descriptor", json::parse(dashboard::DescriptorJSON(d.Descriptor()))},
      {"connection", json::parse(dashboard::ConnectionJSON(d.Connection()))},
  };
  (void)core.conn().Notify(kWidgetMethod, params);
}

}  // namespace pelmo::acp
