// libFuzzer target for SSEScanner. The first input byte seeds how the rest is
// cut into pieces; the events and the outcome must equal those of feeding the
// rest whole, and the bounds must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/sse.h"

namespace {

using pelmo::httpclient::SSEEvent;
using pelmo::httpclient::SSEOptions;
using pelmo::httpclient::SSEScanner;

struct Outcome {
  std::vector<SSEEvent> events;
  bool failed = false;
};

constexpr SSEOptions kOptions{64, 256};

Outcome Run(std::string_view input, uint32_t seed, bool whole) {
  Outcome out;
  SSEScanner scanner(kOptions);
  auto handler = [&](const SSEEvent& e) -> pelmo::errs::Status {
    if (e.data.size() > kOptions.max_event_bytes || e.event.size() > kOptions.max_line_bytes) std::abort();
    out.events.push_back(e);
    return {};
  };
  size_t i = 0;
  while (i < input.size()) {
    size_t n = input.size() - i;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % 17);
    }
    if (!scanner.Feed(input.substr(i, n), handler)) {
      out.failed = true;
      return out;
    }
    i += n;
  }
  out.failed = !scanner.Finish(handler);
  return out;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.failed != b.failed || a.events.size() != b.events.size()) return false;
  for (size_t i = 0; i < a.events.size(); ++i) {
    const auto& x = a.events[i];
    const auto& y = b.events[i];
    if (x.event != y.event || x.data != y.data || x.id != y.id) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Run(input, 0, true);
  Outcome split = Run(input, data[0], false);
  if (!Same(whole, split)) std::abort();
  return 0;
}
