// serve_bench --pelmo PATH [--mnemor PATH] [-n RUNS] [--concurrent N]
// `pelmo serve` as a whole process, driven over loopback HTTP; the model
// vendor is a fake in a process of its own (forked before any thread
// starts), so its work is not on our clock or in pelmo's:
//   - a 1 MB answer (4,096 deltas of 256 bytes), RUNS times: time to the
//     first byte of the event stream and to its first text frame, frames
//     and bytes received, frames per second and MB per second of the whole
//     stream;
//   - N runs at once (default 50) on an instant model: every run must end
//     with "done" (stop) and its own text only; wall time of the batch and
//     each run's latency.
// With --mnemor both programs are copied into a scratch bin directory, so
// every run's session connects to the history daemon as installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/stats.h"
#include "bench/vendor_process.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBigBytes = 1 << 20, kPiece = 256;
constexpr int kInstantPieces = 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Print(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %9.2f  median %9.2f  p90 %9.2f  max %9.2f %s  (n=%zu)\n", what, v.front(),
              pelmo::bench::NearestRank(v, 0.5), pelmo::bench::NearestRank(v, 0.9), v.back(), unit, v.size());
}

// The vendor: the 1 MB answer for a prompt that asks for it, else an
// instant answer that names the run that asked.
void AnswerBigOrInstant(FakeVendor& vendor) {
  std::string big;
  const std::string piece(kPiece, 'x');
  for (size_t sent = 0; sent < kBigBytes; sent += kPiece) big += "data: " + ev::Content(piece) + "\n\n";
  auto shared = std::make_shared<const std::string>(std::move(big));
  vendor.SetResponder([shared](const RecordedRequest& req) {
    if (req.body.find("BIG-ANSWER") != std::string::npos) {
      return Reply::Stream().Shared(shared).Data(ev::Finish("stop")).Data(ev::Usage(100, 300000)).Done();
    }
    static const std::regex marker("MARK-(\\d+)-END");
    std::smatch m;
    std::string tag = "none";
    if (std::regex_search(req.body, m, marker)) tag = m[1];
    auto r = Reply::Stream();
    for (int i = 0; i < kInstantPieces; ++i) r.Data(ev::Content(fmt::format("[answer-{}] ", tag)));
    return r.Data(ev::Finish("stop")).Data(ev::Usage(100, 40)).Done();
  });
}

// User plus system CPU of a process so far, in ms.
double CPUMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = close + 2;
  for (size_t end; (end = all.find(' ', pos)) != std::string::npos; pos = end + 1) f.push_back(all.substr(pos, end - pos));
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()));
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Frame {
  std::string event, data;
};

struct RunResult {
  bool ok = false;
  double first_byte_ms = -1, first_text_ms = -1, total_ms = 0;
  size_t body_bytes = 0;
  std::vector<Frame> frames;
};

// One POST /v1/agent/run over HTTP/1.0 (the stream then runs to the
// connection's end, without chunks).
RunResult RunOnce(int port, const std::string& host, const std::string& token, const std::string& prompt) {
  RunResult r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string body = nlohmann::json{{"prompt", prompt}}.dump();
  const std::string req = fmt::format(
      "POST /v1/agent/run HTTP/1.0\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      host, token, body.size(), body);
  const auto t0 = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return r;
  }
  std::string in;
  size_t head_end = std::string::npos;
  std::vector<char> buf(256 << 10);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos && in.size() > head_end + 4) r.first_byte_ms = Ms(Clock::now() - t0);
    } else if (r.first_byte_ms < 0 && in.size() > head_end + 4) {
      r.first_byte_ms = Ms(Clock::now() - t0);
    }
    if (r.first_text_ms < 0 && head_end != std::string::npos && in.find("event: text\n", head_end) != std::string::npos) {
      r.first_text_ms = Ms(Clock::now() - t0);
    }
  }
  r.total_ms = Ms(Clock::now() - t0);
  ::close(fd);
  if (!in.starts_with("HTTP/1.0 200") || head_end == std::string::npos) return r;
  const std::string sse = in.substr(head_end + 4);
  r.body_bytes = sse.size();
  size_t pos = 0;
  for (size_t end; (end = sse.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string block = sse.substr(pos, end - pos);
    const size_t nl = block.find('\n');
    if (!block.starts_with("event: ") || nl == std::string::npos) return r;
    r.frames.push_back({block.substr(7, nl - 7), block.substr(nl + 7)});
  }
  r.ok = pos == sse.size() && r.frames.size() >= 2 && r.frames[r.frames.size() - 2].event == "done" &&
         r.frames[r.frames.size() - 2].data == R"({"finish_reason":"stop"})";
  return r;
}

