// Internal to netkit: blocking calls over Asio's asynchronous operations.
//
// Our handlers are plain blocking code on threads of their own, while the
// sockets live on a small pool of I/O threads, each behind a strand. A
// blocking call starts its operation on the strand and waits for it here;
// when its time runs out it closes the socket, which makes the operation
// end at once, and waits for that too, so that no operation outlives the
// buffers it uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "pkg/kit/context.h"

namespace pelmo::netkit::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using kit::Clock;

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

inline Clock::time_point DeadlineAfter(Clock::duration timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : kNoDeadline;
}

// The completion of one operation, as a blocking caller sees it.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum class Outcome { kCompleted, kDeadline, kCanceled };

  void Complete(beast::error_code ec, std::size_t bytes = 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      ec_ = ec;
      bytes_ = bytes;
    }
    cv_.notify_all();
  }

  // Waits for the completion, the end of ctx or the deadline, whichever
  // comes first.
  Outcome Wait(const kit::Context& ctx, Clock::time_point deadline) {
    auto wake = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return done_ || ctx.Done(); };
    if (deadline == kNoDeadline) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return Outcome::kDeadline;
    }
    return done_ ? Outcome::kCompleted : Outcome::kCanceled;
  }

  void WaitDone() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

  beast::error_code ec() {
    std::lock_guard<std::mutex> lock(mu_);
    return ec_;
  }
  std::size_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  beast::error_code ec_;
  std::size_t bytes_ = 0;
};

struct AwaitResult {
  Waiter::Outcome outcome = Waiter::Outcome::kCompleted;
  beast::error_code ec;
  std::size_t bytes = 0;
  // Completed without error.
  bool ok() const { return outcome == Waiter::Outcome::kCompleted && !ec; }
};

inline std::size_t BytesOf() { return 0; }
inline std::size_t BytesOf(std::size_t n) { return n; }
template <typename T>
std::size_t BytesOf(const T&) {
  return 0;
}

// Runs start(handler) on the executor (a strand) and blocks until the
// operation completes. When ctx ends or the deadline passes first, abort()
// runs; it must make the operation complete soon (by closing the socket),
// and the wait goes on until it has.
template <typename Executor, typename Start, typename Abort>
AwaitResult Await(const Executor& ex, Start start, const kit::Context& ctx,
                  Clock::time_point deadline, Abort abort) {
  auto waiter = std::make_shared<Waiter>();
  asio::post(ex, [waiter, start = std::move(start)]() mutable {
    start([waiter](beast::error_code ec, auto&&... rest) { waiter->Complete(ec, BytesOf(rest...)); });
  });
  AwaitResult result;
  result.outcome = waiter->Wait(ctx, deadline);
  if (result.outcome != Waiter::Outcome::kCompleted) {
    abort();
    waiter->WaitDone();
  }
  result.ec = waiter->ec();
  result.bytes = waiter->bytes();
  return result;
}

// "127.0.0.1:40312" or "[::1]:40312" (defined in listener.cpp).
std::string FormatEndpoint(const tcp::endpoint& endpoint);

}  // namespace pelmo::netkit::internal
