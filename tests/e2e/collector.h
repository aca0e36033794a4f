// Collects one output stream of a child program on a thread of its own, so
// a test can wait for a text to appear while the child runs on.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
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

// A program under test started with its three streams as pipes, both of its
// outputs collected as it runs.
class Piped {
 public:
  // Starts so (whose streams are set here); Started() tells whether it ran.
  explicit Piped(platform::SpawnOptions so) {
    so.in = platform::Stdio::Pipe();
    so.out = platform::Stdio::Pipe();
    so.err = platform::Stdio::Pipe();
    auto p = platform::Spawn(so);
    if (!p) {
      start_error_ = p.error().Text();
      return;
    }
    proc_ = std::move(*p);
    out_ = std::make_unique<Collector>(proc_->stdout_fd());
    err_ = std::make_unique<Collector>(proc_->stderr_fd());
  }

  bool Started() const { return proc_ != nullptr; }
  const std::string& StartError() const { return start_error_; }
  const Collector& Out() const { return *out_; }
  const Collector& Err() const { return *err_; }
  bool Write(std::string_view text) {
    return ::write(proc_->stdin_fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Ends its input and waits up to limit for it to end (killing it when it
  // does not), then for both outputs to end. Its exit code; nullopt when it
  // had to be killed.
  std::optional<int> Finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    proc_->CloseStdin();
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
    auto st = proc_->Wait(ctx);
    cancel();
    if (!st) proc_->Terminate(std::chrono::seconds(5));
    out_->Join();
    err_->Join();
    if (!st) return std::nullopt;
    return st->exit_code;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<Collector> out_, err_;
  std::string start_error_;
};

}  // namespace pelmo::e2e
