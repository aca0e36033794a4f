// libFuzzer target for the frame decoder: any input either fails cleanly or
// decodes to a frame that encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/sessionproto/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::sessionproto;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto frame = DecodeFrame(input);
  if (!frame) {
    if (frame.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string encoded = EncodeFrame(*frame);
  auto again = DecodeFrame(encoded);
  if (!again || !(*again == *frame)) std::abort();
  if (EncodeFrame(*again) != encoded) std::abort();
  return 0;
}
