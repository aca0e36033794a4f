// Collects one output stream of a child program on a thread of its own, so
// a test can wait for a text to appear while the child runs on.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/testkit/testkit.h"

namespace pelmo::e2e {

class Collector {
 public:
  explicit Collector(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  // A test that failed early destroys its collectors while the child still
  // runs: they stop reading instead of waiting for an end that never comes.
  ~Collector() {
    stop_ = true;
    Join();
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Returns once the stream ended (or the collector gave up on it).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return testkit::Eventually([&] { return Text().find(needle) != std::string::npos; }, limit);
  }
  // Waits until `needle` shows at or after `from` and gives where it starts,
  // or npos once `limit` passed. `from` has no default, so a caller that
  // wants the position cannot fall into the bool form above by mistake.
  size_t WaitFor(const std::string& needle, size_t from,
                 std::chrono::seconds limit = std::chrono::seconds(60)) const {
    size_t at = std::string::npos;
    testkit::Eventually(
        [&] {
          at = Text().find(needle, from);
          return at != std::string::npos;
        },
        limit);
    return at;
  }

 private:
  void Loop() {
    char buf[65536];
    // A child that never closes its end must not keep the test alive past
    // its own time limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

}  // namespace pelmo::e2e
