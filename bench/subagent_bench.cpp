// Sub-agent start costs, with an in-process model client that answers at
// once (so only our own work is measured):
//   foreground: from SpawnSubAgent to the child's first model request, and
//               the whole spawn of a child that answers in one reply; the
//               resident memory a child holds while it waits for its model;
//   background: 10 background sub-agents started at once: time until all 10
//               first requests arrived, resident memory they hold then, and
//               time until all 10 tasks are recorded completed.
// Prints medians over the runs; never part of the test run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/llm/registry.h"

namespace pelmo {
namespace {

using Clock = std::chrono::steady_clock;

// Answers "ok" at once; while held, a request waits until released (or its
// context ends). Counts requests and stamps the latest arrival.
class InstantClient final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest&) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++requests;
      last_request = Clock::now();
    }
    cv.notify_all();
    const bool wait = hold.load();
    return llm::Stream::Start(ctx, [this, wait](const kit::Context& sctx, llm::EventChannel& out) {
      if (wait) {
        std::unique_lock<std::mutex> lock(mu);
        while (hold.load() && !sctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(2));
      }
      llm::StreamEvent text;
      text.type = llm::StreamEventType::kTextDelta;
      text.text = "ok";
      if (!out.Send(sctx, text)) return;
      llm::StreamEvent fin;
      fin.type = llm::StreamEventType::kFinish;
      fin.finish_reason = llm::FinishReason::kStop;
      out.Send(sctx, fin);
    });
  }
  std::string Name() const override { return "instant"; }
  std::string Type() const override { return "instant"; }

  bool WaitRequests(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return requests >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  Clock::time_point last_request;
  std::atomic<bool> hold{false};
};

std::shared_ptr<InstantClient> g_client;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Main() {
  llm::RegisterFactory("instant", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<llm::Client>> {
    return std::shared_ptr<llm::Client>(g_client);
  });
  g_client = std::make_shared<InstantClient>();
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "instant";
  p.type = "instant";
  cfg->providers.push_back(p);
  cfg->agent.default_model = "bench";
  cfg->agent.sub_agent_timeout_seconds = 180;
  auto bg = bgtask::NewRegistry();
  agent::Options o;
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, "instant"));
  o.tool_reg = tools::NewRegistry();
  o.cwd = std::filesystem::temp_directory_path().string();
  o.bg_tasks = bg;
  auto parent = *agent::Agent::New(std::move(o));

  tools::SubAgentRequest req;
  req.prompt = "hello";
  req.kind = "bench";

  // Warm-up (first use of the prompt resources, the logger, allocators).
  for (int i = 0; i < 5; ++i) parent->SpawnSubAgent(kit::Context::Background(), req);

  constexpr int kRuns = 200;
  std::vector<double> to_first, whole;
  for (int i = 0; i < kRuns; ++i) {
    const int before = g_client->requests;
    const auto t0 = Clock::now();
    auto out = parent->SpawnSubAgent(kit::Context::Background(), req);
    const auto t1 = Clock::now();
    if (out.err || g_client->requests != before + 1) {
      std::fprintf(stderr, "spawn failed: %s\n", out.err ? out.err->Text().c_str() : "no request");
      return 1;
    }
    to_first.push_back(Ms(g_client->last_request - t0));
    whole.push_back(Ms(t1 - t0));
  }
  std::printf("foreground: to first model request median %.3f ms, whole one-reply spawn median %.3f ms (%d runs)\n",
              Median(to_first), Median(whole), kRuns);

  // Memory of one child waiting at its first request (foreground on a thread).
  {
    g_client->hold = true;
    const long rss0 = RssKiB();
    const int before = g_client->requests;
    std::thread fg([&] { parent->SpawnSubAgent(kit::Context::Background(), req); });
    g_client->WaitRequests(before + 1, std::chrono::seconds(30));
    const long rss1 = RssKiB();
    g_client->hold = false;
    g_client->cv.notify_all();
    fg.join();
    std::printf("foreground: resident memory of one child at its first request +%ld KiB\n", rss1 - rss0);
  }

  // 10 background sub-agents at once.
  std::vector<double> all_first, all_done;
  long rss_delta = 0;
  for (int round = 0; round < 20; ++round) {
    g_client->hold = true;
    const long rss0 = RssKiB();
    const int before = g_client->requests;
    std::vector<std::string> ids;
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
      req.label = "bench job " + std::to_string(i);
      auto id = parent->SpawnSubAgentBackground(kit::Context::Background(), req);
      if (!id) return 1;
      ids.push_back(*id);
    }
    if (!g_client->WaitRequests(before + 10, std::chrono::seconds(60))) return 1;
    const auto t1 = Clock::now();
    rss_delta = std::max(rss_delta, RssKiB() - rss0);
    g_client->hold = false;
    g_client->cv.notify_all();
    for (;;) {
      int done = 0;
      for (const auto& t : bg->Snapshot()) {
        if (std::find(ids.begin(), ids.end(), t.id) != ids.end() && t.status == bgtask::Status::kCompleted) ++done;
      }
      if (done == 10) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t2 = Clock::now();
    all_first.push_back(Ms(t1 - t0));
    all_done.push_back(Ms(t2 - t0));
    bg->PruneCompleted(0);
  }
  std::printf("background x10: all first requests median %.3f ms, all completed median %.3f ms, "
              "resident memory while all 10 wait at most +%ld KiB (20 rounds)\n",
              Median(all_first), Median(all_done), rss_delta);
  parent->Close(kit::Context::Background());
  return 0;
}

}  // namespace
}  // namespace pelmo

int main() { return pelmo::Main(); }