std::string Text(const RunResult& r) {
  std::string out;
  for (const auto& f : r.frames) {
    if (f.event == "text") out += nlohmann::json::parse(f.data).at("text").get<std::string>();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelmo, mnemor;
  int runs = 10, concurrent = 50;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) pelmo = argv[++i];
    else if (!std::strcmp(argv[i], "--mnemor") && i + 1 < argc) mnemor = argv[++i];
    else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--concurrent") && i + 1 < argc) concurrent = std::atoi(argv[++i]);
  }
  if (pelmo.empty() || runs < 1 || concurrent < 1) {
    std::fprintf(stderr, "usage: serve_bench --pelmo PATH [--mnemor PATH] [-n RUNS] [--concurrent N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The vendor first, while this process has no thread to lose in the fork.
  auto vendor = pelmo::bench::VendorProcess::Start(AnswerBigOrInstant);
  if (!vendor) return 1;
  const std::string& vendor_port = vendor->port();

  const fs::path root = fs::temp_directory_path() / fmt::format("serve-bench-{}", ::getpid());
  const fs::path home = root / "home", work = root / "work", bin = root / "bin";
  for (const auto& d : {home / ".pelmo", work, bin}) fs::create_directories(d);
  fs::copy_file(pelmo, bin / "pelmo");
  if (!mnemor.empty()) fs::copy_file(mnemor, bin / "mnemor");
  pelmo::bench::WriteVendorConfig(home, vendor_port, "[upgrade]\nauto_check = false\nmanifest_url = \"\"\n\n");

  // pelmo serve, its announcement read from a pipe.
  const auto serve = pelmo::bench::StartReading({(bin / "pelmo").string(), "serve", "--addr", "127.0.0.1:0"},
                                                pelmo::bench::PelmoEnv(home), work);
  if (!serve) {
    std::fprintf(stderr, "cannot start %s\n", pelmo.c_str());
    return 1;
  }
  const pid_t serve_pid = serve->pid;
  std::string announced;
  char buf[4096];
  while (announced.find("Bearer") == std::string::npos) {
    const ssize_t n = ::read(serve->out, buf, sizeof buf);
    if (n <= 0) break;
    announced.append(buf, static_cast<size_t>(n));
  }
  std::smatch m;
  std::string host, token;
  if (std::regex_search(announced, m, std::regex("listening on http://(127\\.0\\.0\\.1:([0-9]+))\n"))) host = m[1];
  const int port = host.empty() ? 0 : std::atoi(m[2].str().c_str());
  if (std::regex_search(announced, m, std::regex("\ntoken: ([0-9a-f]{64})\n"))) token = m[1];
  if (host.empty() || token.empty()) {
    std::fprintf(stderr, "pelmo serve did not announce itself: %s\n", announced.c_str());
    ::kill(serve_pid, SIGKILL);
    return 1;
  }
  std::printf("pelmo serve on %s%s\n", host.c_str(), mnemor.empty() ? " (no history daemon)" : " (mnemor beside it)");

  int code = 0;
  // ---- a 1 MB answer ----
  {
    std::vector<double> first_byte, first_text, fps, dps, mbps;
    size_t frames = 0, bytes = 0;
    double cpu0 = 0;
    for (int i = 0; i < runs + 1; ++i) {
      RunResult r = RunOnce(port, host, token, "BIG-ANSWER please");
      const size_t got = r.ok ? Text(r).size() : 0;
      if (!r.ok || got != kBigBytes) {
        std::fprintf(stderr, "1 MB run %d failed (ok %d, %zu text bytes)\n", i, r.ok, got);
        code = 1;
        break;
      }
      if (i == 0) {  // warms the page cache
        cpu0 = CPUMs(serve_pid);
        continue;
      }
      first_byte.push_back(r.first_byte_ms);
      first_text.push_back(r.first_text_ms);
      fps.push_back(static_cast<double>(r.frames.size()) / (r.total_ms / 1000.0));
      dps.push_back(static_cast<double>(kBigBytes / kPiece) / (r.total_ms / 1000.0));
      mbps.push_back(static_cast<double>(r.body_bytes) / (1 << 20) / (r.total_ms / 1000.0));
      frames = r.frames.size();
      bytes = r.body_bytes;
    }
    if (code == 0) {
      std::printf("1 MB answer: %zu model deltas -> %zu SSE frames, %zu body bytes\n", kBigBytes / kPiece, frames,
                  bytes);
      Print("time to first SSE byte", first_byte, "ms");
      Print("time to first text frame", first_text, "ms");
      Print("SSE frames per second", fps, "/s");
      Print("model deltas per second", dps, "/s");
      Print("stream throughput", mbps, "MB/s");
      std::printf("pelmo CPU per 1 MB run: %.1f ms\n", (CPUMs(serve_pid) - cpu0) / runs);
    }
  }

  // ---- one run at a time on an instant model, for comparison ----
  if (code == 0) {
    std::vector<double> latency;
    const double cpu0 = CPUMs(serve_pid);
    for (int i = 0; i < runs + 1 && code == 0; ++i) {
      RunResult r = RunOnce(port, host, token, fmt::format("MARK-{}-END", i));
      if (!r.ok) code = 1;
      if (i > 0) latency.push_back(r.total_ms);
    }
    Print("instant run, one at a time", latency, "ms");
    std::printf("pelmo CPU per instant run: %.1f ms\n", (CPUMs(serve_pid) - cpu0) / (runs + 1));
  }

  // ---- N runs at once on an instant model ----
  if (code == 0) {
    std::vector<RunResult> results(static_cast<size_t>(concurrent));
    std::vector<std::thread> threads;
    const double cpu0 = CPUMs(serve_pid);
    const auto t0 = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = RunOnce(port, host, token, fmt::format("MARK-{}-END", i)); });
    }
    for (auto& t : threads) t.join();
    const double wall = Ms(Clock::now() - t0);
    int completed = 0, crossed = 0;
    std::vector<double> latency;
    for (int i = 0; i < concurrent; ++i) {
      const RunResult& r = results[static_cast<size_t>(i)];
      if (!r.ok) continue;
      ++completed;
      latency.push_back(r.total_ms);
      std::string want;
      for (int k = 0; k < kInstantPieces; ++k) want += fmt::format("[answer-{}] ", i);
      if (Text(r) != want) ++crossed;
    }
    std::printf("%d runs at once: %d completed, %d with foreign or missing text, wall %.1f ms\n", concurrent,
                completed, crossed, wall);
    Print("per-run latency (all at once)", latency, "ms");
    std::printf("pelmo CPU for the %d runs: %.1f ms\n", concurrent, CPUMs(serve_pid) - cpu0);
    if (completed != concurrent || crossed != 0) code = 1;
  }

  ::kill(serve_pid, SIGTERM);
  int status = 0;
  ::waitpid(serve_pid, &status, 0);
  vendor->Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
