// The ACP server's side of the process-wide dashboard: the agent snapshots
// it shows (one per open ACP session, labelled with the session id), the
// task list of the schedulers, the widget actions carried out against the
// ACP sessions and their projects' schedulers, the /dashboard command of a
// session and the widget notification that tells the editor where the widget is.
//
// Actions ("goal.set", "goal.clear", "background.stop", "schedule.enable",
// "schedule.disable") take no turn lock: a goal set during a turn is seen by
// the next turn, and a stopped background job ends under a running turn.
//
// The server's session table lock is held only to copy the list of
// sessions; agents are converted after it is released, so a page refresh
// never holds up session/new, session/load, prompts or fires.
//
// The dashboard outlives the server (it is process-wide): the callbacks
// installed here hold the server through DashboardHooks, which the server's
// shutdown retires, after which they show nothing and refuse every action.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/dashboard/dashboard.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::acp {

class Core;

class DashboardHooks {
 public:
  // How an agent becomes a snapshot (a seam for tests).
  using Converter = std::function<dashboard::AgentSnapshot(std::string label, const std::shared_ptr<agent::Agent>&)>;

  explicit DashboardHooks(Core& core, Converter convert = nullptr);
  DashboardHooks(const DashboardHooks&) = delete;
  DashboardHooks& operator=(const DashboardHooks&) = delete;

  // One snapshot per open session, in no fixed order.
  std::vector<dashboard::AgentSnapshot> Snapshots() const;
  // The tasks of every project the server's sessions work in; empty
  // without a scheduler.
  std::vector<scheduler::Task> ScheduledTasks() const;
  // Carries out one widget action; the result object's JSON text.
  errs::Result<std::string> HandleAction(const kit::Context& ctx, const dashboard::ActionRequest& req) const;

  // Waits for callbacks running now; afterwards every callback finds the
  // server gone.
  void Retire();

 private:
  // REQUIRES: mu_ held, core_ and core_->timed set. The scheduler a
  // schedule action works on: the named session's when it is open (a
  // session acts on its own project's tasks only), else the one holding the
  // task (the server folder's when none does).
  std::shared_ptr<scheduler::Scheduler> ActionScheduler(const dashboard::ActionRequest& req) const;
  // REQUIRES: mu_ held, core_ set. The session a task of sched switched on
  // by the widget is bound to (empty: its own), or why it is refused.
  errs::Result<std::string> EnableOwner(const scheduler::Scheduler& sched, const scheduler::Task& task,
                                        const dashboard::ActionRequest& req) const;

  mutable std::shared_mutex mu_;  // shared by callbacks, exclusive by Retire
  Core* core_;                    // null once retired
  const Converter convert_;
};

// Makes the hooks for core (convert: empty for dashboard::Convert) and installs them as the process-wide
// dashboard's provider, scheduler provider and action handler.
std::shared_ptr<DashboardHooks> InstallDashboard(Core& core, DashboardHooks::Converter convert = nullptr);

// The widget notification of a session: whether the dashboard runs, its
// widget descriptor and its connection (both empty while it is stopped).
void NotifyWidget(Core& core, const std::string& session_id);

}  // namespace pelmo::acp
