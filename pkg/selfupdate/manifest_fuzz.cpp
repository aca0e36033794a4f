// libFuzzer target: any bytes as a manifest body, a version pair or an
// update address must give a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/selfupdate/fetch.h"
#include "pkg/selfupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = pelmo::selfupdate::ParseManifest(in)) (void)pelmo::selfupdate::EntryForHost(*m);
  const size_t half = in.find('\n');
  const std::string_view a = in.substr(0, half);
  const std::string_view b = half == std::string_view::npos ? std::string_view() : in.substr(half + 1);
  const int ab = pelmo::selfupdate::CompareVersions(a, b);
  if (ab != -pelmo::selfupdate::CompareVersions(b, a)) __builtin_trap();
  (void)pelmo::selfupdate::CheckAddress(a);
  (void)pelmo::selfupdate::RedactAddress(a);
  (void)pelmo::selfupdate::detail::ResolveLocation(std::string(a), std::string(b));
  return 0;
}
