#include "pkg/sessionclient/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpkit/token.h"
#include "pkg/netkit/server.h"
#include "pkg/kit/wait_state.h"
#include "pkg/netkit/test_client.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/filelock.h"
#include "pkg/platform/system.h"
#include "pkg/sessionproto/folder_lock.h"
#include "pkg/testkit/testkit.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/fake_daemon.h"

namespace pelmo::sessionclient {
namespace {

using namespace std::chrono_literals;
using testkit::DeadPid;
using testkit::Eventually;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

constexpr char kFakeMnemor[] = PELMO_FAKE_MNEMOR;

// A pid file record; the pid is the test's own, which holds the in-process
// fake daemons' listeners. pid_ns: the namespace the pid was taken in, left
// out when empty (as an older daemon wrote the file).
std::string PidJSON(int64_t port, int64_t pid = ::getpid(), const std::string& pid_ns = "",
                    const std::string& base_dir = "/home/u/.pelmo/sessions") {
  return fmt::format(R"({{
  "pid": {},
  "port": {},
  "started_at": "2026-01-31T09:05:00Z",
  "base_dir": "{}",
  "token": "5ec2e7"{}
}})",
                     pid, port, base_dir, pid_ns.empty() ? "" : fmt::format(",\n  \"pid_ns\": \"{}\"", pid_ns));
}

// Another process of ours that is alive and holds none of the test's
// listeners: what the pid file of a daemon in another PID namespace names,
// seen from here.
constexpr int64_t kNotTheHolder = 1;

