// The REPL as the dashboard's provider "cli": one snapshot of its current
// agent, its scheduler's tasks, and the widget actions (goal.set,
// goal.clear, background.stop, schedule.enable, schedule.disable) carried
// out on them.
//
// The callbacks run on the dashboard's threads beside the loop. They read
// the slot that the loop keeps up to date (the current agent, which a
// rebuild replaces, and the scheduler); the agent and the scheduler guard
// their own state, so an action may run while a turn runs. The loop empties
// the slot when it ends, so the process-wide dashboard never reaches an
// agent that is closing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/dashboard/dashboard.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::agent {
class Agent;
}

namespace pelmo::repl {

inline constexpr char kDashboardLabel[] = "cli";

class CliDashboard {
 public:
  // Safe for concurrent use.
  void SetAgent(std::shared_ptr<agent::Agent> a);
  void SetScheduler(std::shared_ptr<scheduler::Scheduler> s);
  std::shared_ptr<agent::Agent> Agent() const;
  std::shared_ptr<scheduler::Scheduler> Scheduler() const;

  // The Provider: the current agent as one snapshot labelled "cli"; none
  // without an agent.
  std::vector<dashboard::AgentSnapshot> Snapshots() const;
  // The SchedulerProvider: the scheduler's tasks; none without one.
  std::vector<scheduler::Task> Tasks() const;
  // The ActionHandler.
  errs::Result<std::string> HandleAction(const kit::Context& ctx, const dashboard::ActionRequest& req) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

// Installs the provider, the action handler and, with a scheduler at hand,
// the scheduler list on server; each holds cli.
void InstallDashboard(dashboard::Server& server, const std::shared_ptr<CliDashboard>& cli, bool with_scheduler);

}  // namespace pelmo::repl
