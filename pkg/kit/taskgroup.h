// TaskGroup: the one way a thread is owned. A group starts tasks on threads of
// their own, bounds how many run at once, hands every task one context that
// Cancel ends, waits for them (with a context), and waits for every task it
// started when it is destroyed.
//
// A thread that cannot be started (std::thread throws std::system_error when
// the process is out of threads) is an error from Start, never a crash.
//
// Safe for concurrent use. A task counts as finished once its function has
// returned and what it held is released; its thread is then let go (it only
// unwinds, touching nothing but its own share of the group's state), so a
// long-lived group holds no more threads than it has running tasks.
//
// A task may start further tasks in its own group and may drop the last
// reference to the group's owner: the destructor run from one of the group's
// own tasks joins every other thread and lets its own go (a thread cannot
// join itself; that one is past its task and only unwinds). Wait from inside
// a task waits for the others.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::kit {

// Starts body on a new thread, or says why it could not. The default one
// (TaskGroup::StartThread) wraps std::thread; tests inject one that fails.
using ThreadStarter = std::function<errs::Result<std::thread>(std::function<void()> body)>;

struct TaskGroupOptions {
  // The most tasks running at once; 0 for no bound.
  size_t limit = 0;
  // Names the group in start errors ("<name>: start thread: ...").
  std::string name = "task group";
  ThreadStarter starter;  // empty: TaskGroup::StartThread
};

class TaskGroup {
 public:
  using Options = TaskGroupOptions;
  static errs::Result<std::thread> StartThread(std::function<void()> body);

  // What Start does when `limit` tasks are running.
  enum class WhenFull {
    kWait,  // wait for a slot until the start context or the group ends
    kFail,  // give a kBusy error at once
  };

  // The tasks' context is a cancellable child of parent.
  explicit TaskGroup(const Context& parent = Context::Background(), Options opts = Options());
  explicit TaskGroup(Options opts) : TaskGroup(Context::Background(), std::move(opts)) {}
  // Waits for every task the group started; does not cancel them (call
  // Cancel first for that).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(context()) on a thread of its own. Errors: the group was
  // cancelled (its context's error); no slot came before ctx ended (ctx's
  // error) or at once with kFail (kBusy); the thread could not start (an
  // internal error naming the group). fn's captures are destroyed before the
  // task counts as finished. An exception leaving fn is swallowed: a task's
  // failure is its own business, never the process's end.
  errs::Status Start(std::function<void(const Context&)> fn, WhenFull when_full = WhenFull::kWait,
                     const Context& ctx = Context::Background());
  errs::Status Start(std::function<void()> fn, WhenFull when_full = WhenFull::kWait,
                     const Context& ctx = Context::Background()) {
    return Start([fn = std::move(fn)](const Context&) mutable { fn(); }, when_full, ctx);
  }

  // Ends the tasks' context; later Starts fail. The tasks keep running until
  // they notice.
  void Cancel();
  // The context every task gets; it ends at Cancel or when the parent ends.
  const Context& context() const { return ctx_; }

  // Blocks until every task has finished.
  void Wait();
  // Wait that gives up with ctx's error when ctx ends first.
  errs::Status Wait(const Context& ctx);

  // Tasks started and not finished.
  size_t Running() const;

 private:
  struct State;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_;
};

// The error Start gives for a full group with WhenFull::kFail.
inline constexpr errs::Sentinel kBusy{"too many tasks running"};

}  // namespace pelmo::kit
