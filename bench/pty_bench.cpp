// Pseudo-terminal sessions: throughput of a flood of output through the
// session's reader thread, ring buffer and a waiting consumer, and the CPU
// an idle session costs while a caller waits on its prompt.
//
//   pty_bench [megabytes] [idle_seconds] [producer]
//
// producer is a shell command whose output is cut at the given size:
// "yes" by default (a line end every two bytes, the terminal's worst case);
// "base64 /dev/urandom" gives 76-byte lines.
//
// Prints MB/s and the CPU seconds of this process (reader + consumer) and of
// the flooding programs, then the CPU of this process during the idle wait.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/kit/context.h"
#include "pkg/pty/session.h"

using namespace pelmo;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double CpuOf(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string producer = argc > 3 ? argv[3] : "yes";

  {
    pty::SessionOptions o;
    o.argv = {"/bin/sh", "-c", producer + " | head -c " + std::to_string(mb) + "M"};
    const double self0 = CpuOf(RUSAGE_SELF);
    const auto t0 = Clock::now();
    auto s = pty::Session::Start(o);
    if (!s) {
      std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
      return 1;
    }
    // The consumer takes what arrives as a tool's waiting read would.
    size_t consumed = 0;
    for (;;) {
      pty::WaitResult w = (*s)->Wait(kit::Context(), "", std::chrono::milliseconds(100));
      consumed += w.output.size();
      if ((*s)->status() == pty::Status::kExited && !w.timed_out) break;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self = CpuOf(RUSAGE_SELF) - self0;
    const double total_mb = static_cast<double>((*s)->buffer().Total()) / (1024.0 * 1024.0);
    std::printf("flood: %.0f MiB through the terminal in %.2fs = %.0f MiB/s; consumed %.0f MiB of text\n", total_mb,
                wall, total_mb / wall, static_cast<double>(consumed) / (1024.0 * 1024.0));
    std::printf("flood: CPU of this process (reader thread + consumer) %.2fs (%.0f%% of one core); "
                "of the producer %.2fs\n",
                self, 100.0 * self / wall, CpuOf(RUSAGE_CHILDREN));
  }

  {
    pty::SessionOptions o;
    o.argv = {"bash", "--norc", "--noprofile", "-i"};
    o.env = {{"PS1", "idle$ "}};
    auto s = pty::Session::Start(o);
    if (!s) return 1;
    (void)(*s)->Wait(kit::Context(), R"(idle\$ $)", std::chrono::seconds(10));
    const double self0 = CpuOf(RUSAGE_SELF);
    const auto t0 = Clock::now();
    pty::WaitResult w = (*s)->Wait(kit::Context(), "never-shows-up", std::chrono::seconds(idle_seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self = CpuOf(RUSAGE_SELF) - self0;
    std::printf("idle: waited %.2fs on a silent session (timed out: %s); CPU of this process %.4fs (%.3f%%)\n", wall,
                w.timed_out ? "yes" : "no", self, 100.0 * self / wall);
  }
  return 0;
}
