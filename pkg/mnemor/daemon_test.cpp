#include "pkg/mnemor/daemon.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/netkit/test_client.h"
#include "pkg/netkit/websocket.h"
#include "pkg/platform/filelock.h"
#include "pkg/platform/system.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mnemor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Eventually;

// Unsigned, to compare with the octal literals below; a failed stat gives
// all bits set and so fails every comparison.
mode_t ModeOf(const fs::path& p) { return static_cast<mode_t>(testkit::FileMode(p)); }

TEST(DaemonFlags, Table) {
  using K = FlagResult::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string pid_file, base_dir;
    std::chrono::milliseconds idle{kDefaultIdleTimeout};
    std::chrono::milliseconds read{0};
    std::string message = "";
  } cases[] = {
      {{}, K::kRun, "", ""},
      // The form pelmo's launcher uses.
      {{"--pid-file", "/h/.pelmo/mnemor.pid"}, K::kRun, "/h/.pelmo/mnemor.pid", ""},
      {{"-pid-file=/p", "--base-dir=/b"}, K::kRun, "/p", "/b"},
      {{"-base-dir", "/b", "-idle-timeout", "0"}, K::kRun, "", "/b", 0ms},
      {{"-idle-timeout=-1"}, K::kRun, "", "", -1000ms},
      {{"--idle-timeout", "0x10"}, K::kRun, "", "", 16000ms},
      {{"-idle-timeout", "7"}, K::kRun, "", "", 7000ms},
      {{"-read-timeout", "250ms"}, K::kRun, "", "", kDefaultIdleTimeout, 250ms},
      // Parsing stops at the first argument that is not a flag.
      {{"-pid-file", "/p", "serve", "-bogus"}, K::kRun, "/p", ""},
      {{"--", "-bogus"}, K::kRun, "", ""},
      {{"-", "-bogus"}, K::kRun, "", ""},
      // A flag's value may itself look like a flag.
      {{"-pid-file", "-base-dir"}, K::kRun, "-base-dir", ""},
      {{"-h"}, K::kHelp, "", ""},
      {{"-pid-file", "/p", "--help"}, K::kHelp, "/p", ""},
      {{"-bogus"}, K::kError, "", "", kDefaultIdleTimeout, 0ms, "flag provided but not defined: -bogus"},
      {{"-pid-file"}, K::kError, "", "", kDefaultIdleTimeout, 0ms, "flag needs an argument: -pid-file"},
      {{"-idle-timeout", "abc"}, K::kError, "", "", kDefaultIdleTimeout, 0ms,
       "invalid value \"abc\" for flag -idle-timeout: parse error"},
      {{"-idle-timeout", "1.5"}, K::kError, "", "", kDefaultIdleTimeout, 0ms,
       "invalid value \"1.5\" for flag -idle-timeout: parse error"},
      {{"-idle-timeout=99999999999999999999"}, K::kError, "", "", kDefaultIdleTimeout, 0ms,
       "invalid value \"99999999999999999999\" for flag -idle-timeout: value out of range"},
      {{"-read-timeout", "0"}, K::kError, "", "", kDefaultIdleTimeout, 0ms,
       "invalid value \"0\" for flag -read-timeout: must be positive"},
      {{"---pid-file", "x"}, K::kError, "", "", kDefaultIdleTimeout, 0ms, "bad flag syntax: ---pid-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const FlagResult r = ParseFlags(c.args);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::kError) {
      EXPECT_EQ(r.message, c.message);
      continue;
    }
    if (c.kind == K::kHelp) continue;
    EXPECT_EQ(r.options.pid_file, c.pid_file);
    EXPECT_EQ(r.options.base_dir, c.base_dir);
    EXPECT_EQ(r.options.idle_timeout, c.idle);
    EXPECT_EQ(r.options.read_timeout, c.read);
  }
}

