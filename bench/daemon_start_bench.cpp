// daemon_start_bench [--label TEXT] --pelmo PATH --mnemor PATH [--label ...] [-n RUNS]
// `pelmo -p` as a whole process, cold (no history daemon running, so the run
// starts mnemor) and warm (the daemon the cold run started still serves),
// one of each in turn: wall time from exec to exit, printed as min / median /
// max per kind. Several builds (each a --label followed by its --pelmo and
// --mnemor) take their turns round by round, so a before/after comparison
// sees the same machine load.
//
// The model vendor runs in a process of its own (a fork taken before any
// thread exists) and answers at once, so the figures are pelmo's own start,
// its turn and its history daemon. pelmo and mnemor are copied into a
// scratch bin directory, as installed. Between a warm run and the next cold
// one the daemon is stopped (SIGTERM) and the bench waits until it is gone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/history_daemon.h"
#include "bench/stats.h"
#include "bench/vendor_process.h"
#include "pkg/llm/providers/testing/fake_vendor.h"

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;

namespace {

using pelmo::bench::DaemonPid;
using pelmo::bench::StopDaemon;

constexpr const char* kAnswer = "BENCH-ANSWER-42";

struct Build : pelmo::bench::PelmoBuild {
  std::vector<double> cold, warm;
};

// One `pelmo -p`: wall ms; false when it failed or did not print the answer.
bool OneShot(const fs::path& bin, const fs::path& home, const fs::path& work, double* wall_ms) {
  // pelmo's stdout is read to end of file, which the daemon it starts must
  // never hold open.
  const auto run =
      pelmo::bench::RunExpecting({(bin / "pelmo").string(), "-p", "say the answer"}, pelmo::bench::PelmoEnv(home),
                                 work, kAnswer);
  if (!run) return false;
  *wall_ms = run->wall_ms;
  return true;
}

void Print(const char* label, const char* kind, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-10s %-5s n=%zu  min %7.1f  median %7.1f  max %7.1f ms\n", label, kind, v.size(), v.front(),
              pelmo::bench::Median(v), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Build> builds(1);
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (pelmo::bench::TakeBuildArg(builds, argc, argv, i)) continue;
    if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    }
  }
  for (const auto& b : builds) {
    if (b.pelmo.empty() || b.mnemor.empty() || runs < 1) {
      std::fprintf(stderr,
                   "usage: daemon_start_bench [--label TEXT] --pelmo PATH --mnemor PATH [--label ...] [-n RUNS]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The vendor first, while this process has no thread to lose in the fork.
  auto vendor = pelmo::bench::VendorProcess::Start([](FakeVendor& v) { pelmo::bench::AnswerAtOnce(v, kAnswer); });
  if (!vendor) return 1;
  const std::string& port = vendor->port();

  const fs::path root = fs::temp_directory_path() / fmt::format("daemon-start-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  for (const auto& d : {home / ".pelmo", work}) fs::create_directories(d);
  pelmo::bench::InstallBuilds(builds, root);
  pelmo::bench::WriteVendorConfig(home, port);
  const fs::path pid_file = home / ".pelmo" / "mnemor.pid";

  int code = 0;
  // One round of each first, not counted: the page cache and the database.
  for (int i = 0; i < runs + 1 && code == 0; ++i) {
    for (auto& b : builds) {
      double w = 0;
      if (!StopDaemon(pid_file) || !OneShot(b.bin, home, work, &w)) {
        code = 1;
        break;
      }
      if (DaemonPid(pid_file) <= 0) {
        std::fprintf(stderr, "%s: the cold run left no history daemon running\n", b.label.c_str());
        code = 1;
        break;
      }
      if (i > 0) b.cold.push_back(w);
      if (!OneShot(b.bin, home, work, &w)) {
        code = 1;
        break;
      }
      if (i > 0) b.warm.push_back(w);
    }
  }
  if (code == 0) {
    for (const auto& b : builds) {
      Print(b.label.c_str(), "cold", b.cold);
      Print(b.label.c_str(), "warm", b.warm);
    }
  }
  StopDaemon(pid_file);
  vendor->Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
