/*
 * Numbers occurrences with one shared atomic counter, so concurrent callers each get a count of
 * their own.
 */
#include "pkg/netkit/log_sampler.h"

#include <fmt/format.h>

namespace pelmo::netkit {

std::optional<uint64_t> LogSampler::Take() {
  const uint64_t n = seen_.fetch_add(1, std::memory_order_relaxed);
  if (n % kEvery != 0) return std::nullopt;
  // n = 1000 reports 999, for occurrences 1 to 999.
  return n == 0 ? 0 : kEvery - 1;
}

std::string LogSampler::Skipped(uint64_t skipped) {
  return skipped == 0 ? std::string() : fmt::format(" ({} more like it not logged)", skipped);
}

}  // namespace pelmo::netkit
