#include "pkg/kit/taskgroup.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace pelmo::kit {

struct TaskGroup::State {
  struct Entry {
    std::thread thread;  // set once the starter returned
    bool finished = false;
  };

  Options opts;
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;   // tasks whose fn has not returned
  size_t starting = 0;  // threads started whose handle is not stored yet
  std::list<Entry> entries;

  // Takes the handles of finished threads, to be joined outside the lock.
  // The calling thread's own handle is never taken: it cannot join itself.
  std::vector<std::thread> TakeFinished() {
    std::vector<std::thread> out;
    const auto self = std::this_thread::get_id();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->finished && it->thread.joinable() && it->thread.get_id() != self) {
        out.push_back(std::move(it->thread));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {

// The group whose task the current thread runs, so that Wait and the
// destructor called from a task do not wait for that task itself.
thread_local const void* t_group = nullptr;

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

errs::Result<std::thread> TaskGroup::StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return errs::Fail(errs::Errorf("start thread: {}", e.what()));
  }
}

TaskGroup::TaskGroup(const Context& parent, Options opts) : state_(std::make_shared<State>()) {
  if (!opts.starter) opts.starter = &TaskGroup::StartThread;
  state_->opts = std::move(opts);
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Wait();
  std::vector<std::thread> rest;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      if (it->thread.joinable() && it->thread.get_id() == std::this_thread::get_id()) {
        // The group is destroyed by its own task (it dropped the last
        // reference to the owner): that thread is past its task and only
        // unwinds; it cannot join itself. Its entry stays for the task's
        // last step, which the thread's share of the state keeps alive.
        it->thread.detach();
        ++it;
        continue;
      }
      if (it->thread.joinable()) rest.push_back(std::move(it->thread));
      it = state_->entries.erase(it);
    }
  }
  JoinAll(rest);
  cancel_();
}

errs::Status TaskGroup::Start(std::function<void(const Context&)> fn, WhenFull when_full, const Context& ctx) {
  auto state = state_;
  std::list<State::Entry>::iterator entry;
  std::vector<std::thread> reaped;
  {
    // Wakes a Start waiting for a slot when either context ends; taking the
    // lock first means the waiter is either before its check or asleep.
    auto wake = [state] {
      std::lock_guard<std::mutex> lock(state->mu);
      state->cv.notify_all();
    };
    Context::Subscription group_sub, ctx_sub;
    bool subscribed = false;
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      if (auto err = ctx_.Err()) return errs::Fail(*err);
      const size_t limit = state->opts.limit;
      if (limit == 0 || state->running + state->starting < limit) break;
      if (when_full == WhenFull::kFail) return errs::Fail(errs::Error::Of(kBusy));
      if (auto err = ctx.Err()) return errs::Fail(*err);
      if (!subscribed) {
        subscribed = true;
        lock.unlock();
        group_sub = ctx_.OnDone(wake);
        ctx_sub = ctx.OnDone(wake);
        lock.lock();
        continue;
      }
      state->cv.wait(lock);
    }
    ++state->starting;
    ++state->running;
    entry = state->entries.emplace(state->entries.end());
    reaped = state->TakeFinished();
  }
  JoinAll(reaped);

  const void* tag = state.get();
  auto body = [state, entry, tag, ctx = ctx_, fn = std::move(fn)]() mutable {
    t_group = tag;
    {
      // Moved out so that what the task holds is released before it counts
      // as finished (an owner waiting for it may then go away).
      auto task = std::move(fn);
      try {
        task(ctx);
      } catch (...) {
        // A task's failure is its own; it must not end the process.
      }
    }
    std::lock_guard<std::mutex> lock(state->mu);
    entry->finished = true;
    // A finished thread is let go at once: Wait and the destructor wait on
    // the count, and what the thread still does from here touches only its
    // own share of the state. Kept for a later join, the last threads of a
    // group that lives as long as the process (the turn threads') would
    // stay unjoined at exit.
    if (entry->thread.joinable()) {
      entry->thread.detach();
      state->entries.erase(entry);
    }
    --state->running;
    state->cv.notify_all();
  };
  auto started = state->opts.starter(std::move(body));

  std::lock_guard<std::mutex> lock(state->mu);
  --state->starting;
  if (!started) {
    state->entries.erase(entry);
    --state->running;
    state->cv.notify_all();
    return errs::Fail(errs::Error::Wrap(state->opts.name, started.error()));
  }
  entry->thread = std::move(*started);
  if (entry->finished) {
    // Done before its handle was stored: let go here instead.
    entry->thread.detach();
    state->entries.erase(entry);
  }
  state->cv.notify_all();
  return {};
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() { (void)Wait(Context::Background()); }

errs::Status TaskGroup::Wait(const Context& ctx) {
  auto state = state_;
  Context::Subscription sub = ctx.OnDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::vector<std::thread> reaped;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    // A task waiting for its own group does not wait for itself.
    const size_t self = t_group == state.get() ? 1 : 0;
    state->cv.wait(lock, [&] { return (state->running <= self && state->starting == 0) || ctx.Done(); });
    reaped = state->TakeFinished();
    if (state->running > self || state->starting != 0) {
      lock.unlock();
      JoinAll(reaped);
      return errs::Fail(*ctx.Err());
    }
  }
  JoinAll(reaped);
  return {};
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace pelmo::kit
