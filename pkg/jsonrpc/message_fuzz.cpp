// libFuzzer target for the line decoder: any input either fails cleanly or
// decodes to a message whose encoding decodes again and encodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/jsonrpc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::jsonrpc;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto msg = Decode(input);
  if (!msg) {
    if (msg.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string encoded = Encode(*msg);
  auto again = Decode(encoded);
  if (!again) std::abort();
  if (again->Kind() != msg->Kind() || again->id != msg->id || again->method != msg->method) std::abort();
  if (Encode(*again) != encoded) std::abort();
  return 0;
}
