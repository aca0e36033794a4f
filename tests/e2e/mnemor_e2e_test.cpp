// The mnemor program as pelmo and other clients meet it: started by pelmo's
// real launcher and driven by its real client, spoken to by an outside
// websocket client, stopped by signals and by idleness.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/netkit/test_client.h"
#include "pkg/netkit/websocket.h"
#include "pkg/platform/process.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/launcher.h"
#include "pkg/sessionproto/records.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/testkit/testkit.h"
#include "pkg/testkit/peers.h"
#include "tests/e2e/scratch_home.h"

namespace {

namespace fs = std::filesystem;
namespace sp = pelmo::sessionproto;
using namespace std::chrono_literals;
using pelmo::kit::Context;
using pelmo::testkit::Eventually;
using pelmo::platform::Process;

// Debian's interpreter: another python3 earlier on PATH may lack the module.
constexpr const char* kPython = "/usr/bin/python3";

using pelmo::testkit::ReadFile;

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::optional<nlohmann::json> ReadJSON(const fs::path& p) {
  try {
    return nlohmann::json::parse(ReadFile(p));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class MnemorE2E : public pelmo::e2e::ScratchHome {
 protected:
  MnemorE2E() : ScratchHome("mnemor-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    // The launched daemon inherits our environment: its home is ours.
    env_.Set("HOME", home_.string());
    pid_file_ = home_ / ".pelmo" / "mnemor.pid";
  }
  void TearDown() override {
    // Whatever a failed test left running.
    for (pid_t pid : launched_) {
      if (Alive(pid)) ::kill(pid, SIGKILL);
    }
    if (proc_) proc_->Terminate(1s);
  }

  // Starts the binary as our child with its standard error in a file.
  void Spawn(std::vector<std::string> args) {
    std::vector<std::string> argv{MNEMOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    err_path_ = root_ / "stderr.log";
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd_, 0);
    pelmo::platform::SpawnOptions o;
    o.argv = argv;
    o.env_overrides = {{"HOME", home_.string()}};
    o.err = pelmo::platform::Stdio::Fd(err_fd_);
    auto p = pelmo::platform::Spawn(o);
    ::close(err_fd_);
    ASSERT_TRUE(p) << p.error().Text();
    proc_ = std::move(*p);
  }
  // The port of the pid file, once it names the given process.
  int WaitPublished(pid_t pid) {
    int port = 0;
    Eventually(
        [&] {
          auto j = ReadJSON(pid_file_);
          if (!j || (*j)["pid"] != pid) return false;
          port = (*j)["port"].get<int>();
          return true;
        },
        10s);
    return port;
  }
  std::optional<pelmo::platform::ExitStatus> WaitExit(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = pelmo::kit::WithTimeout(Context(), limit);
    auto st = proc_->Wait(ctx);
    cancel();
    if (!st) return std::nullopt;
    return *st;
  }
  std::string Stderr() { return ReadFile(err_path_); }

  std::string RunPython(int port, double read_timeout, const std::string& token) {
    const std::string cmd = fmt::format("{} {}/testdata/mnemor_ws_client.py {} {} {} 2>&1", kPython, E2E_DIR, port,
                                        read_timeout, token);
    auto run = pelmo::testkit::RunChild({"/bin/sh", "-c", cmd});
    if (!run) return "start failed: " + run.error().Text();
    python_status_ = run->Success() ? 0 : (run->exit_code != 0 ? run->exit_code : 128 + run->term_signal);
    return run->out;
  }

  fs::path pid_file_, err_path_;
  pelmo::testkit::ScopedEnv env_;
  std::unique_ptr<Process> proc_;
  int err_fd_ = -1;
  int python_status_ = -1;
  std::vector<pid_t> launched_;
};

sp::TurnRecord Turn(std::string session, int64_t idx, std::string user, std::string reply) {
  sp::TurnRecord t;
  t.session_id = std::move(session);
  t.turn_idx = idx;
  t.turn_at = sp::Timestamp::Now();
  t.user_text = std::move(user);
  t.reply_snip = std::move(reply);
  return t;
}

sp::SearchQuery Query(std::string text) {
  sp::SearchQuery q;
  q.text = std::move(text);
  return q;
}

// pelmo's way in: the launcher finds no daemon and starts the real one with
// only --pid-file (both sides agree on the default under the home
// directory), the client indexes and searches through it, a second pelmo
// finds the same daemon, and SIGTERM stops it with clients connected.
TEST_F(MnemorE2E, LauncherStartsDaemonAndClientIndexesAndSearches) {
  pelmo::sessionclient::SpawnOptions so;
  // The launcher's own pace (three looks over about 1.3 s) assumes a quiet
  // machine; beside a full test run the daemon can take seconds to publish.
  so.max_attempts = 40;
  so.daemon_binary = MNEMOR_BIN;
  auto url = pelmo::sessionclient::EnsureRunning(Context(), so);
  ASSERT_TRUE(url) << url.error().Text();
  auto rec = ReadJSON(pid_file_);
  ASSERT_TRUE(rec);
  const pid_t pid = (*rec)["pid"].get<pid_t>();
  launched_.push_back(pid);
  EXPECT_EQ(url->url, fmt::format("ws://127.0.0.1:{}/ws", (*rec)["port"].get<int>()));
  EXPECT_EQ(url->token, (*rec)["token"]);
  EXPECT_EQ((*rec)["base_dir"], (home_ / ".pelmo" / "sessions").string());
  EXPECT_EQ(pelmo::testkit::FileMode(pid_file_), 0600);

  const std::string topic = sp::TopicID(work_.string());
  auto client = pelmo::sessionclient::Connect(Context(), *url, topic, work_.string());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->IndexTurn(Context(), Turn("sess-1", 0, "why does the build fail on ARM", "missing -fPIC")));
  ASSERT_TRUE((*client)->IndexTurn(Context(), Turn("sess-1", 1, "数据库连接超时怎么办", "调大连接池")));
  ASSERT_TRUE((*client)->IndexTurn(Context(), Turn("sess-2", 0, "rename the build target", "done")));

  auto r = (*client)->Search(Context(), Query("build"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->total, 2);
  auto zh = (*client)->Search(Context(), Query("连接"));
  ASSERT_TRUE(zh) << zh.error().Text();
  ASSERT_EQ(zh->total, 1);
  EXPECT_EQ((*zh->hits)[0].session_id, "sess-1");
  EXPECT_EQ((*zh->hits)[0].turn_idx, 1);
  EXPECT_TRUE(fs::exists(home_ / ".pelmo" / "sessions" / (topic + ".db")));

  // A second pelmo finds the running daemon instead of starting another.
  auto again = pelmo::sessionclient::EnsureRunning(Context(), so);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, url->url);
  EXPECT_EQ(again->token, url->token);
  EXPECT_EQ((*ReadJSON(pid_file_))["pid"].get<pid_t>(), pid);
  auto second = pelmo::sessionclient::Connect(Context(), *url, topic, work_.string());
  ASSERT_TRUE(second) << second.error().Text();
  auto seen = (*second)->Search(Context(), Query("ARM"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->total, 1);

  // A refusal by the daemon comes back as the client's error.
  sp::TurnRecord blank = Turn("sess-3", 0, "   ", "");
  auto refused = (*client)->IndexTurn(Context(), blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mnemor error: empty user_text");

  // SIGTERM with two clients connected: out within the shutdown grace, pid
  // file gone.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 6s));
  EXPECT_FALSE(fs::exists(pid_file_));
}

// A killed daemon leaves its pid file; the next pelmo sees no healthy daemon
// on that port and starts a new one, which takes the file over.
TEST_F(MnemorE2E, StalePidFileAfterKillIsReplaced) {
  pelmo::sessionclient::SpawnOptions so;
  // The launcher's own pace (three looks over about 1.3 s) assumes a quiet
  // machine; beside a full test run the daemon can take seconds to publish.
  so.max_attempts = 40;
  so.daemon_binary = MNEMOR_BIN;
  so.base_dir = (root_ / "sessions").string();
  ASSERT_TRUE(pelmo::sessionclient::EnsureRunning(Context(), so));
  const pid_t first = (*ReadJSON(pid_file_))["pid"].get<pid_t>();
  launched_.push_back(first);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !Alive(first); }));
  ASSERT_TRUE(fs::exists(pid_file_)) << "a killed daemon cannot remove its pid file";

  auto url = pelmo::sessionclient::EnsureRunning(Context(), so);
  ASSERT_TRUE(url) << url.error().Text();
  const auto rec = *ReadJSON(pid_file_);
  const pid_t second = rec["pid"].get<pid_t>();
  launched_.push_back(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(rec["base_dir"], so.base_dir);
  EXPECT_TRUE(Alive(second));
}

// A killed daemon's port taken by a listener that answers /health just like
// mnemor: the launcher must not take it for the daemon. Neither the token nor
// a turn reaches it; a real daemon is started instead and used.
TEST_F(MnemorE2E, ImpostorOnAStalePidFilesPortGetsNoTokenAndNoTurn) {
  const pid_t dead = pelmo::testkit::DeadPid();
  struct Case {
    const char* name;
    std::optional<uid_t> account;  // the impostor's; none: ours
    bool file_names_impostor;      // else a process that has exited
  } cases[] = {
      {"another account, named by the pid file", 65534, true},
      {"another account, the named daemon gone", 65534, false},
      {"our own account, not the named daemon", std::nullopt, false},
  };
  pelmo::sessionclient::SpawnOptions so;
  // The launcher's own pace (three looks over about 1.3 s) assumes a quiet
  // machine; beside a full test run the daemon can take seconds to publish.
  so.max_attempts = 40;
  so.daemon_binary = MNEMOR_BIN;
  so.base_dir = (root_ / "sessions").string();
  const std::string token(64, 'e');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.account && ::geteuid() != 0) {
      std::cout << "skipped (needs root to be another account): " << tc.name << "\n";
      continue;
    }
    const fs::path log = root_ / "impostor.log";
    const fs::path out = root_ / "impostor.out";
    fs::remove(log);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    pelmo::platform::SpawnOptions o;
    o.argv = {kPython, fmt::format("{}/testdata/mnemor_impostor.py", E2E_DIR), log.string()};
    if (tc.account) o.argv.push_back(std::to_string(*tc.account));
    o.out = pelmo::platform::Stdio::Fd(out_fd);
    auto impostor = pelmo::platform::Spawn(o);
    ::close(out_fd);
    ASSERT_TRUE(impostor) << impostor.error().Text();
    int port = 0;
    ASSERT_TRUE(Eventually([&] {
      port = std::atoi(ReadFile(out).c_str());
      return port > 0;
    }, 10s));

    // The pid file a killed daemon left, its port now the impostor's.
    fs::create_directories(pid_file_.parent_path());
    fs::permissions(pid_file_.parent_path(), fs::perms::owner_all);
    nlohmann::ordered_json rec = {{"pid", tc.file_names_impostor ? (*impostor)->pid() : dead},
                                  {"port", port},
                                  {"started_at", "2026-01-31T09:05:00Z"},
                                  {"base_dir", so.base_dir},
                                  {"token", token}};
    ASSERT_TRUE(pelmo::testkit::WriteFile(pid_file_, rec.dump(2)));
    ::chmod(pid_file_.c_str(), 0600);

    auto ep = pelmo::sessionclient::EnsureRunning(Context(), so);
    ASSERT_TRUE(ep) << ep.error().Text();
    const auto now = *ReadJSON(pid_file_);
    const pid_t daemon = now["pid"].get<pid_t>();
    launched_.push_back(daemon);
    EXPECT_NE(daemon, (*impostor)->pid());
    EXPECT_NE(now["port"].get<int>(), port);
    EXPECT_NE(ep->token, token);
    EXPECT_EQ(ep->url, fmt::format("ws://127.0.0.1:{}/ws", now["port"].get<int>()));

    const std::string secret_turn = fmt::format("the impostor must not read this ({})", tc.name);
    auto client = pelmo::sessionclient::Connect(Context(), *ep, sp::TopicID(work_.string()), work_.string());
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE((*client)->IndexTurn(Context(), Turn("sess-i", 0, secret_turn, "ok")));
    // A client pointed at the impostor's address with the old token, as a
    // redial after the daemon died would be, sends nothing either.
    pelmo::sessionclient::Endpoint stale{fmt::format("ws://127.0.0.1:{}/ws", port), token,
                                         tc.file_names_impostor ? (*impostor)->pid() : dead};
    auto misled = pelmo::sessionclient::Connect(Context(), stale, "t", "/w");
    EXPECT_FALSE(misled);
    client->reset();

    (*impostor)->Terminate(1s);
    const std::string seen = ReadFile(log);
    EXPECT_NE(seen.find("[accepted]"), std::string::npos) << "the impostor was never reached: " << seen;
    EXPECT_EQ(seen.find(token), std::string::npos) << seen;
    EXPECT_EQ(seen.find("impostor must not read"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;

    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(Eventually([&] { return !Alive(daemon); }, 10s));
    fs::remove(pid_file_);
  }
}

// The frame protocol, the message limit, the read time-out and the origin
// check, as an outside client library sees them.
TEST_F(MnemorE2E, OutsideWebsocketClient) {
  if (std::system(fmt::format("{} -c 'import websockets' >/dev/null 2>&1", kPython).c_str()) != 0) {
    PELMO_MISSING_PEER() << "python3-websockets is not installed";
  }
  Spawn({"-pid-file", pid_file_.string(), "-base-dir", (root_ / "sessions").string(), "-idle-timeout", "0",
         "-read-timeout", "1s"});
  const int port = WaitPublished(proc_->pid());
  ASSERT_GT(port, 0) << Stderr();
  const std::string out = RunPython(port, 1.0, (*ReadJSON(pid_file_))["token"].get<std::string>());
  EXPECT_EQ(python_status_, 0) << out;
  for (const char* check : {"ok frame-script", "ok message-limit", "ok read-timeout", "ok origin", "ok token"}) {
    EXPECT_NE(out.find(check), std::string::npos) << check << "\n" << out;
  }
}

// ---- one daemon per folder ----

// A mnemor of our own, started with a pid file on a base directory, its
// standard error in the file <name>.stderr.
struct Daemon {
  std::unique_ptr<Process> proc;
  fs::path pid_file, err;
  int port = 0;
  std::string token;
};

Daemon StartDaemon(const fs::path& root, const fs::path& home, const std::string& name, const fs::path& pid_file,
                   const fs::path& base) {
  Daemon d;
  d.pid_file = pid_file;
  d.err = root / (name + ".stderr");
  const int err_fd = ::open(d.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(err_fd, 0);
  pelmo::platform::SpawnOptions o;
  o.argv = {MNEMOR_BIN, "--pid-file", d.pid_file.string(), "--base-dir", base.string(), "--idle-timeout", "0"};
  o.env_overrides = {{"HOME", home.string()}};
  o.err = pelmo::platform::Stdio::Fd(err_fd);
  auto p = pelmo::platform::Spawn(o);
  ::close(err_fd);
  EXPECT_TRUE(p) << p.error().Text();
  if (p) d.proc = std::move(*p);
  return d;
}

// Waits until d has published itself, or has exited; true when published.
bool Published(Daemon& d) {
  bool up = false;
  Eventually(
      [&] {
        if (auto j = ReadJSON(d.pid_file); j && (*j)["pid"] == d.proc->pid()) {
          d.port = (*j)["port"].get<int>();
          d.token = (*j)["token"].get<std::string>();
          up = true;
          return true;
        }
        return !Alive(d.proc->pid()) || pelmo::testkit::GoneOrZombie(d.proc->pid());
      },
      30s);
  return up;
}

// What the sqlite3 tool prints for sql on the database at db.
std::string SqliteTool(const fs::path& db, const std::string& sql) {
  auto run = pelmo::testkit::RunChild({"sqlite3", db.string(), sql});
  if (!run) return "sqlite3 did not start: " + run.error().Text();
  return run->out + run->err;
}

// A second mnemor started on a folder that one serves leaves at once,
// saying which one serves it, whatever pid file it was given; the first
// keeps serving and keeps its pid file.
TEST_F(MnemorE2E, ASecondDaemonOnAFolderLeavesNamingTheFirst) {
  const fs::path base = root_ / "sessions";
  Daemon first = StartDaemon(root_, home_, "first", root_ / "first" / "mnemor.pid", base);
  ASSERT_TRUE(first.proc && Published(first)) << ReadFile(first.err);
  const struct {
    const char* name;
    fs::path pid_file;
  } cases[] = {
      {"a pid file of its own", root_ / "second" / "mnemor.pid"},
      {"the first one's pid file", first.pid_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool own_pid_file = c.pid_file != first.pid_file;
    Daemon second = StartDaemon(root_, home_, "second", c.pid_file, base);
    ASSERT_TRUE(second.proc);
    auto [ctx, cancel] = pelmo::kit::WithTimeout(Context(), 30s);
    auto st = second.proc->Wait(ctx);
    cancel();
    ASSERT_TRUE(st) << "a second daemon serves the folder too";
    EXPECT_EQ(st->exit_code, 1);
    EXPECT_EQ(ReadFile(second.err), fmt::format("mnemor: another mnemor (pid {}) serves {}\n", first.proc->pid(),
                                                base.string()));
    if (own_pid_file) {
      EXPECT_FALSE(fs::exists(second.pid_file));
    }
    EXPECT_EQ((*ReadJSON(first.pid_file))["pid"], first.proc->pid());
  }
  auto ep = pelmo::sessionclient::TryReachable(first.pid_file.string());
  EXPECT_FALSE(ep.url.empty()) << "the first daemon stopped serving";
}

// Two daemons on one folder at once (the lock file taken away from under
// the first, so the second takes a lock of its own), six clients on each,
// all writing one topic and opening it again and again: every turn a daemon
// acknowledged is in the database afterwards, and the database is sound.
// Each daemon opens the topic file once per connection beside its other
// connections' SQLite handles; a descriptor of it opened and closed there
// would drop SQLite's locks, and the other daemon would checkpoint and
// remove the write-ahead log under it.
TEST_F(MnemorE2E, TwoDaemonsOnOneFolderLoseNoAcknowledgedTurn) {
  const fs::path base = root_ / "sessions";
  Daemon a = StartDaemon(root_, home_, "a", root_ / "a" / "mnemor.pid", base);
  ASSERT_TRUE(a.proc && Published(a)) << ReadFile(a.err);
  fs::remove(base / "mnemor.lock");
  Daemon b = StartDaemon(root_, home_, "b", root_ / "b" / "mnemor.pid", base);
  ASSERT_TRUE(b.proc && Published(b)) << ReadFile(b.err);

  const std::string topic = sp::TopicID(work_.string());
  constexpr int kClientsEach = 6;
  constexpr int kTurnsEach = 66;
  constexpr int kTurnsPerConnection = 3;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::vector<std::string> problems;
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kClientsEach; ++i) {
    const Daemon& d = i % 2 == 0 ? a : b;
    clients.emplace_back([&, i, port = d.port, token = d.token] {
      const std::string session = fmt::format("client-{}", i);
      int id = 0;
      for (int turn = 0; turn < kTurnsEach;) {
        pelmo::netkit::WebSocketOptions wo;
        wo.handshake_headers = {{"Authorization", "Bearer " + token}};
        auto ws = pelmo::netkit::WebSocketClient::Dial(Context(), fmt::format("ws://127.0.0.1:{}/ws", port), wo);
        if (!ws) {
          std::lock_guard lock(mu);
          problems.push_back(session + " dial: " + ws.error().Text());
          return;
        }
        auto ask = [&](const nlohmann::json& frame) -> nlohmann::json {
          if (!(*ws)->SendText(Context(), frame.dump())) return {};
          auto answer = (*ws)->Read(Context());
          if (!answer) return {};
          return nlohmann::json::parse(answer->data, nullptr, false);
        };
        const auto opened = ask({{"type", "open"}, {"id", fmt::format("r{}", ++id)}, {"topic_id", topic}});
        if (opened.is_discarded() || opened.value("type", "") != "opened") {
          std::lock_guard lock(mu);
          problems.push_back(session + " open: " + opened.dump());
          return;
        }
        for (int k = 0; k < kTurnsPerConnection && turn < kTurnsEach; ++k, ++turn) {
          const nlohmann::json rec = {{"session_id", session},
                                      {"turn_idx", turn},
                                      {"turn_at", sp::Timestamp::Now().Format()},
                                      {"user_text", fmt::format("turn {} of {} about lock{}", turn, session, i)}};
          const auto answer = ask({{"type", "index"}, {"id", fmt::format("r{}", ++id)}, {"turn", rec}});
          std::lock_guard lock(mu);
          if (!answer.is_discarded() && answer.value("type", "") == "indexed") {
            acknowledged.insert(fmt::format("{}/{}", session, turn));
          } else {
            problems.push_back(fmt::format("{}/{}: {}", session, turn, answer.dump()));
          }
        }
        (*ws)->Close();
      }
    });
  }
  for (auto& t : clients) t.join();

  for (Daemon* d : {&a, &b}) {
    ::kill(d->proc->pid(), SIGTERM);
    auto [ctx, cancel] = pelmo::kit::WithTimeout(Context(), 60s);
    auto st = d->proc->Wait(ctx);
    cancel();
    ASSERT_TRUE(st) << ReadFile(d->err);
  }
  const fs::path db = base / (topic + ".db");
  EXPECT_EQ(SqliteTool(db, "PRAGMA integrity_check;"), "ok\n");
  std::set<std::string> stored;
  std::istringstream rows(SqliteTool(db, "SELECT session_id || '/' || turn_idx FROM turns;"));
  for (std::string row; std::getline(rows, row);) stored.insert(row);
  std::vector<std::string> lost;
  std::set_difference(acknowledged.begin(), acknowledged.end(), stored.begin(), stored.end(),
                      std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " acknowledged turns lost, first "
                            << lost.front();
  // Both daemons served; a daemon that refused the work proves nothing.
  const size_t sent = 2 * kClientsEach * kTurnsEach;
  EXPECT_EQ(acknowledged.size(), sent) << (problems.empty() ? "" : problems.front());
}

TEST_F(MnemorE2E, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string in_stderr;
  } cases[] = {
      {{"-h"}, 0, "Usage of mnemor:"},
      {{"--help"}, 0, "pid+port file location (default ~/.pelmo/mnemor.pid)"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of mnemor:"},
      {{"-idle-timeout", "soon"}, 2, "invalid value \"soon\" for flag -idle-timeout: parse error"},
      {{"--pid-file"}, 2, "flag needs an argument: -pid-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Spawn(c.args);
    auto st = WaitExit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, c.code);
    EXPECT_NE(Stderr().find(c.in_stderr), std::string::npos) << Stderr();
    EXPECT_FALSE(fs::exists(pid_file_));
    proc_.reset();
  }
}

// A start-up failure is one line "mnemor: <message>", status 1, no pid file.
TEST_F(MnemorE2E, FatalStartupLine) {
  std::ofstream(root_ / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"--pid-file", pid_file_.string(), "--base-dir", (root_ / "file" / "db").string()}, "mnemor: mkdir base dir: "},
      {{"--pid-file", (root_ / "file" / "mnemor.pid").string()}, "mnemor: mkdir pid dir: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Spawn(c.args);
    auto st = WaitExit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 1);
    const std::string err = Stderr();
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(pid_file_));
    proc_.reset();
  }
}

// An idle time-out that is not a multiple of the 5 s look is reached at the
// next look; the daemon logs it, removes its pid file and exits with 0.
TEST_F(MnemorE2E, IdleExit) {
  Spawn({"--pid-file", pid_file_.string(), "--idle-timeout", "3"});
  const int port = WaitPublished(proc_->pid());
  ASSERT_GT(port, 0) << Stderr();
  auto st = WaitExit(15s);
  ASSERT_TRUE(st) << "still running\n" << Stderr();
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_FALSE(fs::exists(pid_file_));
  const std::string err = Stderr();
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_search(
      err, std::regex("(^|\n)" + stamp +
                      fmt::format(R"(mnemor listening on 127\.0\.0\.1:{} \(pid={}, base=[^\n]+/\.pelmo/sessions\)\n)",
                                  port, proc_->pid()))))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(stamp + "idle 5s with zero clients \u2014 auto-shutting down\n")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(stamp + "mnemor shutting down \\(idle\\)\n"))) << err;
}

