// bash_oneshot_bench --pelmo PATH --tessmux PATH [-n RUNS]
// `pelmo -p` with one bash tool call, as a whole process, with the tessmux of
// this build installed beside pelmo and without it: wall time of each run,
// printed as min / median / p90 / max.
//
// The model vendor runs in a process of its own (a fork taken before any
// thread exists), as a real vendor would, so its answers cost pelmo nothing
// but the loopback round trip. Runs of the two installs alternate, so drift
// on a shared machine hits both alike. Each install has its own scratch bin
// directory and tessmux state directory; whatever tmux server a run left is
// ended at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "bench/vendor_process.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

namespace {

constexpr const char* kPrompt = "What does marker.txt say?";
constexpr const char* kMarker = "BENCH-MARK-7";

using pelmo::bench::CStrings;
using pelmo::bench::Quantile;

// The vendor: answers a request without a tool result with the bash call,
// one with it with the final text.
void AnswerWithBash(FakeVendor& vendor) {
  vendor.SetResponder([](const RecordedRequest& req) {
    if (req.body.find("\"role\":\"tool\"") == std::string::npos) {
      return Reply::Stream()
          .Data(ev::ToolCall(0, "call_1", "bash", R"({"command":"cat marker.txt"})"))
          .Data(ev::Finish("tool_calls"))
          .Data(ev::Usage(100, 10))
          .Done();
    }
    return Reply::Stream()
        .Data(ev::Content(req.body.find(kMarker) != std::string::npos ? "The marker says BENCH-MARK-7." : "no marker"))
        .Data(ev::Finish("stop"))
        .Data(ev::Usage(100, 10))
        .Done();
  });
}

void SayRequests(const FakeVendor& vendor) {
  const std::string count = std::to_string(vendor.RequestCount());
  std::fprintf(stderr, "vendor: %s requests answered\n", count.c_str());
}

struct Install {
  const char* name;
  fs::path bin, state;
  std::vector<double> wall;
};

// One `pelmo -p`: wall ms; false when it failed or did not quote the marker.
bool OneShot(const Install& in, const fs::path& home, const fs::path& work, double* wall_ms) {
  const auto run = pelmo::bench::RunExpecting(
      {(in.bin / "pelmo").string(), "-p", kPrompt},
      pelmo::bench::PelmoEnv(home, {"PELMO_TESSMUX_DIR=" + in.state.string()}), work, kMarker, in.name);
  if (!run) return false;
  *wall_ms = run->wall_ms;
  return true;
}

void Print(const Install& in) {
  std::vector<double> v = in.wall;
  std::sort(v.begin(), v.end());
  std::printf("%-28s n=%zu  min %7.1f  median %7.1f  p90 %7.1f  max %7.1f ms\n", in.name, v.size(), v.front(),
              Quantile(v, 0.5), Quantile(v, 0.9), v.back());
}

void RunQuiet(std::vector<std::string> args) {
  auto argv = CStrings(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelmo, tessmux;
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) {
      pelmo = argv[++i];
    } else if (!std::strcmp(argv[i], "--tessmux") && i + 1 < argc) {
      tessmux = argv[++i];
    } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    }
  }
  if (pelmo.empty() || tessmux.empty() || runs < 1) {
    std::fprintf(stderr, "usage: bash_oneshot_bench --pelmo PATH --tessmux PATH [-n RUNS]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The vendor first, while this process has no thread to lose in the fork.
  auto vendor = pelmo::bench::VendorProcess::Start(AnswerWithBash, SayRequests);
  if (!vendor) return 1;
  const std::string& port = vendor->port();

  const fs::path root = fs::temp_directory_path() / fmt::format("bash-oneshot-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  Install with{"tessmux beside pelmo", root / "bin-tessmux", root / "tmx", {}};
  Install without{"without tessmux", root / "bin-plain", root / "tmx-unused", {}};
  for (const auto& d : {home / ".pelmo", work, with.bin, without.bin}) fs::create_directories(d);
  fs::copy_file(pelmo, with.bin / "pelmo");
  fs::copy_file(tessmux, with.bin / "tessmux");
  fs::copy_file(pelmo, without.bin / "pelmo");
  std::ofstream(work / "marker.txt") << kMarker << "\n";
  pelmo::bench::WriteVendorConfig(home, port);

  int code = 0;
  for (int i = 0; i < runs + 2 && code == 0; ++i) {
    for (Install* in : {&with, &without}) {
      double w = 0;
      if (!OneShot(*in, home, work, &w)) {
        code = 1;
        break;
      }
      if (i >= 2) in->wall.push_back(w);  // the first runs warm the page cache
    }
  }
  if (code == 0) {
    std::error_code ec;
    size_t jobs = 0;
    for (auto it = fs::directory_iterator(with.state / "jobs", ec); !ec && it != fs::directory_iterator(); ++it) ++jobs;
    std::printf("tessmux jobs recorded: %zu (bash went through tessmux when > 0)\n", jobs);
    Print(with);
    Print(without);
  }

  RunQuiet({"tmux", "-S", (with.state / "tmux.sock").string(), "kill-server"});
  vendor->Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
