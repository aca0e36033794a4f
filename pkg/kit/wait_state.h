// The lock and condition variable a waiter shares with whatever wakes it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/kit/context.h"

namespace pelmo::kit {

// Held by shared_ptr between a waiting object and the callbacks that wake
// it. A context may still run, and then destroy, an OnDone callback on its
// own thread after the waiter dropped the subscription and let go of the
// object; a callback that held the object could then drop its last
// reference there, after what the object needs to close (an I/O context,
// its own threads) is gone. One that holds only this never can.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
};

// Wakes every waiter of state when ctx ends; the callback holds only state.
[[nodiscard]] inline Context::Subscription WakeOnDone(const Context& ctx, std::shared_ptr<WaitState> state) {
  return ctx.OnDone([state = std::move(state)] {
    { std::lock_guard<std::mutex> lock(state->mu); }
    state->cv.notify_all();
  });
}

}  // namespace pelmo::kit