// The session id of a process, from /proc/<pid>/stat.
long SessionOf(int64_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  long ppid, pgrp, session;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

// What the process's descriptors point at.
std::vector<std::string> DescriptorTargets(int64_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    out.push_back(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

// A port nothing listens on any more.
int DeadPort() {
  testing::FakeDaemon d;
  return d.port();
}

// A daemon directory: the pid file, and what the fake program leaves there
// (starts.jsonl, one line of arguments per start). Stops the fake daemons it
// started (by the pid they published) when the test ends.
class DaemonLauncherTest : public ::testing::Test {
 protected:
  void TearDown() override { StopSpawned(); }

  std::string PidPath() const { return dir_ / "mnemor.pid"; }

  std::vector<std::vector<std::string>> Starts() const {
    std::vector<std::vector<std::string>> out;
    std::string text = ReadFile(dir_ / "starts.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)).get<std::vector<std::string>>());
      pos = nl + 1;
    }
    return out;
  }

  SpawnOptions Options() const {
    SpawnOptions o;
    o.daemon_binary = kFakeMnemor;
    o.pid_file_path = PidPath();
    return o;
  }

  void StopSpawned() { StopDaemonAt(PidPath()); }

  static void StopDaemonAt(const std::string& pid_path) {
    auto rec = ReadPIDFile(pid_path);
    if (!rec || rec->pid <= 1 || rec->pid == ::getpid()) return;
    ::kill(static_cast<pid_t>(rec->pid), SIGTERM);
    Eventually([&] { return !fs::exists(pid_path); });
  }

  TempDir dir_;
};

TEST_F(DaemonLauncherTest, HealthyDaemonIsUsedWithoutStartingAnother) {
  testing::FakeDaemon d;
  WriteFile(PidPath(), PidJSON(d.port()));
  auto url = EnsureRunning(kit::Context(), Options());
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->url, fmt::format("ws://127.0.0.1:{}/ws", d.port()));
  EXPECT_EQ(url->token, "5ec2e7");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(DaemonLauncherTest, StalePidFileStartsTheDaemonOnceWithItsArguments) {
  struct Case {
    std::string base_dir;
    std::vector<std::string> want_tail;  // after "--pid-file <path>"
  } cases[] = {
      {"", {}},
      {"/srv/history", {"--base-dir", "/srv/history"}},
  };
  for (const auto& tc : cases) {
    WriteFile(PidPath(), PidJSON(DeadPort()));
    fs::remove(dir_ / "starts.jsonl");
    // A descriptor of ours that a careless start would hand down.
    WriteFile(dir_ / "ours", "x");
    int ours = ::open((dir_ / "ours").c_str(), O_RDONLY);
    ASSERT_GE(ours, 0);
    SpawnOptions o = Options();
    o.base_dir = tc.base_dir;
    o.spawn_wait = 300ms;
    o.poll_interval = 300ms;
    o.max_attempts = 20;  // a slow machine gets more checks, never a second start
    auto url = EnsureRunning(kit::Context(), o);
    ASSERT_TRUE(url) << url.error().Text();

    std::vector<std::string> want{"--pid-file", PidPath()};
    want.insert(want.end(), tc.want_tail.begin(), tc.want_tail.end());
    EXPECT_EQ(Starts(), std::vector<std::vector<std::string>>{want});
    auto rec = ReadPIDFile(PidPath());
    ASSERT_TRUE(rec);
    EXPECT_EQ(url->url, fmt::format("ws://127.0.0.1:{}/ws", rec->port));
    // The daemon's secret, as it published it, travels with the address.
    EXPECT_EQ(rec->token.size(), 64u);
    EXPECT_EQ(url->token, rec->token);
    ::close(ours);

    // Detached: a session of its own, input and output on /dev/null,
    // standard error on the pipe the launcher read while it waited (its
    // reading end is gone with the call), and nothing else of ours.
    EXPECT_EQ(SessionOf(rec->pid), rec->pid);
    auto fds = DescriptorTargets(rec->pid);
    ASSERT_GE(fds.size(), 3u);
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", rec->pid)), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", rec->pid)), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", rec->pid)).string().rfind("pipe:", 0), 0u);
    for (const auto& target : fds) EXPECT_EQ(target.find(dir_ / "ours"), std::string::npos) << target;
    for (const auto& target : DescriptorTargets(::getpid())) {
      EXPECT_NE(target, fs::read_symlink(fmt::format("/proc/{}/fd/2", rec->pid)).string())
          << "the launcher kept the daemon's standard error open";
    }

    // Without the token the daemon turns the connection away.
    auto stranger = Connect(kit::Context(), url->url, "0123456789abcdef", "/w");
    ASSERT_FALSE(stranger);
    EXPECT_NE(stranger.error().Text().find("HTTP 401"), std::string::npos) << stranger.error().Text();

    // What came up is a daemon the connection can use.
    auto c = Connect(kit::Context(), *url, "0123456789abcdef", "/w");
    ASSERT_TRUE(c) << c.error().Text();
    sessionproto::TurnRecord t;
    t.session_id = "s";
    t.user_text = "hi";
    EXPECT_TRUE((*c)->IndexTurn(kit::Context(), t));
    c->reset();
    StopSpawned();
  }
}

TEST_F(DaemonLauncherTest, OnlyAHealthyMnemorOnTheNamedPortCounts) {
  struct Server {
    std::unique_ptr<netkit::HttpServer> s;
    ~Server() { testing::Retire(std::move(s)); }
    int port() const { return s->port(); }
  };
  auto serve = [](int status, std::string body) {
    netkit::Router r;
    r.Handle("GET", "/health", [=](const netkit::Request&) { return netkit::Response::Json(status, body); });
    auto s = std::make_unique<Server>();
    s->s = std::make_unique<netkit::HttpServer>(std::move(r), netkit::Admission::Anyone());
    EXPECT_TRUE(s->s->Listen("127.0.0.1:0"));
    EXPECT_TRUE(s->s->Start());
    return s;
  };
  testing::FakeDaemon mnemor;
  auto failing = serve(500, R"({"ok":true,"version":"mnemor/1"})");
  // A stale pid file's port taken by another program that also has /health.
  auto stranger = serve(200, R"({"status":"up"})");
  auto impostor = serve(200, R"({"ok":true,"version":"other/2"})");
  auto not_ok = serve(200, R"({"ok":false,"version":"mnemor/1"})");
  auto text = serve(200, "OK");

  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool reachable;
  } cases[] = {
      {"live daemon", PidJSON(mnemor.port()), true},
      {"no file", "", false},
      {"not JSON", "mnemor", false},
      {"JSON array", "[8080]", false},
      {"port 0", R"({"pid": 1, "port": 0})", false},
      {"port out of range", R"({"port": 70000})", false},
      {"port as text", fmt::format(R"({{"port": "{}"}})", mnemor.port()), false},
      {"nothing listens", PidJSON(DeadPort()), false},
      {"status 500", PidJSON(failing->port()), false},
      {"another program", PidJSON(stranger->port()), false},
      {"another version field", PidJSON(impostor->port()), false},
      {"not ok", PidJSON(not_ok->port()), false},
      {"plain text", PidJSON(text->port()), false},
      // The port answers as mnemor, but the file names another process.
      {"no pid", PidJSON(mnemor.port(), 0), false},
      {"pid that has exited", PidJSON(mnemor.port(), DeadPid()), false},
      {"pid of another process", PidJSON(mnemor.port(), kNotTheHolder), false},
      {"pid of another process, taken in our own PID namespace",
       PidJSON(mnemor.port(), kNotTheHolder, platform::PidNamespace()), false},
      // A sandboxed terminal sees none of the user's other processes: the
      // listener being our account's is what it can know.
      {"a pid taken in another PID namespace", PidJSON(mnemor.port(), kNotTheHolder, "pid:[1]"), true},
  };
  for (const auto& tc : cases) {
    fs::remove(PidPath());
    if (!tc.content.empty()) WriteFile(PidPath(), tc.content);
    std::string url = TryReachable(PidPath()).url;
    EXPECT_EQ(!url.empty(), tc.reachable) << tc.name;
  }
  // Its connections check the account alone: the pid names nothing here.
  WriteFile(PidPath(), PidJSON(mnemor.port(), kNotTheHolder, "pid:[1]"));
  EXPECT_EQ(TryReachable(PidPath()).pid, 0);
  WriteFile(PidPath(), PidJSON(mnemor.port(), ::getpid(), platform::PidNamespace()));
  EXPECT_EQ(TryReachable(PidPath()).pid, ::getpid());
  // A file that another account owns is not our daemon's.
  if (::geteuid() == 0) {
    fs::remove(PidPath());
    WriteFile(PidPath(), PidJSON(mnemor.port()));
    ASSERT_TRUE(TryReachable(PidPath()).url.size() > 0);
    ASSERT_EQ(::chown(PidPath().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(TryReachable(PidPath()).url.empty());
  }
  // Nor is one that any account may rewrite.
  fs::remove(PidPath());
  WriteFile(PidPath(), PidJSON(mnemor.port()));
  ASSERT_EQ(::chmod(PidPath().c_str(), 0666), 0);
  EXPECT_TRUE(TryReachable(PidPath()).url.empty());
  // A link in the pid file's place is nobody's pid file, even when it leads
  // to a live daemon's record.
  fs::remove(PidPath());
  WriteFile(dir_ / "elsewhere.pid", PidJSON(mnemor.port()));
  fs::create_symlink(dir_ / "elsewhere.pid", PidPath());
  EXPECT_TRUE(TryReachable(PidPath()).url.empty());
  fs::remove(PidPath());
  // The record as the daemon writes it.
  WriteFile(PidPath(), PidJSON(1234));
  auto rec = ReadPIDFile(PidPath());
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->pid, ::getpid());
  EXPECT_EQ(rec->port, 1234);
  EXPECT_EQ(rec->started_at, "2026-01-31T09:05:00Z");
  EXPECT_EQ(rec->base_dir, "/home/u/.pelmo/sessions");
  EXPECT_EQ(rec->token, "5ec2e7");
}

// A loopback listener that answers every connection with fixed bytes (or
// with nothing, holding the connection open), for framings a real server
// does not produce.
class RawAnswer {
 public:
  explicit RawAnswer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        [[maybe_unused]] ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (answer_) {
          [[maybe_unused]] ssize_t w = ::send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
          ::close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  std::optional<std::string> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

// The health question carries the daemon's token, so the daemon counts it
// as its owner's: when strangers asking the same open path fill every
// place, each newcomer takes the place of a stranger's question, never of
// the launcher's. (Asked without the token, the launcher's question was the
// stranger's asked longest ago and was cut off: a healthy daemon taken for
// a dead one.) The daemon here admits as mnemor does and holds each answer
// until the house is full and a newcomer has made room.
TEST_F(DaemonLauncherTest, TheHealthQuestionIsTheOwnersUnderAFloodOfStrangers) {
  constexpr std::string_view kToken = "5ec2e7";  // PidJSON's
  auto sync = std::make_shared<kit::WaitState>();
  int asked = 0, cut_off = 0;
  bool release = false;
  netkit::Router r;
  r.Handle("GET", "/health", [&, sync](const netkit::Request& q) {
    auto wake = kit::WakeOnDone(q.context, sync);
    std::unique_lock<std::mutex> lock(sync->mu);
    ++asked;
    sync->cv.notify_all();
    sync->cv.wait(lock, [&] { return release || q.context.Done(); });
    if (!release) ++cut_off;
    sync->cv.notify_all();
    return netkit::Response::Json(200, R"({"ok":true,"version":"mnemor/1"})");
  });
  auto holds_token = [=](const netkit::Request& head) {
    return httpkit::TokenEqual(kToken, httpkit::TokenFromBearer(head.headers.Get(sessionproto::kAuthHeader)));
  };
  auto admission =
      netkit::Admission::By([=](const netkit::Request& head) -> std::optional<netkit::Response> {
        if (holds_token(head)) return std::nullopt;
        return netkit::Response::Error(401, "unauthorized");
      }).OpenWhere([](const netkit::Request& head) { return head.path != "/ws"; }, holds_token);
  netkit::ServerOptions so;
  so.max_connections = 2;
  auto server = std::make_unique<netkit::HttpServer>(std::move(r), std::move(admission), so);
  ASSERT_TRUE(server->Listen("127.0.0.1:0"));
  ASSERT_TRUE(server->Start());
  WriteFile(PidPath(), PidJSON(server->port()));
  auto until = [&](const std::function<bool()>& state) {
    std::unique_lock<std::mutex> lock(sync->mu);
    return sync->cv.wait_for(lock, 30s, state);
  };

  std::optional<Endpoint> found;
  std::thread launcher([&] { found = TryReachable(PidPath()); });
  ASSERT_TRUE(until([&] { return asked == 1; }));
  netkit::testing::RawClient stranger(server->port());
  stranger.Send(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server->port()));
  ASSERT_TRUE(until([&] { return asked == 2; }));
  // The house is full: a newcomer takes the place of one question.
  netkit::testing::RawClient newcomer(server->port());
  EXPECT_TRUE(until([&] { return cut_off == 1; }));
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    release = true;
  }
  sync->cv.notify_all();
  launcher.join();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->url.empty()) << "the launcher's question was cut off";
  stranger.ReadUntilClose(30s);
  EXPECT_TRUE(stranger.peer_closed()) << "the stranger's question stayed";
  testing::Retire(std::move(server));
}

