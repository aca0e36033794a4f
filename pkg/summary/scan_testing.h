// Seams for tests of bounded reading: a content that counts the bytes read
// from it, and an Env whose steady clock moves on at every look and which
// counts the bytes its reads give. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/platform/env.h"
#include "pkg/summary/content.h"

namespace pelmo::summary::testing {

class CountingContent final : public Content {
 public:
  explicit CountingContent(std::unique_ptr<Content> inner) : inner_(std::move(inner)) {}
  int64_t Size() const override { return inner_->Size(); }
  errs::Result<std::string> ReadAt(int64_t offset, int64_t n) const override {
    auto r = inner_->ReadAt(offset, n);
    if (r) read_ += static_cast<int64_t>(r->size());
    return r;
  }
  int64_t read() const { return read_; }

 private:
  std::unique_ptr<Content> inner_;
  mutable std::atomic<int64_t> read_{0};
};

// The real files, with a steady clock that gives its time and then moves on
// by per_call: a scan that looks at it once a chunk sees a slow disk.
class SlowClock : public platform::Env {
 public:
  explicit SlowClock(std::chrono::milliseconds per_call = {}) : per_call_(per_call) {}
  std::chrono::steady_clock::time_point SteadyNow() override {
    const auto t = now_;
    now_ += per_call_;
    return t;
  }
  int ReadSome(int fd, const std::string& path, char* buf, size_t size, size_t& got) override {
    const int err = Env::ReadSome(fd, path, buf, size, got);
    reads_ += static_cast<int64_t>(got);
    return err;
  }
  int64_t reads() const { return reads_; }

 private:
  const std::chrono::milliseconds per_call_;
  std::chrono::steady_clock::time_point now_{};
  std::atomic<int64_t> reads_{0};
};

}  // namespace pelmo::summary::testing
