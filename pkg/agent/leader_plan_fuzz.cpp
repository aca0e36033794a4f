// libFuzzer target for the leader's plan parser: any reply either fails
// with one of the parser's three errors or gives a plan whose texts are the
// trimmed values it read, and the helpers never fail on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/agent/leader_plan.h"
#include "pkg/textutil/utf8.h"

namespace {

bool Trimmed(std::string_view s) { return pelmo::textutil::TrimSpace(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::agent;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)EscapeBareAmpersands(input);
  (void)ParseBoolAttr(input);
  (void)ResolveRef(input, AnchorTable{{"#a", 1}});
  auto plan = ParsePlan(input);
  if (!plan) {
    const std::string text = plan.error().Text();
    if (!text.starts_with("no <plan> element found (preview: ") && text != "missing </plan> close tag" &&
        !text.starts_with("xml parse: ")) {
      std::abort();
    }
    return 0;
  }
  if (!Trimmed(plan->done)) std::abort();
  for (const auto& a : plan->adds) {
    if (!Trimmed(a.anchor) || !Trimmed(a.name) || !Trimmed(a.depends_on) || !Trimmed(a.status)) std::abort();
  }
  for (const auto& m : plan->marks) {
    if (!Trimmed(m.ref) || !Trimmed(m.status) || !Trimmed(m.note)) std::abort();
  }
  for (const auto& w : plan->wakeups) {
    if (w.after.count() <= 0 && !w.on_bg_done) std::abort();
  }
  (void)SplitRuns(plan->runs, AnchorTable{{"#a", 1}});
  return 0;
}
