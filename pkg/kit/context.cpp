#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmo::kit {

namespace {

// One thread fires every deadline of the process, so contexts with time-outs
// cost no thread of their own. A context that ends early takes its entry out
// again, so short calls with long time-outs (a 300 s read that answers in
// milliseconds) do not pile up entries until their deadlines pass.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: runs until exit
    return *t;
  }

  // Returns the entry's id for Remove; ids are never 0.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = next_id_++;
      entries_.emplace(Key{when, id}, std::move(state));
      if (!started_) {
        // Detached on purpose: the timer serves every deadline until the
        // process exits (the object is never destroyed), so none can join it.
        // Out of threads, the next deadline added tries again; the entries
        // wait for it.
        if (auto t = TaskGroup::StartThread([this] { Loop(); })) {
          t->detach();
          started_ = true;
        }
      }
    }
    cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::weak_ptr<Context::State> drop;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(Key{when, id});
    if (it == entries_.end()) return;
    drop = std::move(it->second);
    entries_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

// A node of the tree. Value nodes carry a value and delegate their
// cancellation to the nearest cancellable ancestor ("canceller").
struct Context::State {
  // Immutable once the node is visible to other threads.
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
  uint64_t timer_id = 0;    // our entry in the timer thread while one is pending

  ~State() {
    if (timer_id != 0) TimerThread::Get().Remove(*deadline, timer_id);
  }

  State* Canceller() {
    State* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const errs::Sentinel& why) {
    std::map<uint64_t, std::function<void()>> fire;
    Subscription drop;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      fire.swap(callbacks);
      drop = std::move(parent_sub);
      timer = std::exchange(timer_id, 0);
    }
    cv.notify_all();
    if (timer != 0) TimerThread::Get().Remove(*deadline, timer);
    for (auto& [id, fn] : fire) fn();
  }
};

void TimerThread::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    // A copy: wait_until reads it again after waking, when Remove may have
    // erased the entry.
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::weak_ptr<Context::State> weak = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    // Released before the lock is taken again: the last reference may go
    // here, and a node's destructor takes other locks.
    if (auto state = weak.lock()) state->Cancel(errs::kDeadlineExceeded);
    weak.reset();
    lock.lock();
  }
}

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
  // The callback's captures are destroyed outside the lock: they may hold
  // contexts whose destruction takes other nodes' locks.
  std::function<void()> drop;
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->callbacks.find(id_);
    if (it != state_->callbacks.end()) {
      drop = std::move(it->second);
      state_->callbacks.erase(it);
    }
  }
  state_.reset();
  id_ = 0;
}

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

std::pair<Context, CancelFunc> Context::MakeCancelChild(const Context& parent,
                                                        std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->cancellable = true;
  // A deadline later than an inherited one would never fire first; the
  // parent's end reaches us anyway.
  if (deadline) {
    auto inherited = parent.Deadline();
    if (!inherited || *deadline < *inherited) s->deadline = deadline;
  }
  std::weak_ptr<State> weak = s;

  if (parent.state_->Canceller() != nullptr) {
    Subscription sub = parent.OnDone([weak] {
      if (auto self = weak.lock()) {
        State* pc = self->parent->Canceller();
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

  if (s->deadline) {
    if (Clock::now() >= *s->deadline) {
      s->Cancel(errs::kDeadlineExceeded);
    } else {
      uint64_t id = TimerThread::Get().Add(*s->deadline, s);
      bool ended;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        ended = s->done;
        if (!ended) s->timer_id = id;
      }
      // Ended in between (parent cancelled): nobody else will take the entry out.
      if (ended) TimerThread::Get().Remove(*s->deadline, id);
    }
  }

  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(errs::kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::MakeCancelChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::MakeCancelChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pelmo::kit
