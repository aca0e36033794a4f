// load_bench --mnemor PATH [--silent N] [--writers W] [--turns T] [--searchers S]
//
// The history daemon under load, measured from outside:
//   - /health latency (p50 / p99 / max, and answers that never came within
//     2 s) with no other client, then while N connections (default 2,000)
//     are open and silent. The daemon runs with a soft open-file limit of
//     1,024, the usual default, so a daemon that neither raises it nor caps
//     its connections runs out of descriptors;
//   - W writers (default 16), each a websocket of its own session in one
//     topic, indexing T turns each (default 2,000) as fast as answers come,
//     while S searchers (default 4) search the same topic in a loop: index
//     and search latency p50 / p99, and turns lost (indexed answers "ok"
//     minus what the topic holds afterwards, and failed requests).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_driver.h"
#include "bench/history_corpus.h"
#include "pkg/sessionproto/records.h"

namespace {

namespace sp = pelmo::sessionproto;
using namespace pelmo::bench;

constexpr char kTopic[] = "00000000000000ab";

// One GET /health on a fresh connection; the time to the whole answer, or
// a negative number when none came within the limit.
double HealthMs(int port) {
  const auto t0 = Clock::now();
  pelmo::netkit::testing::RawClient c(port);
  if (!c.connected()) return -1;
  c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  const std::string raw = c.ReadUntilClose(std::chrono::seconds(2));
  if (pelmo::netkit::testing::StatusOf(raw) != 200) return -1;
  return Ms(Clock::now() - t0);
}

void PrintHealth(const char* what, int port, int n) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const double t = HealthMs(port);
    if (t < 0) {
      ++failed;
    } else {
      ms.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  no answer %d/%d\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back(), failed, n);
}

