// Turn indexing as the user sees it, and past-session search latency.
//
// 1. Overhead per turn: an agent whose model answers at once (in process);
//    the time from the stream's last event to the turn's turn_done event,
//    over many turns, without a history daemon, with the real mnemor, and
//    with that mnemor stopped (SIGSTOP), when every record waits on it.
// 2. search_sessions over 10k turns of the bilingual synthetic history
//    (history_corpus.h) indexed into the real mnemor: the tool's whole call.
//
//   history_bench --mnemor build/cmd/pelmo/mnemor [--turns 200] [--indexed 10000]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/history_corpus.h"
#include "pkg/agent/agent.h"
#include "pkg/compose/bundle.h"
#include "pkg/agent/skill_sections.h"
#include "pkg/agent/turn_index.h"
#include "pkg/config/config.h"
#include "pkg/llm/client.h"
#include "pkg/llm/registry.h"
#include "pkg/sessionclient/client.h"
#include "pkg/tools/history/session_tools.h"
#include "pkg/tools/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pelmo;

// Steady-clock time at which the latest main answer finished streaming. The stream callback writes
// it and TurnOverheads reads it, so it is atomic in case the two run on different threads. One
// slot is enough because turns don't overlap: the loop waits until the agent is no longer Busy
// before starting the next.
std::atomic<int64_t> g_last_token_ns{0};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Answers every request at once; notes when the last event of a stream left.
class InstantClient final : public llm::Client {
 public:
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override {
    // Keyword and skill-prediction requests are side calls, told apart by their system prompt.
    // They get a short word list and leave g_last_token_ns alone; if they set it, one that ended
    // after the main answer would move the start mark forward and shrink the measured overhead.
    const bool main = req.system != agent::kKeywordSystem && req.system != agent::kSkillPredictSystem;
    return llm::Stream::Start(ctx, [main](const kit::Context& sctx, llm::EventChannel& out) {
      llm::StreamEvent text;
      text.type = llm::StreamEventType::kTextDelta;
      text.text = main ? "Use a connection pool of 20." : "database, pool";
      (void)out.Send(sctx, text);
      llm::StreamEvent fin;
      fin.type = llm::StreamEventType::kFinish;
      fin.finish_reason = llm::FinishReason::kStop;
      (void)out.Send(sctx, fin);
      if (main) g_last_token_ns = NowNs();
    });
  }
  std::string Name() const override { return "instant"; }
  std::string Type() const override { return "instant"; }
};

