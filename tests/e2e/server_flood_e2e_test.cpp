// Another local account floods each of our servers as the real programs run
// them: a process of its own opens more connections than the server's cap
// and sends on each a request head that announces a body and never sends
// it, held open (and opened again when the server closes it). Meanwhile the
// owner's request, with the token, must be answered; the server's
// descriptors must stay clear of its open-file limit, which the program has
// raised from a low soft limit to the hard one; and nothing may report
// running out of descriptors. The REPL row also runs a model turn while the
// flood is held, since there the server shares its process with the agent.
// Further tests pipeline what a stranger may ask without the token: read
// ahead stays bounded, and answers it never reads hold no place the owner
// needs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/netkit/server.h"
#include "pkg/netkit/test_client.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Collector;
using pelmo::e2e::Step;
using pelmo::netkit::testing::RawClient;
using pelmo::netkit::testing::StatusOf;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::Eventually;
using pelmo::testkit::ReadFile;

constexpr char kPython[] = "/usr/bin/python3";
// The server starts with this soft limit and may raise it to the hard one.
constexpr int kSoftLimit = 512;
constexpr int kHardLimit = 1024;
// More connections than any cap the hard limit allows, and than the limit.
constexpr int kFlood = 1100;
// Descriptors the process keeps for itself beyond its servers' share.
constexpr int kProcessReserve = 64;
// A hang guard for the owner's answer on a loaded machine; a server that
// serves the owner only once the flood's bodies time out (a minute) fails.
constexpr auto kOwnerLimit = 20s;

int CountDescriptors(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The peers' ports of the connections to 127.0.0.1:port on which the
// server can write no more: the kernel's own test, the bytes queued for
// sending at or past the send buffer (what `ss -tm` shows as w and tb). A
// peer that never reads its answers holds the server's writes there.
std::set<int> StuckSends(int port) {
  std::set<int> stuck;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return stuck;
  timeval tv{5, 0};  // a hang guard for a kernel that never answers
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  msg.req.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return stuck;
  }
  alignas(nlmsghdr) static char buf[1 << 16];  // the test's one thread asks
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port) continue;
      int attrs_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(d + 1)); RTA_OK(a, attrs_len);
           a = RTA_NEXT(a, attrs_len)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(a) < SK_MEMINFO_VARS * sizeof(uint32_t)) continue;
        const auto* mem = static_cast<const uint32_t*>(RTA_DATA(a));
        if (mem[SK_MEMINFO_WMEM_QUEUED] >= mem[SK_MEMINFO_SNDBUF]) stuck.insert(ntohs(d->id.idiag_dport));
      }
    }
  }
  ::close(fd);
  return stuck;
}

// The soft "Max open files" of a process.
int SoftOpenFileLimit(pid_t pid) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/limits", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) return std::atoi(line.c_str() + 26);
  }
  return -1;
}

// A request head from "<method> <target>\r\n<header lines>": the version and
// a Host naming the port go in, extra goes last.
std::string Head(const std::string& lines, int port, const std::string& extra) {
  const size_t end = lines.find("\r\n");
  return fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n", lines.substr(0, end), port,
                     lines.substr(end + 2), extra);
}

// A loopback port nobody listened on a moment ago.
std::optional<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<int> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A program under test, as the row started it.
struct Running {
  std::unique_ptr<pelmo::platform::Process> proc;
  std::unique_ptr<Collector> out, err;
  int port = 0;
  std::string token;
  std::function<std::string()> log;  // what the program said on standard error

  // Ends the program (its input closed, then a signal) and waits for the
  // end of what it said.
  void Stop() {
    proc->CloseStdin();
    proc->Terminate(5s);
    if (out) out->Join();
    if (err) err->Join();
  }
};

// The resident memory of a process, in KiB; -1 when it cannot be read.
int64_t ResidentKiB(pid_t pid) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// A client that pipelines: on each of its connections it writes the same
// request again and again, as fast as the server takes the bytes, and reads
// every answer, until every connection has had `answers` answers. Then,
// with all of them still open (a server may hold what a connection read
// ahead until the connection ends), at_peak runs; then they close.
struct PipelineOutcome {
  std::string failure;  // empty when every connection got its answers
  int64_t answers = 0;
  int64_t not_ok = 0;   // answers other than 200
};

