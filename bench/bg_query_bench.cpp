// bash_background_query latency: a peek at a running and at a finished job
// through our tessmux (a private tmux server in a temporary state
// directory), against the same tool answering from the registry alone (the
// path a session without tessmux has) and one synchronous `true` through
// the native driver (the cost of one shell process, for scale).
//   bg_query_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/bgtask/bgtask.h"
#include "pkg/platform/process.h"
#include "pkg/terminal/native.h"
#include "pkg/terminal/tessmux.h"
#include "pkg/tools/shell/bg_tools.h"

namespace {

using namespace pelmo;

const kit::Context kBg = kit::Context::Background();

// Shared setup of the query benchmarks: one job that stays running, one short job, and one entry
// known to the registry alone.
struct World {
  std::string state_dir;
  std::shared_ptr<terminal::TessmuxDriver> tessmux;
  std::shared_ptr<bgtask::Registry> reg = bgtask::NewRegistry();
  std::string running_id, finished_id;

  World() {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/pelmo-bgbench-XXXXXX";
    state_dir = ::mkdtemp(tmpl);
    ::setenv("PELMO_TESSMUX_DIR", state_dir.c_str(), 1);
    tessmux = std::make_shared<terminal::TessmuxDriver>(TESSMUX_BIN, terminal::NewNativeDriverFor("bash", ""));
    terminal::RunOpts opts;
    opts.timeout = std::chrono::seconds(1);
    running_id = tessmux->StartBackground(kBg, "seq 1 500; sleep 3600", opts).task_id;
    finished_id = tessmux->StartBackground(kBg, "seq 1 500; sleep 1.2", opts).task_id;
    tessmux->QueryBackground(kBg, finished_id, 0, 30);
    // The same ids go into the registry, so a tool given both the driver and the registry can look
    // a job up in either.
    for (const auto& id : {running_id, finished_id}) {
      bgtask::Task t;
      t.id = id;
      t.command = "bench";
      reg->Register(t);
    }
    // This entry has no tmux job behind it; the snippet stored here is the output the registry
    // holds for it.
    bgtask::Task inproc;
    inproc.id = "sub_1";
    inproc.kind = bgtask::kKindInProcess;
    inproc.last_snippet = "progress 42%";
    reg->Register(inproc);
  }
  // The server goes first: the running job would otherwise sleep on for up to an hour, with its
  // socket directory deleted under it. remove_all takes an error_code so that a failed removal
  // does not throw out of the destructor.
  ~World() {
    platform::Command kill;
    kill.argv = {"tmux", "-S", state_dir + "/tmux.sock", "kill-server"};
    (void)platform::Run(kBg, kill);
    std::error_code ec;
    std::filesystem::remove_all(state_dir, ec);
  }
};

// Built on first use, so a filter that selects only BM_NativeRunTrue starts no tmux server.
// Repeated calls of a benchmark function reuse the same jobs, and the destructor runs at normal
// exit.
World& TheWorld() {
  static World w;
  return w;
}

// The arguments are encoded once, outside the timed loop. The id is pasted in without JSON
// escaping, so it must hold no quote or backslash.
void Query(benchmark::State& state, std::shared_ptr<tools::Tool> tool, const std::string& id) {
  tools::ExecEnv env;
  const std::string args = "{\"task_id\":\"" + id + "\"}";
  for (auto _ : state) {
    auto r = tool->Execute(kBg, args, env);
    if (!r || r->is_error) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_QueryTessmuxRunning(benchmark::State& state) {
  auto& w = TheWorld();
  Query(state, tools::builtin::NewBashBackgroundQueryTool(w.tessmux, w.reg), w.running_id);
}
void BM_QueryTessmuxFinished(benchmark::State& state) {
  auto& w = TheWorld();
  Query(state, tools::builtin::NewBashBackgroundQueryTool(w.tessmux, w.reg), w.finished_id);
}
void BM_QueryRegistryOnly(benchmark::State& state) {
  auto& w = TheWorld();
  Query(state, tools::builtin::NewBashBackgroundQueryTool(nullptr, w.reg), "sub_1");
}
void BM_NativeRunTrue(benchmark::State& state) {
  auto native = terminal::NewNativeDriverFor("bash", "");
  for (auto _ : state) {
    auto r = native->Run(kBg, "true", {});
    benchmark::DoNotOptimize(r);
  }
}

// Real time, because much of the work happens in other processes, whose CPU time this thread's
// clock would miss.
BENCHMARK(BM_QueryTessmuxRunning)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryTessmuxFinished)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryRegistryOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NativeRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
