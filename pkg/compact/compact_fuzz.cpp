// libFuzzer target: any bytes as a classifier or compactor reply, a briefer
// reply or a threshold must parse or fail with an error value, never crash
// or hang; what parses holds only known operations and positive turn ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/compact/actions.h"
#include "pkg/compact/threshold.h"
#include "pkg/compact/turns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::compact;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = ParseActions(in)) {
    for (const auto& x : *a) {
      if (x.op != "drop" && x.op != "summary" && x.op != "pin" && x.op != "unpin" && x.op != "keep") std::abort();
    }
  }
  if (auto t = ParseTurnActions(in)) {
    for (const auto& x : *t) {
      if (x.turn_id <= 0) std::abort();
      if (x.op != "drop_turn" && x.op != "keep_turn" && x.op != "summarize_turn") std::abort();
    }
  }
  const Topic topic = ExtractTopic(in, 120);
  if (topic.title.size() > 120 * 4) std::abort();
  if (auto s = ParseAutoCompactSpec(in, 200000); s && s->tokens < 0) std::abort();
  (void)EscapeBareAmpersands(in);
  return 0;
}