// Runs all turns through one new agent and returns a sample in milliseconds for each turn_done
// event seen. A null client is the case without a daemon. The agent takes over the pointer it is
// given, so a caller that needs the client afterwards passes a copy. Failing to build the agent or
// to start a turn ends the process.
std::vector<double> TurnOverheads(const std::shared_ptr<config::Config>& cfg, const std::string& cwd,
                                  std::shared_ptr<sessionclient::Client> client, int turns) {
  agent::Options o;
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, cfg->agent.default_provider));
  o.tool_reg = tools::NewRegistry();
  o.cwd = cwd;
  o.session_client = std::move(client);
  auto a = agent::Agent::New(std::move(o));
  if (!a) {
    std::fprintf(stderr, "agent: %s\n", a.error().Text().c_str());
    std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < turns; ++i) {
    // The turn number makes each question differ from the one before.
    auto ch = (*a)->Run(kit::Context::Background(), agent::Input{"how do I size the database pool? " + std::to_string(i)});
    if (!ch) std::exit(1);
    for (;;) {
      // Any result that is not ok ends this turn's loop, so a turn that never reports turn_done
      // adds no sample and the n printed by Report falls below the turns asked for.
      auto r = (*ch)->RecvFor(std::chrono::seconds(60));
      if (!r.ok()) break;
      if (r.value->type == agent::EventType::kTurnDone) {
        // With the mark at 5,000,000 ns and turn_done seen at 5,250,000 ns the sample is 0.25 ms.
        // The loop goes on reading afterwards, until the channel gives no more events.
        ms.push_back(static_cast<double>(NowNs() - g_last_token_ns.load()) / 1e6);
      }
    }
    while ((*a)->Busy()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Close gets a context that expires after 200 ms, since the agent may be closed while mnemor is
  // stopped and cannot answer.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::milliseconds(200));
  (*a)->Close(ctx);
  cancel();
  return ms;
}

// The samples may come in any order: Percentile sorts a copy of its own.
void Report(const char* what, const std::vector<double>& v) {
  std::printf("%-44s n=%-5zu p50=%.3f ms  p95=%.3f ms  p99=%.3f ms\n", what, v.size(), bench::Percentile(v, 0.5),
              bench::Percentile(v, 0.95), bench::Percentile(v, 0.99));
}

// A missing file reads as empty text, which does not parse, so it ends in the catch like malformed
// JSON or an absent pid does; the caller gets nullopt and skips its signal.
std::optional<pid_t> DaemonPid(const fs::path& home) {
  try {
    std::ifstream in(home / ".pelmo" / "mnemor.pid");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str()).at("pid").get<pid_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mnemor;
  int turns = 200;
  int indexed = 10000;
  // Words are read in pairs, so an option without a value at the end is ignored, as is a pair with
  // an unknown name: "--mnemor P --turns" keeps 200 turns.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mnemor") mnemor = argv[i + 1];
    if (k == "--turns") turns = std::atoi(argv[i + 1]);
    if (k == "--indexed") indexed = std::atoi(argv[i + 1]);
  }
  if (mnemor.empty()) {
    std::fprintf(stderr, "usage: history_bench --mnemor PATH [--turns N] [--indexed N]\n");
    return 2;
  }
  // The pid in the name keeps two benches running at once apart. HOME is pointed into this tree
  // before the client is made, and DaemonPid is later given the same home, so the two must stay in
  // step.
  const fs::path root = fs::temp_directory_path() / ("history-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "proj");
  ::setenv("HOME", (root / "home").c_str(), 1);
  const std::string cwd = (root / "proj").string();

  // This must come before TurnOverheads builds its registry, where the provider of type "instant"
  // is looked up.
  llm::RegisterFactory("instant", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<llm::Client>> {
    return std::shared_ptr<llm::Client>(std::make_shared<InstantClient>());
  });
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "main";
  p.type = "instant";
  cfg->providers.push_back(p);
  cfg->agent.default_provider = "main";
  cfg->agent.default_model = "m";

  compose::BuildOptions bo;
  bo.daemon_binary = mnemor;
  auto client = compose::EnsureSessionClient(cwd, bo);
  if (!client) {
    std::fprintf(stderr, "mnemor: %s\n", client.error().Text().c_str());
    return 1;
  }
  // Both agents that index, the search tool and this function share the one client, so ownership
  // moves to a shared pointer.
  std::shared_ptr<sessionclient::Client> shared(std::move(*client));

  std::printf("== last model token to turn_done (%d turns each)\n", turns);
  Report("no history daemon", TurnOverheads(cfg, cwd, nullptr, turns));
  Report("real mnemor (indexing every turn)", TurnOverheads(cfg, cwd, shared, turns));
  // Without a pid this case is left out. The daemon is resumed straight after the measurement
  // because the indexing below needs its answers.
  if (auto pid = DaemonPid(root / "home")) {
    ::kill(*pid, SIGSTOP);
    // At most 64 records wait; the rest are dropped and logged.
    Report("mnemor stopped (SIGSTOP)", TurnOverheads(cfg, cwd, shared, turns));
    ::kill(*pid, SIGCONT);
  }

  std::printf("== search_sessions over %d indexed turns\n", indexed);
  // One generator feeds first the turns and then the queries, so the query words repeat only when
  // --indexed is the same as well.
  std::mt19937_64 rng(42);
  const bench::Zipf en(bench::kEn), zh(bench::kZh);
  const auto start = Clock::now();
  for (int64_t n = 0; n < indexed; ++n) {
    auto rec = bench::MakeTurn(n, rng, en, zh);
    // Drops the eight characters of "session-", so "session-3" becomes "bench3".
    rec.session_id = "bench" + rec.session_id.substr(8);  // a well-formed id
    // The first failure ends the bench, because latencies over a partly filled index would not
    // compare with other runs.
    if (auto st = shared->IndexTurn(kit::Context::Background(), rec); !st) {
      std::fprintf(stderr, "index: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  std::printf("indexed in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  tools::builtin::SearchSessionsTool tool;
  tools::ExecEnv env;
  env.cwd = cwd;
  env.session_index_get = [shared] { return shared; };
  for (const auto& kind : bench::Queries(40, rng)) {
    std::vector<double> ms;
    for (const auto& q : kind.texts) {
      const auto t0 = Clock::now();
      // The JSON argument is built inside the timed span, after t0 is taken.
      auto r = tool.Execute(kit::Context::Background(), nlohmann::json{{"query", q}}.dump(), env);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // A call can fail in two ways, as an error in place of a result or as a result marked
      // is_error; either would make the latency meaningless.
      if (!r || r->is_error) {
        std::fprintf(stderr, "search %s: %s\n", q.c_str(), r ? r->Text().c_str() : r.error().Text().c_str());
        return 1;
      }
    }
    Report(kind.name, ms);
  }
  shared->Close();
  // The pid has to be read before remove_all deletes the file that holds it.
  if (auto pid = DaemonPid(root / "home")) ::kill(*pid, SIGTERM);
  // With an error code, remove_all reports a failed removal instead of throwing, and the bench
  // still returns 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