TEST_F(DaemonLauncherTest, HealthAnswerFramings) {
  const std::string body = R"({"ok":true,"version":"mnemor/1"})";
  RawAnswer chunked(fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                body.size(), body));
  RawAnswer to_close("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body);
  RawAnswer cut(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size() + 10, body));
  RawAnswer bad_chunk("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body);
  RawAnswer huge("HTTP/1.1 200 OK\r\n\r\n" + std::string(200 << 10, ' ') + body);
  RawAnswer silent(std::nullopt);
  struct Case {
    const char* name;
    int port;
    bool reachable;
  } cases[] = {
      {"chunked", chunked.port(), true},
      {"body to the close", to_close.port(), true},
      {"cut short of its length", cut.port(), false},
      {"broken chunk size", bad_chunk.port(), false},
      {"answer past the bound", huge.port(), false},
      {"never answers (gives up at the time-out)", silent.port(), false},
  };
  for (const auto& tc : cases) {
    WriteFile(PidPath(), PidJSON(tc.port));
    EXPECT_EQ(!TryReachable(PidPath()).url.empty(), tc.reachable) << tc.name;
  }
}

// The daemon reads this file too (mnemor::ReadPIDFile, tested with the same
// rows): both must refuse a field of the wrong type.
TEST_F(DaemonLauncherTest, MissingBinaryFailsBeforeAnyCheck) {
  testing::FakeDaemon d;
  WriteFile(PidPath(), PidJSON(d.port()));
  SpawnOptions o = Options();
  o.daemon_binary = dir_ / "no-such-mnemor";
  auto url = EnsureRunning(kit::Context(), o);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "daemon binary missing: " + o.daemon_binary);
}

