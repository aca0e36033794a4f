// Channel<T>: a bounded, closable queue between threads with Go's channel
// semantics, and Select, which waits on several channels, contexts and a
// time-out at once.
//
// A channel of capacity N holds up to N values; a send blocks while it is
// full. Capacity 0 makes it unbuffered: a send completes only when a receiver
// takes the value. Values are received in the order they were sent. Close
// ends the sending side: blocked and later senders get an errs::kClosed error
// (never a crash), queued values can still be received, and receivers then
// see RecvStatus::kClosed.
//
// Every operation is safe for concurrent use. Channels are shared between
// the threads that use them, typically through MakeChannel's shared_ptr; a
// channel must outlive every call made on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::kit {

template <typename T>
class Channel;

template <typename T>
std::shared_ptr<Channel<T>> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

// What a receive ended with.
enum class RecvStatus {
  kValue,    // a value was received
  kClosed,   // the channel is closed and every queued value was received
  kDone,     // the context ended first
  kTimeout,  // the time-out passed first (RecvFor)
  kEmpty,    // nothing was ready (TryRecv)
};

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> value;              // set exactly when status is kValue
  std::optional<errs::Error> ctx_err;  // the context's error when status is kDone

  static RecvResult Received(T v) {
    RecvResult r;
    r.status = RecvStatus::kValue;
    r.value.emplace(std::move(v));
    return r;
  }
  static RecvResult NoValue(RecvStatus s, std::optional<errs::Error> err = std::nullopt) {
    RecvResult r;
    r.status = s;
    r.ctx_err = std::move(err);
    return r;
  }

  bool ok() const { return status == RecvStatus::kValue; }
  explicit operator bool() const { return ok(); }

  // Why there is no value: errs::kClosed, the context's error, or
  // errs::kDeadlineExceeded for a time-out. REQUIRES: !ok().
  errs::Error Err() const {
    switch (status) {
      case RecvStatus::kClosed:
        return errs::Error::Of(errs::kClosed);
      case RecvStatus::kDone:
        return ctx_err ? *ctx_err : errs::Error::Of(errs::kCanceled);
      case RecvStatus::kTimeout:
        return errs::Error::Of(errs::kDeadlineExceeded);
      case RecvStatus::kEmpty:
        return errs::Error::Plain("channel empty");
      case RecvStatus::kValue:
        break;
    }
    return errs::Error::Plain("value received");
  }
};

// The machinery shared by channel operations and Select. Not for direct use.
namespace internal {

// One blocked call (a Send, a Recv or a Select) parked on channels, contexts
// and a timer. Exactly one case claims it; the others find it taken and move
// on. Lock order: channel locks (by address) before a waiter's lock.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;  // index of the case that claimed the waiter

  // Claims the waiter for case `index`, running fill (which hands the value
  // over) before the parked thread can see the claim. False when another case
  // claimed it first; fill then does not run.
  template <typename Fill>
  bool Fire(int index, Fill&& fill) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (fired >= 0) return false;
      fill();
      fired = index;
    }
    cv.notify_one();
    return true;
  }
  bool Fire(int index) {
    return Fire(index, [] {});
  }
};

// The part of a channel that a select locks without knowing T.
class ChannelCore {
 public:
  std::mutex& mutex() const { return mu_; }

 protected:
  ChannelCore() = default;
  ~ChannelCore() = default;
  mutable std::mutex mu_;
};

// One case of a select: a channel operation, a context or a timer.
class Case {
 public:
  virtual ~Case() = default;
  // The channel whose lock guards this case; nullptr for context and timer cases.
  virtual ChannelCore* channel() const { return nullptr; }
  // Completes the case now when it can proceed. REQUIRES: the channel's lock held.
  virtual bool TryLocked() = 0;
  // Parks w on the channel as case `index`. REQUIRES: the channel's lock held.
  virtual void EnqueueLocked(const std::shared_ptr<Waiter>&, int) {}
  // Takes w off the channel. REQUIRES: the channel's lock held.
  virtual void DequeueLocked(const Waiter*) {}
  // Arranges for w to be fired as case `index` when a context ends.
  virtual Context::Subscription Watch(const std::shared_ptr<Waiter>&, int) { return {}; }
  // When a timer case becomes ready.
  virtual std::optional<Clock::time_point> When() const { return std::nullopt; }
};

// Completes one case and returns its index, blocking until one can proceed;
// with or_default it returns -1 instead of blocking. When several cases are
// ready the pick is random, so no case starves another.
int RunSelect(std::span<Case* const> cases, bool or_default);

template <typename T>
class RecvCase final : public Case {
 public:
  explicit RecvCase(Channel<T>& ch) : ch_(ch) {}
  ChannelCore* channel() const override { return &ch_; }
  bool TryLocked() override { return ch_.RecvLocked(&result); }
  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    ch_.recvq_.push_back({w, index, &result});
  }
  void DequeueLocked(const Waiter* w) override {
    std::erase_if(ch_.recvq_, [w](const auto& e) { return e.w.get() == w; });
  }

  RecvResult<T> result;

 private:
  Channel<T>& ch_;
};

