// Tokens sent per request over a scripted 200-turn session, without and with
// auto-compaction. Every turn the model reads a file (a 6 KB result) and
// answers; the vendor reports as input the estimate of what it was sent.
// With auto-compaction ("30%" of a 128,000-token window) the compactor drops
// every turn but the last two and the briefer writes a short recap.
//
//   compact_session_bench [turns]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/agent.h"
#include "pkg/llm/registry.h"
#include "pkg/tokens/tokens.h"
#include "pkg/tools/registry.h"

namespace pelmo {
namespace {

llm::StreamEvent Ev(llm::StreamEventType t, std::string text = {}) {
  llm::StreamEvent e;
  e.type = t;
  e.text = std::move(text);
  return e;
}

// Plays every model the agent calls, told apart by call kind and system prompt: the main model,
// the compactor, and the briefer for whatever is left. Only main calls are recorded, so the
// printed figures leave out the tokens that compaction itself spends.
class Vendor final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    std::vector<llm::StreamEvent> evs;
    int64_t sent = tokens::Estimate(req.system);
    for (const auto& m : req.messages) sent += agent::MessageTokens(m);
    if (req.call_kind == llm::kCallMain) {
      // Held to the end of this branch, so it guards calls_ as well as sent_.
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(sent);
      llm::StreamEvent u;
      u.type = llm::StreamEventType::kUsage;
      u.usage = llm::Usage{};
      u.usage->input_tokens = sent;
      evs.push_back(u);
      // The last message decides the answer: a tool result gets the closing text, anything else a
      // new read_file call. A turn that runs through therefore makes two requests, and 200 turns
      // make 400.
      const bool after_tool = !req.messages.empty() && req.messages.back().role == llm::kRoleTool;
      if (after_tool) {
        evs.push_back(Ev(llm::StreamEventType::kTextDelta, "The file holds the handler; nothing else to change."));
        llm::StreamEvent f;
        f.type = llm::StreamEventType::kFinish;
        f.finish_reason = llm::FinishReason::kStop;
        evs.push_back(f);
      } else {
        // The counter runs over the whole session, so no two calls share an id and each result can
        // be matched to its own call.
        const std::string id = "c" + std::to_string(++calls_);
        llm::StreamEvent s, d, e;
        s.type = llm::StreamEventType::kToolCallStart;
        s.tool_call_id = id;
        s.tool_call_name = "read_file";
        d.type = llm::StreamEventType::kToolCallDelta;
        d.tool_call_id = id;
        d.tool_call_delta = R"({"path":"handler.go"})";
        e.type = llm::StreamEventType::kToolCallEnd;
        e.tool_call_id = id;
        // Start, delta and end carry the same id and must stay in this order, with the finish
        // event after them.
        evs.insert(evs.end(), {s, d, e});
        llm::StreamEvent f;
        f.type = llm::StreamEventType::kFinish;
        f.finish_reason = llm::FinishReason::kToolCalls;
        evs.push_back(f);
      }
    } else if (req.system.rfind("You are the conversation compactor", 0) == 0) {
      // Drop every turn but the two newest.
      const std::string& table = req.messages.at(0).content.at(0).text;
      // Turn ids are read off the lines that begin with "t" and a digit, up to the first colon or
      // space: "t12: read it" gives "t12". Other lines, such as headings, are skipped.
      std::vector<std::string> ids;
      size_t start = 0;
      while (start < table.size()) {
        size_t nl = table.find('\n', start);
        // A last line without a newline still counts; start then moves past the end and the loop
        // stops.
        if (nl == std::string::npos) nl = table.size();
        const std::string line = table.substr(start, nl - start);
        if (line.size() > 1 && line[0] == 't' && line[1] >= '0' && line[1] <= '9') {
          ids.push_back(line.substr(0, line.find_first_of(": ")));
        }
        start = nl + 1;
      }
      std::string r = "<actions>";
      // Written as i + 2 < size because size() - 2 would wrap around for fewer than two ids. With
      // t1 to t5 it drops t1, t2 and t3; with two or fewer the action list stays empty. Keeping
      // the newest relies on the table listing turns oldest first.
      for (size_t i = 0; i + 2 < ids.size(); ++i) r += "<drop_turn id=\"" + ids[i] + "\"/>";
      r += "</actions>";
      evs.push_back(Ev(llm::StreamEventType::kTextDelta, r));
    } else {
      evs.push_back(Ev(llm::StreamEventType::kTextDelta,
                       "## Goal\nKeep the handler working\n## Key decisions\n-\n## Blockers\n-\n## Recent user prompts "
                       "(newest first, max 10)\n- \"read it\"\n## Done\n-\n## Open\n-\n<topic_name>Handler</topic_name>"));
    }
    // The events are captured by value, since the producer can still be running after this call
    // has returned and its locals are gone. A refused Send ends the stream early.
    return llm::Stream::Start(ctx, [evs](const kit::Context& sctx, llm::EventChannel& out) {
      for (const auto& e : evs) {
        if (!out.Send(sctx, e)) return;
      }
    });
  }
  std::string Name() const override { return "bench"; }
  std::string Type() const override { return "bench"; }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<int64_t> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> sent_;
  int calls_ = 0;
};

