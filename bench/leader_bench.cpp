// A 20-task leader run with a model that answers at once, against the real
// workloom (started here on a free loopback port): round 1 adds 20 tasks
// and runs 10 of them synchronously and 10 in the background (--background),
// waking on their completion; round 2 gives the final reply. Each worker writes its
// deliverable with the real write_file. Prints the wall time of the run and
// the share of it spent in task-tree calls (each a process of the workloom
// tool, or a detail request), medians over the runs; never part of the
// test run.
//
//   leader_bench [--workloom PATH] [--runs N] [--background N (of 20; default 10)]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/llm/registry.h"
#include "pkg/platform/process.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/workloom/workloom.h"

namespace pelmo {
namespace {

using Clock = std::chrono::steady_clock;
// The plan, the limit on --background and the printed summary all follow this number.
constexpr int kTasks = 20;
// How many of the tasks run in the background (--background N).
int g_background = 10;

// Leader calls get the plan of their round; worker calls a write_file of
// the deliverable the prompt names, then "DONE".
class InstantModel final : public llm::Client {
 public:
  // Decides from the request alone and keeps nothing between calls, so the leader and workers
  // running at the same time can be served in any order.
  errs::Result<llm::Stream> ChatStream(const kit::Context&, const llm::ChatRequest& req) override {
    std::string text;
    bool answered = false;
    for (const auto& m : req.messages) {
      for (const auto& b : m.content) {
        text += b.text.str();
        // A tool result anywhere in the messages means the worker has already made its write_file
        // call, so its next answer ends the task instead of writing again.
        answered = answered || b.tool_result.has_value();
      }
    }
    if (req.call_kind == llm::kCallLeader) {
      // The round marker must match the leader prompt character for character. If it did not,
      // round 1 would get the closing plan as well and the bench would time a run without any
      // tasks.
      return Text(text.find("(第 1 轮)") != std::string::npos ? FirstPlan() : "<plan><done>finished</done></plan>");
    }
    if (answered) return Text("DONE");
    // Has to equal the worker prompt's wording exactly, including the line break and the two
    // spaces, as the path is taken from right behind it.
    const std::string marker = "完成后,把交付内容写到这个文件:\n  ";
    const size_t at = text.find(marker) + marker.size();
    // Takes the rest of that line: with "out/a.md" followed by a line break, path is "out/a.md".
    // When no line break follows, the count is large enough to reach the end of the text.
    const std::string path = text.substr(at, text.find('\n', at) - at);
    // One tool call as a stream: start, the complete arguments in a single delta, and end, tied
    // together by the same id, then a finish whose reason says that a tool is to be run. Every
    // worker can use the id "c1" because each makes only this one call.
    llm::StreamEvent start, delta, end, fin;
    start.type = llm::StreamEventType::kToolCallStart;
    start.tool_call_id = "c1";
    start.tool_call_name = "write_file";
    delta.type = llm::StreamEventType::kToolCallDelta;
    delta.tool_call_id = "c1";
    delta.tool_call_delta = nlohmann::json{{"path", path}, {"content", "deliverable\n"}}.dump();
    end.type = llm::StreamEventType::kToolCallEnd;
    end.tool_call_id = "c1";
    fin.type = llm::StreamEventType::kFinish;
    fin.finish_reason = llm::FinishReason::kToolCalls;
    return llm::Stream::FromEvents({start, delta, end, fin});
  }
  std::string Name() const override { return "instant"; }
  std::string Type() const override { return "instant"; }