TEST_F(DaemonLauncherTest, UnstartableBinaryIsASpawnError) {
  SpawnOptions o = Options();
  o.daemon_binary = dir_ / "mnemor";
  WriteFile(o.daemon_binary, "#!/bin/sh\nexit 0\n");
  ::chmod(o.daemon_binary.c_str(), 0644);
  auto url = EnsureRunning(kit::Context(), o);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text().rfind("spawn daemon: ", 0), 0u) << url.error().Text();
}

TEST_F(DaemonLauncherTest, DaemonThatNeverComesUpIsReportedAfterTheLastAttempt) {
  WriteFile(dir_ / "fake_mode", "exit");
  struct Case {
    int attempts;
    size_t starts;
  } cases[] = {
      {2, 1},
      {-1, 0},  // no check at all, and nothing started
  };
  for (const auto& tc : cases) {
    fs::remove(dir_ / "starts.jsonl");
    SpawnOptions o = Options();
    o.max_attempts = tc.attempts;
    o.spawn_wait = 50ms;
    o.poll_interval = 50ms;
    auto url = EnsureRunning(kit::Context(), o);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Text(), fmt::format("mnemor unreachable after {} attempts (bin={}, pidfile={})",
                                              tc.attempts, kFakeMnemor, PidPath()));
    EXPECT_TRUE(Eventually([&] { return Starts().size() == tc.starts; }));
  }
}