PipelineOutcome Pipeline(int port, const std::string& request, int connections, int64_t answers,
                         const std::function<void()>& at_peak) {
  struct Conn {
    int fd = -1;
    size_t sent = 0;       // offset into the repeated requests
    std::string tail;      // the end of what was read, for needles cut in two
    int64_t answers = 0, ok = 0;
  };
  PipelineOutcome out;
  std::string chunk;
  while (chunk.size() < (64u << 10)) chunk += request;
  std::vector<Conn> conns(static_cast<size_t>(connections));
  auto close_all = [&] {
    for (auto& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  };
  for (auto& c : conns) {
    RawClient probe(port);  // connects; the descriptor is taken over below
    if (!probe.connected()) {
      out.failure = "cannot connect";
      close_all();
      return out;
    }
    c.fd = ::dup(probe.fd());
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  // A hang guard only: a server that stops answering fails here.
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  std::vector<char> buf(64 << 10);
  for (;;) {
    std::vector<pollfd> fds;
    bool all_done = true;
    for (auto& c : conns) {
      const bool writing = c.answers < answers;
      all_done = all_done && !writing;
      fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
    }
    if (all_done) break;
    if (std::chrono::steady_clock::now() > give_up) {
      out.failure = "the server stopped answering";
      break;
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (fds[i].revents & POLLOUT) {
        const ssize_t n = ::send(c.fd, chunk.data() + c.sent, chunk.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent = (c.sent + static_cast<size_t>(n)) % chunk.size();
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          out.failure = fmt::format("the server closed a connection after {} answers", c.answers);
          break;
        }
        if (n < 0) continue;
        // Answers counted by their status lines; one cut in two by the read
        // is counted once, when its end arrives.
        const std::string seen = c.tail + std::string(buf.data(), static_cast<size_t>(n));
        auto count = [&](std::string_view needle) {
          int64_t k = 0;
          for (size_t at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) {
            k += at + needle.size() > c.tail.size();
          }
          return k;
        };
        c.answers += count("HTTP/1.1 ");
        c.ok += count("HTTP/1.1 200 ");
        c.tail = seen.substr(seen.size() - std::min<size_t>(seen.size(), 16));
      }
    }
    if (!out.failure.empty()) break;
  }
  for (const auto& c : conns) {
    out.answers += c.answers;
    out.not_ok += c.answers - c.ok;
  }
  if (out.failure.empty()) at_peak();
  close_all();
  return out;
}

class ServerFlood : public pelmo::e2e::ScratchHome {
 protected:
  ServerFlood() : ScratchHome("server-flood") {}

  void SetUp() override {
    ScratchHome::SetUp();
    // Every program here starts under it.
    if (!pelmo::platform::LookPath("prlimit")) PELMO_MISSING_PEER() << "prlimit (util-linux) is not on PATH";
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::AnswerSideQuestions(summary_);
  }

  // Spawns argv under the open-file limits of open_files_.
  std::unique_ptr<pelmo::platform::Process> Spawn(std::vector<std::string> argv,
                                                  pelmo::platform::EnvOverrides env, const fs::path& err_file) {
    argv.insert(argv.begin(), {"prlimit", fmt::format("--nofile={}:{}", open_files_.soft, open_files_.hard), "--"});
    env.emplace("TERM", "dumb");
    auto so = SpawnIn(std::move(argv), env);
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    if (err_file.empty()) {
      so.err = pelmo::platform::Stdio::Pipe();
    } else {
      const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      so.err = pelmo::platform::Stdio::Fd(fd);
      auto p = pelmo::platform::Spawn(so);
      ::close(fd);
      EXPECT_TRUE(p) << p.error().Text();
      return p ? std::move(*p) : nullptr;
    }
    auto p = pelmo::platform::Spawn(so);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // ---- The programs, each started as its user starts it ----

  std::optional<Running> StartWorkloom() {
    const fs::path err = root_ / "workloom.err";
    Running r;
    r.proc = Spawn({WORKLOOM_BIN, "serve", "--dir", (root_ / "workloom").string(), "--listen", "127.0.0.1:0"},
                   {{"WORKLOOM_TOKEN", ""}}, err);
    if (!r.proc) return std::nullopt;
    r.out = std::make_unique<Collector>(r.proc->stdout_fd());
    r.log = [err] { return ReadFile(err.string()); };
    if (!r.out->WaitFor("\n")) return std::nullopt;
    std::smatch m;
    const std::string said = r.out->Text();
    if (!std::regex_search(said, m, std::regex("serving http://127\\.0\\.0\\.1:([0-9]+)"))) return std::nullopt;
    r.port = std::stoi(m[1]);
    r.token = ReadFile((root_ / "workloom" / "token").string());
    while (!r.token.empty() && r.token.back() == '\n') r.token.pop_back();
    return r;
  }

  std::optional<Running> StartServe() {
    const fs::path err = root_ / "serve.err";
    Running r;
    r.proc = Spawn({PELMO_BIN, "serve", "--addr", "127.0.0.1:0"}, {}, err);
    if (!r.proc) return std::nullopt;
    r.out = std::make_unique<Collector>(r.proc->stdout_fd());
    r.log = [err] { return ReadFile(err.string()); };
    if (!r.out->WaitFor("token file: ")) return std::nullopt;
    std::smatch m;
    const std::string said = r.out->Text();
    if (!std::regex_search(said, m, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)\n"))) return std::nullopt;
    r.port = std::stoi(m[1]);
    if (!std::regex_search(said, m, std::regex("\ntoken: ([0-9a-f]+)\n"))) return std::nullopt;
    r.token = m[1];
    return r;
  }

  std::optional<Running> StartMnemor() {
    const fs::path err = root_ / "mnemor.err";
    const fs::path pid_file = root_ / "mnemor.pid";
    Running r;
    r.proc = Spawn({MNEMOR_BIN, "-pid-file", pid_file.string(), "-base-dir", (root_ / "sessions").string(),
                    "-idle-timeout", "0"},
                   {}, err);
    if (!r.proc) return std::nullopt;
    r.log = [err] { return ReadFile(err.string()); };
    const pid_t pid = r.proc->pid();
    Eventually([&] {
      auto j = nlohmann::json::parse(ReadFile(pid_file.string()), nullptr, false);
      if (j.is_discarded() || !j.is_object() || j.value("pid", 0) != pid) return false;
      r.port = j.value("port", 0);
      r.token = j.value("token", "");
      return true;
    });
    if (r.port == 0) return std::nullopt;
    return r;
  }

  // The plain REPL with its dashboard switched on.
  std::optional<Running> StartDashboard() {
    Running r;
    r.proc = Spawn({PELMO_BIN, "cli", "--no-color"}, {}, {});
    if (!r.proc) return std::nullopt;
    r.out = std::make_unique<Collector>(r.proc->stdout_fd());
    r.err = std::make_unique<Collector>(r.proc->stderr_fd());
    Collector* err = r.err.get();
    r.log = [err] { return err->Text(); };
    Type(r, "/dashboard on");
    if (!r.err->WaitFor("widget_url: ")) return std::nullopt;
    std::smatch m;
    const std::string said = r.err->Text();
    if (!std::regex_search(said, m, std::regex("dashboard_url: http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([^\n]+)\n"))) {
      return std::nullopt;
    }
    r.port = std::stoi(m[1]);
    r.token = m[2];
    return r;
  }

  // `pelmo acp` with its profiling pages on a port that was free just now.
  std::optional<Running> StartProfiling() {
    int base = 0;
    {
      auto probe = FreePort();
      if (!probe) return std::nullopt;
      base = *probe;
    }
    Running r;
    r.proc = Spawn({PELMO_BIN, "acp"}, {{"PELMO_DEBUG_PPROF", std::to_string(base)}}, root_ / "acp.err");
    if (!r.proc) return std::nullopt;
    r.out = std::make_unique<Collector>(r.proc->stdout_fd());
    const fs::path log = work_ / ".pelmo" / "stderr.log";
    r.log = [log] { return ReadFile(log.string()); };
    // Asked until it answers: the pages come up with the ACP server.
    const bool up = Eventually([&] {
      RawClient c(base);
      if (!c.connected()) return false;
      c.Send(fmt::format("GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", base));
      return c.ReadUntilClose(5s).find("pelmo runtime profile") != std::string::npos;
    });
    if (!up) return std::nullopt;
    r.port = base;
    return r;
  }

  static void Type(Running& r, const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(r.proc->stdin_fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Starts the flood helper against port and returns once it holds its
  // connections.
  std::unique_ptr<pelmo::platform::Process> Flood(int port, const std::string& head_lines,
                                                  std::unique_ptr<Collector>& said) {
    const fs::path head = root_ / "flood_head";
    std::ofstream(head) << Head(head_lines, port, "");
    pelmo::platform::SpawnOptions so;
    so.argv = {kPython, std::string(E2E_DIR) + "/testdata/flood_heads.py", std::to_string(port),
               std::to_string(kFlood), head.string()};
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.stderr_to_stdout = true;
    auto p = pelmo::platform::Spawn(so);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    said = std::make_unique<Collector>((*p)->stdout_fd());
    return std::move(*p);
  }

  // The open-file limits the programs start under: by default a low soft
  // one, which they may raise, and a higher hard one.
  struct OpenFiles {
    int soft = kSoftLimit;
    int hard = kHardLimit;
  } open_files_;
  FakeVendor vendor_;
  FakeVendor summary_;
};

TEST_F(ServerFlood, OwnerIsAnsweredAndDescriptorsStayFree) {
  if (!fs::exists(kPython)) PELMO_MISSING_PEER() << "Debian's python3 is not installed";

  // One row per server: how it starts, what the flood sends ("<method>
  // <target>\r\n<header lines>", Host added), and the owner's request.
  struct Row {
    const char* name;
    std::function<std::optional<Running>()> start;
    const char* flood_head;
    std::function<std::string(const std::string& token)> owner;
    int owner_status;
  } rows[] = {
      {"workloom serve", [&] { return StartWorkloom(); },
       "POST /api/tasks\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n",
       [](const std::string& t) { return "GET /api/tasks\r\nAuthorization: Bearer " + t + "\r\n"; }, 200},
      {"pelmo serve", [&] { return StartServe(); },
       "POST /v1/agent/run\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n",
       [](const std::string& t) { return "GET /v1/health\r\nAuthorization: Bearer " + t + "\r\n"; }, 200},
      {"mnemor", [&] { return StartMnemor(); }, "GET /ws\r\nContent-Length: 100000\r\n",
       [](const std::string& t) {
         return "GET /ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                t + "\r\n";
       },
       101},
      {"dashboard", [&] { return StartDashboard(); },
       "POST /api/widget/v1/actions\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n",
       [](const std::string& t) { return "GET /api/state.json?token=" + t + "\r\n"; }, 200},
      {"profiling port", [&] { return StartProfiling(); }, "GET /debug/pprof/threads\r\nContent-Length: 100000\r\n",
       [](const std::string&) { return std::string("GET /debug/pprof/threads\r\n"); }, 200},
  };

  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto running = c.start();
    ASSERT_TRUE(running) << c.name << " did not start";
    Running& r = *running;
    const pid_t pid = r.proc->pid();
    EXPECT_EQ(SoftOpenFileLimit(pid), kHardLimit) << "the soft open-file limit was not raised to the hard one";
    const int limit = SoftOpenFileLimit(pid);

    std::unique_ptr<Collector> flood_said;
    auto flood = Flood(r.port, c.flood_head, flood_said);
    ASSERT_TRUE(flood);
    ASSERT_TRUE(flood_said->WaitFor("held ", 60s)) << flood_said->Text();
    int peak = CountDescriptors(pid);

    // The owner asks, twice, while the flood is held.
    for (int round = 0; round < 2; ++round) {
      RawClient client(r.port);
      ASSERT_TRUE(client.connected());
      client.Send(Head(c.owner(r.token), r.port, "Connection: close\r\n"));
      const auto asked = std::chrono::steady_clock::now();
      const std::string answer = client.ReadUntil("\r\n\r\n", kOwnerLimit);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      peak = std::max(peak, CountDescriptors(pid));
      EXPECT_EQ(StatusOf(answer), c.owner_status)
          << "round " << round << ": the owner was not answered while the flood was held (waited " << took.count()
          << " ms)\n"
          << answer.substr(0, 200);
      std::printf("[flood] %s: owner answered %d in %lld ms\n", c.name, StatusOf(answer),
                  static_cast<long long>(took.count()));
    }

    // The REPL's agent shares the process with the dashboard: a turn works
    // in the midst of the flood.
    if (r.err && std::string(c.name) == "dashboard") {
      vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "Still here."}, 1));
      Type(r, "are you there?");
      EXPECT_TRUE(r.out->WaitFor("Still here.", 60s)) << r.err->Text();
      peak = std::max(peak, CountDescriptors(pid));
    }
    peak = std::max(peak, CountDescriptors(pid));
    std::printf("[flood] %s: peak descriptors %d of %d; flood: %s\n", c.name, peak, limit,
                flood_said->Text().c_str());
    EXPECT_LT(peak, limit - kProcessReserve) << "the flood took the process's descriptors";

    flood->CloseStdin();
    {
      auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
      EXPECT_TRUE(flood->Wait(ctx)) << "the flood helper did not end";
      cancel();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "the server died under the flood";
    const std::string log = r.log ? r.log() : "";
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("wake-up descriptor"), std::string::npos) << log.substr(0, 2000);

    r.Stop();
  }
  pelmo::e2e::StopHistoryDaemon(home_);
}

// A stranger pipelines requests it may send without a token on a few
// connections and reads every answer: what each server holds for a
// connection stays bounded by one request head, however many requests
// wait behind the one being answered, so the server's memory stays flat.
// (A server that read 4 KiB ahead for every answered request and dropped
// only the request's own bytes grew by hundreds of MB here.)
TEST_F(ServerFlood, PipelinedRequestsLeaveMemoryFlat) {
  constexpr int kConnections = 4;
  constexpr int64_t kAnswersEach = 10000;
  // Far above what a server needs for its connections' threads and buffers,
  // far below the 160 MB the answers above cost a server that reads ahead
  // without bound.
  constexpr int64_t kGrowthLimitKiB = 20 << 10;
  struct Row {
    const char* name;
    std::function<std::optional<Running>()> start;
    // "<method> <target>" and header lines; Host is added. The token, when
    // the server asks for one (pelmo serve has no open path), is added too.
    std::function<std::string(const std::string& token)> request;
  } rows[] = {
      {"workloom serve", [&] { return StartWorkloom(); }, [](const std::string&) { return std::string("GET /health\r\n"); }},
      {"mnemor", [&] { return StartMnemor(); }, [](const std::string&) { return std::string("GET /health\r\n"); }},
      {"profiling port", [&] { return StartProfiling(); },
       [](const std::string&) { return std::string("GET /debug/pprof/\r\n"); }},
      {"pelmo serve", [&] { return StartServe(); },
       [](const std::string& t) { return "GET /v1/health\r\nAuthorization: Bearer " + t + "\r\n"; }},
  };
  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto running = c.start();
    ASSERT_TRUE(running) << c.name << " did not start";
    Running& r = *running;
    const pid_t pid = r.proc->pid();
    const std::string request = Head(c.request(r.token), r.port, "");
    // The server's first answers (and the threads they take) come before
    // the measure starts.
    {
      RawClient warm(r.port);
      ASSERT_TRUE(warm.connected());
      warm.Send(request + request);
      warm.ReadWhile([](const std::string& s) { return s.find("HTTP/1.1", 1) != std::string::npos; });
      ASSERT_EQ(StatusOf(warm.received()), 200) << warm.received().substr(0, 300);
    }
    const int64_t before = ResidentKiB(pid);
    int64_t peak = -1;
    const PipelineOutcome got =
        Pipeline(r.port, request, kConnections, kAnswersEach, [&] { peak = ResidentKiB(pid); });
    ASSERT_EQ(got.failure, "") << got.answers << " answers";
    EXPECT_EQ(got.not_ok, 0) << "every pipelined request was answered 200";
    ASSERT_GT(before, 0);
    std::printf("[pipeline] %s: %lld answers; resident %lld KiB before, %lld KiB with the connections open\n",
                c.name, static_cast<long long>(got.answers), static_cast<long long>(before),
                static_cast<long long>(peak));
    EXPECT_LT(peak - before, kGrowthLimitKiB) << "the server kept what its connections read ahead";
    EXPECT_EQ(::kill(pid, 0), 0) << "the server died";

    r.Stop();
  }
  pelmo::e2e::StopHistoryDaemon(home_);
}

// Every local account reaches our ports. A stranger who sends request after
// request without the token is refused each time, and the server's log
// says so sparingly: a line now and then, saying how many refusals it
// stands for, never one per refusal (which filled hundreds of MB an hour).
TEST_F(ServerFlood, RefusalsAreLoggedSparingly) {
  constexpr int kThreads = 4;
  constexpr int kEach = 750;
  struct Row {
    const char* name;
    std::function<std::optional<Running>()> start;
    // Two refused requests ("<method> <target>" and header lines; Host is
    // added): one without a token, one with a wrong one.
    const char* requests[2];
    int status;
    const char* logged;  // what a line about a refusal holds
  } rows[] = {
      {"workloom serve", [&] { return StartWorkloom(); },
       {"GET /api/tasks\r\n", "GET /api/tasks\r\nAuthorization: Bearer wrong\r\n"}, 401, "refused GET /api/tasks"},
      {"mnemor", [&] { return StartMnemor(); },
       {"GET /ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
        "GET /ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer wrong\r\n"},
       401, "ws accept: "},
  };
  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto running = c.start();
    ASSERT_TRUE(running) << c.name << " did not start";
    Running& r = *running;
    std::atomic<int> refused{0};
    std::vector<std::thread> strangers;
    for (int t = 0; t < kThreads; ++t) {
      strangers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          RawClient client(r.port);
          if (!client.connected()) continue;
          client.Send(Head(c.requests[(t + i) % 2], r.port, "Connection: close\r\n"));
          refused += StatusOf(client.ReadUntilClose()) == c.status;
        }
      });
    }
    for (auto& t : strangers) t.join();
    EXPECT_EQ(refused.load(), kThreads * kEach);

    // A refusal is logged before it is answered: every line is there now.
    std::vector<std::string> lines;
    std::istringstream log(r.log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(c.logged) != std::string::npos) lines.push_back(line);
    }
    std::printf("[refusals] %s: %d refused, %zu lines logged\n", c.name, refused.load(), lines.size());
    ASSERT_FALSE(lines.empty()) << "the refusals left no trace in the log";
    EXPECT_LE(lines.size(), 10u) << "one line per refusal:\n" << lines[0] << "\n" << lines.back();
    EXPECT_NE(lines.back().find("more like it not logged"), std::string::npos)
        << "a later line says how many it stands for: " << lines.back();
    EXPECT_EQ(::kill(r.proc->pid(), 0), 0) << "the server died";

    r.Stop();
  }
}