class ReadFile final : public tools::Tool, public tools::HasSafety {
 public:
  std::string Description() const override { return "read"; }
  errs::Result<tools::Result> Execute(const kit::Context&, std::string_view, tools::ExecEnv&) override {
    std::string body;
    // Stops at the first line that reaches 6,000 bytes, so the body is slightly longer: 157 lines,
    // 6,013 bytes. It is the same on every call, which keeps the two sessions comparable.
    for (int i = 0; body.size() < 6000; ++i) body += "line " + std::to_string(i) + ": if err != nil { return err }\n";
    return tools::TextResult(body);
  }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "read_file"; }
  tools::Safety GetSafety() const override { return tools::Safety::kReadOnly; }
};

// Runs one whole session with its own vendor, agent and scratch directory, then prints one line of
// figures.
void RunSession(int turns, bool auto_compact) {
  auto vendor = std::make_shared<Vendor>();
  static std::shared_ptr<Vendor> current;
  current = vendor;
  // The factory is registered once per process but reads current each time it is called. The
  // second session thus gets its own vendor; capturing the first one would add its requests to the
  // wrong record.
  static const bool once = [] {
    llm::RegisterFactory("bench", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<llm::Client>> {
      return std::shared_ptr<llm::Client>(current);
    });
    return true;
  }();
  (void)once;
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "bench";
  p.type = "bench";
  cfg->providers.push_back(p);
  cfg->agent.default_provider = "bench";
  cfg->agent.default_model = "m";
  auto reg = tools::NewRegistry();
  reg->Register(std::make_shared<ReadFile>());
  const std::string dir = (std::filesystem::temp_directory_path() / ("compact-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  agent::Options o;
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, "bench"));
  o.tool_reg = reg;
  o.cwd = dir;
  auto a = *agent::Agent::New(std::move(o));
  (void)a->SetModelContextWindow("bench", "m", 128000);
  // With the window set to 128,000 tokens above, 30% comes to 38,400.
  if (auto_compact) (void)a->SetAutoCompact("30%");
  for (int t = 0; t < turns; ++t) {
    auto ch = a->Run(kit::Context::Background(), agent::Input{"read it again " + std::to_string(t)});
    // The events themselves are not needed; a failed Recv marks the end of the turn. The wait that
    // follows lets background work finish before the next turn, so a compaction begun in one turn
    // does not race with the next request.
    for (;;) {
      auto r = (*ch)->Recv(kit::Context::Background());
      if (!r.ok()) break;
    }
    while (a->BackgroundRunning() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto sent = vendor->Sent();
  int64_t sum = 0, mx = 0;
  for (int64_t s : sent) {
    sum += s;
    mx = std::max(mx, s);
  }
  std::printf("%-22s turns=%d requests=%zu tokens/request mean=%lld max=%lld last=%lld total=%lld\n",
              auto_compact ? "auto-compaction 30%" : "no compaction", turns, sent.size(),
              static_cast<long long>(sent.empty() ? 0 : sum / static_cast<int64_t>(sent.size())),
              static_cast<long long>(mx), static_cast<long long>(sent.empty() ? 0 : sent.back()),
              static_cast<long long>(sum));
  // The agent goes before its working directory, so it is never left running in a deleted one.
  a.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmo

int main(int argc, char** argv) {
  // Text that is not a number reads as 0: no turn runs, and the empty checks in the printout avoid
  // a division by zero.
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  pelmo::RunSession(turns, false);
  pelmo::RunSession(turns, true);
  return 0;
}
