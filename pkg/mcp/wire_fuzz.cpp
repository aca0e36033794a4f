// libFuzzer target for what a tool server sends us: any input either fails
// cleanly or decodes, and a decoded tool list survives the cache's encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/mcp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::mcp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = DecodeCallResult(input);
  if (!result && result.error().Text().empty()) std::abort();
  (void)DecodeInitialize(input);
  (void)NextCursor(input);
  auto tools = DecodeToolsList(input);
  if (tools) {
    auto again = DecodeTools(EncodeTools(*tools));
    if (!again || again->size() != tools->size()) std::abort();
  }
  return 0;
}
