// libFuzzer target: any bytes encode without a crash, and the ids decode to
// the text as a UTF-8 decoder reads it, with Count agreeing and the pieces
// covering the text exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/tokens/split.h"
#include "pkg/tokens/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::tokens;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Encoder& enc = **Cl100k();
  const auto ids = enc.Encode(text);
  const std::string readable = ReplaceInvalidUtf8(text);
  if (!IsValidUtf8(readable)) std::abort();
  if (*enc.Decode(ids) != readable) std::abort();
  if (enc.Count(text) != ids.size()) std::abort();
  std::string joined;
  for (std::string_view piece : Split(readable)) {
    if (piece.empty()) std::abort();
    joined += piece;
  }
  if (joined != readable) std::abort();
  return 0;
}
