// session_bench: save, load and list of one session of about 2 MB holding
// 500 tool calls with their results (plus user turns and replies), the size
// a long working session reaches. The agent saves after every turn, so Save
// is the figure that matters most.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/session/session.h"

namespace {

namespace fs = std::filesystem;
using pelmo::llm::ContentBlock;
using pelmo::llm::Message;
using pelmo::session::FileStore;
using pelmo::session::Snapshot;

constexpr char kCwd[] = "/work/bench-project";

// About 3.6 KB of tool output: lines of a directory listing and a build log.
std::string ToolOutput(int i) {
  std::string out;
  for (int line = 0; out.size() < 3600; ++line) {
    out += "src/module_" + std::to_string(i) + "/file_" + std::to_string(line) +
           ".cpp:42: warning: unused variable 'x' [-Wunused-variable] — 构建日志\n";
  }
  return out;
}

Snapshot MakeSession() {
  Snapshot s;
  s.meta.session_id = "bench0123456789ab";
  s.meta.cwd = kCwd;
  s.meta.provider = "anthropic";
  s.meta.model = "claude";
  s.meta.mode = "primary";
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 0) {
      s.messages.push_back(Message{"user", {ContentBlock::OfText("please look at module " + std::to_string(i))}, false});
    }
    const std::string id = "toolu_" + std::to_string(100000 + i);
    s.messages.push_back(Message{
        "assistant",
        {ContentBlock::OfText("Checking."),
         ContentBlock::OfToolUse({id, "bash", R"({"command":"make -C src/module_)" + std::to_string(i) + R"("})"})},
        false});
    pelmo::llm::ToolResultBlock r;
    r.tool_use_id = id;
    r.content.push_back(ContentBlock::OfText(ToolOutput(i)));
    r.duration_ms = 120;
    s.messages.push_back(Message{"tool", {ContentBlock::OfToolResult(std::move(r))}, false});
  }
  return s;
}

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
