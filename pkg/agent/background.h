// Tasks an agent starts and does not wait for (the instruction summary, the
// start-up refreshes, its sub-agents). They run on threads of their own under
// one context; Stop (and destroying the owner) cancels that context and waits
// for every task, so no task outlives the agent that started it.
#pragma once

#include <functional>

#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"

namespace pelmo::agent {

// Safe for concurrent use. A task must return soon after its context ends.
// A finished task leaves nothing behind, so a long session may start any
// number of them.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs fn(ctx) on a new thread; after Stop, or when no thread can be
  // started, does nothing and gives false.
  bool Start(std::function<void(const kit::Context&)> fn);
  // Cancels the tasks' context and waits for every task to return. REQUIRES:
  // not called from one of the tasks.
  void Stop();
  // The context the tasks run under; it ends at Stop.
  const kit::Context& context() const { return group_.context(); }
  // Tasks started and not yet returned.
  int Running() const;

 private:
  kit::TaskGroup group_;
};

}  // namespace pelmo::agent
