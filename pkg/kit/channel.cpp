#include "pkg/kit/channel.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

namespace pelmo::kit {

namespace internal {

namespace {

std::minstd_rand& Rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

// The distinct channels of a select, locked in address order so that two
// selects over the same channels can never deadlock.
class ChannelLocks {
 public:
  explicit ChannelLocks(std::span<Case* const> cases) {
    for (Case* c : cases) {
      if (ChannelCore* ch = c->channel()) chans_.push_back(ch);
    }
    std::sort(chans_.begin(), chans_.end(), std::less<>());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
  }
  void Lock() {
    for (ChannelCore* ch : chans_) ch->mutex().lock();
  }
  void Unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->mutex().unlock();
  }

 private:
  std::vector<ChannelCore*> chans_;
};

}  // namespace

int RunSelect(std::span<Case* const> cases, bool or_default) {
  ChannelLocks locks(cases);
  std::vector<int> order(cases.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), Rng());

  // With every channel locked, nothing can become ready between looking at
  // the cases and parking on them.
  locks.Lock();
  for (int i : order) {
    if (cases[i]->TryLocked()) {
      locks.Unlock();
      return i;
    }
  }
  if (or_default) {
    locks.Unlock();
    return -1;
  }
  auto w = std::make_shared<Waiter>();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i]->channel() != nullptr) cases[i]->EnqueueLocked(w, static_cast<int>(i));
  }
  locks.Unlock();

  std::vector<Context::Subscription> subs;
  int timer = -1;
  Clock::time_point when;
  for (size_t i = 0; i < cases.size(); ++i) {
    int index = static_cast<int>(i);
    subs.push_back(cases[i]->Watch(w, index));
    if (auto t = cases[i]->When(); t && (timer < 0 || *t < when)) {
      timer = index;
      when = *t;
    }
  }

  int fired;
  {
    std::unique_lock<std::mutex> lock(w->mu);
    while (w->fired < 0) {
      if (timer < 0) {
        w->cv.wait(lock);
      } else if (w->cv.wait_until(lock, when) == std::cv_status::timeout && w->fired < 0) {
        w->fired = timer;
      }
    }
    fired = w->fired;
  }

  // Leave no entry behind: a channel that is seldom used would otherwise
  // collect one per wait. Entries popped meanwhile by a counterpart lost the
  // claim and were dropped by it.
  subs.clear();
  locks.Lock();
  for (Case* c : cases) {
    if (c->channel() != nullptr) c->DequeueLocked(w.get());
  }
  locks.Unlock();
  return fired;
}

}  // namespace internal

void Select::Add(std::unique_ptr<internal::Case> c, std::function<void()> finish) {
  entries_.push_back(Entry{std::move(c), std::move(finish)});
}

Select& Select::Done(const Context& ctx, std::function<void(const errs::Error&)> fn) {
  auto c = std::make_unique<internal::DoneCase>(ctx);
  auto* raw = c.get();
  Add(std::move(c), [raw, fn = std::move(fn)] {
    if (!fn) return;
    auto err = raw->ctx.Err();
    fn(err ? *err : errs::Error::Of(errs::kCanceled));
  });
  return *this;
}

Select& Select::After(Clock::duration timeout, std::function<void()> fn) {
  Add(std::make_unique<internal::TimerCase>(Clock::now() + timeout), [fn = std::move(fn)] {
    if (fn) fn();
  });
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  has_default_ = true;
  Add(nullptr, [fn = std::move(fn)] {
    if (fn) fn();
  });
  return *this;
}

size_t Select::Wait() {
  std::vector<internal::Case*> cases;
  std::vector<size_t> positions;
  size_t default_pos = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].c) {
      cases.push_back(entries_[i].c.get());
      positions.push_back(i);
    } else {
      default_pos = i;
    }
  }
  int picked = internal::RunSelect(cases, has_default_);
  size_t pos = picked < 0 ? default_pos : positions[static_cast<size_t>(picked)];
  entries_[pos].finish();
  return pos;
}

}  // namespace pelmo::kit