 private:
  static llm::Stream Text(std::string t) {
    llm::StreamEvent ev, fin;
    ev.type = llm::StreamEventType::kTextDelta;
    ev.text = std::move(t);
    fin.type = llm::StreamEventType::kFinish;
    fin.finish_reason = llm::FinishReason::kStop;
    return llm::Stream::FromEvents({ev, fin});
  }
  // All adds come before the first run, so the ids "#t0" to "#t19" exist by the time a run refers
  // to them.
  static std::string FirstPlan() {
    std::string p = "<plan>";
    for (int i = 0; i < kTasks; ++i) p += fmt::format(R"(<add id="#t{0}"><name>task {0}</name></add>)", i);
    for (int i = 0; i < kTasks; ++i) {
      // The lowest numbers go to the background: with g_background = 10, t0 to t9 carry the
      // attribute and t10 to t19 run synchronously.
      p += fmt::format(R"(<run id="#t{}"{}/>)", i, i < g_background ? R"( background="true")" : "");
    }
    // The wakeup is what brings on round 2 after the background tasks; it is sent even when
    // --background is 0.
    return p + R"(<wakeup on_bg_done="true"/></plan>)";
  }
};

// Times every call of the tree it wraps.
class TimedTree final : public workloom::TaskTree {
 public:
  explicit TimedTree(std::shared_ptr<workloom::TaskTree> inner) : in_(std::move(inner)) {}
  // Runs the call and returns its result unchanged, counting failed calls like successful ones.
  // Calls may overlap, hence the atomics, and each adds its full length: two calls of 5 ms at the
  // same moment add 10 ms.
  template <typename F>
  auto Time(F&& f) {
    const auto t0 = Clock::now();
    auto r = f();
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++calls;
    return r;
  }
  errs::Result<workloom::Task> Create(const kit::Context& c, const std::string& n, int64_t p, const std::string& d,
                                      const std::string& s, const workloom::Extra& e) override {
    return Time([&] { return in_->Create(c, n, p, d, s, e); });
  }
  errs::Result<workloom::Task> Update(const kit::Context& c, int64_t id, const std::string& n, const std::string& d,
                                      const std::string& s, const std::string& sum,
                                      const workloom::Extra& e) override {
    return Time([&] { return in_->Update(c, id, n, d, s, sum, e); });
  }
  errs::Status SetStatus(const kit::Context& c, int64_t id, const std::string& s, const std::string& n) override {
    return Time([&] { return in_->SetStatus(c, id, s, n); });
  }
  errs::Result<std::vector<workloom::Task>> Query(const kit::Context& c, const workloom::QueryOptions& q) override {
    return Time([&] { return in_->Query(c, q); });
  }
  errs::Result<workloom::Task> Detail(const kit::Context& c, int64_t id) override {
    return Time([&] { return in_->Detail(c, id); });
  }
  // Main reads both counters once the leader's event channel has ended. They are never reset, so
  // each run needs a tree of its own.
  std::atomic<int64_t> ns{0};
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<workloom::TaskTree> in_;
};

// Waits up to 20 seconds for a line break and returns all that was read, which may go past that
// break. On a timeout or an early end the text is partial or empty, so the caller has to check it.
std::string ReadLine(int fd) {
  std::string line;
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop look at its deadline again even if the child prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the child closed its output, usually by exiting, so waiting longer would bring
    // nothing.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// For an even count this is the upper of the two middle values: four samples give the third. The
// vector must not be empty, which holds here because at least one run is made.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  std::string bin = WORKLOOM_BIN;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--workloom") bin = argv[i + 1];
    // A value that is not a number reads as 0 and is raised to 1, which keeps Median from seeing
    // an empty vector.
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    // The bounds keep kTasks - g_background from going negative in the summary. FirstPlan reads
    // the value, so it has to be set before the first run.
    if (a == "--background") g_background = std::clamp(std::atoi(argv[i + 1]), 0, kTasks);
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("pelmo-leader-bench-{}", ::getpid());
  fs::create_directories(dir / "work");
  platform::SpawnOptions so;
  // Port 0 lets the kernel pick a free port, so the address is known only from the line the server
  // prints.
  so.argv = {bin, "serve", "--dir", (dir / "data").string(), "--listen", "127.0.0.1:0"};
  // Must equal the token given to each client below.
  so.env_overrides = {{"WORKLOOM_TOKEN", "bench-token"}};
  so.out = platform::Stdio::Pipe();
  auto serve = platform::Spawn(so);
  if (!serve) {
    std::fprintf(stderr, "start workloom: %s\n", serve.error().Text().c_str());
    return 1;
  }
  const std::string line = ReadLine((*serve)->stdout_fd());
  const std::string prefix = "workloom serving ";
  // Searching backwards from position 0 tests only the start of the line. The empty text of a
  // timeout fails here too.
  if (line.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "workloom did not start: %s\n", line.c_str());
    return 1;
  }
  // Cuts at the first space or line break after the prefix: "workloom serving HOST:PORT more"
  // gives "HOST:PORT".
  const std::string server = line.substr(prefix.size(), line.find_first_of(" \n", prefix.size()) - prefix.size());

  llm::RegisterFactory("instant", [](config::ProviderConfig) -> errs::Result<std::shared_ptr<llm::Client>> {
    return std::shared_ptr<llm::Client>(std::make_shared<InstantModel>());
  });
  auto cfg = std::make_shared<config::Config>();
  config::ProviderConfig p;
  p.name = "instant";
  p.type = "instant";
  cfg->providers.push_back(p);
  cfg->agent.default_provider = "instant";
  cfg->agent.default_model = "m";
  auto tools = tools::NewRegistry();
  // The only tool registered, and the only one InstantModel calls.
  tools->Register(std::make_shared<tools::builtin::WriteFileTool>());
  agent::Options o;
  o.config = cfg;
  o.llm_reg = std::make_shared<llm::Registry>(llm::NewRegistry(cfg->providers, "instant"));
  o.tool_reg = tools;
  o.cwd = (dir / "work").string();
  // Workers as the session entry builds them, without a bundle.
  o.sub_agent_factory = [](const agent::SubAgentSeed& seed) -> errs::Result<std::shared_ptr<agent::Agent>> {
    // A worker shares the parent's registries, so its model is InstantModel again and its
    // write_file the one registered above; the mode and step limit come from the seed.
    agent::Options w;
    w.config = seed.parent->config;
    w.llm_reg = seed.parent->llm_reg;
    w.tool_reg = seed.parent->tool_reg;
    w.cwd = seed.parent->cwd;
    w.mode = seed.mode;
    w.max_loop_steps = seed.max_loop_steps;
    return agent::Agent::New(std::move(w));
  };
  auto host = agent::Agent::New(std::move(o));
  if (!host) {
    std::fprintf(stderr, "agent: %s\n", host.error().Text().c_str());
    return 1;
  }

  std::vector<double> wall_ms, tree_ms, share, calls;
  // Each run gets a new client, root task and timed tree, so its counters start at zero. The
  // server and the host agent serve all runs, so tasks of earlier runs are still in the server's
  // data.
  for (int r = 0; r < runs; ++r) {
    workloom::Client::Options co;
    co.server = server;
    co.token = "bench-token";
    co.binary_path = bin;
    auto client = std::make_shared<workloom::Client>(co);
    // Made through the bare client and before t0, so creating the root counts neither as wall time
    // nor as a tree call.
    auto root = client->Create(kit::Context::Background(), fmt::format("bench root {}", r), 0, "", "", {});
    if (!root) {
      std::fprintf(stderr, "root: %s\n", root.error().Text().c_str());
      return 1;
    }
    auto timed = std::make_shared<TimedTree>(client);
    agent::LeaderOpts lo;
    lo.root_task_id = root->id;
    lo.user_goal = "benchmark";
    lo.workloom = timed;
    const auto t0 = Clock::now();
    auto ch = (*host)->RunLeader(kit::Context::Background(), lo);
    std::string last;
    for (;;) {
      auto ev = ch->Recv(kit::Context::Background());
      if (!ev.ok()) break;
      // Only the last event is kept, since how the run ended is all that matters. Error text is
      // appended to the name, so an event that carries an error cannot pass the comparison with
      // "final" below.
      last = std::string(agent::LeaderEventTypeName(ev.value->type));
      if (ev.value->err) last += ": " + ev.value->err->Text();
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (last != "final") {
      std::fprintf(stderr, "run %d ended with %s\n", r, last.c_str());
      return 1;
    }
    wall_ms.push_back(wall);
    tree_ms.push_back(static_cast<double>(timed->ns.load()) / 1e6);
    // Summed call time against wall time: 300 ms of overlapping calls in a run of 200 ms gives
    // 150.
    share.push_back(100.0 * static_cast<double>(timed->ns.load()) / 1e6 / wall);
    calls.push_back(timed->calls.load());
  }
  std::printf("leader run, %d tasks (%d sync, %d background), instant model, real workloom, %d runs (medians):\n",
              kTasks, kTasks - g_background, g_background, runs);
  std::printf("  wall time                 %8.1f ms\n", Median(wall_ms));
  // The time per call is the ratio of two medians, which may come from different runs.
  std::printf("  in workloom calls (sum)   %8.1f ms over %.0f calls (%.2f ms each)\n", Median(tree_ms), Median(calls),
              Median(tree_ms) / Median(calls));
  std::printf("  share of wall time        %8.1f %%  (background calls overlap, so the sum may pass the wall)\n",
              Median(share));
  (*serve)->Terminate(std::chrono::seconds(2));
  // A failed cleanup is ignored, so it does not change the exit code of a finished bench.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace pelmo

int main(int argc, char** argv) { return pelmo::Main(argc, argv); }