std::unique_ptr<pelmo::netkit::WebSocketClient> Connect(const Daemon& d) {
  pelmo::netkit::WebSocketOptions o;
  o.read_limit = 4 << 20;
  o.handshake_headers = AuthHeaders(d);
  auto ws = pelmo::netkit::WebSocketClient::Dial(pelmo::kit::Context(),
                                                 "ws://127.0.0.1:" + std::to_string(d.port) + "/ws", o);
  if (!ws) {
    std::fprintf(stderr, "load_bench: dial: %s\n", ws.error().Text().c_str());
    return nullptr;
  }
  sp::Frame open;
  open.type = "open";
  open.id = "o";
  open.topic_id = kTopic;
  if (Ask(**ws, sp::EncodeFrame(open)).find("\"opened\"") == std::string::npos) return nullptr;
  return std::move(*ws);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int silent = 2000, writers = 16, turns = 2000, searchers = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--mnemor" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == "--silent") {
      silent = next();
    } else if (a == "--writers") {
      writers = next();
    } else if (a == "--turns") {
      turns = next();
    } else if (a == "--searchers") {
      searchers = next();
    } else {
      std::fprintf(stderr,
                   "usage: load_bench --mnemor PATH [--silent N] [--writers W] [--turns T] [--searchers S]\n");
      return 2;
    }
  }
  if (bin.empty()) {
    std::fprintf(stderr, "load_bench: --mnemor PATH is required\n");
    return 2;
  }
  // Our side of the silent connections needs descriptors too; the daemon
  // gets the usual 1,024 through prlimit.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::string nofile = "--nofile=1024:" + std::to_string(lim.rlim_max);

  std::string tmpl = (fs::temp_directory_path() / "load-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = fs::path(tmpl) / "home";
  fs::create_directories(home);
  Daemon d = StartDaemon(bin, home, nullptr, {"prlimit", nofile});
  if (!d.proc) return 1;

  // ---- /health while silent connections pile up ----
  std::printf("mnemor %s, soft open-file limit 1024 at start\n", bin.c_str());
  PrintHealth("/health, no other client", d.port, 50);
  {
    std::vector<std::unique_ptr<pelmo::netkit::testing::RawClient>> flood;
    int opened = 0;
    for (int i = 0; i < silent; ++i) {
      flood.push_back(std::make_unique<pelmo::netkit::testing::RawClient>(d.port));
      if (flood.back()->connected()) ++opened;
    }
    const std::string what = "/health, " + std::to_string(opened) + " silent connections";
    PrintHealth(what.c_str(), d.port, 50);
    auto ws = Connect(d);
    std::printf("  a websocket client during the flood: %s\n", ws ? "connected and opened its topic" : "FAILED");
  }
  std::printf("\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // ---- Writers and searchers on one topic ----
  std::atomic<bool> writing{true};
  std::atomic<int64_t> ok{0}, failed{0};
  std::mutex mu;
  std::vector<double> index_ms, search_ms;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto ws = Connect(d);
      if (!ws) {
        failed += turns;
        return;
      }
      std::mt19937_64 rng(static_cast<uint64_t>(w) + 1);
      const Zipf en(kEn), zh(kZh);
      std::vector<double> mine;
      for (int t = 0; t < turns; ++t) {
        sp::TurnRecord rec = MakeTurn(t, rng, en, zh);
        rec.session_id = "writer-" + std::to_string(w);
        rec.turn_idx = t;
        sp::Frame f;
        f.type = "index";
        f.id = "i" + std::to_string(t);
        f.turn = rec;
        const std::string frame = sp::EncodeFrame(f);
        const auto s = Clock::now();
        const std::string reply = Ask(*ws, frame);
        mine.push_back(Ms(Clock::now() - s));
        if (reply.find("\"indexed\"") != std::string::npos && reply.find("\"ok\":true") != std::string::npos) {
          ++ok;
        } else {
          ++failed;
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      index_ms.insert(index_ms.end(), mine.begin(), mine.end());
    });
  }
  std::vector<std::thread> search_threads;
  for (int s = 0; s < searchers; ++s) {
    search_threads.emplace_back([&, s] {
      auto ws = Connect(d);
      if (!ws) return;
      std::mt19937_64 rng(1000 + static_cast<uint64_t>(s));
      const auto kinds = Queries(20, rng);
      std::vector<double> mine;
      for (size_t n = 0; writing.load(); ++n) {
        const auto& kind = kinds[n % kinds.size()];
        sp::Frame f;
        f.type = "search";
        f.id = "s" + std::to_string(n);
        sp::SearchQuery q;
        q.text = kind.texts[(n / kinds.size()) % kind.texts.size()];
        f.query = q;
        const std::string frame = sp::EncodeFrame(f);
        const auto st = Clock::now();
        Ask(*ws, frame);
        mine.push_back(Ms(Clock::now() - st));
      }
      std::lock_guard<std::mutex> lock(mu);
      search_ms.insert(search_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double secs = Ms(Clock::now() - t0) / 1000;
  writing = false;
  for (auto& t : search_threads) t.join();

  int64_t stored = -1;
  if (auto ws = Connect(d)) {
    sp::Frame open;
    open.type = "open";
    open.id = "count";
    open.topic_id = kTopic;
    auto reply = sp::DecodeFrame(Ask(*ws, sp::EncodeFrame(open)));
    if (reply) stored = reply->indexed;
  }
  const int64_t want = static_cast<int64_t>(writers) * turns;
  std::printf("%d writers x %d turns, %d searchers, one topic: %.1f s, %.0f turns/s\n", writers, turns, searchers,
              secs, static_cast<double>(want) / secs);
  std::printf("  index   p50 %7.2f ms  p99 %7.2f ms  (%zu requests)\n", Percentile(index_ms, 0.5),
              Percentile(index_ms, 0.99), index_ms.size());
  std::printf("  search  p50 %7.2f ms  p99 %7.2f ms  (%zu requests)\n", Percentile(search_ms, 0.5),
              Percentile(search_ms, 0.99), search_ms.size());
  std::printf("  answered ok %lld, failed %lld, stored %lld of %lld: lost %lld\n", static_cast<long long>(ok.load()),
              static_cast<long long>(failed.load()), static_cast<long long>(stored), static_cast<long long>(want),
              static_cast<long long>(want - stored));

  d.proc->Terminate(std::chrono::seconds(6));
  fs::remove_all(tmpl);
  return 0;
}
