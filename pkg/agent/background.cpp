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
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  threads_.emplace_back([ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
}

void BackgroundTasks::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cancel_();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace pelmo::agent
