#include "pkg/kit/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pelmo::kit {

// A node of the tree. Value nodes carry a value and delegate their
// cancellation to the nearest cancellable ancestor ("canceller").
struct Context::State {
  std::shared_ptr<State> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;  // own deadline (cancellable nodes only)

  const void* key = nullptr;
  std::any value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const errs::Sentinel* reason = nullptr;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parent_sub;  // how the parent reaches us; dropped once we end

  State* Canceller() {
    State* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const errs::Sentinel& why) {
    std::map<uint64_t, std::function<void()>> fire;
    Subscription drop;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      fire.swap(callbacks);
      drop = std::move(parent_sub);
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
  }
};

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

namespace {

// One thread fires every deadline of the process, so contexts with time-outs
// cost no thread of their own.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: runs until exit
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      heap_.push(Item{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = heap_.top().state.lock();
      heap_.pop();
      if (state) {
        lock.unlock();
        state->Cancel(errs::kDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
  bool started_ = false;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

bool Context::Done() const {
  State* c = state_->Canceller();
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  return c->done;
}

std::optional<errs::Error> Context::Err() const {
  State* c = state_->Canceller();
  if (c == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(c->mu);
  if (!c->done) return std::nullopt;
  return errs::Error::Of(*c->reason);
}

void Context::Wait() const {
  State* c = state_->Canceller();
  if (c == nullptr) {
    // Background never ends; block forever as a Go receive on a nil channel would.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(c->mu);
  c->cv.wait(lock, [c] { return c->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  State* c = state_->Canceller();
  if (c == nullptr) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock<std::mutex> lock(c->mu);
  return c->cv.wait_until(lock, when, [c] { return c->done; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  State* c = state_->Canceller();
  if (c == nullptr) return Subscription();
  std::unique_lock<std::mutex> lock(c->mu);
  if (c->done) {
    lock.unlock();
    fn();
    return Subscription();
  }
  uint64_t id = c->next_id++;
  c->callbacks.emplace(id, std::move(fn));
  // The canceller is an ancestor (or this node), kept alive by our chain.
  std::shared_ptr<State> owner;
  for (auto s = state_; s; s = s->parent) {
    if (s.get() == c) {
      owner = s;
      break;
    }
  }
  return Subscription(std::move(owner), id);
}

const std::any* Context::FindValue(const void* key) const {
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

Context Context::MakeValueChild(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  s->cancellable = true;
  std::weak_ptr<Context::State> weak = s;
  auto parent_c = parent.state_->Canceller();
  if (parent_c != nullptr) {
    Context::Subscription sub = parent.OnDone([weak] {
      if (auto self = weak.lock()) {
        Context::State* pc = self->parent->Canceller();
        const errs::Sentinel* why = &errs::kCanceled;
        {
          std::lock_guard<std::mutex> lock(pc->mu);
          if (pc->reason) why = pc->reason;
        }
        self->Cancel(*why);
      }
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done) s->parent_sub = std::move(sub);
  }
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(errs::kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  ctx.state_->deadline = deadline;
  if (Clock::now() >= deadline) {
    ctx.state_->Cancel(errs::kDeadlineExceeded);
  } else {
    TimerThread::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pelmo::kit