// The waits after a start are far longer than any test may take: a launcher
// that sat them out (instead of looking for the daemon's pid file and
// hearing its exit) would run into the hang guard.
TEST_F(DaemonLauncherTest, AStartedDaemonIsFoundOrHeardAsSoonAsItIsUpOrGone) {
  struct Case {
    const char* name;
    std::string mode;  // the fake's fake_mode; empty: it serves
    std::string want;  // the error's text after the unreachable prefix; empty: success
  } cases[] = {
      {"comes up", "", ""},
      {"refuses with a reason", "refuse" "mnemor: write pid file: pid file " + PidPath() + " is not a regular file\n",
       ": mnemor: write pid file: pid file " + PidPath() + " is not a regular file"},
      {"usage, then the reason last", "refuseusage: mnemor [flags]\n  --pid-file PATH\n\nmnemor: listen: no port\n\n",
       ": mnemor: listen: no port"},
      {"exits without a word", "exit", ""},
  };
  for (const auto& tc : cases) {
    fs::remove(dir_ / "fake_mode");
    if (!tc.mode.empty()) WriteFile(dir_ / "fake_mode", tc.mode);
    SpawnOptions o = Options();
    o.spawn_wait = 600s;
    o.poll_interval = 600s;
    std::atomic<bool> done{false};
    errs::Result<Endpoint> got = errs::Fail("not run");
    std::thread run([&] {
      got = EnsureRunning(kit::Context(), o);
      done = true;
    });
    const bool returned = Eventually([&] { return done.load(); }, 60s);
    if (!returned) {
      StopSpawned();
      run.detach();  // still asleep; the test has failed
      FAIL() << tc.name << ": the launcher slept through the daemon's start";
    }
    run.join();
    if (tc.mode.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
      auto rec = ReadPIDFile(PidPath());
      ASSERT_TRUE(rec);
      EXPECT_EQ(got->url, fmt::format("ws://127.0.0.1:{}/ws", rec->port));
      StopSpawned();
      continue;
    }
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text(), fmt::format("mnemor unreachable after 3 attempts (bin={}, pidfile={}){}", kFakeMnemor,
                                              PidPath(), tc.want))
        << tc.name;
  }
}

