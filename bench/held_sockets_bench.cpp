// held_sockets_bench [--label TEXT] --pelmo PATH --mnemor PATH [--label ...] [-n RUNS] [--held N]
// `pelmo -p` as a whole process with the history daemon warm, once on a quiet
// machine and once beside N (default 9,000) extra loopback connections held
// open (2N sockets in the kernel's tables, as on a loaded host or beside a
// load test), the two in turn: wall time from exec to exit, min / median /
// max per kind, and the median ratio of beside-sockets to quiet. Several
// builds (each a --label with its --pelmo and --mnemor) take their turns
// round by round, so a before/after comparison sees the same machine load.
//
// Every connection pelmo makes to its history daemon first asks the kernel
// who holds the port; that question must cost the same whatever else the
// machine has open, so the ratio should stay near 1.
//
// The model vendor and the holder of the extra connections each run in a
// process of their own, forked before any thread exists; the holder opens
// its connections on command and closes them on the next, so both kinds run
// with the same daemon. pelmo and mnemor are copied into a scratch bin
// directory, as installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/history_daemon.h"
#include "bench/stats.h"
#include "bench/vendor_process.h"
#include "pkg/llm/providers/testing/fake_vendor.h"

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;

namespace {

using pelmo::bench::StopDaemon;

constexpr const char* kAnswer = "BENCH-ANSWER-42";

// A process holding loopback connections, both ends of each, on command:
// 'h' opens them, 'r' closes them; it answers each command with one byte
// ('+' done, '-' failed) once done.
class Holder {
 public:
  // Call before this process starts any thread.
  static std::optional<Holder> Start(int connections) {
    int cmd[2], done[2];
    if (::pipe(cmd) != 0 || ::pipe(done) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(cmd[1]);
      ::close(done[0]);
      Serve(connections, cmd[0], done[1]);
    }
    ::close(cmd[0]);
    ::close(done[1]);
    ::fcntl(cmd[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(done[0], F_SETFD, FD_CLOEXEC);
    Holder h;
    h.pid_ = pid;
    h.cmd_ = cmd[1];
    h.done_ = done[0];
    return h;
  }
  Holder(Holder&& o) noexcept : pid_(o.pid_), cmd_(o.cmd_), done_(o.done_) { o.pid_ = o.cmd_ = o.done_ = -1; }
  ~Holder() {
    if (cmd_ >= 0) ::close(cmd_);
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool Hold() { return Do('h'); }
  bool Release() { return Do('r'); }

 private:
  Holder() = default;

  bool Do(char c) {
    char answer = 0;
    return ::write(cmd_, &c, 1) == 1 && ::read(done_, &answer, 1) == 1 && answer == '+';
  }

  [[noreturn]] static void Serve(int connections, int cmd, int done) {
    // Both ends of every connection live here.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    const bool room = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= static_cast<rlim_t>(2 * connections + 64);
    if (!room) {
      std::fprintf(stderr, "holding %d connections needs %d descriptors; the hard limit is %llu\n", connections,
                   2 * connections + 64, static_cast<unsigned long long>(rl.rlim_max));
    }
    std::vector<int> held;
    int listener = -1;
    char c;
    while (::read(cmd, &c, 1) == 1) {
      bool ok = room;
      if (c == 'h' && ok) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener, 128) == 0 &&
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        for (int i = 0; ok && i < connections; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          const int far = ok ? ::accept(listener, nullptr, nullptr) : -1;
          ok = ok && far >= 0;
          if (fd >= 0) held.push_back(fd);
          if (far >= 0) held.push_back(far);
        }
        if (!ok) std::fprintf(stderr, "holder: %s after %zu sockets\n", std::strerror(errno), held.size());
      } else if (c == 'r') {
        for (int fd : held) {
          // Closed without a time-wait left behind: the quiet runs must be
          // quiet.
          const linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(fd);
        }
        held.clear();
        if (listener >= 0) ::close(listener);
        listener = -1;
        ok = true;
      }
      const char answer = ok ? '+' : '-';
      if (::write(done, &answer, 1) != 1) break;
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  int cmd_ = -1, done_ = -1;
};

struct Build : pelmo::bench::PelmoBuild {
  std::vector<double> quiet, busy;
};

bool OneShot(const Build& b, const fs::path& home, const fs::path& work, double* wall_ms) {
  const auto run = pelmo::bench::RunExpecting({(b.bin / "pelmo").string(), "-p", "say the answer"},
                                              pelmo::bench::PelmoEnv(home), work, kAnswer, b.label.c_str());
  if (!run) return false;
  *wall_ms = run->wall_ms;
  return true;
}

void Print(const Build& b, const char* kind, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-10s %-28s n=%zu  min %7.1f  median %7.1f  max %7.1f ms\n", b.label.c_str(), kind, v.size(),
              v.front(), pelmo::bench::Median(v), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Build> builds(1);
  int runs = 7;
  int held = 9000;
  for (int i = 1; i < argc; ++i) {
    if (pelmo::bench::TakeBuildArg(builds, argc, argv, i)) continue;
    if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--held") && i + 1 < argc) {
      held = std::atoi(argv[++i]);
    }
  }
  for (const auto& b : builds) {
    if (b.pelmo.empty() || b.mnemor.empty() || runs < 1 || held < 1) {
      std::fprintf(stderr,
                   "usage: held_sockets_bench [--label TEXT] --pelmo PATH --mnemor PATH [--label ...] [-n RUNS] "
                   "[--held N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Both helpers first, while this process has no thread to lose in a fork.
  auto vendor = pelmo::bench::VendorProcess::Start([](FakeVendor& v) { pelmo::bench::AnswerAtOnce(v, kAnswer); });
  if (!vendor) return 1;
  auto holder = Holder::Start(held);
  if (!holder) return 1;

  const fs::path root = fs::temp_directory_path() / fmt::format("held-sockets-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  for (const auto& d : {home / ".pelmo", work}) fs::create_directories(d);
  pelmo::bench::InstallBuilds(builds, root);
  pelmo::bench::WriteVendorConfig(home, vendor->port());
  const fs::path pid_file = home / ".pelmo" / "mnemor.pid";

  int code = 0;
  bool warm = false;
  // One round first, not counted: the page cache and the database.
  for (int i = 0; i < runs + 1 && code == 0; ++i) {
    for (auto& b : builds) {
      double quiet = 0, busy = 0;
      // The build's own daemon, warm: started by a run that is not counted
      // (once, when a single build takes every turn).
      if (builds.size() > 1 || !warm) {
        if (!StopDaemon(pid_file) || !OneShot(b, home, work, &quiet)) {
          code = 1;
          break;
        }
        warm = true;
      }
      if (!OneShot(b, home, work, &quiet)) {
        code = 1;
        break;
      }
      if (!holder->Hold()) {
        std::fprintf(stderr, "the holder could not open its connections\n");
        code = 1;
        break;
      }
      const bool ran = OneShot(b, home, work, &busy);
      if (!holder->Release() || !ran) {
        code = 1;
        break;
      }
      if (i > 0) {
        b.quiet.push_back(quiet);
        b.busy.push_back(busy);
      }
    }
  }
  if (code == 0) {
    const std::string busy_kind = fmt::format("beside {} held connections", held);
    for (const auto& b : builds) {
      Print(b, "quiet", b.quiet);
      Print(b, busy_kind.c_str(), b.busy);
      std::printf("%-10s ratio (beside / quiet, medians): %.2f\n", b.label.c_str(),
                  pelmo::bench::Median(b.busy) / pelmo::bench::Median(b.quiet));
    }
  }
  std::fflush(stdout);
  StopDaemon(pid_file);
  // The holder first: forked after the vendor, it holds a copy of the
  // vendor's stop pipe.
  holder.reset();
  vendor->Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
