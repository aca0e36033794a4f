// The scheduler's figures. Two parts:
//
//   scheduler_bench [google-benchmark flags]
//     CPU of one check (what every tick costs) with 50 tasks none of which is
//     due: in memory only, and over a tasks file (every check locks, reads
//     and merges the file).
//
//   scheduler_bench --merge [--procs 4] [--ops 200]
//     Writes to one scheduled_tasks.json of 50 tasks from several processes
//     at once: each process disables and re-enables tasks (every change
//     locks, reads, merges and rewrites the file); prints the wall time of
//     one change, p50/p99/max, and checks that no task was lost.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/scheduler/scheduler.h"

namespace {

using namespace std::chrono_literals;
using pelmo::scheduler::Scheduler;
using pelmo::scheduler::Task;

// mkdtemp replaces the XXXXXX in place, so the template has to be a writable array; the result is
// copied into the returned string before that array goes away.
std::string TempDir() {
  char tmpl[] = "/tmp/sched-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Builds a scheduler holding n tasks, with a fire callback that only reports success. An empty
// path keeps the tasks in memory; otherwise they are written to the file at path.
std::shared_ptr<Scheduler> WithTasks(const std::string& path, int n) {
  auto s = *pelmo::scheduler::New(path, {}, [](const pelmo::kit::Context&, const pelmo::scheduler::FireEvent&) {
    return pelmo::errs::Status{};
  });
  for (int i = 0; i < n; ++i) {
    Task t;
    t.kind = pelmo::scheduler::kKindSchedule;
    t.prompt = "Run the nightly report for shard " + std::to_string(i) + " and post the summary to the channel.";
    // An hour is far longer than a benchmark run, so no check finds a task due.
    t.interval = 1h;
    // A failed add ends the process, since fewer than n tasks would skew the figures.
    if (!s->Add(t)) std::abort();
  }
  return s;
}

void BM_CheckInMemory(benchmark::State& state) {
  auto s = WithTasks("", static_cast<int>(state.range(0)));
  pelmo::kit::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(s->FireDueNow(ctx));
}
// CPU is counted over all threads of the process, while wall time decides how many iterations run.
BENCHMARK(BM_CheckInMemory)->Arg(50)->MeasureProcessCPUTime()->UseRealTime();

void BM_CheckWithFile(benchmark::State& state) {
  const std::string dir = TempDir();
  auto s = WithTasks(dir + "/scheduled_tasks.json", static_cast<int>(state.range(0)));
  pelmo::kit::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(s->FireDueNow(ctx));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckWithFile)->Arg(50)->MeasureProcessCPUTime()->UseRealTime();

// Forks procs writers over one shared file, waits for them, then pools their timings. Returns 0
// when 50 tasks remain, 1 when a writer failed, 2 when the count differs.
int Merge(int procs, int ops) {
  const std::string dir = TempDir();
  const std::string path = dir + "/scheduled_tasks.json";
  std::vector<std::string> ids;
  {
    // The scope destroys this scheduler before the forks, so each child opens the file with its
    // own.
    auto s = WithTasks(path, 50);
    for (const auto& t : s->List()) ids.push_back(t.id);
  }
  const std::string times = dir + "/times";
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto s = *pelmo::scheduler::New(path, {}, {});
      std::FILE* out = std::fopen((times + std::to_string(p)).c_str(), "w");
      for (int i = 0; i < ops; ++i) {
        // Spreads the writers over different tasks in the same round. With 4 processes, process 1
        // takes tasks 1, 5, 9 and so on; at i = 25 it is back at 101 % 50 = 1 and enables the task
        // it disabled at i = 0.
        const std::string& id = ids[static_cast<size_t>(i * procs + p) % ids.size()];
        const auto start = std::chrono::steady_clock::now();
        auto st = (i % 2 == 0) ? s->Disable(id, "bench") : s->Enable(id);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // _exit skips the exit handlers and stdio buffers inherited from the parent; the non-zero
        // code tells the parent of the failure.
        if (!st) _exit(3);
        std::fprintf(out, "%lld\n", static_cast<long long>(us));
      }
      // _exit does not flush stdio, so the timings must be closed out first.
      std::fclose(out);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a writer failed\n");
      return 1;
    }
  }
  std::vector<long long> us;
  for (int p = 0; p < procs; ++p) {
    std::FILE* in = std::fopen((times + std::to_string(p)).c_str(), "r");
    long long v = 0;
    while (std::fscanf(in, "%lld", &v) == 1) us.push_back(v);
    std::fclose(in);
  }
  std::sort(us.begin(), us.end());
  // Needs us sorted. With 800 samples, 0.5 picks index 400 and 0.99 index 792; the min keeps q = 1
  // inside the vector.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  // A new scheduler on the same path counts what the writers left in the file.
  auto check = *pelmo::scheduler::New(path, {}, {});
  std::printf("%d processes x %d changes on a 50-task file: change p50 %lld us, p99 %lld us, max %lld us; tasks "
              "on file afterwards: %zu of 50\n",
              procs, ops, at(0.5), at(0.99), us.back(), check->List().size());
  std::filesystem::remove_all(dir);
  return check->List().size() == 50 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--merge") == 0) {
    int procs = 4, ops = 200;
    // Options are read in flag and value pairs; a last flag without a value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--procs") == 0) procs = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--ops") == 0) ops = std::atoi(argv[i + 1]);
    }
    return Merge(procs, ops);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
