// agent_resume_bench: what one idle agent costs once it has resumed a long
// session (the 2 MB, 500-tool-result session of session_corpus.h), and how
// long saving and resuming that session take through the agent.
//
// A whole-process figure (resident memory), so a plain driver rather than a
// Google Benchmark: it prints the session file size, the median times of
// FileStore save and load, of Agent::New resuming the session and of the
// agent's own save, and the growth of VmRSS from just before the agent is
// made to just after (the snapshot used to write the file is freed first).
//
// Usage: agent_resume_bench [rounds]   (default 15)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/session_corpus.h"
#include "pkg/agent/agent.h"
#include "pkg/config/config.h"
#include "pkg/llm/registry.h"
#include "pkg/platform/dirs.h"
#include "pkg/session/session.h"
#include "pkg/tools/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

template <typename F>
double MedianMs(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path root = fs::temp_directory_path() / ("pelmo-agent-resume-bench-" + std::to_string(::getpid()));
  const fs::path cwd = root / "proj";
  fs::create_directories(cwd);
  pelmo::platform::SetUserConfigDir((root / "state").string());

  auto store = std::make_shared<pelmo::session::FileStore>((root / "state" / "projects").string());
  std::string id;
  size_t messages = 0;
  double save_ms = 0, load_ms = 0;
  {
    pelmo::session::Snapshot snap = pelmo::bench::MakeSession();
    snap.meta.cwd = cwd.string();
    id = snap.meta.session_id;
    messages = snap.messages.size();
    save_ms = MedianMs(rounds, [&] {
      if (!store->Save(snap)) std::abort();
    });
    load_ms = MedianMs(rounds, [&] {
      auto s = store->Load(cwd.string(), id);
      if (!s || s->messages.size() != messages) std::abort();
    });
  }
  const auto file_bytes = fs::file_size(store->SessionPath(cwd.string(), id));

  auto cfg = std::make_shared<pelmo::config::Config>();
  auto reg = std::make_shared<pelmo::llm::Registry>();
  auto tools = pelmo::tools::NewRegistry();
  auto make = [&] {
    pelmo::agent::Options o;
    o.config = cfg;
    o.llm_reg = reg;
    o.tool_reg = tools;
    o.cwd = cwd.string();
    o.session_id = id;
    o.sessions = store;
    auto a = pelmo::agent::Agent::New(std::move(o));
    if (!a || (*a)->MessageCount() != messages) std::abort();
    return std::move(*a);
  };
  // Warm up once (first-use allocations of the libraries), then measure.
  make().reset();
  const double resume_ms = MedianMs(rounds, [&] { make().reset(); });

  malloc_trim(0);
  const long before = RssKiB();
  auto agent = make();
  malloc_trim(0);
  const long after = RssKiB();
  const double persist_ms = MedianMs(rounds, [&] { agent->PersistSession(); });

  std::printf("session: %zu messages, file %.2f MB\n", messages, static_cast<double>(file_bytes) / 1e6);
  std::printf("FileStore save     median %8.2f ms\n", save_ms);
  std::printf("FileStore load     median %8.2f ms\n", load_ms);
  std::printf("Agent::New resume  median %8.2f ms\n", resume_ms);
  std::printf("Agent persist      median %8.2f ms\n", persist_ms);
  std::printf("idle agent RSS growth     %8.2f MB (VmRSS %.1f -> %.1f MB)\n", (after - before) / 1024.0,
              before / 1024.0, after / 1024.0);
  agent.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
