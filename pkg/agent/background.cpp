#include "pkg/agent/background.h"

#include <utility>

namespace pelmo::agent {

BackgroundTasks::BackgroundTasks() {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

BackgroundTasks::~BackgroundTasks() { Stop(); }

void BackgroundTasks::Start(std::function<void(const kit::Context&)> fn) {
  std::vector<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Task{std::thread([ctx = ctx_, fn = std::move(fn), done] {
                              fn(ctx);
                              done->store(true);
                            }),
                            done});
  }
  // Joined outside the lock: a finished task's thread is only returning.
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t BackgroundTasks::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& t : threads_) n += t.done->load() ? 0 : 1;
  return n;
}

void BackgroundTasks::Stop() {
  std::vector<Task> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cancel_();
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace pelmo::agent