template <typename T>
class SendCase final : public Case {
 public:
  SendCase(Channel<T>& ch, T v) : value(std::move(v)), ch_(ch) {}
  ChannelCore* channel() const override { return &ch_; }
  bool TryLocked() override { return ch_.SendLocked(value, &status); }
  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    ch_.sendq_.push_back({w, index, &value, &status});
  }
  void DequeueLocked(const Waiter* w) override {
    std::erase_if(ch_.sendq_, [w](const auto& e) { return e.w.get() == w; });
  }

  T value;
  errs::Status status;

 private:
  Channel<T>& ch_;
};

class DoneCase final : public Case {
 public:
  explicit DoneCase(Context c) : ctx(std::move(c)) {}
  bool TryLocked() override { return ctx.Done(); }
  Context::Subscription Watch(const std::shared_ptr<Waiter>& w, int index) override {
    return ctx.OnDone([w, index] { w->Fire(index); });
  }

  Context ctx;
};

class TimerCase final : public Case {
 public:
  explicit TimerCase(Clock::time_point w) : when(w) {}
  bool TryLocked() override { return Clock::now() >= when; }
  std::optional<Clock::time_point> When() const override { return when; }

  Clock::time_point when;
};

}  // namespace internal

template <typename T>
class Channel : public internal::ChannelCore {
 public:
  // REQUIRES: T is movable.
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value, or hands it to a receiver, blocking while the channel is
  // full (unbuffered: until a receiver takes it). Fails with the context's
  // error when ctx ends first (at once when it already has, even if there is
  // room), or with errs::kClosed when the channel is or gets closed; the value
  // is then dropped.
  errs::Status Send(const Context& ctx, T value) {
    if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
    internal::SendCase<T> send(*this, std::move(value));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (send.TryLocked()) return std::move(send.status);
    }
    internal::DoneCase done(ctx);
    internal::Case* cases[] = {&send, &done};
    if (internal::RunSelect(cases, false) == 1) return errs::Fail(*ctx.Err());
    return std::move(send.status);
  }

  // Sends without blocking: false (and the value is dropped) when the channel
  // is full or closed; an unbuffered channel accepts only while a receiver waits.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    errs::Status status;
    return SendLocked(value, &status) && status.has_value();
  }

  // Receives the next value, blocking while the channel is empty. Ends with
  // kClosed once the channel is closed and drained, or kDone when ctx ends
  // first (at once when it already has, even if values are queued).
  RecvResult<T> Recv(const Context& ctx) { return RecvUntil(ctx, std::nullopt); }
  // Recv that also gives up with kTimeout after timeout. A value that is
  // ready at the call is always taken, even for a zero time-out.
  RecvResult<T> RecvFor(const Context& ctx, Clock::duration timeout) {
    return RecvUntil(ctx, Clock::now() + timeout);
  }
  RecvResult<T> RecvFor(Clock::duration timeout) {
    return RecvFor(Context::Background(), timeout);
  }
  // Receives without blocking: kEmpty when nothing is ready.
  RecvResult<T> TryRecv() {
    RecvResult<T> r;
    std::lock_guard<std::mutex> lock(mu_);
    if (!RecvLocked(&r)) r.status = RecvStatus::kEmpty;
    return r;
  }

  // Closes the channel and wakes every blocked sender (kClosed error) and
  // receiver (kClosed). Closing twice is harmless.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& e : recvq_) {
      e.w->Fire(e.index, [&] { *e.out = RecvResult<T>::NoValue(RecvStatus::kClosed); });
    }
    recvq_.clear();
    for (auto& e : sendq_) {
      e.w->Fire(e.index, [&] { *e.status = errs::Fail(errs::Error::Of(errs::kClosed)); });
    }
    sendq_.clear();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Values queued now (always 0 for an unbuffered channel).
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  friend class internal::RecvCase<T>;
  friend class internal::SendCase<T>;

  // A parked receiver, or a parked sender with the value it offers. The
  // pointers reach into the parked call's frame; they may be used only by
  // the one who wins the waiter's claim (Fire), which keeps the call parked.
  struct RecvEntry {
    std::shared_ptr<internal::Waiter> w;
    int index;
    RecvResult<T>* out;
  };
  struct SendEntry {
    std::shared_ptr<internal::Waiter> w;
    int index;
    T* value;
    errs::Status* status;
  };

  // Completes a send now if it can: true with *status ok, or with kClosed.
  // REQUIRES: mu_ held.
  bool SendLocked(T& value, errs::Status* status) {
    if (closed_) {
      *status = errs::Fail(errs::Error::Of(errs::kClosed));
      return true;
    }
    // A parked receiver implies an empty buffer: hand the value straight over.
    while (!recvq_.empty()) {
      RecvEntry e = std::move(recvq_.front());
      recvq_.pop_front();
      if (e.w->Fire(e.index, [&] { *e.out = RecvResult<T>::Received(std::move(value)); })) {
        *status = errs::Status();
        return true;
      }
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      *status = errs::Status();
      return true;
    }
    return false;
  }

  // Completes a receive now if it can. REQUIRES: mu_ held.
  bool RecvLocked(RecvResult<T>* out) {
    if (!buf_.empty()) {
      *out = RecvResult<T>::Received(std::move(buf_.front()));
      buf_.pop_front();
      // The first parked sender's value takes the freed slot, keeping order.
      while (!sendq_.empty()) {
        SendEntry e = std::move(sendq_.front());
        sendq_.pop_front();
        if (e.w->Fire(e.index, [&] {
              buf_.push_back(std::move(*e.value));
              *e.status = errs::Status();
            })) {
          break;
        }
      }
      return true;
    }
    while (!sendq_.empty()) {
      SendEntry e = std::move(sendq_.front());
      sendq_.pop_front();
      if (e.w->Fire(e.index, [&] {
            *out = RecvResult<T>::Received(std::move(*e.value));
            *e.status = errs::Status();
          })) {
        return true;
      }
    }
    if (closed_) {
      *out = RecvResult<T>::NoValue(RecvStatus::kClosed);
      return true;
    }
    return false;
  }

  RecvResult<T> RecvUntil(const Context& ctx, std::optional<Clock::time_point> deadline) {
    if (auto err = ctx.Err()) return RecvResult<T>::NoValue(RecvStatus::kDone, std::move(err));
    internal::RecvCase<T> recv(*this);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (recv.TryLocked()) return std::move(recv.result);
    }
    internal::DoneCase done(ctx);
    internal::TimerCase timer(deadline.value_or(Clock::time_point::max()));
    internal::Case* cases[] = {&recv, &done, &timer};
    switch (internal::RunSelect(std::span<internal::Case* const>(cases, deadline ? 3 : 2), false)) {
      case 0:
        return std::move(recv.result);
      case 1:
        return RecvResult<T>::NoValue(RecvStatus::kDone, ctx.Err());
      default:
        return RecvResult<T>::NoValue(RecvStatus::kTimeout);
    }
  }

  const size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<RecvEntry> recvq_;
  std::deque<SendEntry> sendq_;
};

