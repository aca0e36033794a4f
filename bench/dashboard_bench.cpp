// dashboard_bench: what the dashboard costs with many long sessions open:
// 20 live agents, each resumed from the 2 MB, 500-tool-result session of
// session_corpus.h, behind one dashboard.
//
// Prints the medians (and p99) of: the provider alone (Convert of all 20
// agents), "/api/state.json" and the widget state over loopback HTTP; the
// longest time a prober thread waited for an agent's lock while those
// requests ran (an agent's lock is held at most that long by the snapshot);
// and, when node, playwright-core and chromium are at hand, the page's
// render time in headless chromium (bench/dashboard_render.mjs).
//
// Usage: dashboard_bench [rounds] [--peers tests/peers]   (default 30 rounds)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/session_corpus.h"
#include "pkg/agent/agent.h"
#include "pkg/config/config.h"
#include "pkg/dashboard/dashboard.h"
#include "pkg/kit/context.h"
#include "pkg/llm/registry.h"
#include "pkg/netkit/test_client.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/process.h"
#include "pkg/session/session.h"
#include "pkg/tools/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kAgents = 20;

struct Figures {
  double median = 0, p99 = 0, max = 0;
};

Figures Stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

template <typename F>
Figures Measure(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Stats(std::move(ms));
}

// One GET over a fresh loopback connection; the body's size.
size_t Get(int port, const std::string& target) {
  pelmo::netkit::testing::RawClient c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  const std::string raw = c.ReadUntilClose();
  if (pelmo::netkit::testing::StatusOf(raw) != 200) {
    std::fprintf(stderr, "GET %s: %.200s\n", target.c_str(), raw.c_str());
    std::abort();
  }
  return raw.size();
}

void Print(const char* what, const Figures& f) {
  std::printf("%-44s median %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", what, f.median, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  std::string peers = "tests/peers";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--peers" && i + 1 < argc) {
      peers = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path root = fs::temp_directory_path() / ("pelmo-dashboard-bench-" + std::to_string(::getpid()));
  const fs::path cwd = root / "proj";
  fs::create_directories(cwd);
  pelmo::platform::SetUserConfigDir((root / "state").string());

  // Twenty saved copies of the 2 MB session, each resumed by an agent.
  auto store = std::make_shared<pelmo::session::FileStore>((root / "state" / "projects").string());
  pelmo::session::Snapshot snap = pelmo::bench::MakeSession();
  snap.meta.cwd = cwd.string();
  auto cfg = std::make_shared<pelmo::config::Config>();
  auto reg = std::make_shared<pelmo::llm::Registry>();
  auto tools = pelmo::tools::NewRegistry();
  std::vector<std::shared_ptr<pelmo::agent::Agent>> agents;
  for (int i = 0; i < kAgents; ++i) {
    snap.meta.session_id = "bench" + std::to_string(1000 + i);
    if (!store->Save(snap)) std::abort();
    pelmo::agent::Options o;
    o.config = cfg;
    o.llm_reg = reg;
    o.tool_reg = tools;
    o.cwd = cwd.string();
    o.session_id = snap.meta.session_id;
    o.sessions = store;
    auto a = pelmo::agent::Agent::New(std::move(o));
    if (!a) std::abort();
    agents.push_back(std::move(*a));
  }
  int64_t history_bytes = 0;
  for (const auto& a : agents) history_bytes += a->Stats().total_bytes;
  std::printf("%d agents, %.1f MB of history in all (%zu messages each)\n", kAgents,
              static_cast<double>(history_bytes) / 1e6, agents[0]->MessageCount());

  pelmo::dashboard::Server server;
  server.SetProvider([&agents] {
    std::vector<pelmo::dashboard::AgentSnapshot> out;
    out.reserve(agents.size());
    for (const auto& a : agents) out.push_back(pelmo::dashboard::Convert(a->SessionID(), a));
    return out;
  });
  server.SetSchedulerProvider([] { return std::vector<pelmo::scheduler::Task>{}; });
  auto url = server.Start();
  if (!url) std::abort();
  const int port = std::atoi(url->substr(url->rfind(':') + 1).c_str());
  const std::string token = server.Connection().access_token;

  // The first request counts every agent afresh (what follows a change of
  // every history at once); later ones reuse what did not change.
  const Figures cold = Measure(1, [&] { Get(port, "/api/state.json?token=" + token); });
  for (int i = 0; i < 3; ++i) Get(port, "/api/state.json?token=" + token);

  // A prober takes each agent's lock (UserGoal) every 100 us: how long it
  // waits tells how long something else held that lock. The same prober
  // runs once with nothing served, as the baseline of scheduling noise on a
  // shared machine.
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  auto probe = [&] {
    while (!stop.load()) {
      for (const auto& a : agents) {
        const auto t0 = Clock::now();
        (void)a->UserGoal();
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  std::thread idle_prober(probe);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  idle_prober.join();
  const Figures idle_waits = Stats(waits);
  waits.clear();
  stop.store(false);
  std::thread prober(probe);

  const Figures provider = Measure(rounds, [&] {
    std::vector<pelmo::dashboard::AgentSnapshot> s;
    for (const auto& a : agents) s.push_back(pelmo::dashboard::Convert(a->SessionID(), a));
  });
  size_t state_bytes = 0, widget_bytes = 0;
  const Figures state = Measure(rounds, [&] { state_bytes = Get(port, "/api/state.json?token=" + token); });
  const Figures widget = Measure(rounds, [&] { widget_bytes = Get(port, "/api/widget/v1/state?token=" + token); });
  const Figures page = Measure(rounds, [&] { Get(port, "/?token=" + token); });
  stop.store(true);
  prober.join();
  const Figures serving_waits = Stats(waits);

  Print("first GET /api/state.json (all counted afresh)", cold);
  Print("provider: Convert of 20 agents", provider);
  Print("GET /api/state.json (20 agents)", state);
  Print("GET /api/widget/v1/state (20 agents)", widget);
  Print("GET / (the page, 20 agents)", page);
  std::printf("state.json %zu bytes, widget state %zu bytes\n", state_bytes, widget_bytes);
  std::printf("agent-lock waits while serving: p99 %.3f ms, max %.3f ms (%zu probes); idle baseline p99 %.3f ms, "
              "max %.3f ms\n",
              serving_waits.p99, serving_waits.max, waits.size(), idle_waits.p99, idle_waits.max);

  // The page in headless chromium.
  const fs::path script = DASHBOARD_RENDER_SCRIPT;
  if (fs::exists("/usr/bin/chromium") && fs::exists(fs::path(peers) / "node_modules" / "playwright-core") &&
      fs::exists(script)) {
    pelmo::platform::Command node;
    node.argv = {"node", script.string(), fs::absolute(peers).string(), server.PageURL(), std::to_string(rounds)};
    node.merge_stderr = true;
    auto r = pelmo::platform::Run(pelmo::kit::Context::Background(), node);
    std::printf("%s", r ? r->out.c_str() : "chromium: could not run node\n");
  } else {
    std::printf("chromium render: skipped (needs /usr/bin/chromium and %s/node_modules/playwright-core)\n",
                peers.c_str());
  }

  (void)server.Stop();
  agents.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
