// The benches that compare builds of pelmo with their history daemon: the
// builds named on the command line, installed side by side, and the daemon
// their runs leave behind (its pid from the pid file, stopping it between
// runs).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/sessionproto/pidfile.h"

namespace pelmo::bench {

// The daemon's pid as its pid file names it; 0 when none.
inline pid_t DaemonPid(const std::filesystem::path& pid_file) {
  const auto rec = sessionproto::ReadPIDFile(pid_file.string());
  return rec ? static_cast<pid_t>(rec->pid) : 0;
}

// Ends the daemon the pid file names and waits until it is gone (its pid
// file removed and the process no longer there); false, said on stderr,
// when it would not go.
inline bool StopDaemon(const std::filesystem::path& pid_file) {
  const pid_t pid = DaemonPid(pid_file);
  if (pid <= 0) return !std::filesystem::exists(pid_file);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 2000; ++i) {
    if (::kill(pid, 0) != 0 && !std::filesystem::exists(pid_file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "the history daemon (pid %d) did not stop\n", pid);
  return false;
}

// One build a bench compares: a pelmo and its mnemor, copied into a scratch
// bin directory of their own as installed (pelmo starts the mnemor beside
// it). A bench's build record derives from it with its samples.
struct PelmoBuild {
  std::string label = "pelmo -p";
  std::string pelmo, mnemor;
  std::filesystem::path bin;
};

// Takes argv[i] when it is "--label TEXT", "--pelmo PATH" or "--mnemor PATH"
// and moves i to its value; a --label after a build's --pelmo begins the
// next build. False for any other word. REQUIRES: builds is not empty.
template <typename Build>
bool TakeBuildArg(std::vector<Build>& builds, int argc, char** argv, int& i) {
  if (i + 1 >= argc) return false;
  if (!std::strcmp(argv[i], "--label")) {
    if (!builds.back().pelmo.empty()) builds.emplace_back();
    builds.back().label = argv[++i];
  } else if (!std::strcmp(argv[i], "--pelmo")) {
    builds.back().pelmo = argv[++i];
  } else if (!std::strcmp(argv[i], "--mnemor")) {
    builds.back().mnemor = argv[++i];
  } else {
    return false;
  }
  return true;
}

// Copies each build's pelmo and mnemor into root/bin<n>.
template <typename Build>
void InstallBuilds(std::vector<Build>& builds, const std::filesystem::path& root) {
  for (size_t i = 0; i < builds.size(); ++i) {
    builds[i].bin = root / fmt::format("bin{}", i);
    std::filesystem::create_directories(builds[i].bin);
    std::filesystem::copy_file(builds[i].pelmo, builds[i].bin / "pelmo");
    std::filesystem::copy_file(builds[i].mnemor, builds[i].bin / "mnemor");
  }
}

}  // namespace pelmo::bench