// Launchers that find no daemon at the same moment start one between them:
// the others wait for the one that launches and then use its daemon.
TEST_F(DaemonLauncherTest, LaunchersThatFindNoDaemonAtOnceStartOne) {
  WriteFile(PidPath(), PidJSON(DeadPort()));
  constexpr int kLaunchers = 8;
  SpawnOptions o = Options();
  o.max_attempts = 40;  // a slow machine gets more checks, never a second start
  std::vector<errs::Result<Endpoint>> got(kLaunchers, errs::Fail("not run"));
  std::latch at_once(kLaunchers);
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&, i] {
      at_once.arrive_and_wait();
      got[i] = EnsureRunning(kit::Context(), o);
    });
  }
  for (auto& t : launchers) t.join();
  auto rec = ReadPIDFile(PidPath());
  ASSERT_TRUE(rec);
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->url, fmt::format("ws://127.0.0.1:{}/ws", rec->port));
  }
  EXPECT_EQ(Starts().size(), 1u);
}

// While another launcher holds the launch lock, a launcher waits for it
// within its own context, and afterwards uses the daemon the other started.
TEST_F(DaemonLauncherTest, ALauncherWaitsForTheOneLaunchingWithinItsContext) {
  WriteFile(PidPath(), PidJSON(DeadPort()));
  auto other = platform::FileLock::TryAcquire(LaunchLockPath(PidPath()));
  ASSERT_TRUE(other && other->has_value());

  auto [ended, cancel] = kit::WithCancel(kit::Context());
  cancel();
  auto url = EnsureRunning(ended, Options());
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "context canceled");

  testing::FakeDaemon started_by_other;
  errs::Result<Endpoint> waited = errs::Fail("not run");
  std::thread launcher([&] { waited = EnsureRunning(kit::Context(), Options()); });
  WriteFile(PidPath(), PidJSON(started_by_other.port()));
  (**other).Unlock();
  launcher.join();
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(waited->url, fmt::format("ws://127.0.0.1:{}/ws", started_by_other.port()));
  EXPECT_TRUE(Starts().empty());
}

// A daemon started while another holds its folder only says so and exits;
// a launcher that cannot see the holder's process (a sandboxed terminal, a
// pid file that does not say in which PID namespace its pid was taken)
// would start one at every call. The folder's lock tells who serves it:
// its holder, when the pid file names it, is used, and while another holds
// the folder a started daemon would serve, none is started. Rows (i) and
// (ii) would catch a launcher that ignores the lock; the others one that
// takes its word where a start is right.
TEST_F(DaemonLauncherTest, TheFolderLockTellsWhichDaemonServesInsteadOfAStart) {
  testing::FakeDaemon holder_daemon;
  const std::string folder = dir_ / "sessions";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::optional<std::string> note;  // the folder lock's, held by the test; none: not held
    int64_t file_pid;                 // the pid file's pid
    bool own_folder;                  // base_dir is the pid file's folder (else another)
    std::string want_error;           // empty: the holder's address, with no start
    size_t starts;
  } cases[] = {
      {"(i) held by the process the pid file names", sessionproto::FolderNote(kNotTheHolder, false), kNotTheHolder,
       true, "", 0},
      {"(ii) held by another process", sessionproto::FolderNote(4242, false), kNotTheHolder, true,
       fmt::format(": another mnemor (pid 4242) serves {}", folder), 0},
      {"held, its note not written yet", std::string(), kNotTheHolder, true,
       fmt::format(": another mnemor serves {}", folder), 0},
      {"held by another, a start would serve another folder", sessionproto::FolderNote(4242, false), kNotTheHolder,
       false, "", 1},
      {"held by a daemon that is stopping", sessionproto::FolderNote(kNotTheHolder, true), kNotTheHolder, true, "",
       1},
      {"not held: its note is a dead daemon's", std::nullopt, kNotTheHolder, true, "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(dir_ / "starts.jsonl");
    fs::remove(sessionproto::FolderLockPath(folder));
    platform::FileLock held;
    if (tc.note) {
      auto lock = platform::FileLock::TryAcquire(sessionproto::FolderLockPath(folder));
      ASSERT_TRUE(lock && *lock);
      held = std::move(**lock);
      ASSERT_TRUE(held.Rewrite(*tc.note));
    } else {
      WriteFile(sessionproto::FolderLockPath(folder), sessionproto::FolderNote(kNotTheHolder, false));
    }
    WriteFile(PidPath(), PidJSON(holder_daemon.port(), tc.file_pid, "", folder));
    ASSERT_TRUE(TryReachable(PidPath()).url.empty()) << "the pid check passes without the lock";

    SpawnOptions o = Options();
    o.base_dir = tc.own_folder ? folder : dir_ / "elsewhere";
    o.max_attempts = 20;  // a slow machine gets more checks, never a second start
    auto got = EnsureRunning(kit::Context(), o);
    if (tc.starts > 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_NE(got->url, holder_daemon.url());
      StopSpawned();
    } else if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->url, holder_daemon.url());
      EXPECT_EQ(got->token, "5ec2e7");
      EXPECT_EQ(got->pid, 0) << "the lock vouched for the pid: the account is what is checked";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), fmt::format("mnemor unreachable after {} attempts (bin={}, pidfile={}){}",
                                                o.max_attempts, kFakeMnemor, PidPath(), tc.want_error));
    }
    EXPECT_EQ(Starts().size(), tc.starts);
  }
}

