// Context: a cancellation tree with deadlines and values, shared by every
// blocking call that must give up when the caller does (model streams, tool
// processes, websocket reads, channel sends).
//
// A Context is a cheap, copyable handle. Cancelling a context cancels all
// contexts derived from it; values are looked up along the chain of parents.
// All operations are safe for concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/errs/errs.h"

namespace pelmo::kit {

using Clock = std::chrono::steady_clock;

// A typed key for context values; compared by address, so define each key once
// (a namespace-scope constant of the package that owns it).
template <typename T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  struct State;

  // Unregisters its callback when destroyed. Movable, not copyable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended (kCanceled or kDeadlineExceeded sentinels), or nullopt while live.
  std::optional<errs::Error> Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context ends: at once on this thread when it already
  // has, else on the thread that cancels it (or the process's timer thread).
  // Dropping the Subscription unregisters fn, but when the context ends at the
  // same moment fn may still run, or be running, after the drop returns: fn
  // must be short, must not block and must own (capture by value or
  // shared_ptr) whatever it touches. Its captures may then be destroyed on
  // the cancelling thread, after their owner let go: capture only small wait
  // state (a mutex and condition variable of their own, a flag), never the
  // object that waits, whose last reference would go there. A never-ending
  // context (Background and value children of it) never runs fn.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  // Identity of the underlying node (tests and diagnostics).
  const State* state() const { return state_.get(); }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::any* FindValue(const void* key) const;
  static Context MakeValueChild(const Context& parent, const void* key, std::any value);
  static std::pair<Context, std::function<void()>> MakeCancelChild(
      const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or when the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends (with kDeadlineExceeded) at the given time.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A child that carries one more value; it ends exactly when the parent does.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::MakeValueChild(parent, &key, std::any(std::move(value)));
}

}  // namespace pelmo::kit
