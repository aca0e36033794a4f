#include "pkg/agent/serial_queue.h"

#include <utility>

namespace pelmo::agent {

SerialQueue::SerialQueue(size_t capacity) : capacity_(capacity) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

SerialQueue::~SerialQueue() { Close(std::chrono::milliseconds(0)); }

bool SerialQueue::Submit(Job job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  cv_.notify_one();
  return true;
}

void SerialQueue::Close(std::chrono::milliseconds limit) {
  std::thread worker;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
    idle_cv_.wait_for(lock, limit, [this] { return jobs_.empty() && !running_job_; });
    worker = std::move(worker_);
  }
  cancel_();
  if (worker.joinable()) worker.join();
}

size_t SerialQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + (running_job_ ? 1 : 0);
}

void SerialQueue::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // closed and drained
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_job_ = true;
    lock.unlock();
    try {
      job(ctx_);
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
