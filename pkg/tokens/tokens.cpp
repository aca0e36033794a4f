#include "pkg/tokens/tokens.h"

#include <climits>
#include <memory>

namespace pelmo::tokens {

namespace internal {
// Generated at build time from the cl100k_base rank file: the encoder's
// tables as Encoder::Image() lays them out, so that no process pays for
// building them.
std::string_view Cl100kImage();
}  // namespace internal

namespace {

const errs::Result<std::unique_ptr<Encoder>>& Shared() {
  static const errs::Result<std::unique_ptr<Encoder>> encoder = [] {
    auto built = Encoder::FromImage(internal::Cl100kImage());
    if (!built) return errs::Result<std::unique_ptr<Encoder>>(errs::Fail(errs::Error::Wrap("cl100k_base encoder", built.error())));
    return built;
  }();
  return encoder;
}

int Clamp(size_t n) { return n > size_t(INT_MAX) ? INT_MAX : int(n); }

}  // namespace

errs::Result<const Encoder*> Cl100k() {
  const auto& shared = Shared();
  if (!shared) return errs::Fail(shared.error());
  return shared->get();
}

int EstimateWith(const Encoder* encoder, std::string_view text) {
  if (text.empty()) return 0;
  if (encoder == nullptr) return Clamp(text.size() / 4);
  return Clamp(encoder->Count(text));
}

int Estimate(std::string_view text) {
  if (text.empty()) return 0;
  const auto& shared = Shared();
  return EstimateWith(shared ? shared->get() : nullptr, text);
}

errs::Result<std::vector<uint32_t>> Encode(std::string_view text) {
  auto encoder = Cl100k();
  if (!encoder) return errs::Fail(encoder.error());
  return (*encoder)->Encode(text);
}

errs::Result<size_t> Count(std::string_view text) {
  auto encoder = Cl100k();
  if (!encoder) return errs::Fail(encoder.error());
  return (*encoder)->Count(text);
}

}  // namespace pelmo::tokens
