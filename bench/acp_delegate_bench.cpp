// acp_delegate_bench --pelmo PATH [-n RUNS]
// Delegation to an external ACP agent that is a second `pelmo acp`, with a
// loopback fake model that answers every request at once:
//   - child start: from spawning `pelmo acp` to its answer to initialize
//     (fresh process each run);
//   - one delegated turn once the child runs (session/new, session/prompt,
//     the child's one-reply turn, the answer collected), through the client
//     the <server>_task tool uses;
//   - one local sub-agent turn on the same fake model (the parent agent's
//     SpawnSubAgent), and the latency the delegation adds over it.
// Prints min/median/max; never part of the test run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/stats.h"
#include "pkg/acpclient/client.h"
#include "pkg/agent/agent.h"
#include "pkg/compose/session.h"
#include "pkg/jsonrpc/child.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/log/log.h"
#include "pkg/sessionproto/pidfile.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using pelmo::bench::Median;

// Sorts its own copy of the samples, so `delegated` and `local` keep their order for the medians
// taken at the end. At least one sample is required.
void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-42s min %8.2f  median %8.2f  max %8.2f ms (%zu runs)\n", what, v.front(), Median(v), v.back(),
              v.size());
}

// Builds the complete reply for one model request. The turns measured below compare the answer
// with "ok", so this text and those checks must change together.
Reply Instant() {
  Reply r = Reply::Stream();
  r.Data(ev::Content("ok")).Data(ev::Finish("stop")).Data(ev::Usage(10, 1)).Done();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelmo;
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) pelmo = argv[++i];
    else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  if (pelmo.empty() || runs < 1) {
    std::fprintf(stderr, "usage: acp_delegate_bench --pelmo PATH [-n RUNS]\n");
    return 2;
  }
  // The children start in the scratch work directory, and one section moves this process there
  // too, so a relative path would no longer lead to the program.
  pelmo = fs::absolute(pelmo).string();
  (void)pelmo::log::Init(pelmo::log::Level::kWarn, "", true, false);
  FakeVendor vendor;
  // Answers any number of requests alike, so the extra model calls a turn may make need no
  // scripting.
  vendor.SetResponder([](const RecordedRequest&) { return Instant(); });

  const fs::path root = fs::temp_directory_path() / fmt::format("acp-delegate-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work";
  for (const auto& d : {home / ".pelmo", work}) fs::create_directories(d);
  // The stream is a temporary that is flushed and closed at the end of this statement, so the file
  // is complete before the first child reads it.
  std::ofstream(home / ".pelmo" / "config.toml") << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"instant\"\nfallback_models = []\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-bench\"\n"
      "models = [\"instant\"]\n",
      vendor.BaseURL());
  const std::map<std::string, std::string> child_env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"TERM", "dumb"}};

  // ---- child start: spawn to the initialize answer ----
  {
    std::vector<double> start;
    // Starting a process is slow, so a third of the runs is used but at least five: 30 runs give
    // 10 starts, 9 runs give 5.
    for (int i = 0; i < std::max(5, runs / 3); ++i) {
      pelmo::platform::SpawnOptions so;
      so.argv = {pelmo, "acp"};
      so.dir = work.string();
      // The child sees only `child_env`. Its HOME is the scratch home, so it reads the
      // configuration written above and not the user's own.
      so.inherit_env = false;
      so.env_overrides = child_env;
      // Taken before Spawn, so creating the process is part of the figure along with the
      // initialize round trip.
      const auto t0 = Clock::now();
      auto peer = pelmo::jsonrpc::ChildPeer::Spawn(so, {}, nullptr);
      if (!peer) {
        std::fprintf(stderr, "start: %s\n", peer.error().Text().c_str());
        return 1;
      }
      auto r = (*peer)->conn().Request(
          pelmo::kit::Context::Background(), "initialize",
          R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}})");
      const auto t1 = Clock::now();
      if (!r || r->error) {
        std::fprintf(stderr, "initialize failed\n");
        return 1;
      }
      start.push_back(Ms(t1 - t0));
      // Only the first child is used for the breakdown. Its start time is already recorded, so the
      // extra requests do not change that figure.
      if (i == 0) {
        // Where a delegated turn's time goes, on a running child.
        std::vector<double> news, prompts;
        // Each pass opens a new session, so every sampled prompt is the first of its session, as
        // the session/new before it shows.
        for (int k = 0; k < runs; ++k) {
          const auto a = Clock::now();
          auto n = (*peer)->conn().Request(pelmo::kit::Context::Background(), "session/new",
                                           json{{"cwd", work.string()}, {"mcpServers", json::array()}}.dump());
          // This reading ends the session/new sample and begins the session/prompt one, so the
          // second also contains the error check and the parsing of the session id, both small
          // beside a round trip.
          const auto b = Clock::now();
          if (!n || n->error) return 1;
          const std::string sid = json::parse(n->result).value("sessionId", "");
          auto pr = (*peer)->conn().Request(
              pelmo::kit::Context::Background(), "session/prompt",
              json{{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "hello"}}})}}.dump());
          const auto c = Clock::now();
          if (!pr || pr->error) return 1;
          news.push_back(Ms(b - a));
          prompts.push_back(Ms(c - b));
          // Done once, after the samples of this pass are stored. Set against the first-prompt
          // figures, it shows what a turn costs when the session already exists; the difference of
          // the two request counts tells how many model calls it took.
          if (k == 0) {
            const size_t before = vendor.RequestCount();
            const auto d = Clock::now();
            auto again = (*peer)->conn().Request(
                pelmo::kit::Context::Background(), "session/prompt",
                json{{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", "again"}}})}}.dump());
            std::printf("  a second prompt in the same session: %.2f ms, %zu model requests\n", Ms(Clock::now() - d),
                        vendor.RequestCount() - before);
          }
        }
        Print("  of which session/new", news);
        Print("  of which session/prompt", prompts);
      }
      (*peer)->Stop(std::chrono::milliseconds(2000));
    }
    Print("child start (spawn to initialize answer)", start);
  }

  // ---- one delegated turn once the child runs ----
  std::vector<double> delegated;
  {
    // The agent starts in our working directory and keeps its state there.
    const fs::path back = fs::current_path();
    fs::current_path(work);
    pelmo::acpclient::ServerSpec spec;
    spec.name = "bench";
    spec.command = pelmo;
    spec.args = {"acp"};
    spec.env = child_env;
    auto client = pelmo::acpclient::NewLazy(spec);
    pelmo::acpclient::PromptRequest req{work.string(), "hello", {}};
    // Three prompts that are not measured, so the cost of starting the child stays out of the
    // delegated figure. They also check the whole path early and print the cause if it does not
    // work.
    for (int i = 0; i < 3; ++i) {
      auto r = client->RunPrompt(pelmo::kit::Context::Background(), req);
      if (r.err || r.text != "ok") {
        std::fprintf(stderr, "warm-up prompt: %s / %s\n", r.err ? r.err->Text().c_str() : "", r.text.c_str());
        return 1;
      }
    }
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto r = client->RunPrompt(pelmo::kit::Context::Background(), req);
      const auto t1 = Clock::now();
      // A turn that failed or returned other text is not a valid sample, so the bench stops
      // instead of counting it.
      if (r.err || r.text != "ok") return 1;
      delegated.push_back(Ms(t1 - t0));
    }
    // Closed before the working directory is restored, so the client spends its whole life in
    // `work`.
    client->Close();
    fs::current_path(back);
    Print("delegated turn, child running", delegated);
  }

  // ---- one local sub-agent turn on the same model ----
  std::vector<double> local;
  {
    // The factory has to be registered under this type before the registry is built, as the
    // provider entry below refers to it by the same name.
    pelmo::llm::RegisterFactory(pelmo::providers::openai_chat::kType, pelmo::providers::openai_chat::New);
    auto cfg = std::make_shared<pelmo::config::Config>();
    pelmo::config::ProviderConfig p;
    p.name = "vendor";
    p.type = pelmo::providers::openai_chat::kType;
    // The same fake model and path that the child's configuration file names, so both kinds of
    // turn wait for the same replies and the difference lies in the delegation.
    p.base_url = vendor.BaseURL() + "/v1";
    p.api_key = "sk-bench";
    p.timeout_seconds = 30;
    cfg->providers.push_back(p);
    cfg->agent.default_provider = "vendor";
    cfg->agent.default_model = "instant";
    cfg->agent.sub_agent_timeout_seconds = 180;
    pelmo::agent::Options o;
    o.config = cfg;
    o.llm_reg = std::make_shared<pelmo::llm::Registry>(pelmo::llm::NewRegistry(cfg->providers, "vendor"));
    o.tool_reg = pelmo::tools::NewRegistry();
    o.cwd = work.string();
    o.sub_agent_factory = pelmo::compose::SubAgentSessions();
    // The options are moved into the agent, so `o` must not be used after this call.
    auto parent = pelmo::agent::Agent::New(std::move(o));
    if (!parent) return 1;
    pelmo::tools::SubAgentRequest req;
    req.prompt = "hello";
    req.kind = "bench";
    // The same number of unmeasured turns as on the delegated side, so first-use costs are left
    // out of both figures alike.
    for (int i = 0; i < 3; ++i) (*parent)->SpawnSubAgent(pelmo::kit::Context::Background(), req);
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto out = (*parent)->SpawnSubAgent(pelmo::kit::Context::Background(), req);
      const auto t1 = Clock::now();
      if (out.err) {
        std::fprintf(stderr, "sub-agent: %s\n", out.err->Text().c_str());
        return 1;
      }
      local.push_back(Ms(t1 - t0));
    }
    (*parent)->Close(pelmo::kit::Context::Background());
    Print("local sub-agent turn", local);
  }
  // This is the difference of two medians, not the median of paired differences: 12.0 ms delegated
  // and 2.5 ms local print 9.5 ms. Either set may have its outliers without moving it much.
  std::printf("added latency of delegation over a local sub-agent: median %.2f ms (goal < 50 ms; child start goal < 100 ms)\n",
              Median(delegated) - Median(local));

  // The children started a history daemon in the scratch home: end it.
  if (const auto daemon = pelmo::sessionproto::ReadPIDFile((home / ".pelmo" / "mnemor.pid").string())) {
    // Process 1 is the system's init, and kill gives 0 and negative values a wider meaning: 0
    // reaches the bench's own process group and -1 every process it may signal. A file with such a
    // number is therefore ignored.
    if (daemon->pid > 1) ::kill(static_cast<pid_t>(daemon->pid), SIGTERM);
  }
  // The scratch tree goes last, after the pid file in it has been read. The error code keeps a
  // failed removal from throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