// SIGINT and SIGTERM with a client connected: an orderly stop that closes
// the client's connection with 1001 "server shutting down", status 0, pid
// file removed; the server's own lines carry the "mnemor " prefix and
// microseconds.
TEST_F(MnemorE2E, SignalStopsWithClientConnected) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Spawn({"-pid-file", pid_file_.string(), "-base-dir", (root_ / "sessions").string(), "-idle-timeout", "0"});
    const int port = WaitPublished(proc_->pid());
    ASSERT_GT(port, 0) << Stderr();
    pelmo::netkit::WebSocketOptions wo;
    wo.handshake_headers = {{"Authorization", "Bearer " + (*ReadJSON(pid_file_))["token"].get<std::string>()}};
    auto ws = pelmo::netkit::WebSocketClient::Dial(Context(), fmt::format("ws://127.0.0.1:{}/ws", port), wo);
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->SendText(Context(), R"({"type":"open","id":"o","topic_id":"00000000000000aa"})"));
    auto opened = (*ws)->Read(Context());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, R"({"type":"opened","id":"o","topic_id":"00000000000000aa"})");
    // A frame type that would start a line of its own if logged as it came.
    ASSERT_TRUE((*ws)->SendText(Context(), R"j({"type":"x\n2026/01/01 00:00:00 mnemor shutting down (idle)"})j"));
    ASSERT_TRUE((*ws)->Read(Context()));

    ::kill(proc_->pid(), sig);
    // An orderly stop tells the connected client why before it goes: the
    // next read ends on the server's close frame, not on a dropped socket.
    auto [read_ctx, read_cancel] = pelmo::kit::WithTimeout(Context(), 60s);
    auto after = (*ws)->Read(read_ctx);
    read_cancel();
    EXPECT_FALSE(after) << "a message came after the signal: " << after->data;
    const auto close = (*ws)->PeerClose();
    ASSERT_TRUE(close.has_value()) << "the connection ended without a close frame: "
                                   << (after ? "" : after.error().Text()) << "\n" << Stderr();
    EXPECT_EQ(close->code, pelmo::netkit::CloseCode::kGoingAway);
    EXPECT_EQ(close->reason, "server shutting down");
    auto st = WaitExit(60s);
    ASSERT_TRUE(st) << Stderr();
    EXPECT_EQ(st->exit_code, 0);
    EXPECT_FALSE(fs::exists(pid_file_));
    const std::string err = Stderr();
    EXPECT_NE(err.find("mnemor shutting down (signal)\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)mnemor \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ws read: )")))
        << err;
    EXPECT_NE(err.find("dispatch x\\n2026/01/01 00:00:00 mnemor shutting down (idle): unknown message type"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("\n2026/01/01 00:00:00 mnemor"), std::string::npos) << err;
    proc_.reset();
  }
}

}  // namespace
