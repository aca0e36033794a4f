/*
 * Carries out widget actions on the scheduler and on an agent, and answers with JSON text. The
 * branches share one path: the payload is read strictly, its values are trimmed and checked, the
 * call is made, and ResultObject builds the answer. The first failure returns at once, so a bad
 * payload changes nothing.
 */
#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/dashboard/dashboard.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::dashboard {

namespace {

// Gives an owned copy, so callers can assign the result back to the string it was read from.
std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

}  // namespace

errs::Result<std::string> ScheduleAction(const std::shared_ptr<scheduler::Scheduler>& sched, const ActionRequest& req,
                                         std::string_view any_session_label, const EnableOwner& owner) {
  if (!sched) return errs::Fail("scheduler is unavailable");
  std::string task_id;
  if (auto st = DecodeActionPayload(req.payload, {{"task_id", &task_id}}); !st) return errs::Fail(st.error());
  task_id = Trim(task_id);
  if (task_id.empty()) return errs::Fail("payload.task_id is required");
  auto task = sched->Get(task_id);
  if (!task) return errs::Fail(fmt::format("scheduled task {} not found", textutil::Quote(task_id)));
  // One session may not change another session's task; a request of no
  // session, or a task of none, may.
  const bool any = req.session_id.empty() || (!any_session_label.empty() && req.session_id == any_session_label);
  // For a task of session "a", a request from "b" is refused, while one from "a" passes.
  if (!any && !task->session_id.empty() && task->session_id != req.session_id) {
    return errs::Fail(fmt::format("scheduled task {} belongs to session {}", textutil::Quote(task_id),
                                  textutil::Quote(task->session_id)));
  }
  // Whatever is not "schedule.enable" takes the disable path, so callers must route only the two
  // schedule actions here.
  const bool enable = req.action == "schedule.enable";
  if (enable && owner) {
    // Bound first, so that no check finds it on for a session that will
    // not run it (and switches it off again).
    auto session = owner(*task, req);
    if (!session) return errs::Fail(session.error());
    // An empty name, or the session the task already has, needs no rebinding.
    if (!session->empty() && *session != task->session_id) {
      if (auto st = sched->Rebind(task_id, *session); !st) return errs::Fail(st.error());
    }
  }
  auto st = enable ? sched->Enable(task_id) : sched->Disable(task_id, "disabled by dashboard widget");
  if (!st) return errs::Fail(st.error());
  // "enabled" repeats what was asked for, which holds because this line is reached only after the
  // scheduler accepted it.
  return ResultObject({{"task_id", task_id}, {"enabled", enable}});
}

errs::Result<std::string> AgentAction(const kit::Context& ctx, agent::Agent& a, const ActionRequest& req,
                                      std::string_view not_found_where) {
  if (req.action == "goal.set") {
    std::string goal;
    if (auto st = DecodeActionPayload(req.payload, {{"goal", &goal}}); !st) return errs::Fail(st.error());
    goal = Trim(goal);
    if (goal.empty()) return errs::Fail("payload.goal is required; use goal.clear to remove it");
    if (auto st = a.SetUserGoal(goal); !st) return errs::Fail(st.error());
    // The goal is read back from the agent, so the answer shows what it holds and not just what
    // was sent.
    return ResultObject({{"goal", a.UserGoal()}});
  }
  if (req.action == "goal.clear") {
    // A payload with members is refused before the goal is touched, so a request that meant to set
    // a goal can't clear it.
    if (auto st = ValidateEmptyActionPayload(req.payload); !st) return errs::Fail(st.error());
    a.ClearUserGoal();
    return ResultObject({{"goal", std::string()}});
  }
  if (req.action == "background.stop") {
    std::string task_id;
    if (auto st = DecodeActionPayload(req.payload, {{"task_id", &task_id}}); !st) return errs::Fail(st.error());
    task_id = Trim(task_id);
    if (task_id.empty()) return errs::Fail("payload.task_id is required");
    if (!a.KillBgTask(ctx, task_id)) {
      return errs::Fail(fmt::format("background task {} not found{}", textutil::Quote(task_id), not_found_where));
    }
    return ResultObject({{"task_id", task_id}, {"stopped", true}});
  }
  return errs::Fail(fmt::format("unsupported widget action {}", textutil::Quote(req.action)));
}

}  // namespace pelmo::dashboard
