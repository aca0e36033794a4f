// Whole-process figures of the managed terminal UI:
//  1. key press to echo: a key sent with tmux send-keys until capture-pane
//     shows it (includes two tmux client starts per sample: an upper bound);
//  2. 1 MB of answer text streamed through the UI on a pseudo-terminal: CPU
//     time of pelmo and bytes it wrote to the terminal;
//  3. idle CPU of the UI waiting for input, over 5 s.
// Usage: tuiapp_bench (pelmo is found at its build path).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

fs::path MakeHome(const FakeVendor& v) {
  fs::path root = fs::temp_directory_path() / fmt::format("tuiapp-bench-{}", ::getpid());
  fs::create_directories(root / "home" / ".pelmo");
  fs::create_directories(root / "work");
  std::ofstream(root / "home" / ".pelmo" / "config.toml") << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
      "models = [\"model-x\"]\n",
      v.BaseURL());
  return root;
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Pty {
  pid_t pid = -1;
  int fd = -1;
  uint64_t bytes = 0;
  std::string seen;  // the tail of the output

  // Reads what is there for up to d; gives false at end of output.
  bool Pump(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 0)) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      bytes += static_cast<uint64_t>(n);
      seen.append(buf, static_cast<size_t>(n));
      if (seen.size() > (1 << 20)) seen.erase(0, seen.size() - (1 << 19));
    }
    return true;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (seen.find(text) != std::string::npos) return true;
      if (!Pump(50ms)) return false;
    }
    return false;
  }
  // Reads until nothing came for quiet.
  void Drain(std::chrono::milliseconds quiet) {
    for (;;) {
      uint64_t before = bytes;
      if (!Pump(quiet)) return;
      if (bytes == before) return;
    }
  }
  void Write(const std::string& s) { (void)!::write(fd, s.data(), s.size()); }
};

Pty StartPelmo(const fs::path& root) {
  Pty p;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  p.pid = ::forkpty(&p.fd, nullptr, nullptr, &ws);
  if (p.pid == 0) {
    ::chdir((root / "work").c_str());
    std::string home = "HOME=" + (root / "home").string();
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), home.data(), const_cast<char*>("TERM=xterm-256color"),
                    const_cast<char*>("PELMO_DEBUG_PPROF=off"), nullptr};
    char* argv[] = {const_cast<char*>(PELMO_BIN), nullptr};
    ::execve(PELMO_BIN, argv, envp);
    _exit(127);
  }
  return p;
}

double CPUSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // utime and stime are fields 14 and 15 of the whole line (11 and 12 here).
  double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Streaming(const fs::path& root, FakeVendor& vendor) {
  const size_t total = 1 << 20;
  const size_t chunk = 100;
  auto r = Reply::Stream();
  std::string line;
  size_t sent = 0;
  int n = 0;
  while (sent < total) {
    std::string piece = fmt::format("line {:06} of the streamed answer, 你好 🚀 and some more text to fill\n", n++);
    piece.resize(std::min(chunk, total - sent), '.');
    piece.back() = '\n';
    r.Data(ev::Content(piece));
    sent += piece.size();
  }
  r.Data(ev::Finish("stop")).Data(ev::Usage(100, 10)).Done();
  vendor.Push(std::move(r));

  Pty p = StartPelmo(root);
  if (!p.WaitFor("就绪", 60s)) {
    fmt::print("streaming: the UI never became ready\n");
    return;
  }
  p.Drain(500ms);
  // Key to echo on the pseudo-terminal itself: a letter written to the
  // terminal until the UI's redraw of the input line comes back.
  std::vector<double> echo;
  for (int i = 0; i < 30; ++i) {
    std::string c(1, static_cast<char>('a' + i % 26));
    size_t from = p.seen.size();
    auto t0 = Clock::now();
    p.Write(c);
    while (p.seen.find(c, from) == std::string::npos && Clock::now() - t0 < 5s) p.Pump(1ms);
    echo.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    p.Drain(30ms);
  }
  std::sort(echo.begin(), echo.end());
  fmt::print("key to echo on the pty: median {:.2f} ms, p90 {:.2f} ms\n", echo[echo.size() / 2], echo[echo.size() * 9 / 10]);
  p.Write("\x15");  // Ctrl+U: an empty input again
  p.Drain(300ms);
  // Idle first: nothing runs, nothing ticks.
  double idle0 = CPUSeconds(p.pid);
  uint64_t idle_bytes0 = p.bytes;
  p.Pump(5000ms);
  double idle = CPUSeconds(p.pid) - idle0;
  fmt::print("idle: {:.3f} s CPU over 5 s ({:.2f}%), {} bytes written\n", idle, idle / 5 * 100, p.bytes - idle_bytes0);

  double cpu0 = CPUSeconds(p.pid);
  uint64_t bytes0 = p.bytes;
  auto t0 = Clock::now();
  p.Write("go\r");
  // Frames are coalesced: only the last lines are sure to be drawn.
  if (!p.WaitFor(fmt::format("line {:06}", n - 1), 120s)) {
    std::string tail = p.seen.substr(p.seen.size() > 3000 ? p.seen.size() - 3000 : 0);
    fmt::print("streaming: the last line never showed; output ends with:\n{}\n", tail);
  }
  p.Drain(1500ms);
  auto took = std::chrono::duration<double>(Clock::now() - t0).count() - 1.5;
  double cpu = CPUSeconds(p.pid) - cpu0;
  fmt::print("stream 1 MiB in {} chunks of {} B: {:.2f} s wall, {:.2f} s CPU of pelmo, {} bytes to the terminal "
             "({:.1f}% of the text)\n",
             n, chunk, took, cpu, p.bytes - bytes0, 100.0 * static_cast<double>(p.bytes - bytes0) / total);
  p.Write("\x04");
  p.Pump(300ms);
  p.Write("\x04");
  p.Drain(500ms);
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  ::close(p.fd);
}

void KeyEcho(const fs::path& root) {
  std::string sock = (root / "tmux.sock").string();
  std::string tmux = "/usr/bin/tmux -S " + sock;
  Sh(fmt::format("{} -f /dev/null new-session -d -x 100 -y 30 'cd {} && env -i PATH=/usr/bin:/bin HOME={} "
                 "TERM=tmux-256color PELMO_DEBUG_PPROF=off {}'",
                 tmux, (root / "work").string(), (root / "home").string(), PELMO_BIN));
  auto end = Clock::now() + 60s;
  while (Clock::now() < end && Sh(tmux + " capture-pane -p").find("就绪") == std::string::npos) {
    std::this_thread::sleep_for(100ms);
  }
  // The bare cost of one tmux client round trip, to read the figures against.
  auto c0 = Clock::now();
  for (int i = 0; i < 20; ++i) Sh(tmux + " capture-pane -p > /dev/null");
  double client_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 20;
  std::vector<double> samples;
  std::string typed;
  for (int i = 0; i < 40; ++i) {
    char c = static_cast<char>('a' + i % 26);
    typed += c;
    auto t0 = Clock::now();
    Sh(fmt::format("{} send-keys -l {}", tmux, c));
    std::string want = "› " + typed;
    while (Sh(tmux + " capture-pane -p").find(want) == std::string::npos) {
      if (Clock::now() - t0 > 5s) break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  fmt::print("key to echo through tmux: median {:.1f} ms, p90 {:.1f} ms (one tmux client call costs {:.1f} ms; "
             "a sample holds at least two)\n",
             samples[samples.size() / 2], samples[samples.size() * 9 / 10], client_ms);
  Sh(tmux + " kill-server");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  FakeVendor vendor;
  fs::path root = MakeHome(vendor);
  if (!std::getenv("SKIP_ECHO")) KeyEcho(root);
  Streaming(root, vendor);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
