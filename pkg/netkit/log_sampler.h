// A log line that anyone who reaches a server's port can cause again and
// again (a refused request, a connection turned away at the cap) is written
// sparingly, so that a flood shows in the log without filling the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace pelmo::netkit {

// Thins out one kind of log line: the first is written, then one in every
// kEvery. Safe for concurrent use.
class LogSampler {
 public:
  static constexpr uint64_t kEvery = 1000;

  // Whether this occurrence is to be written: none when it is not; else how
  // many went unwritten since the last one that was.
  std::optional<uint64_t> Take();
  // The end of a written line that stands for `skipped` others: " (999 more
  // like it not logged)", or nothing when there were none.
  static std::string Skipped(uint64_t skipped);

 private:
  std::atomic<uint64_t> seen_{0};
};

}  // namespace pelmo::netkit