TEST(DaemonFlags, UsageNamesThePublicFlagsOnly) {
  const std::string u = Usage();
  for (const char* want : {"-base-dir", "directory for per-topic .db files (default ~/.pelmo/sessions)",
                           "-pid-file", "pid+port file location (default ~/.pelmo/mnemor.pid)", "-idle-timeout",
                           "auto-exit after this many seconds with zero connected clients (0 = never; spawner "
                           "re-launches on next need)"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(u.find("read-timeout"), std::string::npos);
}

// The status of GET /health on the daemon's port.
int HealthStatus(int port) {
  netkit::testing::RawClient c(port);
  c.Send(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  return netkit::testing::StatusOf(c.ReadUntilClose());
}

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    home_.Set("HOME", (root_ / "home").string());
  }

  DaemonOptions Options() {
    DaemonOptions o;
    o.pid_file = (root_ / "state" / "deep" / "mnemor.pid").string();
    o.base_dir = (root_ / "sessions").string();
    o.logger = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    o.server_logger = [](std::string_view) {};
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  struct Running {
    std::unique_ptr<Daemon> daemon;
    kit::CancelFunc stop;
    std::future<errs::Result<StopReason>> done;
  };
  Running StartAndRun(DaemonOptions o) {
    auto d = Daemon::Start(std::move(o));
    EXPECT_TRUE(d) << d.error().Text();
    if (!d) return {};
    Running r;
    r.daemon = std::move(*d);
    auto [ctx, cancel] = kit::WithCancel(kit::Context());
    r.stop = cancel;
    r.done = std::async(std::launch::async, [daemon = r.daemon.get(), ctx = ctx] { return daemon->Run(ctx); });
    return r;
  }

  testkit::TempDir scratch_{"mnemor-daemon"};
  fs::path root_;
  testkit::ScopedEnv home_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Start publishes the pid file privately, a signal stops the daemon and
// takes the file away.
TEST_F(DaemonFixture, PublishServeStop) {
  const DaemonOptions o = Options();
  Running r = StartAndRun(o);
  ASSERT_TRUE(r.daemon);

  const fs::path pid = o.pid_file;
  const auto rec = ReadPIDFile(pid.string());
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->pid, ::getpid());
  EXPECT_EQ(rec->port, r.daemon->port());
  EXPECT_EQ(rec->base_dir, o.base_dir);
  EXPECT_EQ(rec->started_at.size(), 20u);
  EXPECT_EQ(rec->started_at.back(), 'Z');
  // A client in another PID namespace learns that the pid is not one of its.
  EXPECT_EQ(rec->pid_ns, platform::PidNamespace());
  EXPECT_FALSE(rec->pid_ns.empty());
  EXPECT_EQ(testkit::ReadFile(pid), EncodePIDFile(*rec));
  // The secret clients must present: fresh, long, only in the private file.
  EXPECT_EQ(rec->token.size(), 64u);
  EXPECT_EQ(rec->token, r.daemon->token());
  for (const auto& line : Lines()) EXPECT_EQ(line.find(rec->token), std::string::npos) << line;
  EXPECT_EQ(ModeOf(pid), 0600u);
  // Clients are sockets: the soft limit on descriptors is the hard one.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(ModeOf(pid.parent_path()), 0700u) << "created levels are private";
  EXPECT_EQ(ModeOf(pid.parent_path().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(o.base_dir), 0700u);
  EXPECT_EQ(Lines().at(0), fmt::format("mnemor listening on 127.0.0.1:{} (pid={}, base={})", r.daemon->port(),
                                       ::getpid(), o.base_dir));

  r.stop();
  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.done.get(), StopReason::kSignal);
  EXPECT_FALSE(fs::exists(pid));
  EXPECT_EQ(Lines().back(), "mnemor shutting down (signal)");
}

TEST_F(DaemonFixture, DefaultsLiveUnderHome) {
  DaemonOptions o = Options();
  o.pid_file.clear();
  o.base_dir.clear();
  auto d = Daemon::Start(o);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->pid_file(), (root_ / "home" / ".pelmo" / "mnemor.pid").string());
  EXPECT_EQ((*d)->base_dir(), (root_ / "home" / ".pelmo" / "sessions").string());
  EXPECT_TRUE(fs::exists((*d)->pid_file()));
}

TEST_F(DaemonFixture, StartFailures) {
  std::ofstream(root_ / "file") << "x";
  struct Case {
    std::string pid_file, base_dir, home;
    std::string prefix;
  } cases[] = {
      {(root_ / "file" / "mnemor.pid").string(), (root_ / "b").string(), "", "mkdir pid dir: "},
      {(root_ / "p" / "mnemor.pid").string(), (root_ / "file" / "b").string(), "", "mkdir base dir: "},
      {(root_ / "p").string(), (root_ / "b").string(), "", "write pid file: "},
      {(root_ / "p" / "mnemor.pid").string(), (root_ / "b").string(), ".", "cannot resolve user home: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    fs::create_directories(root_ / "p");
    if (!c.home.empty()) ::setenv("HOME", c.home.c_str(), 1);
    DaemonOptions o = Options();
    o.pid_file = c.pid_file;
    o.base_dir = c.base_dir;
    auto d = Daemon::Start(o);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text().rfind(c.prefix, 0), 0u) << d.error().Text();
  }
}

// Six looks without a client in the daemon's rhythm, scaled down: the tick is
// 100 ms and the time-out 250 ms, reached at the third empty look.
// A thread Run needs that cannot start is Run's error; what did start is
// shut down and the pid file goes, without anyone stopping the daemon.
TEST_F(DaemonFixture, AThreadThatCannotStartEndsRunWithAnError) {
  struct Case {
    const char* name;
    int starts_allowed;  // threads that start before the refusal
    const char* want;
  };
  const Case cases[] = {
      {"the serving thread", 0, "start serving: mnemor daemon: out of threads"},
      {"the idle monitor", 1, "start idle monitor: mnemor daemon: out of threads"},
  };
  for (const auto& c : cases) {
    DaemonOptions o = Options();
    o.idle_timeout = 1h;
    auto allowed = std::make_shared<std::atomic<int>>(c.starts_allowed);
    o.starter = [allowed](std::function<void()> body) -> errs::Result<std::thread> {
      if (allowed->fetch_sub(1) <= 0) return errs::Fail("out of threads");
      return kit::TaskGroup::StartThread(std::move(body));
    };
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().Text();
    auto ran = (*d)->Run(kit::Context());  // never stopped: returns by itself
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().Text(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(o.pid_file)) << c.name;
  }
}

TEST_F(DaemonFixture, IdleStopsOnlyWithoutClients) {
  DaemonOptions o = Options();
  o.idle_tick = 100ms;
  o.idle_timeout = 250ms;
  Running r = StartAndRun(o);
  ASSERT_TRUE(r.daemon);

  // A connected client keeps the daemon up far beyond the time-out.
  netkit::WebSocketOptions wo;
  wo.handshake_headers = {{"Authorization", "Bearer " + r.daemon->token()}};
  auto ws =
      netkit::WebSocketClient::Dial(kit::Context(), fmt::format("ws://127.0.0.1:{}/ws", r.daemon->port()), wo);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(r.done.wait_for(1200ms), std::future_status::timeout);
  (*ws)->Close();

  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(r.done.get(), StopReason::kIdle);
  EXPECT_FALSE(fs::exists(o.pid_file));
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "idle 300ms with zero clients \u2014 auto-shutting down");
  EXPECT_EQ(lines.back(), "mnemor shutting down (idle)");
}

