// Agent core figures:
//   TurnFirstEvent    Run to the first event of a turn (the "state" event),
//                     mock provider, nothing else in the way;
//   TurnEvents        events per second through a turn's channel: one turn
//                     whose model asks for 200 trivial tool calls (two events
//                     each) and then answers;
//   SinkThroughput    the turn channel alone, a streaming sender and a reader;
//   ShapeAndEstimate  one request's history shaping (CompressedSnapshot) plus
//                     a token estimate of the result, over a history of 500
//                     tool results (2 MB) and 2500 (10 MB), compression off
//                     and on; ShapeOnly without the estimate;
//                     ShapeAndCachedEstimate with the agent's remembered
//                     per-message estimates (what a step pays).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pkg/agent/agent.h"
#include "pkg/agent/event_sink.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/mock/mock.h"
#include "pkg/tokens/tokens.h"

namespace pelmo {
namespace {

using Clock = std::chrono::steady_clock;

class Noop final : public tools::Tool, public tools::HasSafety {
 public:
  std::string Description() const override { return "noop"; }
  errs::Result<tools::Result> Execute(const kit::Context&, std::string_view, tools::ExecEnv&) override {
    return tools::TextResult("ok");
  }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "noop"; }
  tools::Safety GetSafety() const override { return tools::Safety::kMutating; }
};

struct Setup {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<providers::mock::Client> mock;
};

Setup MakeAgent(bool compression) {
  providers::RegisterAll();
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "mock";
  p.type = "mock";
  cfg->providers.push_back(p);
  cfg->agent.default_model = "bench";
  cfg->compression.enable = compression;
  auto reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, "mock"));
  auto tools = tools::NewRegistry();
  tools->Register(std::make_shared<Noop>());
  agent::Options o;
  o.config = cfg;
  o.llm_reg = reg;
  o.tool_reg = tools;
  o.cwd = std::filesystem::temp_directory_path().string();
  Setup s;
  s.agent = *agent::Agent::New(std::move(o));
  s.mock = std::dynamic_pointer_cast<providers::mock::Client>(*reg->Get("mock"));
  return s;
}

