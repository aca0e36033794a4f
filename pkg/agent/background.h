// Tasks an agent starts and does not wait for (the instruction summary, and
// later the start-up refreshes). They run on threads of their own under one
// context; destroying the owner cancels that context and joins them, so no
// task outlives the agent that started it.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/kit/context.h"

namespace pelmo::agent {

// Safe for concurrent use. A task must return soon after its context ends.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs fn(ctx) on a new thread; after Stop, does nothing.
  void Start(std::function<void(const kit::Context&)> fn);
  // Cancels the tasks' context and waits for every task to return.
  void Stop();

 private:
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pelmo::agent
