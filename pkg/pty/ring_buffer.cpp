/*
 * Stores the newest output in a fixed block while write_pos_ counts all bytes ever written. An
 * absolute offset modulo size_ gives the place in the block, so writes and reads each split in two
 * where they cross its end. Writers lock exclusively, readers share.
 */
#include "pkg/pty/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/pty/text.h"

namespace pelmo::pty {

// A size of zero or less becomes the default, which keeps the modulo below from dividing by zero.
RingBuffer::RingBuffer(int64_t size) : size_(size > 0 ? size : kDefaultRingSize) {}

void RingBuffer::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mu_);
  if (data_.empty()) data_.resize(static_cast<size_t>(size_));
  // Only the last size_ bytes of a huge write can survive it.
  const auto n = static_cast<int64_t>(bytes.size());
  if (n > size_) {
    // The position also moves over dropped bytes, so offsets stay true: 20 bytes into a ring of 10
    // at position 12 start copying at 22.
    write_pos_ += n - size_;
    bytes.remove_prefix(static_cast<size_t>(n - size_));
  }
  size_t left = bytes.size();
  const char* src = bytes.data();
  while (left > 0) {
    const auto idx = static_cast<size_t>(write_pos_ % size_);
    const size_t room = static_cast<size_t>(size_) - idx;
    const size_t chunk = std::min(room, left);
    std::memcpy(data_.data() + idx, src, chunk);
    src += chunk;
    left -= chunk;
    write_pos_ += static_cast<int64_t>(chunk);
  }
}

int64_t RingBuffer::Total() const {
  std::shared_lock lock(mu_);
  return write_pos_;
}

RingRead RingBuffer::ReadFrom(int64_t offset) const {
  std::shared_lock lock(mu_);
  RingRead r;
  r.total = write_pos_;
  const int64_t oldest = std::max<int64_t>(write_pos_ - size_, 0);
  const int64_t asked = std::max<int64_t>(offset, 0);
  r.start = std::max(asked, oldest);
  r.skipped = r.start - asked;
  // Also covers the ring before its first write, when data_ is empty.
  if (r.start >= write_pos_) {
    r.start = write_pos_;
    r.skipped = std::max<int64_t>(0, std::min(oldest, write_pos_) - asked);
    return r;
  }
  const auto len = static_cast<size_t>(write_pos_ - r.start);
  r.data.resize(len);
  const auto idx = static_cast<size_t>(r.start % size_);
  // With size 10 and total 12, a read from 2 takes 8 bytes at index 2, then 2 from the front.
  const size_t first = std::min(len, static_cast<size_t>(size_) - idx);
  std::memcpy(r.data.data(), data_.data() + idx, first);
  if (first < len) std::memcpy(r.data.data() + first, data_.data(), len - first);
  return r;
}

std::string RingBuffer::ReadAll() const { return ReadFrom(0).data; }

std::string RingBuffer::TailLines(int n) const { return pty::TailLines(ReadAll(), n); }

}  // namespace pelmo::pty
