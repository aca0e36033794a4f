// Trace and span ids carried by contexts, and spans.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/log/log.h"

namespace pelmo::log {
namespace {

// The keys are private to this package; records read them in log.cpp
// through TraceID and SpanID.
const kit::ContextKey<std::string>& TraceKey() {
  static const kit::ContextKey<std::string> key{"trace_id"};
  return key;
}

const kit::ContextKey<std::string>& SpanKey() {
  static const kit::ContextKey<std::string> key{"span_id"};
  return key;
}

// count random bytes as 2*count lower-case hex digits. Ids must never
// repeat, so a failing random source stops the process instead of giving a
// weak id. The kernel's generator: drawing an id must not initialise a
// crypto library (which reads its configuration and sets up engine tables)
// in a process that has no other use for one.
std::string NewID(size_t count) {
  std::vector<unsigned char> bytes(count);
  for (size_t got = 0; got < count;) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "log: random source: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

namespace detail {

const std::string* CarriedTrace(const kit::Context& ctx) {
  const std::string* id = ctx.Value(TraceKey());
  return id != nullptr && !id->empty() ? id : nullptr;
}

const std::string* CarriedSpan(const kit::Context& ctx) {
  const std::string* id = ctx.Value(SpanKey());
  return id != nullptr && !id->empty() ? id : nullptr;
}

}  // namespace detail

std::string NewTraceID() { return NewID(8); }
std::string NewSpanID() { return NewID(4); }

kit::Context WithTrace(const kit::Context& ctx, std::string id) {
  return kit::WithValue(ctx, TraceKey(), std::move(id));
}
kit::Context WithSpan(const kit::Context& ctx, std::string id) { return kit::WithValue(ctx, SpanKey(), std::move(id)); }

std::string TraceID(const kit::Context& ctx) {
  const std::string* id = ctx.Value(TraceKey());
  return id ? *id : std::string();
}

std::string SpanID(const kit::Context& ctx) {
  const std::string* id = ctx.Value(SpanKey());
  return id ? *id : std::string();
}

std::pair<kit::Context, std::string> EnsureTrace(const kit::Context& ctx) {
  if (const std::string* id = detail::CarriedTrace(ctx)) return {ctx, *id};
  std::string id = NewTraceID();
  return {WithTrace(ctx, id), id};
}

std::pair<kit::Context, SpanEnd> Span(const kit::Context& ctx, std::string_view phase) {
  kit::Context derived = WithSpan(ctx, NewSpanID());
  Debug(derived, "span.start", "phase", phase);
  return {derived, SpanEnd(derived, std::string(phase))};
}

}  // namespace pelmo::log
