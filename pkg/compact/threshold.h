// The auto-compaction threshold as a user writes it: a share of the context
// window ("80%"), thousands or millions ("256K", "1.5M") or plain tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

namespace pelmo::compact {

struct AutoCompactSpec {
  int64_t tokens = 0;  // 0 = off
  std::string spec;    // canonical form; empty = off
};

// Empty, "0", "off", "none", "disable", "disabled" (any case) switch it off.
// Errors quote the text as given:
//   "invalid percent %q (want 1..100, e.g. 80%)"
//   "cannot resolve %q: context window unknown"
//   "invalid threshold %q (want e.g. 512000, 256K, 1.5M, or 15%)", also for
//   counts above 10^15 tokens
errs::Result<AutoCompactSpec> ParseAutoCompactSpec(std::string_view spec, int64_t context_window);

// The shortest decimal text that reads back as v, exponent form ("2e+06")
// from one million up and below 0.0001.
std::string ShortestNumber(double v);

// The hard window as configured or chosen: below 0 stays -1 (off by
// choice), 0 stays 0, 1 and 2 become 3.
int64_t NormalizeKeepRecentTurns(int64_t n);

}  // namespace pelmo::compact
