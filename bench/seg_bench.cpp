// Throughput of the segmenter and the search tokenizer, per line of a text
// (one call per line, as the store calls it per turn). The texts come from
// the files named by SEG_BENCH_ZH and SEG_BENCH_EN; seg_compare.sh makes them
// and runs @node-rs/jieba over the same files for comparison.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/mnemor/segmenter.h"
#include "pkg/mnemor/segmenter_data.h"
#include "pkg/mnemor/tokenizer.h"

namespace {

using pelmo::mnemor::Segmenter;

struct Text {
  std::vector<std::string> lines;
  int64_t bytes = 0;
};

const Text& Load(const char* env) {
  static std::map<std::string, Text> cache;
  auto it = cache.find(env);
  if (it != cache.end()) return it->second;
  Text& t = cache[env];
  const char* path = std::getenv(env);
  if (path == nullptr) return t;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    t.bytes += static_cast<int64_t>(line.size()) + 1;
    t.lines.push_back(line);
  }
  return t;
}

template <typename Fn>
void Run(benchmark::State& state, const char* env, Fn fn) {
  const Text& text = Load(env);
  if (text.lines.empty()) {
    state.SkipWithError((std::string(env) + " names no readable text").c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& line : text.lines) benchmark::DoNotOptimize(fn(line));
  }
  state.SetBytesProcessed(state.iterations() * text.bytes);
}

const Segmenter& Seg() { return **Segmenter::Builtin(); }

void BM_CutForSearch(benchmark::State& state, const char* env) {
  Run(state, env, [](const std::string& s) { return Seg().CutForSearch(s); });
}
void BM_TokensForIndex(benchmark::State& state, const char* env) {
  auto& tk = pelmo::mnemor::Default();
  Run(state, env, [&](const std::string& s) { return tk.TokensForIndex(s); });
}
void BM_TokensForQuery(benchmark::State& state, const char* env) {
  auto& tk = pelmo::mnemor::Default();
  Run(state, env, [&](const std::string& s) { return tk.TokensForQuery(s); });
}

// The load-time check of the compiled-in data (warm: pages already mapped).
void BM_SegmenterFromData(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Segmenter::FromData(pelmo::mnemor::segdata::Embedded()));
}

BENCHMARK_CAPTURE(BM_CutForSearch, zh, "SEG_BENCH_ZH")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CutForSearch, en, "SEG_BENCH_EN")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokensForIndex, zh, "SEG_BENCH_ZH")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokensForIndex, en, "SEG_BENCH_EN")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokensForQuery, zh, "SEG_BENCH_ZH")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokensForQuery, en, "SEG_BENCH_EN")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmenterFromData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