TEST_F(DaemonFixture, ZeroOrNegativeIdleTimeoutNeverStops) {
  for (auto timeout : {0ms, -1000ms}) {
    DaemonOptions o = Options();
    o.idle_tick = 10ms;
    o.idle_timeout = timeout;
    Running r = StartAndRun(o);
    ASSERT_TRUE(r.daemon);
    EXPECT_EQ(r.done.wait_for(300ms), std::future_status::timeout);
    r.stop();
    EXPECT_EQ(r.done.get(), StopReason::kSignal);
  }
}

// A daemon of another folder that publishes itself in the same pid file
// replaces the entry; the first one, stopping, leaves the second's entry
// alone.
TEST_F(DaemonFixture, SecondInstanceOwnsThePidFile) {
  const DaemonOptions o = Options();
  Running first = StartAndRun(o);
  ASSERT_TRUE(first.daemon);
  DaemonOptions other = o;
  other.base_dir = (root_ / "other-sessions").string();
  Running second = StartAndRun(other);
  ASSERT_TRUE(second.daemon);
  ASSERT_NE(first.daemon->port(), second.daemon->port());
  EXPECT_EQ(ReadPIDFile(o.pid_file)->port, second.daemon->port());

  first.stop();
  first.done.get();
  ASSERT_TRUE(fs::exists(o.pid_file)) << "the first daemon removed the second one's entry";
  EXPECT_EQ(ReadPIDFile(o.pid_file)->port, second.daemon->port());

  // The second still serves.
  EXPECT_EQ(HealthStatus(second.daemon->port()), 200);

  second.stop();
  second.done.get();
  EXPECT_FALSE(fs::exists(o.pid_file));
  EXPECT_NE(first.daemon->token(), second.daemon->token());
}

