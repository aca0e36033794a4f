// frontend_bench --pelmo PATH [--mnemor PATH] [--tessmux PATH] [-n RUNS]
// Whole-process figures of the terminal front ends against a loopback fake
// model (both binaries are copied into a scratch bin directory, so pelmo
// finds the history daemon beside itself as an installed copy would):
//   - one-shot turn: `pelmo -p` with one bash tool call (cat of a marker
//     file) and an answer quoting it: wall time and peak RSS (wait4 rusage);
//   - plain REPL: time from start to the first prompt, and resident memory
//     while it idles at that prompt (VmRSS).
// Without --mnemor the daemon is missing and turns are not indexed. With
// --tessmux the job manager sits beside pelmo too, so bash runs through it
// (on a tmux server of the scratch directory's own) as in an installed copy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

namespace {

struct Scratch {
  fs::path root, bin, home, work;
  std::vector<std::string> env;
};

using pelmo::bench::CStrings;
using pelmo::bench::Median;

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), Median(v), v.back(), unit);
}

void Script(FakeVendor& vendor) {
  vendor.Push(Reply::Stream()
                  .Data(ev::ToolCall(0, "call_1", "bash", R"({"command":"cat marker.txt"})"))
                  .Data(ev::Finish("tool_calls"))
                  .Data(ev::Usage(100, 10))
                  .Done());
  vendor.Push(Reply::Stream().Data(ev::Content("The marker says BENCH-MARK-7.")).Data(ev::Finish("stop")).Done());
}

// One `pelmo -p`: wall ms and peak RSS MB.
bool OneShot(const Scratch& s, std::vector<std::string> env, double* wall_ms, double* rss_mb, std::string* out) {
  auto run = pelmo::bench::RunCaptured({(s.bin / "pelmo").string(), "-p", "What does marker.txt say?"},
                                       std::move(env), s.work);
  out->clear();
  if (!run) return false;
  *out = std::move(run->out);
  *wall_ms = run->wall_ms;
  *rss_mb = run->usage.ru_maxrss / 1024.0;
  return WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
}

long VmRSSKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One `pelmo cli`: ms to the first prompt, and VmRSS (MB) while idle there.
bool REPLIdle(const Scratch& s, std::vector<std::string> env, double* prompt_ms, double* rss_mb) {
  std::vector<std::string> args = {(s.bin / "pelmo").string(), "cli", "--no-color"};
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addchdir_np(&fa, s.work.c_str());
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) return false;
  std::string seen;
  char buf[4096];
  bool prompted = false;
  while (!prompted) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    prompted = seen.find("\n> ") != std::string::npos || seen.rfind("> ", 0) == 0;
  }
  *prompt_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Idle: whatever start-up work runs in the background has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  *rss_mb = VmRSSKB(pid) / 1024.0;
  ::close(in[1]);  // end of input: the REPL leaves
  while (::read(err[0], buf, sizeof buf) > 0) {
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return prompted;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelmo, mnemor, tessmux;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) {
      pelmo = argv[++i];
    } else if (!std::strcmp(argv[i], "--mnemor") && i + 1 < argc) {
      mnemor = argv[++i];
    } else if (!std::strcmp(argv[i], "--tessmux") && i + 1 < argc) {
      tessmux = argv[++i];
    } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    }
  }
  if (pelmo.empty() || runs < 1) {
    std::fprintf(stderr, "usage: frontend_bench --pelmo PATH [--mnemor PATH] [--tessmux PATH] [-n RUNS]\n");
    return 2;
  }
  FakeVendor vendor;
  Scratch s;
  s.root = fs::temp_directory_path() / fmt::format("frontend-bench-{}", ::getpid());
  s.bin = s.root / "bin";
  s.home = s.root / "home";
  s.work = s.root / "work";
  for (const auto& d : {s.bin, s.home / ".pelmo", s.work}) fs::create_directories(d);
  fs::copy_file(pelmo, s.bin / "pelmo");
  if (!mnemor.empty()) fs::copy_file(mnemor, s.bin / "mnemor");
  if (!tessmux.empty()) fs::copy_file(tessmux, s.bin / "tessmux");
  std::ofstream(s.work / "marker.txt") << "BENCH-MARK-7\n";
  pelmo::bench::WriteVendorConfig(s.home, std::to_string(vendor.port()));
  std::vector<std::string> env =
      pelmo::bench::PelmoEnv(s.home, {"PELMO_TESSMUX_DIR=" + (s.root / "tessmux").string()});

  std::printf("history daemon: %s\n", mnemor.empty() ? "missing (turns not indexed)" : "beside pelmo");
  std::printf("tessmux: %s\n", tessmux.empty() ? "missing (bash runs natively)" : "beside pelmo");
  std::vector<double> wall, rss;
  std::string out;
  for (int i = 0; i < runs + 2; ++i) {
    Script(vendor);
    double w = 0, r = 0;
    if (!OneShot(s, env, &w, &r, &out)) {
      std::fprintf(stderr, "one-shot run failed; stdout: %s\n", out.c_str());
      return 1;
    }
    if (i >= 2) {  // the first runs start the daemon and warm the page cache
      wall.push_back(w);
      rss.push_back(r);
    }
  }
  if (out.find("BENCH-MARK-7") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %s\n", out.c_str());
    return 1;
  }
  Print("one-shot wall", wall, "ms");
  Print("one-shot peak RSS", rss, "MB");

  std::vector<double> prompt, idle;
  for (int i = 0; i < std::max(3, runs / 4); ++i) {
    double p = 0, r = 0;
    if (!REPLIdle(s, env, &p, &r)) {
      std::fprintf(stderr, "REPL never showed its prompt\n");
      return 1;
    }
    prompt.push_back(p);
    idle.push_back(r);
  }
  Print("REPL first prompt", prompt, "ms");
  Print("REPL idle RSS", idle, "MB");

  // The daemon would leave by itself when idle; end it now.
  if (const auto daemon = pelmo::sessionproto::ReadPIDFile((s.home / ".pelmo" / "mnemor.pid").string())) {
    if (daemon->pid > 1) ::kill(static_cast<pid_t>(daemon->pid), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!tessmux.empty()) {
    const std::string sock = (s.root / "tessmux" / "tmux.sock").string();
    std::vector<std::string> kill_args = {"/usr/bin/tmux", "-S", sock, "kill-server"};
    auto kill_argv = CStrings(kill_args);
    pid_t kpid;
    if (posix_spawn(&kpid, kill_argv[0], nullptr, nullptr, kill_argv.data(), environ) == 0) {
      int st = 0;
      ::waitpid(kpid, &st, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(s.root, ec);
  return 0;
}