// A stranger pipelines requests it may send without a token on as many
// connections as the server has places, never reading an answer, until the
// server's writes on every one of them can go no further. The owner, with
// the token, is still served every time: a place held by a request without
// a token is given up for a client that talks. (A server that kept such
// connections busy for its write time-out answered the owner 503 while the
// stranger's pipelines stood.)
TEST_F(ServerFlood, UnreadPipelinesNeverTurnTheOwnerAway) {
  if (!fs::exists(kPython)) PELMO_MISSING_PEER() << "Debian's python3 is not installed";
  // A limit that leaves the smallest cap, so that a few connections fill it.
  open_files_ = {128, 128};
  constexpr int kOwnerCalls = 8;
  struct Row {
    const char* name;
    std::function<std::optional<Running>()> start;
    const char* stranger;  // "<method> <target>" and header lines; Host is added
    std::function<std::string(const std::string& token)> owner;
    int owner_status;
  } rows[] = {
      {"workloom serve", [&] { return StartWorkloom(); }, "GET /health\r\n",
       [](const std::string& t) { return "GET /api/tasks\r\nAuthorization: Bearer " + t + "\r\nConnection: close\r\n"; },
       200},
      {"mnemor", [&] { return StartMnemor(); }, "GET /health\r\n",
       [](const std::string& t) {
         return "GET /ws\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                t + "\r\n";
       },
       101},
  };
  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto running = c.start();
    ASSERT_TRUE(running) << c.name << " did not start";
    Running& r = *running;
    const int cap = static_cast<int>(pelmo::netkit::ConnectionCapForLimit(SoftOpenFileLimit(r.proc->pid())));
    ASSERT_EQ(cap, pelmo::netkit::kMinConnections);

    const fs::path request = root_ / "stranger_request";
    std::ofstream(request) << Head(c.stranger, r.port, "");
    pelmo::platform::SpawnOptions so;
    so.argv = {kPython, std::string(E2E_DIR) + "/testdata/unread_pipelines.py", std::to_string(r.port),
               std::to_string(cap), request.string()};
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.stderr_to_stdout = true;
    auto stranger = pelmo::platform::Spawn(so);
    ASSERT_TRUE(stranger) << stranger.error().Text();
    Collector said((*stranger)->stdout_fd());
    ASSERT_TRUE(said.WaitFor("open ", 60s)) << said.Text();

    // Until the server has been unable to write on as many of the
    // stranger's connections as it has places (each fills its send buffer
    // with thousands of answers first; a hang guard only).
    std::set<int> seen_stuck;
    const bool full = Eventually(
        [&] {
          for (int p : StuckSends(r.port)) seen_stuck.insert(p);
          return static_cast<int>(seen_stuck.size()) >= cap;
        },
        240s, 50ms);
    ASSERT_TRUE(full) << "the server was stuck on only " << seen_stuck.size() << " of " << cap
                      << " connections\n"
                      << said.Text();

    int failed = 0;
    std::string failures;
    for (int call = 0; call < kOwnerCalls; ++call) {
      RawClient owner(r.port);
      ASSERT_TRUE(owner.connected());
      owner.Send(Head(c.owner(r.token), r.port, ""));
      const std::string answer = owner.ReadUntil("\r\n\r\n", kOwnerLimit);
      if (StatusOf(answer) != c.owner_status) {
        ++failed;
        failures += fmt::format("call {}: {}\n", call, answer.empty() ? "no answer" : answer.substr(0, answer.find("\r\n")));
      }
    }
    std::printf("[unread] %s: cap %d, %d of %d owner calls failed; stranger: %s\n", c.name, cap, failed,
                kOwnerCalls, said.Text().c_str());
    EXPECT_EQ(failed, 0) << failures;

    (*stranger)->CloseStdin();
    {
      auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
      EXPECT_TRUE((*stranger)->Wait(ctx)) << "the stranger's helper did not end";
      cancel();
    }
    said.Join();
    EXPECT_EQ(::kill(r.proc->pid(), 0), 0) << "the server died";
    r.Stop();
  }
}

