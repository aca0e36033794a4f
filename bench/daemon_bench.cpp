// daemon_bench --mnemor PATH [--starts N] [--max N] [--queries Q]
//
// The history daemon as a process, measured from outside:
//   - start-up: from starting mnemor (fresh home, so directories are made
//     and the dictionary loaded) until GET /health answers 200 on the port
//     of its pid file; min / median / max over N starts;
//   - one topic filled through the websocket with the synthetic history of
//     bench/history_corpus.h (the corpus store_bench uses, same seed) to 1k,
//     10k and 100k turns (or --max), one "index" frame at a time as pelmo
//     sends them: the index rate of each stage, then search latency p50 /
//     p99 (request sent to reply read) over Q "search" frames of each kind,
//     page 1 of 5;
//   - the round trip of a "ping" frame, the protocol's cost without a store;
//   - the daemon's peak resident memory (VmHWM) at the end, and its resident
//     memory right after start-up.
// Frames are encoded before the clock starts: the figures are the daemon's
// and the loopback's, not the client's JSON encoder's.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

#include "bench/daemon_driver.h"
#include "bench/history_corpus.h"
#include "pkg/kit/context.h"
#include "pkg/netkit/test_client.h"
#include "pkg/netkit/websocket.h"
#include "pkg/platform/process.h"
#include "pkg/sessionproto/records.h"

