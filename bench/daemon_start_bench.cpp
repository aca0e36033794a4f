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

#include "bench/stats.h"
#include "bench/vendor_process.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/sessionproto/pidfile.h"

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

namespace {

constexpr const char* kAnswer = "BENCH-ANSWER-42";

// The vendor: one text answer to every request.
void AnswerAtOnce(FakeVendor& vendor) {
  vendor.SetResponder([](const RecordedRequest&) {
    return Reply::Stream().Data(ev::Content(kAnswer)).Data(ev::Finish("stop")).Data(ev::Usage(100, 10)).Done();
  });
}

// The daemon's pid as its pid file names it; 0 when none.
pid_t DaemonPid(const fs::path& pid_file) {
  const auto rec = pelmo::sessionproto::ReadPIDFile(pid_file.string());
  return rec ? static_cast<pid_t>(rec->pid) : 0;
}

// Ends the daemon the pid file names and waits until it is gone (its pid
// file removed and the process no longer there).
bool StopDaemon(const fs::path& pid_file) {
  const pid_t pid = DaemonPid(pid_file);
  if (pid <= 0) return !fs::exists(pid_file);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 2000; ++i) {
    if (::kill(pid, 0) != 0 && !fs::exists(pid_file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "the history daemon (pid %d) did not stop\n", pid);
  return false;
}

struct Build {
  std::string label = "pelmo -p";
  std::string pelmo, mnemor;
  fs::path bin;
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
    if (!std::strcmp(argv[i], "--label") && i + 1 < argc) {
      if (!builds.back().pelmo.empty()) builds.emplace_back();
      builds.back().label = argv[++i];
    } else if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) {
      builds.back().pelmo = argv[++i];
    } else if (!std::strcmp(argv[i], "--mnemor") && i + 1 < argc) {
      builds.back().mnemor = argv[++i];
    } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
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
  auto vendor = pelmo::bench::VendorProcess::Start(AnswerAtOnce);
  if (!vendor) return 1;
  const std::string& port = vendor->port();

  const fs::path root = fs::temp_directory_path() / fmt::format("daemon-start-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  for (const auto& d : {home / ".pelmo", work}) fs::create_directories(d);
  for (size_t i = 0; i < builds.size(); ++i) {
    builds[i].bin = root / fmt::format("bin{}", i);
    fs::create_directories(builds[i].bin);
    fs::copy_file(builds[i].pelmo, builds[i].bin / "pelmo");
    fs::copy_file(builds[i].mnemor, builds[i].bin / "mnemor");
  }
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