// The owner asking the open path with the token, as pelmo asks mnemor's
// health, is the owner, not a stranger: the connection it keeps alive
// outlasts a stranger's pipelines that fill every other place and take each
// other's places a hundred times over. (Taken for a stranger's, it was the
// first to go.)
TEST_F(ServerFlood, TheOwnersKeptAliveHealthQuestionOutlastsAStrangersPipelines) {
  if (!fs::exists(kPython)) PELMO_MISSING_PEER() << "Debian's python3 is not installed";
  open_files_ = {128, 128};
  struct Row {
    const char* name;
    std::function<std::optional<Running>()> start;
  } rows[] = {
      {"workloom serve", [&] { return StartWorkloom(); }},
      {"mnemor", [&] { return StartMnemor(); }},
  };
  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto running = c.start();
    ASSERT_TRUE(running) << c.name << " did not start";
    Running& r = *running;
    const int cap = static_cast<int>(pelmo::netkit::ConnectionCapForLimit(SoftOpenFileLimit(r.proc->pid())));

    const std::string own = Head("GET /health\r\nAuthorization: Bearer " + r.token + "\r\n", r.port, "");
    RawClient kept(r.port);
    ASSERT_TRUE(kept.connected());
    kept.Send(own);
    ASSERT_EQ(StatusOf(kept.ReadUntil("\r\n\r\n", kOwnerLimit)), 200) << kept.received();
    kept.Take();

    // As many connections as the server has places: with the owner's, one
    // too many, so each of them the server closes to make room is opened
    // again in its place.
    const fs::path request = root_ / "stranger_request";
    std::ofstream(request) << Head("GET /health\r\n", r.port, "");
    pelmo::platform::SpawnOptions so;
    so.argv = {kPython, std::string(E2E_DIR) + "/testdata/unread_pipelines.py", std::to_string(r.port),
               std::to_string(cap), request.string()};
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.stderr_to_stdout = true;
    auto stranger = pelmo::platform::Spawn(so);
    ASSERT_TRUE(stranger) << stranger.error().Text();
    Collector said((*stranger)->stdout_fd());
    ASSERT_TRUE(said.WaitFor("replaced 100", 120s)) << said.Text();

    kept.Send(own);
    const std::string again = kept.ReadUntil("\r\n\r\n", kOwnerLimit);
    EXPECT_EQ(StatusOf(again), 200) << "the owner's kept-alive connection: "
                                    << (kept.peer_closed() ? "closed" : again.substr(0, 200)) << "\n"
                                    << said.Text();

    (*stranger)->CloseStdin();
    {
      auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
      EXPECT_TRUE((*stranger)->Wait(ctx)) << "the stranger's helper did not end";
      cancel();
    }
    said.Join();
    EXPECT_EQ(::kill(r.proc->pid(), 0), 0) << "the server died";
    r.Stop();
  }
}

}  // namespace
