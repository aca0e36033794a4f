#include "pkg/tools/builtin/scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pelmo::tools::builtin {
namespace {

// Each kernel against a plain count: every length around the block sizes,
// newlines in any lane, and a long run of nothing but newlines, which fills
// the per-lane byte counters to the brim before they are summed.
TEST(CountNewlines, EveryKernelCountsWhatAPlainLoopCounts) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (size_t n = 0; n < 300; ++n) {
    std::string t(n, 'x');
    for (auto& c : t) c = rng() % 5 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
    texts.push_back(t);
  }
  texts.emplace_back(100000, '\n');
  texts.push_back(std::string(100003, '\n') + "tail");
  for (Simd simd : {Simd::kNone, Simd::kSSE2, Simd::kAVX2}) {
    if (simd > BestSimd()) continue;
    for (const auto& t : texts) {
      for (size_t from : {size_t{0}, size_t{1}, size_t{7}}) {
        if (from > t.size()) continue;
        size_t want = 0;
        for (size_t i = from; i < t.size(); ++i) want += t[i] == '\n';
        ASSERT_EQ(CountNewlinesWith(simd, t.data() + from, t.size() - from), want)
            << "kernel " << static_cast<int>(simd) << " length " << t.size() << " from " << from;
      }
    }
  }
  EXPECT_EQ(CountNewlines("a\nb\n", 4), 2u);
}

}  // namespace
}  // namespace pelmo::tools::builtin
