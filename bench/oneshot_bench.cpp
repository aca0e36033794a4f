// oneshot_bench --pelmo PATH [-n RUNS] [--mb MB] [--piped-runs N]
// `pelmo -p` as a whole process against a loopback fake model (this
// process; pelmo is its child):
//   - exec to first request: from posix_spawn of `pelmo -p hi` to the moment
//     the vendor has read its first request, over RUNS runs (default 30);
//   - large piped input: `pelmo -p` with MB mebibytes (default 50) written
//     into its standard input through a pipe, N times (default 3); its peak
//     RSS (wait4 rusage) in run order and as a distribution, beside the
//     input's size, and how many bytes the vendor received.
// The vendor answers every request with a short streamed reply, so a run
// costs one model request unless the agent makes more of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

namespace {

using pelmo::bench::CStrings;

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return pelmo::bench::NearestRank(v, q); };
  std::printf("%-26s min %8.2f  p25 %8.2f  median %8.2f  p75 %8.2f  max %8.2f %s  (n=%zu)\n", what, v.front(),
              at(0.25), at(0.5), at(0.75), v.back(), unit, v.size());
}

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;  // write end of its standard input, when piped
  Clock::time_point started;
};

Child Spawn(const std::vector<std::string>& args_in, std::vector<std::string> env, const fs::path& cwd, bool pipe_in) {
  std::vector<std::string> args = args_in;
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  Child c;
  int in[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in) {
    if (::pipe2(in, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  c.started = Clock::now();
  int rc = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_in) {
    ::close(in[0]);
    c.stdin_fd = in[1];
  }
  if (rc != 0) c.pid = -1;
  return c;
}

bool Wait(pid_t pid, rusage* ru) {
  int status = 0;
  ::wait4(pid, &status, 0, ru);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak RSS that wait4 reports for a child this process starts is at
// least this process's own peak: posix_spawn runs the child in our address
// space until its exec, and Linux keeps the high-water mark of the address
// space an exec leaves. After a run the fake vendor holds that run's 50 MB
// body, so every later run would read higher. This small helper (this
// binary again, started with --report-rusage) starts pelmo with fork and
// exec, whose floor is the helper's own few MB, and writes pelmo's peak RSS
// in KiB to a file.
int ReportRusage(const char* path, char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) < 0) return 127;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%ld\n", ru.ru_maxrss);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && !std::strcmp(argv[1], "--report-rusage")) return ReportRusage(argv[2], argv + 3);
  std::string pelmo;
  int runs = 30;
  size_t mb = 50;
  int piped_runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) {
      pelmo = argv[++i];
    } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) {
      mb = static_cast<size_t>(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--piped-runs") && i + 1 < argc) {
      piped_runs = std::max(1, std::atoi(argv[++i]));
    }
  }
  if (pelmo.empty() || runs < 1) {
    std::fprintf(stderr, "usage: oneshot_bench --pelmo PATH [-n RUNS] [--mb MB] [--piped-runs N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  FakeVendor vendor;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  size_t largest_body = 0;
  vendor.SetResponder([&](const RecordedRequest& req) {
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.push_back(now);
      largest_body = std::max(largest_body, req.body.size());
    }
    return Reply::Stream().Data(ev::Content("ok")).Data(ev::Finish("stop")).Data(ev::Usage(10, 1)).Done();
  });

  const fs::path root = fs::temp_directory_path() / fmt::format("oneshot-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  for (const auto& d : {home / ".pelmo", work}) fs::create_directories(d);
  pelmo::bench::WriteVendorConfig(home, std::to_string(vendor.port()));
  const std::vector<std::string> env = pelmo::bench::PelmoEnv(home);

  // Exec to first request.
  std::vector<double> first;
  for (int i = 0; i < runs + 2; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.clear();
    }
    Child c = Spawn({pelmo, "-p", "hi"}, env, work, false);
    if (c.pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", pelmo.c_str());
      return 1;
    }
    rusage ru{};
    if (!Wait(c.pid, &ru)) {
      std::fprintf(stderr, "pelmo -p failed\n");
      return 1;
    }
    std::lock_guard<std::mutex> lock(mu);
    // A request of the previous run (one it gave up on while ending) may be
    // read only now: count those of this run alone.
    auto it = std::find_if(arrivals.begin(), arrivals.end(), [&](Clock::time_point t) { return t >= c.started; });
    if (it == arrivals.end()) {
      std::fprintf(stderr, "pelmo -p sent no request\n");
      return 1;
    }
    // The first runs warm the page cache.
    if (i >= 2) first.push_back(std::chrono::duration<double, std::milli>(*it - c.started).count());
  }
  Print("exec to first request", first, "ms");

  // Large piped input.
  if (mb > 0) {
    std::string input;
    input.reserve(mb << 20);
    for (size_t i = 0; input.size() < (mb << 20); ++i) {
      input += fmt::format("line {:08d} of the piped input, plain ASCII text to stand for a log file\n", i);
    }
    input.resize(mb << 20);
    std::error_code self_ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
    if (self_ec) {
      std::fprintf(stderr, "cannot find this program: %s\n", self_ec.message().c_str());
      return 1;
    }
    std::vector<double> rss;
    size_t requests = 0;
    for (int i = 0; i < piped_runs; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        arrivals.clear();
        largest_body = 0;
      }
      const fs::path report = root / "rusage";
      Child c = Spawn({self.string(), "--report-rusage", report.string(), pelmo, "-p", "Summarise the piped log."}, env,
                      work, true);
      if (c.pid < 0) return 1;
      std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
          ssize_t n = ::write(c.stdin_fd, input.data() + off, std::min<size_t>(input.size() - off, 1 << 20));
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c.stdin_fd);
      });
      rusage ru{};
      const bool ok = Wait(c.pid, &ru);
      writer.join();
      if (!ok) {
        std::fprintf(stderr, "pelmo -p with piped input failed\n");
        return 1;
      }
      long kib = 0;
      if (FILE* f = std::fopen(report.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
        std::fclose(f);
      }
      rss.push_back(static_cast<double>(kib) / 1024.0);
      std::lock_guard<std::mutex> lock(mu);
      requests = arrivals.size();
      if (i == 0) {
        std::printf("piped input %zu MiB: %zu request(s), largest request body %.1f MiB\n", mb, requests,
                    static_cast<double>(largest_body) / (1 << 20));
      }
    }
    std::printf("piped input peak RSS in run order:");
    for (double r : rss) std::printf(" %.1f", r);
    std::printf(" MiB\n");
    Print("piped input peak RSS", rss, "MiB");
    std::printf("peak RSS / input: %.1f\n", *std::min_element(rss.begin(), rss.end()) / static_cast<double>(mb));
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
