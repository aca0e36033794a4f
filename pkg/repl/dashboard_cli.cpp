#include "pkg/repl/dashboard_cli.h"

#include "pkg/agent/agent.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::repl {
namespace {

std::string Trimmed(const std::string& s) { return std::string(textutil::TrimSpace(s)); }

}  // namespace

void CliDashboard::SetAgent(std::shared_ptr<agent::Agent> a) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_ = std::move(a);
}

void CliDashboard::SetScheduler(std::shared_ptr<scheduler::Scheduler> s) {
  std::lock_guard<std::mutex> lock(mu_);
  scheduler_ = std::move(s);
}

std::shared_ptr<agent::Agent> CliDashboard::Agent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agent_;
}

std::shared_ptr<scheduler::Scheduler> CliDashboard::Scheduler() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scheduler_;
}

std::vector<dashboard::AgentSnapshot> CliDashboard::Snapshots() const {
  auto a = Agent();
  if (!a) return {};
  return {dashboard::Convert(kDashboardLabel, a)};
}

std::vector<scheduler::Task> CliDashboard::Tasks() const {
  auto s = Scheduler();
  if (!s) return {};
  return s->List();
}

errs::Result<std::string> CliDashboard::ScheduleAction(const dashboard::ActionRequest& req) const {
  auto s = Scheduler();
  if (!s) return errs::Fail("scheduler is unavailable");
  std::string id;
  if (auto st = dashboard::DecodeActionPayload(req.payload, {{"task_id", &id}}); !st) return errs::Fail(st.error());
  id = Trimmed(id);
  if (id.empty()) return errs::Fail("payload.task_id is required");
  auto task = s->Get(id);
  if (!task) return errs::Fail("scheduled task " + textutil::Quote(id) + " not found");
  // The REPL's own label reaches every task; another session only its own
  // tasks and those of no session.
  if (!req.session_id.empty() && req.session_id != kDashboardLabel && !task->session_id.empty() &&
      task->session_id != req.session_id) {
    return errs::Fail("scheduled task " + textutil::Quote(id) + " belongs to session " +
                      textutil::Quote(task->session_id));
  }
  const bool enable = req.action == "schedule.enable";
  errs::Status st = enable ? s->Enable(id) : s->Disable(id, "disabled by dashboard widget");
  if (!st) return errs::Fail(st.error());
  return dashboard::ResultObject({{"task_id", id}, {"enabled", enable}});
}

errs::Result<std::string> CliDashboard::HandleAction(const kit::Context& ctx, const dashboard::ActionRequest& req) const {
  if (req.action == "schedule.enable" || req.action == "schedule.disable") return ScheduleAction(req);
  auto a = Agent();
  if (!a) return errs::Fail("CLI agent is unavailable");
  if (!req.session_id.empty() && req.session_id != kDashboardLabel && req.session_id != a->SessionID()) {
    return errs::Fail("session " + textutil::Quote(req.session_id) + " is not the active CLI session");
  }
  if (req.action == "goal.set") {
    std::string goal;
    if (auto st = dashboard::DecodeActionPayload(req.payload, {{"goal", &goal}}); !st) return errs::Fail(st.error());
    goal = Trimmed(goal);
    if (goal.empty()) return errs::Fail("payload.goal is required; use goal.clear to remove it");
    if (auto st = a->SetUserGoal(goal); !st) return errs::Fail(st.error());
    return dashboard::ResultObject({{"goal", a->UserGoal()}});
  }
  if (req.action == "goal.clear") {
    if (auto st = dashboard::ValidateEmptyActionPayload(req.payload); !st) return errs::Fail(st.error());
    a->ClearUserGoal();
    return dashboard::ResultObject({{"goal", std::string()}});
  }
  if (req.action == "background.stop") {
    std::string id;
    if (auto st = dashboard::DecodeActionPayload(req.payload, {{"task_id", &id}}); !st) return errs::Fail(st.error());
    id = Trimmed(id);
    if (id.empty()) return errs::Fail("payload.task_id is required");
    if (!a->KillBgTask(ctx, id)) return errs::Fail("background task " + textutil::Quote(id) + " not found");
    return dashboard::ResultObject({{"task_id", id}, {"stopped", true}});
  }
  return errs::Fail("unsupported widget action " + textutil::Quote(req.action));
}

void InstallDashboard(dashboard::Server& server, const std::shared_ptr<CliDashboard>& cli, bool with_scheduler) {
  server.SetProvider([cli] { return cli->Snapshots(); });
  server.SetActionHandler(
      [cli](const kit::Context& ctx, const dashboard::ActionRequest& req) { return cli->HandleAction(ctx, req); });
  if (with_scheduler) server.SetSchedulerProvider([cli] { return cli->Tasks(); });
}

}  // namespace pelmo::repl
