#include "pkg/agent/background.h"

#include <thread>
#include <utility>

namespace pelmo::agent {

BackgroundTasks::BackgroundTasks() : count_(std::make_shared<Count>()) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

BackgroundTasks::~BackgroundTasks() { Stop(); }

bool BackgroundTasks::Start(std::function<void(const kit::Context&)> fn) {
  {
    std::lock_guard<std::mutex> lock(count_->mu);
    if (count_->stopped) return false;
    ++count_->running;
  }
  // Detached, and counted instead of joined: a finished thread then costs
  // nothing, and Stop still waits for every one. The thread owns the count,
  // so its last notify never touches a destroyed owner.
  std::thread([ctx = ctx_, fn = std::move(fn), count = count_]() mutable {
    {
      // Moved out so that what the task holds is released before it counts
      // as returned.
      auto task = std::move(fn);
      try {
        task(ctx);
      } catch (...) {
        // A task's failure is its own; it must not end the process.
      }
    }
    std::lock_guard<std::mutex> lock(count->mu);
    --count->running;
    count->cv.notify_all();
  }).detach();
  return true;
}

void BackgroundTasks::Stop() {
  {
    std::lock_guard<std::mutex> lock(count_->mu);
    count_->stopped = true;
  }
  cancel_();
  std::unique_lock<std::mutex> lock(count_->mu);
  count_->cv.wait(lock, [&] { return count_->running == 0; });
}

int BackgroundTasks::Running() const {
  std::lock_guard<std::mutex> lock(count_->mu);
  return count_->running;
}

}  // namespace pelmo::agent
