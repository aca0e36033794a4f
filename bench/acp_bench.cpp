// acp_bench --pelmo PATH [--peers DIR] [-n RUNS]
// Whole-process figures of `pelmo acp` against a loopback fake model, driven
// over its standard input and output as an editor drives it:
//   - initialize + session/new latency with no MCP server and with three
//     stdio servers (server-everything from tests/peers), fresh process each;
//   - resident memory of the process with 1 and with 11 idle sessions, and
//     the growth per session beyond the first;
//   - one 1 MB streamed answer: the session/update messages it became, the
//     CPU of pelmo and the wall time, against the bytes the model streamed;
//   - 20 sessions each running a turn at once: all end, and no session
//     receives text that belongs to another.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using pelmo::bench::Median;

// Takes the samples by value, so sorting leaves the caller's vector in run order. The vector must
// hold at least one sample, since front() and back() are undefined on an empty one; main
// guarantees this by refusing runs below 1.
void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), Median(v), v.back(), unit);
}

// Reads the resident set size from the kernel's status text, where the value is given in kB.
// Returns -1 when the process is gone or has no VmRSS line.
long VmRSSKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:" is six characters, so the number is sought after it; atol skips the padding in
    // front and stops at the " kB" behind.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// utime + stime of a process, in milliseconds.
double CPUMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself contain spaces or ')'.
  // Searching for the last ')' finds its true end, so the fields behind it can be split on spaces.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  // close + 2 steps over the ")" and the space after it, so f[0] is the state. The last field has
  // no space behind it and is not pushed, which does no harm as only f[11] and f[12] are used.
  for (char c : all.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Fields after the name start at "state" (field 3): utime is 14, stime 15.
  if (f.size() < 13) return 0;
  // f[0] is field 3, hence f[11] is field 14 and f[12] is field 15. At 100 ticks per second, 5
  // user and 3 system ticks give 8 * 1000 / 100 = 80 ms, so the figure moves in steps of 10 ms.
  double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One `pelmo acp` process with a reader thread that keeps every line.
class Agent {
 public:
  // Starts the child with its standard input and output on two pipes and its standard error
  // discarded. The environment is exactly `env`, with nothing inherited. Any failure to start
  // aborts the bench, as no figure could follow.
  Agent(const fs::path& pelmo, const fs::path& work, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    std::vector<std::string> args = {pelmo.string(), "acp"};
    auto argv = pelmo::bench::CStrings(args);
    auto envp = pelmo::bench::CStrings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep the write end of its own standard input: it would then never see end
    // of file when the destructor closes `to_`, and could not end by itself.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The directory changes before the program is executed, so a relative program path would be
    // looked up under `work`. main makes the path absolute for this reason.
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    // Taken before the spawn, so the start-up figure includes creating the process.
    started_ = Clock::now();
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    // The parent also drops its copies of the child's pipe ends. If it kept the write end of the
    // output pipe, Read() would never reach end of file and the join in the destructor would hang.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Started last, because Read() uses `from_` as soon as the thread runs.
    reader_ = std::thread([this] { Read(); });
  }
  // Closing the child's input is the request to exit. The order after that matters: the child has
  // to be gone before the join, since its exit is what ends the reader's blocking read, and
  // `from_` may be closed only when the reader no longer uses it.
  ~Agent() {
    ::close(to_);
    int status = 0;
    // Polls up to 100 times with 100 ms between, so a child gets about ten seconds to leave on its
    // own.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Zero means the child is still running, and it is killed and reaped. If the loop above
    // already reaped it, this call returns -1 and the kill is skipped, so no signal goes to a pid
    // that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(from_);
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Returns at once with the request's id. The caller passes that id to Wait(), which lets several
  // requests be in flight together.
  int64_t Send(const std::string& method, const json& params) {
    int64_t id = next_id_++;
    Write(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }
  void Notify(const std::string& method, const json& params) {
    Write(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  // Blocks until Handle() has stored the response with this id. Responses stay in the map, so one
  // that arrived before the call is found at once, and ids may be waited for in any order. A
  // timeout ends the whole bench with status 1.
  json Wait(int64_t id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    json got;
    bool ok = cv_.wait_for(lock, limit, [&] {
      auto it = responses_.find(id);
      if (it == responses_.end()) return false;
      got = it->second;
      return true;
    });
    if (!ok) {
      std::fprintf(stderr, "no answer to request %lld\n", static_cast<long long>(id));
      std::exit(1);
    }
    return got;
  }
  // Answers the server's permission requests with "allow_once".
  void AutoAllow() { auto_allow_ = true; }

  // Counters of session/update messages, per session.
  size_t UpdateCount(const std::string& sid) {
    std::lock_guard lock(mu_);
    return updates_[sid];
  }
  std::string Text(const std::string& sid) {
    std::lock_guard lock(mu_);
    return text_[sid];
  }
  // Clears the counters but not the stored responses, so updates from session start-up can be left
  // out of a measurement.
  void ResetCounts() {
    std::lock_guard lock(mu_);
    updates_.clear();
    text_.clear();
  }

 private:
  // Sends one message as a single line. dump() without indentation escapes line breaks inside
  // strings, so the added newline is the only one and marks the end of the message.
  void Write(const json& m) {
    std::string line = m.dump() + "\n";
    // Both the main thread and the reader thread, when it answers a permission request, write
    // here. The lock spans the whole loop, so a line written in several parts is not mixed with
    // another.
    std::lock_guard lock(write_mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(to_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Runs on the reader thread until the output pipe ends. A read can stop anywhere in a line:
  // after `{"a":1}\n{"b"` the first line is handled and `{"b"` stays in `buf` until the rest
  // arrives.
  void Read() {
    std::string buf;
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        Handle(buf.substr(start, nl - start));
      }
      // Handled lines are removed once per chunk rather than once per line, which avoids moving
      // the remaining bytes again and again during a large stream.
      buf.erase(0, start);
    }
  }

  void Handle(const std::string& line) {
    // Parses without exceptions; a line that is not JSON comes back as discarded and is ignored.
    json m = json::parse(line, nullptr, false);
    if (m.is_discarded()) return;
    // A method together with an id is a request from the agent. Only permission requests get an
    // answer, and only after AutoAllow(). This branch ends before `mu_` is taken, so no thread
    // holds both locks at once.
    if (m.contains("method") && m.contains("id")) {
      if (auto_allow_ && m["method"] == "session/request_permission") {
        Write(json{{"jsonrpc", "2.0"},
                   {"id", m["id"]},
                   {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}}});
      }
      return;
    }
    std::lock_guard lock(mu_);
    // Every session/update counts as a message, but only agent_message_chunk adds to the text.
    // Lines are handled in order, so once Wait() returns, the updates the agent wrote before that
    // response are already counted.
    if (m.value("method", "") == "session/update") {
      std::string sid = m["params"].value("sessionId", "");
      ++updates_[sid];
      const json& u = m["params"]["update"];
      if (u.value("sessionUpdate", "") == "agent_message_chunk" && u.contains("content")) {
        text_[sid] += u["content"].value("text", "");
      }
      return;
    }
    if (m.contains("id") && m["id"].is_number_integer()) {
      responses_[m["id"].get<int64_t>()] = m;
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  // Guards writes to `to_`; `mu_` guards the three maps below, which the reader fills and the main
  // thread reads.
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, json> responses_;
  std::map<std::string, size_t> updates_;
  std::map<std::string, std::string> text_;
  std::atomic<int64_t> next_id_{1};
  std::atomic<bool> auto_allow_{false};
};

struct Scratch {
  fs::path root, home, work;
};

std::string NewSession(Agent& a, const Scratch& s) {
  json r = a.Wait(a.Send("session/new", {{"cwd", s.work.string()}, {"mcpServers", json::array()}}));
  if (!r.contains("result")) {
    std::fprintf(stderr, "session/new failed: %s\n", r.dump().c_str());
    std::exit(1);
  }
  return r["result"]["sessionId"].get<std::string>();
}

// Builds the session/prompt parameters with one text block. json::array keeps the prompt a list
// even though it holds a single object.
json Prompt(const std::string& sid, const std::string& text) {
  return {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelmo, peers = PELMO_SOURCE_DIR "/tests/peers";
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pelmo") && i + 1 < argc) pelmo = argv[++i];
    else if (!std::strcmp(argv[i], "--peers") && i + 1 < argc) peers = argv[++i];
    else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  // An empty path is left as it is, so the check below still reports the missing option.
  if (!pelmo.empty()) pelmo = fs::absolute(pelmo).string();
  // atoi turns text such as "abc" into 0, so a malformed count also ends in the usage message.
  if (pelmo.empty() || runs < 1) {
    std::fprintf(stderr, "usage: acp_bench --pelmo PATH [--peers DIR] [-n RUNS]\n");
    return 2;
  }
  const std::string everything = peers + "/node_modules/.bin/mcp-server-everything";
  FakeVendor vendor;
  const std::string vendor_port = std::to_string(vendor.port());
  Scratch s;
  // The process id keeps the directories of benches running at the same time apart.
  s.root = fs::temp_directory_path() / fmt::format("acp-bench-{}", ::getpid());
  s.home = s.root / "home";
  s.work = s.root / "work";
  for (const auto& d : {s.home / ".pelmo", s.work}) fs::create_directories(d);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + s.home.string(), "TERM=dumb"};

  // ---- initialize + session/new ----
  auto startup = [&](const char* label, const std::string& extra) {
    pelmo::bench::WriteVendorConfig(s.home, vendor_port, extra);
    std::vector<double> first, again;
    // One run more than asked for, as the first is reported separately and kept out of the
    // samples. Each pass destroys its Agent, so the next one starts a fresh process.
    for (int i = 0; i < runs + 1; ++i) {
      Agent a(pelmo, s.work, env);
      a.Wait(a.Send("initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}));
      NewSession(a, s);
      double to_first = Ms(Clock::now() - a.started());
      auto t0 = Clock::now();
      NewSession(a, s);
      double second = Ms(Clock::now() - t0);
      if (i > 0) {  // the first run warms the page cache and the MCP tool cache
        first.push_back(to_first);
        again.push_back(second);
      } else {
        std::printf("%-34s %8.2f ms (cold: page cache, tool cache)\n",
                    fmt::format("first run, first session ({})", label).c_str(), to_first);
      }
    }
    Print(fmt::format("start..first session ({})", label).c_str(), first, "ms");
    Print(fmt::format("another session/new ({})", label).c_str(), again, "ms");
  };
  startup("0 MCP", "");
  if (::access(everything.c_str(), X_OK) == 0) {
    std::string extra;
    for (int i = 0; i < 3; ++i) {
      // The three entries run the same program and differ only in name: srv0, srv1 and srv2.
      extra += fmt::format("\n[[mcp_servers]]\nname = \"srv{}\"\ncommand = \"{}\"\n", i, everything);
    }
    startup("3 MCP stdio", extra);
  } else {
    std::printf("(server-everything missing under %s: 3-server figures skipped)\n", peers.c_str());
  }

  // ---- resident memory per idle session ----
  pelmo::bench::WriteVendorConfig(s.home, vendor_port);
  {
    Agent a(pelmo, s.work, env);
    a.Wait(a.Send("initialize", {{"protocolVersion", 1}}));
    NewSession(a, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long one = VmRSSKB(a.pid());
    const int more = 20;
    for (int i = 0; i < more; ++i) NewSession(a, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long many = VmRSSKB(a.pid());
    std::printf("RSS with 1 session                 %8.2f MB\n", one / 1024.0);
    std::printf("RSS with %d sessions               %8.2f MB\n", more + 1, many / 1024.0);
    // VmRSS is in kB, so growing from 50000 to 60000 over 20 added sessions gives 10000 / 1024 /
    // 20 = 0.49 MB each.
    std::printf("RSS per idle session beyond first  %8.2f MB\n", (many - one) / 1024.0 / more);
  }

  // ---- one 1 MB streamed answer ----
  {
    Agent a(pelmo, s.work, env);
    a.Wait(a.Send("initialize", {{"protocolVersion", 1}}));
    std::string sid = NewSession(a, s);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up updates
    const size_t total = 1 << 20, piece = 256;
    std::string chunk(piece, 'x');
    auto r = Reply::Stream();
    // 1048576 bytes in pieces of 256 make 4096 deltas. The reply is queued before the prompt is
    // sent, so it is there when the agent asks the model.
    for (size_t sent = 0; sent < total; sent += piece) r.Data(ev::Content(chunk));
    r.Data(ev::Finish("stop")).Data(ev::Usage(100, 300000)).Done();
    vendor.Push(std::move(r));
    a.ResetCounts();
    // Only the difference to this reading is reported, which leaves the CPU spent on start-up out
    // of the figure.
    double cpu0 = CPUMs(a.pid());
    auto t0 = Clock::now();
    json done = a.Wait(a.Send("session/prompt", Prompt(sid, "stream a lot")));
    double wall = Ms(Clock::now() - t0);
    double cpu = CPUMs(a.pid()) - cpu0;
    size_t got = a.Text(sid).size();
    std::printf("1 MB answer: %zu bytes in %zu model deltas -> %zu session/update messages, %zu bytes shown\n", total,
                total / piece, a.UpdateCount(sid), got);
    std::printf("1 MB answer: wall %.1f ms, pelmo CPU %.1f ms (stop %s)\n", wall, cpu,
                done["result"].value("stopReason", "?").c_str());
    if (got != total) std::printf("!! shown bytes differ from streamed bytes\n");
  }

  // ---- 20 concurrent sessions ----
  {
    vendor.SetResponder([](const RecordedRequest& req) {
      // Each answer names the marker of the session that asked.
      std::smatch m;
      // Static, so the pattern is compiled once and not for every request.
      static const std::regex marker("MARK-(\\d+)-END");
      std::string body = req.body;
      std::string tag = "none";
      // The last marker in the body is the newest user message.
      for (auto it = std::sregex_iterator(body.begin(), body.end(), marker); it != std::sregex_iterator(); ++it) {
        tag = (*it)[1];
      }
      auto r = Reply::Stream();
      for (int i = 0; i < 20; ++i) r.Data(ev::Content(fmt::format("[answer-{}] ", tag)));
      r.Data(ev::Finish("stop")).Data(ev::Usage(100, 40)).Done();
      return r;
    });
    Agent a(pelmo, s.work, env);
    a.Wait(a.Send("initialize", {{"protocolVersion", 1}}));
    const int n = 20;
    std::vector<std::string> sids;
    for (int i = 0; i < n; ++i) sids.push_back(NewSession(a, s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.ResetCounts();
    auto t0 = Clock::now();
    std::vector<int64_t> ids;
    // All prompts are sent before the first wait, so the turns overlap. Session 7 sends MARK-7-END
    // and must get back only text with tag 7.
    for (int i = 0; i < n; ++i) ids.push_back(a.Send("session/prompt", Prompt(sids[i], fmt::format("MARK-{}-END", i))));
    int ended = 0, crossed = 0;
    for (int i = 0; i < n; ++i) {
      json r = a.Wait(ids[i]);
      if (r.contains("result") && r["result"].value("stopReason", "") == "end_turn") ++ended;
      std::string text = a.Text(sids[i]);
      std::string own = fmt::format("[answer-{}] ", i);
      size_t count = 0;
      for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + 1)) ++count;
      // Both tests are needed: the count shows that no own piece is missing, the length that
      // nothing else was mixed in. For session 7 the piece "[answer-7] " has 11 bytes, so the text
      // must be 220 bytes long. The closing bracket keeps the piece of session 1 from matching
      // that of session 12.
      if (count != 20 || text.size() != 20 * own.size()) ++crossed;
    }
    std::printf("20 concurrent turns: %d of %d ended, %d sessions with foreign or missing text, wall %.1f ms\n", ended,
                n, crossed, Ms(Clock::now() - t0));
  }

  // With an error code, a failed clean-up does not throw after the figures have been printed.
  std::error_code ec;
  fs::remove_all(s.root, ec);
  return 0;
}