// One daemon per base directory: a second one started on it, whatever its
// pid file, leaves at start-up naming the first, publishes nothing and
// leaves the first serving.
TEST_F(DaemonFixture, ASecondDaemonOnTheFolderLeavesNamingTheFirst) {
  const DaemonOptions o = Options();
  Running first = StartAndRun(o);
  ASSERT_TRUE(first.daemon);
  const fs::path lock = fs::path(o.base_dir) / kFolderLockName;
  EXPECT_EQ(testkit::ReadFile(lock), fmt::format("pid {}\n", ::getpid()));
  EXPECT_EQ(ModeOf(lock), 0600u);
  const std::string published = testkit::ReadFile(o.pid_file);

  const struct {
    const char* name;
    std::string pid_file;
  } cases[] = {
      {"the same pid file", o.pid_file},
      {"a pid file of its own", (root_ / "elsewhere" / "mnemor.pid").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions again = o;
    again.pid_file = c.pid_file;
    auto d = Daemon::Start(again);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), fmt::format("another mnemor (pid {}) serves {}", ::getpid(), o.base_dir));
    EXPECT_EQ(testkit::ReadFile(o.pid_file), published);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "mnemor.pid"));
  }
  EXPECT_EQ(HealthStatus(first.daemon->port()), 200);

  // A stopping daemon says so in its note until it lets the lock go.
  first.stop();
  first.done.get();
  EXPECT_EQ(testkit::ReadFile(lock), fmt::format("pid {}\nstopping\n", ::getpid()));
  first.daemon.reset();
  EXPECT_TRUE(Daemon::Start(o)) << "the folder stays taken after its daemon has gone";
}

