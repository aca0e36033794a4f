// MCP client figures.
//
//   mcp_bench echo N COMMAND [ARG...]
//       Per-call latency of the stdio client: starts the server, warms up,
//       then times N sequential calls of its "echo" tool. Prints one JSON
//       object (same fields as bench/mcp_sdk_echo.mjs).
//   mcp_bench start K COMMAND [ARG...]
//       Session start with K configured stdio servers (all the same
//       command): cold (each started, handshake and listing, tool list
//       saved to the cache) against warm (each made from the cache without
//       starting anything), then the first call of a warm client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/mcp/client.h"
#include "pkg/mcp/tool_cache.h"

using namespace pelmo;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

mcp::ServerSpec Spec(const std::string& name, int argc, char** argv, int first) {
  mcp::ServerSpec s;
  s.name = name;
  s.command = argv[first];
  for (int i = first + 1; i < argc; ++i) s.args.push_back(argv[i]);
  return s;
}

int Echo(int n, const mcp::ServerSpec& spec) {
  auto t0 = Clock::now();
  auto c = mcp::Start(kit::Context::Background(), spec);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Text().c_str());
    return 1;
  }
  double start_ms = Ms(Clock::now() - t0);
  const std::string args = R"({"message":"hello bench"})";
  for (int i = 0; i < 100; ++i) (void)(*c)->CallTool(kit::Context::Background(), "echo", args);
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    auto r = (*c)->CallTool(kit::Context::Background(), "echo", args);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    if (!r || r->content.empty() || r->content[0].text != "Echo: hello bench") {
      std::fprintf(stderr, "unexpected answer: %s\n", r ? "" : r.error().Text().c_str());
      return 1;
    }
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](int p) { return us[std::min(us.size() - 1, us.size() * p / 100)]; };
  double mean = 0;
  for (double v : us) mean += v;
  mean /= us.size();
  std::printf(R"({"client":"pelmo","calls":%d,"start_ms":%.1f,"p50_us":%.1f,"p99_us":%.1f,"mean_us":%.1f})" "\n", n,
              start_ms, pct(50), pct(99), mean);
  (*c)->Close();
  return 0;
}

int SessionStart(int k, int argc, char** argv, int first) {
  char tmpl[] = "/tmp/mcp-bench-XXXXXX";
  const std::string cache = ::mkdtemp(tmpl);
  std::vector<mcp::ServerSpec> specs;
  for (int i = 0; i < k; ++i) specs.push_back(Spec("srv" + std::to_string(i), argc, argv, first));

  // Cold: what a session start does without a cache entry.
  auto t0 = Clock::now();
  std::vector<std::shared_ptr<mcp::Client>> cold;
  for (const auto& s : specs) {
    auto c = mcp::Start(kit::Context::Background(), s);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().Text().c_str());
      return 1;
    }
    (void)mcp::SaveCachedTools(cache, (*c)->Tools(), s);
    cold.push_back(*c);
  }
  double cold_ms = Ms(Clock::now() - t0);
  for (auto& c : cold) c->Close();

  // Warm: the same from the cache, nothing started.
  t0 = Clock::now();
  std::vector<std::shared_ptr<mcp::Client>> warm;
  size_t tools = 0;
  for (const auto& s : specs) {
    auto cached = mcp::LoadCachedTools(cache, s);
    if (!cached) {
      std::fprintf(stderr, "cache miss for %s\n", s.name.c_str());
      return 1;
    }
    tools += cached->size();
    warm.push_back(mcp::NewLazy(s, cache, std::move(*cached)));
  }
  double warm_ms = Ms(Clock::now() - t0);

  // The price is paid later, by the first call of each server.
  t0 = Clock::now();
  auto r = warm[0]->CallTool(kit::Context::Background(), "echo", R"({"message":"x"})");
  double first_call_ms = Ms(Clock::now() - t0);
  if (!r) std::fprintf(stderr, "first call: %s\n", r.error().Text().c_str());
  std::printf(R"({"servers":%d,"tools":%zu,"cold_ms":%.1f,"warm_ms":%.3f,"first_lazy_call_ms":%.1f})" "\n", k, tools,
              cold_ms, warm_ms, first_call_ms);
  for (auto& c : warm) c->Close();
  std::string rm = "rm -rf '" + cache + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mcp_bench echo N COMMAND [ARG...] | mcp_bench start K COMMAND [ARG...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int n = std::atoi(argv[2]);
  if (mode == "echo") return Echo(n, Spec("bench", argc, argv, 3));
  if (mode == "start") return SessionStart(n, argc, argv, 3);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
