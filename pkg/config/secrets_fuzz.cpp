// libFuzzer target: any bytes as configuration text shown to a model and
// written back must give a masked text and an unmasked one (or an error
// value), never a crash, a hang or a read outside the text. The bytes are
// split once at the first NUL: the stored file, then what comes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view stored = all.substr(0, nul);
  const std::string_view back = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  const pelmo::config::SecretMasks masks = pelmo::config::SecretMasks::Of({stored, back});
  const std::string shown = masks.Mask(stored);
  (void)masks.Unmask(shown);
  (void)masks.Unmask(back);
  (void)masks.Mask(back);
  return 0;
}