// A holder that is stopping is waited for, within the caller's stop, and
// replaced once it lets go; one that serves (again) is refused and named,
// by the pid file when its note names nobody and the pid file names a live
// daemon of the same folder.
TEST_F(DaemonFixture, AStartWaitsForAStoppingHolderOfTheFolder) {
  const DaemonOptions o = Options();
  fs::create_directories(o.base_dir);
  const std::string lock_path = (fs::path(o.base_dir) / kFolderLockName).string();
  const pid_t dead = testkit::DeadPid();
  const struct {
    const char* name;
    std::string note;
    std::string pid_file_base;  // the base_dir of a pid file left beside; empty: none
    pid_t pid_file_pid;         // the pid that file names
    bool stop_ended;            // the start's stop context has ended
    bool let_go;                // the holder lets go once the start runs
    std::string then_note;      // else the note it writes then; empty: none
    std::string want;           // the start's error; empty: it runs
  } cases[] = {
      {"stopping, let go", "pid 4242\nstopping\n", "", 0, false, true, "", ""},
      {"stopping, stop ended", "pid 4242\nstopping\n", "", 0, true, false, "",
       "another mnemor (pid 4242) serves " + o.base_dir + " and is stopping: context canceled"},
      {"stopping, then serving again", "pid 4242\nstopping\n", "", 0, false, false, "pid 5151\n",
       "another mnemor (pid 5151) serves " + o.base_dir},
      {"serving", "pid 4242\n", "", 0, false, false, "", "another mnemor (pid 4242) serves " + o.base_dir},
      {"no note, pid file of the folder", "", o.base_dir, ::getpid(), false, false, "",
       fmt::format("another mnemor (pid {}) serves {}", ::getpid(), o.base_dir)},
      {"no note, pid file of another folder", "", "/elsewhere", ::getpid(), false, false, "",
       "another mnemor serves " + o.base_dir},
      {"no note, pid file of a process gone", "", o.base_dir, dead, false, false, "",
       "another mnemor serves " + o.base_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(o.pid_file);
    if (!c.pid_file_base.empty()) {
      PIDFile rec;
      rec.pid = c.pid_file_pid;
      rec.port = 1;
      rec.base_dir = c.pid_file_base;
      fs::create_directories(fs::path(o.pid_file).parent_path());
      ASSERT_TRUE(WritePIDFile(o.pid_file, rec));
    }
    auto held = platform::FileLock::TryAcquire(lock_path);
    ASSERT_TRUE(held && held->has_value());
    if (c.note.empty()) {
      ASSERT_EQ(::truncate(lock_path.c_str(), 0), 0);
    } else {
      ASSERT_TRUE((**held).Rewrite(c.note));
    }
    auto [stop, end_stop] = kit::WithCancel(kit::Context());
    if (c.stop_ended) end_stop();
    auto started = std::async(std::launch::async, [&o, stop = stop] { return Daemon::Start(o, stop); });
    if (c.let_go) (**held).Unlock();
    if (!c.then_note.empty()) {
      ASSERT_TRUE((**held).Rewrite(c.then_note));
    }
    auto d = started.get();
    end_stop();
    if (c.want.empty()) {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(ReadPIDFile(o.pid_file)->port, (*d)->port());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.want);
    }
  }
}

// A link planted at the pid file's name is neither written through nor
// removed: the daemon refuses to start, and the file the link names keeps
// its contents.
TEST_F(DaemonFixture, PidFileIsNeverWrittenThroughALink) {
  DaemonOptions o = Options();
  fs::create_directories(fs::path(o.pid_file).parent_path());
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, o.pid_file);

  auto d = Daemon::Start(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), fmt::format("write pid file: pid file {} is a symbolic link", o.pid_file));
  EXPECT_EQ(testkit::ReadFile(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(o.pid_file));

  // Written directly, a link is refused the same way; a regular file is
  // replaced in place with 0600 and no temporary left beside it.
  PIDFile rec;
  rec.port = 1;
  rec.token = "t";
  auto st = WritePIDFile(o.pid_file, rec);
  ASSERT_FALSE(st);
  EXPECT_EQ(testkit::ReadFile(victim), "keep me");
  fs::remove(o.pid_file);
  std::ofstream(o.pid_file) << "old";
  fs::permissions(o.pid_file, fs::perms(0644));
  ASSERT_TRUE(WritePIDFile(o.pid_file, rec));
  EXPECT_EQ(testkit::ReadFile(o.pid_file), EncodePIDFile(rec));
  EXPECT_EQ(ModeOf(o.pid_file), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(o.pid_file).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Without its token nobody gets a websocket from the daemon.
TEST_F(DaemonFixture, WebSocketWantsTheToken) {
  Running r = StartAndRun(Options());
  ASSERT_TRUE(r.daemon);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", r.daemon->port());
  auto bare = netkit::WebSocketClient::Dial(kit::Context(), url);
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().Text().find("HTTP 401"), std::string::npos) << bare.error().Text();
  netkit::WebSocketOptions wo;
  wo.handshake_headers = {{"Authorization", "Bearer " + r.daemon->token()}};
  auto ok = netkit::WebSocketClient::Dial(kit::Context(), url, wo);
  EXPECT_TRUE(ok) << ok.error().Text();
  r.stop();
  r.done.get();
}

}  // namespace
}  // namespace pelmo::mnemor