// Waits on several channel operations, contexts and a time-out at once, like
// Go's select statement, and completes exactly one of them:
//
//   kit::Select()
//       .Recv(*events, [&](kit::RecvResult<Event> r) { ... })
//       .Recv(*inbox, [&](kit::RecvResult<Fire> r) { ... })
//       .Done(ctx, [&](const errs::Error& err) { ... })
//       .After(std::chrono::seconds(60), [&] { ... })
//       .Wait();
//
// Wait blocks until one case can proceed, completes it, runs that case's
// function (on the calling thread, after every lock is released) and returns
// the case's position in the order the cases were added. When several cases
// are ready one is picked at random. A receive case is ready on a closed
// channel (kClosed); a send case on a closed channel completes with an
// errs::kClosed error. With Default, Wait never blocks: the default case is
// taken when nothing is ready. Without cases Wait blocks forever.
//
// A Select belongs to one thread and is waited on once. The channels must
// outlive Wait.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T>
  Select& Recv(Channel<T>& ch,
               std::type_identity_t<std::function<void(RecvResult<T>)>> fn = nullptr) {
    auto c = std::make_unique<internal::RecvCase<T>>(ch);
    auto* raw = c.get();
    Add(std::move(c), [raw, fn = std::move(fn)] {
      if (fn) fn(std::move(raw->result));
    });
    return *this;
  }
  template <typename T>
  Select& Recv(const std::shared_ptr<Channel<T>>& ch,
               std::type_identity_t<std::function<void(RecvResult<T>)>> fn = nullptr) {
    return Recv(*ch, std::move(fn));
  }

  // fn gets ok once the value was delivered, or an errs::kClosed error.
  template <typename T>
  Select& Send(Channel<T>& ch, std::type_identity_t<T> value,
               std::function<void(errs::Status)> fn = nullptr) {
    auto c = std::make_unique<internal::SendCase<T>>(ch, std::move(value));
    auto* raw = c.get();
    Add(std::move(c), [raw, fn = std::move(fn)] {
      if (fn) fn(std::move(raw->status));
    });
    return *this;
  }
  template <typename T>
  Select& Send(const std::shared_ptr<Channel<T>>& ch, std::type_identity_t<T> value,
               std::function<void(errs::Status)> fn = nullptr) {
    return Send(*ch, std::move(value), std::move(fn));
  }

  // Ready once ctx has ended; fn gets the context's error.
  Select& Done(const Context& ctx, std::function<void(const errs::Error&)> fn = nullptr);
  // Ready once timeout has passed since this call.
  Select& After(Clock::duration timeout, std::function<void()> fn = nullptr);
  // Taken when no other case is ready at Wait. At most one per Select.
  Select& Default(std::function<void()> fn = nullptr);

  size_t Wait();

 private:
  struct Entry {
    std::unique_ptr<internal::Case> c;  // nullptr for the default case
    std::function<void()> finish;
  };
  void Add(std::unique_ptr<internal::Case> c, std::function<void()> finish);

  std::vector<Entry> entries_;
  bool has_default_ = false;
};

}  // namespace pelmo::kit
