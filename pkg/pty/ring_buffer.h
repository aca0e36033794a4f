// A fixed-capacity byte ring that keeps the newest output of a session and
// counts every byte ever written. Offsets are absolute stream offsets (byte k
// of the output since the start), never indexes into the ring.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace pelmo::pty {

inline constexpr int64_t kDefaultRingSize = 256 * 1024;

// What ReadFrom gives.
struct RingRead {
  std::string data;     // the retained bytes from the effective start up to total
  int64_t start = 0;    // stream offset of data's first byte
  int64_t total = 0;    // bytes ever written
  int64_t skipped = 0;  // bytes between the asked offset and start that were overwritten
};

// Safe for concurrent use: one writer and any number of readers.
class RingBuffer {
 public:
  // REQUIRES: size > 0.
  explicit RingBuffer(int64_t size = kDefaultRingSize);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores every byte; the oldest are overwritten once the ring is full.
  void Write(std::string_view bytes);
  // Bytes ever written.
  int64_t Total() const;
  int64_t Size() const { return size_; }
  // The retained bytes, oldest first.
  std::string ReadAll() const;
  // The bytes from max(offset, total - size, 0) to total; nothing when offset
  // is at or past total. skipped says how many bytes after offset were lost.
  RingRead ReadFrom(int64_t offset) const;
  // The last n lines of the retained output (see TailLines in text.h).
  std::string TailLines(int n) const;

 private:
  const int64_t size_;
  mutable std::shared_mutex mu_;
  std::string data_;       // guarded by mu_; size_ bytes once the first write came
  int64_t write_pos_ = 0;  // guarded by mu_
};

}  // namespace pelmo::pty
