// A bounded queue of background jobs run one at a time by one worker thread,
// in the order they were queued. The agent runs its after-turn work on it
// (turn indexing, next-turn skill prediction), away from the turn, so a slow
// or absent history daemon or summary model never delays a turn or its
// events. A job offered while the queue is full is refused (the caller logs
// and drops it), so a daemon that stalls cannot make the agent hoard turns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"

namespace pelmo::agent {

// Safe for concurrent use. Destroying the queue cancels the jobs' context
// and joins the worker; a job must return soon after its context ends.
class SerialQueue {
 public:
  using Job = std::function<void(const kit::Context&)>;

  // starter: how the worker's thread is started (empty: the real way);
  // tests pass one that fails.
  explicit SerialQueue(size_t capacity, kit::ThreadStarter starter = {});
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues the job; false (job dropped) when the queue is full or closed,
  // or when the worker's thread cannot start (a later job tries again).
  // Never blocks. The worker starts with the first job.
  bool Submit(Job job);
  // Takes no more jobs, lets the worker run the queued ones for up to limit,
  // then cancels the jobs' context (queued jobs still run, with their
  // context ended, so each returns at once) and joins the worker.
  void Close(std::chrono::milliseconds limit);
  // Jobs queued or running.
  size_t Pending() const;

 private:
  void Work(const kit::Context& ctx);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a job arrived, or the queue closed
  std::condition_variable idle_cv_;  // the queue ran empty
  std::deque<Job> jobs_;
  bool running_job_ = false;
  bool closed_ = false;
  bool worker_started_ = false;
  // The worker; its context is the jobs' context, which Close cancels.
  kit::TaskGroup worker_;
};

}  // namespace pelmo::agent
