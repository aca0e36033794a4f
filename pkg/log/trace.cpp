// Trace and span ids carried by contexts, and spans.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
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
// weak id.
std::string NewID(size_t count) {
  // Without this, OpenSSL frees its locks from an exit handler while
  // detached threads (stream readers, turns still winding down) may be
  // drawing ids: a use after free at every exit that races them.
  static const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)crypto_ready;
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "log: random source: %s\n", reason);
    std::abort();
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