namespace {

namespace sp = pelmo::sessionproto;
using namespace pelmo::bench;  // the daemon driver and the synthetic history

constexpr char kTopic[] = "0123456789abcdef";

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int starts = 30;
  int64_t max_turns = 100000;
  int per_kind = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mnemor" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--max" && i + 1 < argc) {
      max_turns = std::atoll(argv[++i]);
    } else if (a == "--queries" && i + 1 < argc) {
      per_kind = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: daemon_bench --mnemor PATH [--starts N] [--max N] [--queries Q]\n");
      return 2;
    }
  }
  if (bin.empty()) {
    std::fprintf(stderr, "daemon_bench: --mnemor PATH is required\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "daemon-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;

  // ---- Start-up to healthy ----
  std::vector<double> start_ms;
  for (int i = 0; i < starts; ++i) {
    const fs::path home = root / ("start-" + std::to_string(i));
    fs::create_directories(home);
    Clock::time_point healthy;
    const auto t0 = Clock::now();
    Daemon d = StartDaemon(bin, home, &healthy);
    if (!d.proc) return 1;
    start_ms.push_back(Ms(healthy - t0));
    d.proc->Terminate(std::chrono::seconds(6));
    fs::remove_all(home);
  }
  std::sort(start_ms.begin(), start_ms.end());
  std::printf("start to healthy /health over %d starts (fresh home each): min %.1f ms, median %.1f ms, max %.1f ms\n\n",
              starts, start_ms.front(), Percentile(start_ms, 0.5), start_ms.back());

  // ---- Index and search through the websocket ----
  const fs::path home = root / "home";
  fs::create_directories(home);
  Daemon d = StartDaemon(bin, home, nullptr);
  if (!d.proc) return 1;
  const pid_t pid = d.proc->pid();
  const long rss_start = StatusKB(pid, "VmRSS");

  pelmo::netkit::WebSocketOptions wopts;
  wopts.read_limit = 4 << 20;
  wopts.handshake_headers = AuthHeaders(d);
  auto ws = pelmo::netkit::WebSocketClient::Dial(pelmo::kit::Context(),
                                                 "ws://127.0.0.1:" + std::to_string(d.port) + "/ws", wopts);
  if (!ws) {
    std::fprintf(stderr, "daemon_bench: dial: %s\n", ws.error().Text().c_str());
    return 1;
  }
  sp::Frame open;
  open.type = "open";
  open.id = "o";
  open.topic_id = kTopic;
  if (Ask(**ws, sp::EncodeFrame(open)).find("\"opened\"") == std::string::npos) {
    std::fprintf(stderr, "daemon_bench: open failed\n");
    return 1;
  }

  // The protocol's own cost: a "ping" answered by "pong", no store involved.
  {
    std::vector<double> ms;
    for (int i = 0; i < 2000; ++i) {
      const auto t = Clock::now();
      if (Ask(**ws, R"({"type":"ping"})") != R"({"type":"pong"})") {
        std::fprintf(stderr, "daemon_bench: ping failed\n");
        return 1;
      }
      ms.push_back(Ms(Clock::now() - t));
    }
    std::printf("ping round trip over 2000 frames: p50 %.3f ms, p99 %.3f ms\n\n", Percentile(ms, 0.5),
                Percentile(ms, 0.99));
  }

  std::mt19937_64 rng(20260131);
  const pelmo::bench::Zipf en(pelmo::bench::kEn), zh(pelmo::bench::kZh);
  std::vector<std::string> frames;
  frames.reserve(static_cast<size_t>(max_turns));
  size_t frame_bytes = 0;
  for (int64_t n = 0; n < max_turns; ++n) {
    sp::Frame f;
    f.type = "index";
    f.id = "i" + std::to_string(n);
    f.turn = pelmo::bench::MakeTurn(n, rng, en, zh);
    frames.push_back(sp::EncodeFrame(f));
    frame_bytes += frames.back().size();
  }
  const auto kinds = pelmo::bench::Queries(per_kind, rng);
  std::vector<std::vector<std::string>> search_frames;
  for (const auto& kind : kinds) {
    std::vector<std::string> fs_;
    for (const auto& text : kind.texts) {
      sp::Frame f;
      f.type = "search";
      f.id = "q";
      f.query = sp::SearchQuery{};
      f.query->text = text;
      fs_.push_back(sp::EncodeFrame(f));
    }
    search_frames.push_back(std::move(fs_));
  }

  std::printf("one topic through the websocket, %lld turns at most (index frames %.0f bytes on average), "
              "%d queries per kind, page size 5\n",
              static_cast<long long>(max_turns), static_cast<double>(frame_bytes) / static_cast<double>(max_turns),
              per_kind);
  int64_t done = 0;
  for (int64_t size : {int64_t{1000}, int64_t{10000}, int64_t{100000}}) {
    size = std::min(size, max_turns);
    if (size <= done) break;
    const int64_t stage_start = done;
    const auto start = Clock::now();
    for (; done < size; ++done) {
      const std::string reply = Ask(**ws, frames[static_cast<size_t>(done)]);
      if (reply.find("\"indexed\"") == std::string::npos) {
        std::fprintf(stderr, "daemon_bench: index %lld: %s\n", static_cast<long long>(done), reply.c_str());
        return 1;
      }
    }
    const double rate = static_cast<double>(size - stage_start) / (Ms(Clock::now() - start) / 1000);
    std::printf("%lld turns: index %.0f turns/s (turns %lld to %lld)\n", static_cast<long long>(size), rate,
                static_cast<long long>(stage_start + 1), static_cast<long long>(size));
    std::printf("  %-14s %9s %9s %9s\n", "query", "p50 ms", "p99 ms", "hits");
    std::vector<double> all;
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::vector<double> ms;
      double hits = 0;
      for (const auto& frame : search_frames[k]) {
        const auto qs = Clock::now();
        const std::string reply = Ask(**ws, frame);
        ms.push_back(Ms(Clock::now() - qs));
        auto f = sp::DecodeFrame(reply);
        if (!f || f->type != "search_result" || !f->result) {
          std::fprintf(stderr, "daemon_bench: search: %s\n", reply.c_str());
          return 1;
        }
        hits += static_cast<double>(f->result->total);
      }
      all.insert(all.end(), ms.begin(), ms.end());
      std::printf("  %-14s %9.3f %9.3f %9.0f\n", kinds[k].name, Percentile(ms, 0.5), Percentile(ms, 0.99),
                  hits / static_cast<double>(search_frames[k].size()));
    }
    std::printf("  %-14s %9.3f %9.3f\n\n", "all", Percentile(all, 0.5), Percentile(all, 0.99));
  }
  const long hwm = StatusKB(pid, "VmHWM");
  std::printf("daemon memory: resident after start-up %.1f MB, peak resident (VmHWM) %.1f MB\n",
              static_cast<double>(rss_start) / 1024, static_cast<double>(hwm) / 1024);

  (*ws)->Close();
  ws->reset();
  d.proc->Terminate(std::chrono::seconds(6));
  fs::remove_all(root);
  return 0;
}
