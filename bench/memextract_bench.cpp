// Memory extraction on the turn's path. Prints:
//   turn_done latency   Run to the turn_done event of a one-step turn (mock
//                       provider) over a 400-message history, memory off and
//                       on (on: every turn queues its exchange; the
//                       extractor's worker runs the mock model beside it);
//   QueueExtraction     the call the turn makes, alone: trim, count the user
//                       messages of that history under the agent lock, build
//                       the request, hand it to the queue (taken calls only;
//                       the worker is given time to drain between calls).
// Medians and p99 over the runs; goal: under 0.1 ms added to turn_done.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/agent.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/log/log.h"

namespace {

using namespace pelmo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::shared_ptr<agent::Agent> MakeAgent(bool memory, const fs::path& dir) {
  providers::RegisterAll();
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "mock";
  p.type = "mock";
  cfg->providers.push_back(p);
  cfg->agent.default_model = "bench";
  cfg->memory.enable = memory;
  cfg->memory.user_path = (dir / "user").string();
  cfg->memory.project_path = (dir / "project").string();
  agent::Options o;
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, "mock"));
  o.tool_reg = tools::NewRegistry();
  o.cwd = dir.string();
  return *agent::Agent::New(std::move(o));
}

std::vector<llm::Message> History(int messages) {
  std::vector<llm::Message> h;
  for (int i = 0; i < messages; ++i) {
    h.push_back({i % 2 == 0 ? llm::kRoleUser : llm::kRoleAssistant,
                 {llm::ContentBlock::OfText("message " + std::to_string(i) + " with some ordinary text in it")},
                 false});
  }
  return h;
}

struct Figures {
  double median_us, p99_us;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

Figures TurnDone(bool memory, int runs, const fs::path& dir) {
  auto a = MakeAgent(memory, dir);
  const auto history = History(400);
  std::vector<double> us;
  for (int i = 0; i < runs + 20; ++i) {
    a->ReplaceHistory(history);
    const auto t0 = Clock::now();
    auto ch = a->Run(kit::Context::Background(), agent::Input{"how do we build and test this project today?"});
    for (;;) {
      auto ev = (*ch)->Recv(kit::Context::Background());
      if (!ev.ok()) break;
      if (ev.value->type == agent::EventType::kTurnDone) {
        if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    while (a->Busy()) std::this_thread::yield();
  }
  a->Close(kit::Context::Background());
  return Summarise(us);
}

Figures QueueOnly(int runs, const fs::path& dir) {
  auto a = MakeAgent(true, dir);
  a->ReplaceHistory(History(400));
  const std::string user = "how do we build and test this project today?";
  const std::string reply = "Run make, then ctest; the build folder is build/.";
  std::vector<double> us;
  while (static_cast<int>(us.size()) < runs) {
    const auto t0 = Clock::now();
    const bool taken = a->QueueExtraction(user, reply);
    const auto t1 = Clock::now();
    if (taken) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Time for the worker to take it, so the next call finds room.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  a->Close(kit::Context::Background());
  return Summarise(us);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  (void)log::Init(log::Level::kWarn, "", true, false);
  const fs::path dir = fs::temp_directory_path() / ("memextract-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Figures off = TurnDone(false, runs, dir / "off");
  const Figures on = TurnDone(true, runs, dir / "on");
  const Figures q = QueueOnly(runs, dir / "queue");
  std::printf("turn_done, memory off:  median %.1f us  p99 %.1f us  (%d turns, 400-message history)\n", off.median_us,
              off.p99_us, runs);
  std::printf("turn_done, memory on:   median %.1f us  p99 %.1f us\n", on.median_us, on.p99_us);
  std::printf("added to turn_done:     median %.1f us\n", on.median_us - off.median_us);
  std::printf("QueueExtraction alone:  median %.2f us  p99 %.2f us  (goal: under 100 us)\n", q.median_us, q.p99_us);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
