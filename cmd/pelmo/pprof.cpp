#include "cmd/pelmo/pprof.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/netkit/listener.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/env.h"

namespace pelmo::entry {
namespace {

// A page of /proc (regular files that report no size): what it holds, up to
// a bound no such page comes near.
std::string ReadProcFile(const std::string& path) {
  platform::ReadLimits limits;
  limits.max_bytes = 1 << 20;
  limits.keep_prefix = true;
  auto read = platform::RealEnv().ReadBounded(path, limits);
  return read && *read ? std::move((*read)->data) : std::string();
}

std::vector<int> SelfThreads() {
  std::vector<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return tids;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

constexpr char kIndexPage[] =
    "pelmo runtime profile\n\n"
    "/debug/pprof/threads   every thread: id, name, state, CPU time\n"
    "/debug/pprof/memory    resident and virtual memory, allocator totals\n";

}  // namespace

std::optional<int> ProfilingBasePort(const char* env_value) {
  std::string v = env_value ? env_value : "";
  if (v == "off") return std::nullopt;
  if (v.empty() || v == "on") return 6060;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < 1 || n > 65535) return 6060;
  return static_cast<int>(n);
}

ProcReader SelfProc() { return ProcReader{ReadProcFile, SelfThreads}; }

ProfilePages::ProfilePages(ProcReader proc, Now now) : proc_(std::move(proc)), now_(std::move(now)) {}

std::optional<std::string> ProfilePages::Page(const std::string& path) {
  if (path == "/debug/pprof/" || path == "/debug/pprof") return std::string(kIndexPage);
  std::string (ProfilePages::*build)() const = nullptr;
  if (path == "/debug/pprof/threads") build = &ProfilePages::ThreadsPage;
  if (path == "/debug/pprof/memory") build = &ProfilePages::MemoryPage;
  if (build == nullptr) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = built_.find(path);
  if (it == built_.end() || now - it->second.at >= kPageLife) {
    it = built_.insert_or_assign(path, Built{now, (this->*build)()}).first;
  }
  return it->second.text;
}

std::string ProfilePages::ThreadsPage() const {
  const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  std::vector<int> tids = proc_.threads();
  std::sort(tids.begin(), tids.end());
  std::string out = fmt::format("threads: {}\n\n{:>8}  {:<16}  {:<5}  {:>10}  {:>10}\n", tids.size(), "tid", "name",
                                "state", "user_s", "sys_s");
  for (int tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    std::string name = Trim(proc_.read(base + "comm"));
    std::string stat = proc_.read(base + "stat");
    // The name in stat may hold blanks and parentheses; fields resume after the last ')'.
    size_t close = stat.rfind(')');
    std::string state = "?";
    double user = 0, sys = 0;
    if (close != std::string::npos && close + 2 <= stat.size()) {
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f;
      std::string w;
      while (fields >> w) f.push_back(w);
      if (f.size() > 12) {
        state = f[0];
        user = std::strtod(f[11].c_str(), nullptr) / ticks;
        sys = std::strtod(f[12].c_str(), nullptr) / ticks;
      }
    }
    out += fmt::format("{:>8}  {:<16}  {:<5}  {:>10.2f}  {:>10.2f}\n", tid, name, state, user, sys);
  }
  return out;
}

std::string ProfilePages::MemoryPage() const {
  std::string out;
  std::istringstream status(proc_.read("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) out += line + "\n";
  }
  struct mallinfo2 mi = mallinfo2();
  out += fmt::format("\nallocator:\nheap_total_bytes: {}\nin_use_bytes: {}\nfree_bytes: {}\nmmapped_bytes: {}\n",
                     mi.arena + mi.hblkhd, mi.uordblks + mi.hblkhd, mi.fordblks, mi.hblkhd);
  return out;
}

std::string ProfilingHint(const std::string& addr) { return "curl -s http://" + addr + "/debug/pprof/threads"; }

void StartProfiling(const kit::Context& ctx, std::optional<int> base_port) {
  if (!base_port) return;
  constexpr int kScan = 16;
  auto listener = netkit::ListenFirstFree("127.0.0.1", *base_port, kScan);
  if (!listener) {
    log::Warn(ctx, "acp.pprof.no_free_port", "base", static_cast<int64_t>(*base_port), "scanned",
              static_cast<int64_t>(kScan), "hint", "set PELMO_DEBUG_PPROF=off or a free base port");
    return;
  }
  std::string addr = fmt::format("127.0.0.1:{}", listener->port());
  netkit::Router router;
  router.HandlePrefix("GET", "/debug/pprof", [pages = std::make_shared<ProfilePages>()](const netkit::Request& req) {
    auto page = pages->Page(req.path);
    return page ? netkit::Response::Text(200, std::move(*page)) : netkit::Response::Error(404, "not found");
  });
  // No token: the pages show nothing private and change nothing. Every
  // local account reaches the port, so nobody may hold a connection by
  // owing a body; the server's default cap keeps the rest of pelmo's
  // descriptors its own.
  auto server = std::make_shared<netkit::HttpServer>(std::move(router), netkit::Admission::AnyoneWithoutBody());
  if (auto port = server->Listen(std::move(*listener)); !port) {
    log::Warn(ctx, "acp.pprof.serve_stopped", "addr", addr, "err", port.error());
    return;
  }
  log::Info(ctx, "acp.pprof.enabled", "addr", addr, "hint", ProfilingHint(addr));
  // The server lives until the command's context ends; then it shuts down.
  // Never waited for: a debugging aid that lives as long as the command, and
  // owns the server it serves; the process's end is its end. Its group lives
  // as long as the process for that reason.
  static auto* threads = new kit::TaskGroup(kit::TaskGroup::Options{.limit = 0, .name = "pprof", .starter = {}});
  auto stop = [server] {
    auto [shutdown_ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(2));
    (void)server->Shutdown(shutdown_ctx);
    cancel();
  };
  auto serving = threads->Start([server, ctx, addr] {
    if (auto st = server->Serve(); !st) log::Warn(ctx, "acp.pprof.serve_stopped", "addr", addr, "err", st.error());
  });
  if (!serving) {
    log::Warn(ctx, "acp.pprof.serve_stopped", "addr", addr, "err", serving.error());
    return;
  }
  auto stopping = threads->Start([ctx, stop] {
    ctx.Wait();
    stop();
  });
  if (!stopping) {
    // Nobody would end the server with the command: end it now.
    log::Warn(ctx, "acp.pprof.serve_stopped", "addr", addr, "err", stopping.error());
    stop();
  }
}

}  // namespace pelmo::entry
