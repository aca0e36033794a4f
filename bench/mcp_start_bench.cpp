// mcp_start_bench: what configured MCP tool servers add to session start
// (compose::BuildDefault). Three child-process servers (the npm
// server-everything under three names and environments, so three cache
// entries) are measured cold (no tool cache: every server is started, its
// handshake and listing awaited, the cache written) and warm (tools from the
// cache, no process started). Each figure is the median BuildDefault time
// minus the median of a session without servers; every bundle is closed
// (servers ended) outside the timed part.
//
// Usage: mcp_start_bench [--peers DIR] [--cold-rounds N] [--warm-rounds N]
//   DIR defaults to tests/peers of the source tree.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/compose/bundle.h"
#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string peers = PELMO_SOURCE_DIR "/tests/peers";
  int cold_rounds = 5, warm_rounds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--peers") peers = argv[i + 1];
    if (flag == "--cold-rounds") cold_rounds = std::atoi(argv[i + 1]);
    if (flag == "--warm-rounds") warm_rounds = std::atoi(argv[i + 1]);
  }
  const std::string server = peers + "/node_modules/.bin/mcp-server-everything";
  if (::access(server.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "missing %s (run scripts/setup)\n", server.c_str());
    return 2;
  }
  (void)pelmo::log::Init(pelmo::log::Level::kError, "", false, false);

  const fs::path root = fs::temp_directory_path() / ("mcp-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "proj");
  pelmo::platform::SetUserConfigDir((root / "state").string());
  pelmo::compose::BuildOptions opts;
  opts.daemon_binary = (root / "no-mnemor").string();  // indexing off: measure the servers only

  pelmo::config::Config bare;
  pelmo::config::Config with_servers;
  for (int i = 0; i < 3; ++i) {
    pelmo::config::MCPServerConfig s;
    s.name = "srv" + std::to_string(i);
    s.command = server;
    s.env = {{"PELMO_BENCH_SERVER", std::to_string(i)}};
    with_servers.mcp_servers.push_back(s);
  }

  auto time_build = [&](const pelmo::config::Config& cfg, size_t want_clients) {
    const auto t0 = Clock::now();
    auto b = pelmo::compose::BuildDefault(cfg, (root / "proj").string(), opts);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!b || (*b)->mcp_clients.size() != want_clients) {
      std::fprintf(stderr, "build failed (%zu servers)\n", b ? (*b)->mcp_clients.size() : size_t{0});
      std::exit(1);
    }
    (*b)->Close();
    return ms;
  };

  std::vector<double> base, cold, warm;
  for (int i = 0; i < warm_rounds; ++i) base.push_back(time_build(bare, 0));
  for (int i = 0; i < cold_rounds; ++i) {
    fs::remove_all(root / "state" / "mcp_tool_cache");
    cold.push_back(time_build(with_servers, 3));
  }
  for (int i = 0; i < warm_rounds; ++i) warm.push_back(time_build(with_servers, 3));

  const double b = Median(base);
  std::printf("session start without servers: %.2f ms (median of %d)\n", b, warm_rounds);
  std::printf("3 stdio servers, cold (started):  %.1f ms, +%.1f ms (median of %d)\n", Median(cold), Median(cold) - b,
              cold_rounds);
  std::printf("3 stdio servers, warm (cached):   %.2f ms, +%.2f ms (median of %d)\n", Median(warm), Median(warm) - b,
              warm_rounds);
  fs::remove_all(root);
  return 0;
}
