// libFuzzer target: any bytes as a configuration layer must give a
// configuration or an error value, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelmo::config::Config cfg = pelmo::config::Defaults();
  auto st = pelmo::config::MergeTOML(cfg, std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml");
  if (st) (void)pelmo::config::Validate(cfg);
  return 0;
}
