/*
 * Answers the dashboard's reads and actions from a slot of two shared pointers, the REPL's agent
 * and its scheduler, guarded by one mutex. Each call copies the pointer it needs under the lock
 * and works on the copy after the lock is released. So replacing or emptying the slot does not
 * wait for a running action, and the copy keeps its object alive until that action returns.
 * InstallDashboard hooks these methods up to the server as callbacks.
 */
#include "pkg/repl/dashboard_cli.h"

#include "pkg/agent/agent.h"
#include "pkg/textutil/quote.h"

namespace pelmo::repl {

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
  // Agent() takes mu_ itself and the mutex is not recursive, so this must not be called with mu_
  // held.
  auto a = Agent();
  if (!a) return {};
  return {dashboard::Convert(kDashboardLabel, a)};
}

std::vector<scheduler::Task> CliDashboard::Tasks() const {
  auto s = Scheduler();
  if (!s) return {};
  return s->List();
}

errs::Result<std::string> CliDashboard::HandleAction(const kit::Context& ctx, const dashboard::ActionRequest& req) const {
  if (req.action == "schedule.enable" || req.action == "schedule.disable") {
    // Every task the REPL fires runs on its current agent, and only tasks
    // of sessions the user's store knows are fired: a task switched on
    // here becomes the current session's, as /schedule enable makes it.
    auto owner = [this](const scheduler::Task&, const dashboard::ActionRequest&) -> errs::Result<std::string> {
      // Read when ScheduleAction asks for the owner, so an agent replaced since the request came
      // in is not used.
      auto a = Agent();
      if (!a) return errs::Fail("CLI agent is unavailable");
      return a->SessionID();
    };
    return dashboard::ScheduleAction(Scheduler(), req, kDashboardLabel, owner);
  }
  auto a = Agent();
  if (!a) return errs::Fail("CLI agent is unavailable");
  // An empty id or "cli" means whichever session is current; any other id must match it. With "s1"
  // current, a request made for "s2" is refused instead of acting on "s1".
  if (!req.session_id.empty() && req.session_id != kDashboardLabel && req.session_id != a->SessionID()) {
    return errs::Fail("session " + textutil::Quote(req.session_id) + " is not the active CLI session");
  }
  return dashboard::AgentAction(ctx, *a, req);
}

void InstallDashboard(dashboard::Server& server, const std::shared_ptr<CliDashboard>& cli, bool with_scheduler) {
  server.SetProvider([cli] { return cli->Snapshots(); });
  server.SetActionHandler(
      [cli](const kit::Context& ctx, const dashboard::ActionRequest& req) { return cli->HandleAction(ctx, req); });
  if (with_scheduler) server.SetSchedulerProvider([cli] { return cli->Tasks(); });
}

}  // namespace pelmo::repl
