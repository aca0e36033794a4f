// Masking pelmo's secret values out of a tool result: time per result of
// 64 KiB and 8 MiB of shell-like text, with 1, 16 and 256 values known and
// one value planted every 64 KiB, beside the same text with none in it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/config/secret_values.h"

namespace {

std::string RandomLine(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 _-=/.:";
  std::string line;
  const size_t n = 20 + rng() % 100;
  for (size_t i = 0; i < n; ++i) line += kChars[rng() % (sizeof kChars - 1)];
  return line + "\n";
}

void BM_MaskResult(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const size_t secrets = static_cast<size_t>(state.range(1));
  const bool planted = state.range(2) != 0;
  std::mt19937 rng(7);
  std::vector<std::string> values;
  for (size_t i = 0; i < secrets; ++i) values.push_back("sk-" + std::to_string(100000 + i) + "-abcdef0123456789");
  pelmo::config::SecretValues table;
  table.Add(values);
  std::string text;
  while (text.size() < bytes) {
    text += RandomLine(rng);
    if (planted && text.size() % 65536 < 128) text += "KEY=" + values[rng() % values.size()] + "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(table.Masked(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskResult)
    ->ArgsProduct({{64 << 10, 8 << 20}, {1, 16, 256}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
