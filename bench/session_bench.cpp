// session_bench: save, load and list of one session of about 2 MB holding
// 500 tool calls with their results (plus user turns and replies), the size
// a long working session reaches. The agent saves after every turn, so Save
// is the figure that matters most.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/session_corpus.h"
#include "pkg/session/session.h"

namespace {

namespace fs = std::filesystem;
using pelmo::bench::kCwd;
using pelmo::bench::MakeSession;
using pelmo::session::FileStore;
using pelmo::session::Snapshot;

struct Fixture {
  std::string root;
  Snapshot snap = MakeSession();
  FileStore store;
  Fixture() : root(fs::temp_directory_path() / ("pelmo-session-bench-" + std::to_string(::getpid()))), store(root) {}
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_SessionSave(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (!f.store.Save(f.snap)) state.SkipWithError("save failed");
  }
  const auto size = fs::file_size(f.store.SessionPath(kCwd, f.snap.meta.session_id));
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SessionSave)->Unit(benchmark::kMillisecond);

void BM_SessionLoad(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.store.Save(f.snap)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto snap = f.store.Load(kCwd, f.snap.meta.session_id);
    if (!snap || snap->messages.size() != f.snap.messages.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMillisecond);

void BM_SessionList(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.store.Save(f.snap)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto list = f.store.List(kCwd);
    if (!list || list->empty()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_SessionList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
