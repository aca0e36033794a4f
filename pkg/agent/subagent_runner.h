// The sub-agent runner of one agent (the rules are in subagent.h): has the
// child's session built by the options' factory, runs its one turn, collects
// its text, forwards its activity to the parent's running turn, and moves it
// into the background-task registry when asked to or when it outlives the
// foreground time limit.
//
// Threads of one run: the pump (reads the child's channel to its end), and
// for background or promoted runs one more that waits for the pump and
// records the outcome in the registry. All of them are tasks of the
// runner's group, and the child's context derives from that group's context,
// so Stop cancels every child and waits for these threads. The caller's
// context is watched with a callback, not a thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/agent/background.h"
#include "pkg/agent/event.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/tools/tool.h"

namespace pelmo::agent {

class Agent;

class SubAgentRunner {
 public:
  // parent owns the runner and outlives it.
  explicit SubAgentRunner(Agent& parent);
  ~SubAgentRunner();
  SubAgentRunner(const SubAgentRunner&) = delete;
  SubAgentRunner& operator=(const SubAgentRunner&) = delete;

  // A foreground child, moved to the background at the time limit.
  tools::SubAgentOutcome Spawn(const kit::Context& ctx, const tools::SubAgentRequest& req);
  // A background child; gives its task id at once.
  errs::Result<std::string> SpawnBackground(const kit::Context& ctx, const tools::SubAgentRequest& req);
  // Runs still going (pumps, background runners, promotion waiters).
  int Active() const { return tasks_.Running(); }
  // Cancels every child and waits for the runs' threads; later spawns fail.
  void Stop() { tasks_.Stop(); }

 private:
  struct Run;
  enum class First { kDone, kCaller, kLimit };

  // The steps of one run. A limit of zero waits without one; a non-empty
  // task id is a background run.
  tools::SubAgentOutcome RunChild(const kit::Context& ctx, const tools::SubAgentRequest& req,
                                  std::chrono::nanoseconds limit, const std::string& task_id, const std::string& sub_id);
  errs::Result<std::shared_ptr<Agent>> BuildChild(const tools::SubAgentRequest& req, const std::string& sub_id);
  std::shared_ptr<Run> NewRun(std::shared_ptr<Agent> child, const tools::SubAgentRequest& req,
                              const std::string& task_id, const std::string& sub_id);
  // Reads the child's channel to its end on a task of the group; false when
  // the group is stopping.
  bool StartPump(const std::shared_ptr<Run>& run, const EventChannel& channel);
  void Forward(const Event& ev, const std::string& kind);
  // Waits for the first of: the child's end, the caller's end, the limit.
  First WaitFirst(const std::shared_ptr<Run>& run, std::chrono::nanoseconds limit, const std::string& heartbeat_task);
  tools::SubAgentOutcome OutcomeOfDone(const kit::Context& ctx, const std::shared_ptr<Run>& run, bool background);
  tools::SubAgentOutcome OutcomeOfCallerEnd(const kit::Context& ctx, const std::shared_ptr<Run>& run);
  tools::SubAgentOutcome OutcomeAtLimit(const kit::Context& ctx, const std::shared_ptr<Run>& run);
  // Registers the run as a background task and follows it to its end;
  // gives the task id.
  std::string PromoteToBackground(const std::shared_ptr<Run>& run);

  Agent& parent_;
  BackgroundTasks tasks_;
};

}  // namespace pelmo::agent
