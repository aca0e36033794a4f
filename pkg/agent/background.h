// Tasks an agent starts and does not wait for (the instruction summary, and
// later the start-up refreshes). They run on threads of their own under one
// context; destroying the owner cancels that context and joins them, so no
// task outlives the agent that started it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

  // Runs fn(ctx) on a new thread; after Stop, does nothing. Threads of tasks
  // that have returned are joined here, so a long-lived owner that starts
  // many short tasks holds only the live ones.
  void Start(std::function<void(const kit::Context&)> fn);
  // Tasks started and not yet returned.
  size_t Running() const;
  // Cancels the tasks' context and waits for every task to return.
  void Stop();

 private:
  kit::Context ctx_;
  kit::CancelFunc cancel_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<Task> threads_;
};

}  // namespace pelmo::agent
