#include "pkg/kit/waitgroup.h"

#include <cassert>
#include <condition_variable>
#include <mutex>

namespace pelmo::kit {

struct WaitGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
};

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->count += n;
  assert(state_->count >= 0 && "WaitGroup count below zero");
  if (state_->count <= 0) state_->cv.notify_all();
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->count;
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->count <= 0; });
}

errs::Status WaitGroup::Wait(const Context& ctx) const {
  auto state = state_;
  // Taking the lock before notifying: the waiter is then either before its
  // check (and sees the context ended) or already asleep (and is woken).
  Context::Subscription sub = ctx.OnDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->count <= 0 || ctx.Done(); });
  if (state->count <= 0) return {};
  return errs::Fail(*ctx.Err());
}

}  // namespace pelmo::kit
