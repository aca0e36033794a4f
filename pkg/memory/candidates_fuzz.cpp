// libFuzzer target: any bytes as the extractor model's reply give candidate
// facts or an error value, never a crash; what a template keeps always has
// a field, a value and one of the three kinds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pkg/memory/extractor.h"
#include "pkg/textutil/utf8.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "candidates: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::memory;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (auto array = FirstJSONArray(reply)) {
    Require(array->size() >= 2 && array->front() == '[' && array->back() == ']', "array bounds");
  }
  auto kept = ParseCandidates(reply, 0.5);
  if (!kept) return 0;
  for (const auto& c : *kept) {
    Require(!pelmo::textutil::TrimSpace(c.field).empty(), "field");
    Require(!pelmo::textutil::TrimSpace(c.value).empty(), "value");
    Require(c.kind == "stated" || c.kind == "observed" || c.kind == "inferred", "kind");
    Require(c.confidence <= 0 || c.confidence >= 0.5, "threshold");
  }
  return 0;
}
