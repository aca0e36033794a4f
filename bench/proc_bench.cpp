// proc_bench [-n RUNS] [--warmup N] -- COMMAND [ARG...]
// Runs a command repeatedly (output to /dev/null) and prints the minimum,
// median and maximum of its wall time and peak resident memory, as the
// kernel accounts them for each finished child (wait4 rusage).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/stats.h"

// Starts the given command one child at a time, first for warm-up rounds whose results are dropped
// and then for the measured ones, so the children never compete with each other. main parses its
// own options, passes the rest of argv to RunOnce as the child's argument list, and collects the
// samples into one vector per figure for Print. A child that cannot be started ends the program
// with status 1 before any figure is printed.
extern char** environ;

namespace {

struct Sample {
  double wall_ms;
  double rss_mb;
};

bool RunOnce(char** argv, Sample* s) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // Looks argv[0] up in PATH, and returns the error number itself rather than setting errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "proc_bench: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return false;
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  s->wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  // Linux reports ru_maxrss in KiB, so 20480 becomes 20.0.
  s->rss_mb = ru.ru_maxrss / 1024.0;
  return true;
}

// Takes a copy, so sorting leaves the caller's run order alone. The vector must not be empty; main
// ensures that by refusing runs below 1.
void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-10s min %8.3f  median %8.3f  max %8.3f %s\n", what, v.front(), pelmo::bench::Median(v), v.back(),
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50, warmup = 3, i = 1;
  // With `-n 10 -- ls -l` the loop stops at i = 4, the index of `ls`.
  for (; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--warmup") && i + 1 < argc) {
      warmup = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--")) {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc || runs < 1) {
    std::fprintf(stderr, "usage: proc_bench [-n RUNS] [--warmup N] -- COMMAND [ARG...]\n");
    return 2;
  }
  char** cmd = argv + i;
  Sample s{};
  for (int w = 0; w < warmup; ++w)
    if (!RunOnce(cmd, &s)) return 1;
  std::vector<double> wall, rss;
  for (int r = 0; r < runs; ++r) {
    if (!RunOnce(cmd, &s)) return 1;
    wall.push_back(s.wall_ms);
    rss.push_back(s.rss_mb);
  }
  std::printf("command:");
  for (char** a = cmd; *a; ++a) std::printf(" %s", *a);
  std::printf("\nruns: %d (after %d warm-up)\n", runs, warmup);
  Print("wall", wall, "ms");
  Print("peak_rss", rss, "MB");
  return 0;
}
