#include "pkg/agent/serial_queue.h"

#include <utility>

namespace pelmo::agent {

SerialQueue::SerialQueue(size_t capacity, kit::ThreadStarter starter)
    : capacity_(capacity),
      worker_(kit::TaskGroup::Options{.limit = 1, .name = "serial queue", .starter = std::move(starter)}) {}

SerialQueue::~SerialQueue() { Close(std::chrono::milliseconds(0)); }

bool SerialQueue::Submit(Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  if (!worker_started_) {
    // The new thread waits for mu_, held here, before it looks at the queue.
    if (!worker_.Start([this](const kit::Context& ctx) { Work(ctx); })) {
      jobs_.pop_back();
      return false;
    }
    worker_started_ = true;
  }
  cv_.notify_one();
  return true;
}

void SerialQueue::Close(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
    // Without a worker nothing would ever run what is queued.
    if (worker_started_) idle_cv_.wait_for(lock, limit, [this] { return jobs_.empty() && !running_job_; });
  }
  worker_.Cancel();
  worker_.Wait();
}

size_t SerialQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + (running_job_ ? 1 : 0);
}

void SerialQueue::Work(const kit::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // closed and drained
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    lock.unlock();
    try {
      job(ctx);
    } catch (...) {
      // Indexing is best effort; one bad job must not end the worker.
    }
    lock.lock();
    running_job_ = false;
    if (jobs_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

}  // namespace pelmo::agent
