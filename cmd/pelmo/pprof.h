// The loopback profiling listener of `pelmo acp`: what a C++ process can
// honestly report about itself (its threads and their states and CPU times,
// its memory), read from /proc, served as plain text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kit/context.h"

namespace pelmo::entry {

// The base port from PELMO_DEBUG_PPROF: nullopt for exactly "off"; 6060
// for unset, empty, "on", or anything that is not a number in 1..65535.
std::optional<int> ProfilingBasePort(const char* env_value);

// Opens the listener on the first free loopback port from base (16 ports at
// most) and serves the pages below on a background thread until ctx ends.
// Logs "acp.pprof.enabled", or a warning when no port is free or serving
// stops with an error; never fails its caller.
void StartProfiling(const kit::Context& ctx, std::optional<int> base_port);

// What the pages are made of: this process's /proc, or a test's stand-in.
struct ProcReader {
  // The text of a /proc file; empty when it cannot be read.
  std::function<std::string(const std::string& path)> read;
  // The ids of this process's threads.
  std::function<std::vector<int>()> threads;
};
ProcReader SelfProc();

// How long a built page is served before it is built again.
inline constexpr std::chrono::milliseconds kPageLife{1000};

// The pages, each built at most once per kPageLife however many requests
// ask: the port is open to every account of the machine, and the threads
// page reads two /proc files per thread, so a pipelined flood that had each
// request build it anew kept the owner waiting for seconds. Requests that
// come while a page is being built wait for that build. Safe for
// concurrent use.
class ProfilePages {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProfilePages(ProcReader proc = SelfProc(), Now now = std::chrono::steady_clock::now);

  // The page served at path, or nullopt when there is none.
  //   /debug/pprof/          index
  //   /debug/pprof/threads   every thread: id, name, state, user and system CPU time
  //   /debug/pprof/memory    resident and virtual sizes, peaks, allocator totals
  std::optional<std::string> Page(const std::string& path);

 private:
  struct Built {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::string ThreadsPage() const;
  std::string MemoryPage() const;

  ProcReader proc_;
  Now now_;
  std::mutex mu_;  // held while a page is built
  std::map<std::string, Built, std::less<>> built_;
};

// The command line that fetches the dump of all running threads from addr.
std::string ProfilingHint(const std::string& addr);

}  // namespace pelmo::entry