TEST(DaemonReason, TheLastLineSaidCutAtACharacter) {
  std::string long_line;
  for (int i = 0; i < 200; ++i) long_line += "é";
  struct Case {
    std::string said, want;
  } cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"mnemor: write pid file: pid file /h/.pelmo/mnemor.pid is a symbolic link\n",
       "mnemor: write pid file: pid file /h/.pelmo/mnemor.pid is a symbolic link"},
      {"first\n  second  \n\n", "second"},
      {"no line end", "no line end"},
      {long_line, long_line.substr(0, kReasonBytes) + "…"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DaemonReason(tc.said), tc.want) << tc.said;
}

TEST_F(DaemonLauncherTest, EndedContextIsSeenOnlyAtThePollWait) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  cancel();
  SpawnOptions o = Options();
  o.poll_interval = 10s;

  // The daemon never comes up: the first wait after the start gives the
  // context's own error.
  WriteFile(dir_ / "fake_mode", "exit");
  o.spawn_wait = 50ms;
  auto url = EnsureRunning(ctx, o);
  ASSERT_FALSE(url);
  EXPECT_TRUE(errs::Is(url.error(), errs::kCanceled));
  EXPECT_EQ(url.error().Text(), "context canceled");
  EXPECT_TRUE(Eventually([&] { return Starts().size() == 1; }));

  // It comes up during the sleep after the start: the second check finds it.
  fs::remove(dir_ / "fake_mode");
  o.spawn_wait = 3s;
  url = EnsureRunning(ctx, o);
  ASSERT_TRUE(url) << url.error().Text();
}

// With nothing set, the daemon is "mnemor" beside the running program (here
// the fake) and the pid file sits in the home state directory, wherever the
// user state directory was moved.
TEST_F(DaemonLauncherTest, DefaultsFindTheProgramBesideUsAndThePidFileAtHome) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  platform::SetUserConfigDir(dir_ / "elsewhere");

  SpawnOptions o;
  o.max_attempts = -2;
  auto st = ApplySpawnDefaults(o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(o.pid_file_path, dir_ / ".pelmo/mnemor.pid");
  EXPECT_EQ(fs::path(o.daemon_binary), fs::path(kFakeMnemor));
  EXPECT_EQ(o.max_attempts, -2);
  EXPECT_EQ(o.poll_interval, 500ms);
  EXPECT_EQ(o.spawn_wait, 800ms);

  SpawnOptions defaults;
  ASSERT_TRUE(ApplySpawnDefaults(defaults));
  EXPECT_EQ(defaults.max_attempts, 3);

  SpawnOptions live;
  live.max_attempts = 20;
  auto url = EnsureRunning(kit::Context(), live);
  EXPECT_TRUE(url) << url.error().Text();
  StopDaemonAt(dir_ / ".pelmo/mnemor.pid");

  // A home that is not an absolute path would scatter pid files over every
  // working directory.
  ::setenv("HOME", "relative/home", 1);
  SpawnOptions relative;
  auto bad = ApplySpawnDefaults(relative);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("user home: ", 0), 0u) << bad.error().Text();

  platform::SetUserConfigDir("");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace pelmo::sessionclient