void TurnFirstEvent(benchmark::State& state) {
  Setup s = MakeAgent(false);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto ch = s.agent->Run(kit::Context::Background(), agent::Input{"hi"});
    auto first = (*ch)->Recv(kit::Context::Background());
    const auto t1 = Clock::now();
    while ((*ch)->Recv(kit::Context::Background()).ok()) {
    }
    while (s.agent->Busy()) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(first);
    // The history grows by a turn each time; keep it small.
    s.agent->ReplaceHistory({});
  }
}
BENCHMARK(TurnFirstEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

void TurnEvents(benchmark::State& state) {
  Setup s = MakeAgent(false);
  int64_t events = 0;
  for (auto _ : state) {
    providers::mock::Script calls;
    for (int i = 0; i < 200; ++i) calls.tool_calls.push_back({"c" + std::to_string(i), "noop", config::JsonObject()});
    s.mock->PushScript(calls);
    s.mock->PushScript(providers::mock::Script{"done", "", {}, llm::FinishReason::kNone, {}, std::nullopt});
    auto ch = s.agent->Run(kit::Context::Background(), agent::Input{"go"});
    while ((*ch)->Recv(kit::Context::Background()).ok()) ++events;
    while (s.agent->Busy()) std::this_thread::yield();
    s.agent->ReplaceHistory({});
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(TurnEvents)->Unit(benchmark::kMillisecond);

void SinkThroughput(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    agent::EventSink sink;
    std::thread reader([&] {
      while (sink.channel()->Recv(kit::Context::Background()).ok()) {
      }
    });
    for (int i = 0; i < 100000; ++i) {
      agent::Event ev;
      ev.type = agent::EventType::kAssistantText;
      ev.text = "piece";
      (void)sink.EmitWait(kit::Context::Background(), std::move(ev));
    }
    sink.Close();
    reader.join();
    n += 100000;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(SinkThroughput)->Unit(benchmark::kMillisecond);

// A history of `results` tool exchanges whose results total `bytes`.
std::vector<llm::Message> History(int results, int64_t bytes) {
  std::vector<llm::Message> h;
  const size_t each = static_cast<size_t>(bytes / results);
  std::string body;
  for (size_t i = 0; body.size() < each; ++i) body += "line " + std::to_string(i) + " of some tool output text\n";
  body.resize(each);
  for (int i = 0; i < results; ++i) {
    if (i % 5 == 0) h.push_back({llm::kRoleUser, {llm::ContentBlock::OfText("please look at file " + std::to_string(i))}, false});
    const std::string id = "call_" + std::to_string(i);
    h.push_back({llm::kRoleAssistant,
                 {llm::ContentBlock::OfText("Reading it."),
                  llm::ContentBlock::OfToolUse({id, "read_file", R"({"path":"src/file)" + std::to_string(i) + R"(.cpp"})"})},
                 false});
    llm::ToolResultBlock r;
    r.tool_use_id = id;
    r.content.push_back(llm::ContentBlock::OfText(body));
    h.push_back({llm::kRoleTool, {llm::ContentBlock::OfToolResult(std::move(r))}, false});
  }
  h.push_back({llm::kRoleUser, {llm::ContentBlock::OfText("and now?")}, false});
  return h;
}

int64_t EstimateTokens(const std::vector<llm::Message>& msgs) {
  int64_t n = 0;
  for (const auto& m : msgs) {
    for (const auto& b : m.content) {
      n += tokens::Estimate(b.text);
      if (b.tool_use) n += tokens::Estimate(b.tool_use->input);
      if (b.tool_result) {
        for (const auto& c : b.tool_result->content) n += tokens::Estimate(c.text);
      }
    }
  }
  return n;
}

void ShapeAndEstimate(benchmark::State& state) {
  Setup s = MakeAgent(state.range(2) != 0);
  s.agent->ReplaceHistory(History(static_cast<int>(state.range(0)), state.range(1)));
  int64_t tokens = 0;
  for (auto _ : state) {
    auto shaped = s.agent->CompressedSnapshot();
    tokens = EstimateTokens(shaped);
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["est_tokens"] = static_cast<double>(tokens);
}
// The shaping alone, to tell its share from the estimate's.
void ShapeOnly(benchmark::State& state) {
  Setup s = MakeAgent(state.range(2) != 0);
  s.agent->ReplaceHistory(History(static_cast<int>(state.range(0)), state.range(1)));
  for (auto _ : state) {
    auto shaped = s.agent->CompressedSnapshot();
    benchmark::DoNotOptimize(shaped);
  }
}
BENCHMARK(ShapeOnly)
    ->ArgNames({"results", "bytes", "compress"})
    ->Args({500, 2 << 20, 0})
    ->Args({500, 2 << 20, 1})
    ->Args({2500, 10 << 20, 0})
    ->Unit(benchmark::kMillisecond);

// What a step pays with the agent's remembered per-message estimates: the
// shaping plus the history estimate once every stored message is known.
void ShapeAndCachedEstimate(benchmark::State& state) {
  Setup s = MakeAgent(state.range(2) != 0);
  s.agent->ReplaceHistory(History(static_cast<int>(state.range(0)), state.range(1)));
  int64_t tokens = s.agent->EstimateHistoryTokens();
  for (auto _ : state) {
    auto shaped = s.agent->CompressedSnapshot();
    tokens = s.agent->EstimateHistoryTokens();
    benchmark::DoNotOptimize(shaped);
  }
  state.counters["est_tokens"] = static_cast<double>(tokens);
}
BENCHMARK(ShapeAndCachedEstimate)
    ->ArgNames({"results", "bytes", "compress"})
    ->Args({500, 2 << 20, 0})
    ->Args({2500, 10 << 20, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(ShapeAndEstimate)
    ->ArgNames({"results", "bytes", "compress"})
    ->Args({500, 2 << 20, 0})
    ->Args({500, 2 << 20, 1})
    ->Args({2500, 10 << 20, 0})
    ->Args({2500, 10 << 20, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmo

BENCHMARK_MAIN();
