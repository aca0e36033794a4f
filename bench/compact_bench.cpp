// Context-management kernels:
//   RenderXML        the classifier's document of a conversation of N blocks
//                    (tool call, result, reply per turn; 5 MB at 2,000
//                    blocks), at the widest and a middle step of the ladder;
//   ParseStrict      a reply of N actions read by the strict XML reader;
//   ParseLenient     the same reply with a bare "&", read by the patterns;
//   LightInPlace     what a forced compaction does under the agent lock:
//                    light compression of a history of N MB plus the
//                    manifest sync.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/compact/actions.h"
#include "pkg/compact/render.h"
#include "pkg/compress/compress.h"
#include "pkg/manifest/manifest.h"

namespace pelmo {
namespace {

struct Conv {
  manifest::Persisted snap;
  std::unique_ptr<manifest::Manifest> live;
  std::vector<llm::Message> msgs;
};

// blocks/4 turns of: question, tool call, tool result of result_bytes, reply.
Conv MakeConv(int blocks, size_t result_bytes) {
  Conv c;
  auto m = std::make_unique<manifest::Manifest>();
  std::string body;
  for (size_t i = 0; body.size() < result_bytes; ++i) body += "line " + std::to_string(i) + ": func main() { x := a & b }\n";
  body.resize(result_bytes);
  for (int t = 1; t <= blocks / 4; ++t) {
    m->StartTurn();
    const std::string id = "call" + std::to_string(t);
    auto add = [&](llm::Message msg, const char* kind, const std::string& tuid) {
      c.msgs.push_back(std::move(msg));
      (void)m->AddBlock(kind, static_cast<int64_t>(c.msgs.size() - 1), 0, tuid);
    };
    add(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText("please read file " + std::to_string(t))}, false},
        manifest::kKindInput, "");
    add(llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfToolUse({id, "read_file", R"({"path":"a.go"})"})}, false},
        manifest::kKindTool, id);
    llm::ToolResultBlock r;
    r.tool_use_id = id;
    r.content = {llm::ContentBlock::OfText(body)};
    add(llm::Message{llm::kRoleTool, {llm::ContentBlock::OfToolResult(r)}, false}, manifest::kKindToolResult, id);
    add(llm::Message{llm::kRoleAssistant, {llm::ContentBlock::OfText("done with " + std::to_string(t))}, false},
        manifest::kKindReply, "");
  }
  c.snap = m->Snapshot();
  c.live = std::move(m);
  return c;
}

void RenderXML(benchmark::State& st) {
  const int blocks = static_cast<int>(st.range(0));
  const Conv c = MakeConv(blocks, 10000);  // 2,000 blocks: 500 results of 10 KB = 5 MB
  const compact::RenderSettings s{st.range(1), 0, false, c.snap.current};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string xml = compact::RenderXML(&c.snap, c.msgs, s);
    bytes = xml.size();
    benchmark::DoNotOptimize(xml);
  }
  st.counters["xml_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(blocks / 4) * 10000);
}
BENCHMARK(RenderXML)->Args({500, 65536})->Args({1000, 65536})->Args({2000, 65536})->Args({2000, 4096})
    ->Unit(benchmark::kMillisecond);

std::string Reply(int n, bool bare_amp) {
  std::string r = "<actions>\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i / 4 + 1) + ".tr1";
    switch (i % 4) {
      case 0: r += "<drop id=\"" + id + "\"/>\n"; break;
      case 1: r += "<summary id=\"" + id + "\" hint=\"keep the error line and the file paths\"/>\n"; break;
      case 2: r += "<keep id=\"" + id + "\"/>\n"; break;
      default: r += std::string("<pin label=\"decision\">use the cache ") + (bare_amp ? "& " : "and ") + "retry</pin>\n";
    }
  }
  return r + "</actions>\n";
}

void ParseStrict(benchmark::State& st) {
  const std::string reply = Reply(static_cast<int>(st.range(0)), false);
  for (auto _ : st) benchmark::DoNotOptimize(compact::ParseActions(reply));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(ParseStrict)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void ParseLenient(benchmark::State& st) {
  const std::string reply = Reply(static_cast<int>(st.range(0)), true);
  for (auto _ : st) benchmark::DoNotOptimize(compact::ParseActions(reply));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(ParseLenient)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void LightInPlace(benchmark::State& st) {
  const int mb = static_cast<int>(st.range(0));
  // 20 KB results: mb * 50 of them.
  Conv c = MakeConv(mb * 50 * 4, 20000);
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<llm::Message> history = c.msgs;
    auto m = manifest::Restore(c.snap);
    st.ResumeTiming();
    // As under the agent lock: the "before" copy for the dump, then the
    // stored history handed over.
    std::vector<llm::Message> before = history;
    compress::LightResult res = compress::LightWithReport(std::move(history), 4096, 6, nullptr);
    benchmark::DoNotOptimize(before);
    compress::SyncManifest(*m, res.report);
    benchmark::DoNotOptimize(res);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * mb * 1000000);
}
BENCHMARK(LightInPlace)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmo

BENCHMARK_MAIN();
