#include "pkg/mnemor/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/httpkit/token.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/system.h"
#include "pkg/sessionproto/timestamp.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"

namespace pelmo::mnemor {

namespace fs = std::filesystem;

namespace {

// Idle time-outs beyond this (about 31,700 years) are the same as never
// reached, and keep the millisecond arithmetic far from overflow.
constexpr int64_t kMaxIdleSeconds = 1'000'000'000'000;

// ---- The folder lock ----

using sessionproto::FolderHolder;
using sessionproto::FolderNote;
using sessionproto::ParseFolderNote;

// The holder writes its note right after it takes the lock: a reader that
// finds it still empty looks again, this many times this far apart.
constexpr int kNoteTries = 40;
constexpr std::chrono::milliseconds kNoteWait{5};
// How often a start looks again at a folder whose holder is stopping.
constexpr std::chrono::milliseconds kStoppingHolderPoll{20};

// Who holds the folder lock at lock_path, by its note, or else by the pid
// file when that names a daemon of the same folder.
FolderHolder ReadFolderHolder(const std::string& lock_path, const DaemonOptions& o, const kit::Context& stop) {
  for (int i = 0; i < kNoteTries; ++i) {
    auto note = platform::RealEnv().ReadBounded(lock_path,
                                                {.max_bytes = sessionproto::kFolderNoteCap, .follow_links = false});
    if (note && *note && !(*note)->data.empty()) {
      if (FolderHolder h = ParseFolderNote((*note)->data); h.pid > 0) return h;
      break;
    }
    if (!note || stop.WaitFor(kNoteWait)) break;
  }
  FolderHolder h;
  // A killed daemon's file may be left over: only a live process is named.
  if (auto rec = ReadPIDFile(o.pid_file); rec && rec->base_dir == o.base_dir && rec->pid > 0 &&
                                          ::kill(static_cast<pid_t>(rec->pid), 0) == 0) {
    h.pid = rec->pid;
  }
  return h;
}

// The lock that makes this daemon the only one serving o.base_dir, with
// this process's note in it. A holder that is stopping is waited for (up to
// kStoppingHolderWait, and while stop has not ended): it goes within its
// shutdown grace, and a launcher that found it no longer answering has
// started this one to take over. Any other holder, also one that took the
// folder over meanwhile, is named in the error.
errs::Result<platform::FileLock> TakeFolderLock(const DaemonOptions& o, const kit::Context& stop) {
  const std::string path = sessionproto::FolderLockPath(o.base_dir);
  auto [wait, cancel] = kit::WithTimeout(stop, kStoppingHolderWait);
  for (;;) {
    auto got = platform::FileLock::TryAcquire(path);
    if (!got) {
      cancel();
      return errs::Fail(errs::Error::Wrap("lock base dir", got.error()));
    }
    if (got->has_value()) {
      cancel();
      // Without its note the lock still excludes; a second daemon then
      // names the holder by the pid file alone.
      (void)(**got).Rewrite(FolderNote(::getpid(), false));
      return std::move(**got);
    }
    const FolderHolder holder = ReadFolderHolder(path, o, wait);
    if (!holder.stopping) {
      cancel();
      return errs::Fail(errs::Error::Plain(FolderServedBy(holder, o.base_dir)));
    }
    if (wait.WaitFor(kStoppingHolderPoll)) {
      auto why = wait.Err().value_or(errs::Error::Of(errs::kCanceled));
      cancel();
      return errs::Fail(errs::Error::Wrap(FolderServedBy(holder, o.base_dir) + " and is stopping", why));
    }
  }
}

}  // namespace

// ---- Start-up ----

// ---- Pid file ----

errs::Status WritePIDFile(const std::string& path, const PIDFile& rec) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return errs::Fail(errs::Errorf("pid file {} is a symbolic link", path));
    if (!S_ISREG(st.st_mode)) return errs::Fail(errs::Errorf("pid file {} is not a regular file", path));
  }
  // The replacing write never follows a link: one that appeared at the name
  // meanwhile is replaced, never written through.
  return platform::WriteFileAtomic(path, EncodePIDFile(rec), 0600);
}

// ---- Daemon ----

errs::Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options, const kit::Context& stop) {
  if (!options.logger) options.logger = StderrLogger("", false);
  if (!options.server_logger) options.server_logger = StderrLogger("mnemor ", true);
  // The daemon's files live under the home directory whatever pelmo's state
  // override says, so every pelmo process of the user finds the same daemon.
  const fs::path state_dir = platform::HomeStateDir();
  if (!state_dir.is_absolute()) {
    return errs::Fail(errs::Errorf("cannot resolve user home: no absolute home directory (got {})",
                                   textutil::Quote(state_dir.parent_path().string())));
  }
  if (options.base_dir.empty()) options.base_dir = sessionproto::DefaultBaseDir(state_dir.string());
  if (options.pid_file.empty()) options.pid_file = (state_dir / "mnemor.pid").string();

  // Both hold the user's conversations (or where to reach them): levels we
  // create are private to the user. Levels that exist keep their modes.
  const fs::path pid_dir = fs::path(options.pid_file).parent_path();
  if (!pid_dir.empty()) {
    if (auto st = platform::EnsureDir(pid_dir.string(), 0700); !st) {
      return errs::Fail(errs::Error::Wrap("mkdir pid dir", st.error()));
    }
  }
  if (auto st = platform::EnsureDir(options.base_dir, 0700); !st) {
    return errs::Fail(errs::Error::Wrap("mkdir base dir", st.error()));
  }

  // Before the pid file is written and before any database is opened: only
  // the holder of the lock serves the folder.
  auto folder_lock = TakeFolderLock(options, stop);
  if (!folder_lock) return errs::Fail(folder_lock.error());

  std::unique_ptr<Daemon> d(new Daemon(std::move(options)));
  d->folder_lock_ = std::move(*folder_lock);
  auto token = httpkit::NewHexToken();
  if (!token) return errs::Fail(errs::Error::Wrap("new token", token.error()));
  d->token_ = std::move(*token);
  ServerOptions sopts;
  sopts.base_dir = d->opts_.base_dir;
  sopts.token = d->token_;
  sopts.logger = d->opts_.server_logger;
  sopts.ping_timeout = d->opts_.read_timeout;
  auto server = Server::New(std::move(sopts));
  if (!server) return errs::Fail(errs::Error::Wrap("new server", server.error()));
  d->server_ = std::move(*server);

  auto port = d->server_->Listen();
  if (!port) return errs::Fail(errs::Error::Wrap("listen", port.error()));
  d->port_ = *port;
  d->pid_ = ::getpid();

  // Published only once the port is bound: connections made from here on
  // wait in the listen queue until Run serves them.
  PIDFile rec;
  rec.pid = d->pid_;
  rec.port = d->port_;
  rec.started_at = sessionproto::Timestamp::Now().FormatSeconds();
  rec.base_dir = d->opts_.base_dir;
  rec.token = d->token_;
  // A client in another PID namespace (a sandboxed terminal) cannot find
  // this pid among its processes, and knows it by this.
  rec.pid_ns = platform::PidNamespace();
  if (auto st = WritePIDFile(d->opts_.pid_file, rec); !st) {
    return errs::Fail(errs::Error::Wrap("write pid file", st.error()));
  }
  d->Log(fmt::format("mnemor listening on 127.0.0.1:{} (pid={}, base={})", d->port_, d->pid_, d->opts_.base_dir));
  return d;
}

Daemon::~Daemon() = default;

bool Daemon::PIDFileIsOurs() const {
  auto rec = ReadPIDFile(opts_.pid_file);
  return rec && rec->pid == pid_ && rec->port == port_;
}

errs::Result<StopReason> Daemon::Run(const kit::Context& stop) {
  kit::TaskGroup threads(kit::TaskGroup::Options{.limit = 2, .name = "mnemor daemon", .starter = opts_.starter});
  std::optional<errs::Error> failed;
  auto serving = threads.Start([this] {
    if (auto st = server_->Serve(); !st) Log("serve exited: " + st.error().Text());
  });
  if (!serving) failed = errs::Error::Wrap("start serving", serving.error());

  auto [wake, wake_up] = kit::WithCancel(stop);
  std::atomic<bool> idle{false};
  auto [monitor_life, end_monitor] = kit::WithCancel(kit::Context::Background());
  if (!failed && opts_.idle_timeout.count() > 0) {
    const auto limit = std::chrono::milliseconds(
        std::min<int64_t>(opts_.idle_timeout.count(), kMaxIdleSeconds * 1000));
    const auto tick = opts_.idle_tick.count() > 0 ? opts_.idle_tick : kIdleTick;
    auto monitor = threads.Start([this, limit, tick, life = monitor_life, &idle, wake_up = wake_up] {
      // Clients are seen only at the ticks: one that comes and goes between
      // two of them does not reset the sum.
      std::chrono::milliseconds sum{0};
      auto next = kit::Clock::now() + tick;
      while (!life.WaitUntil(next)) {
        next += tick;
        if (server_->OpenConns() > 0) {
          sum = std::chrono::milliseconds(0);
          continue;
        }
        sum += tick;
        if (sum >= limit) {
          Log(fmt::format("idle {} with zero clients \u2014 auto-shutting down", textutil::FormatDuration(sum)));
          idle.store(true);
          wake_up();
          return;
        }
      }
    });
    // A daemon that could never notice it is idle would stay for good.
    if (!monitor) failed = errs::Error::Wrap("start idle monitor", monitor.error());
  }

  StopReason reason = StopReason::kSignal;
  const auto stopping = [this] { (void)folder_lock_.Rewrite(FolderNote(pid_, true)); };
  if (failed) {
    stopping();
    Log("mnemor shutting down: " + failed->Text());
  } else {
    wake.Wait();
    // A daemon started from here on waits for this one to go instead of
    // giving up on a folder that is about to be free.
    stopping();
    reason = idle.load() ? StopReason::kIdle : StopReason::kSignal;
    Log(reason == StopReason::kIdle ? "mnemor shutting down (idle)" : "mnemor shutting down (signal)");
  }

  end_monitor();
  {
    auto [grace, cancel] = kit::WithTimeout(kit::Context::Background(), kShutdownGrace);
    (void)server_->Shutdown(grace);
    cancel();
  }
  threads.Wait();
  wake_up();

  // A second daemon may have published itself in the same file since; its
  // entry is the one pelmo must find, so only our own entry goes.
  if (PIDFileIsOurs()) {
    std::error_code ec;
    fs::remove(opts_.pid_file, ec);
  }
  if (failed) return errs::Fail(*failed);
  return reason;
}

// ---- Command line ----

namespace {

struct FlagDef {
  const char* name;
  const char* kind;  // "string" or "int"
  const char* help;
  const char* default_text;  // "" when the default is not printed
};

constexpr FlagDef kFlags[] = {
    {"base-dir", "string", "directory for per-topic .db files (default ~/.pelmo/sessions)", ""},
    {"idle-timeout", "int",
     "auto-exit after this many seconds with zero connected clients (0 = never; spawner re-launches on next need)",
     "30"},
    {"pid-file", "string", "pid+port file location (default ~/.pelmo/mnemor.pid)", ""},
};

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, or
// hexadecimal, octal or binary behind 0x, 0o/0 and 0b.
errs::Result<int64_t> ParseInt(const std::string& text) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
  }
  if (s.empty()) return errs::Fail("parse error");
  unsigned long long v = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else return errs::Fail("parse error");
    if (digit >= base) return errs::Fail("parse error");
    if (v > (ULLONG_MAX - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      return errs::Fail("value out of range");
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  const unsigned long long limit = neg ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
  if (v > limit) return errs::Fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of mnemor:\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{} {}\n    \t{}", f.name, f.kind, f.help);
    if (*f.default_text) out += fmt::format(" (default {})", f.default_text);
    out += "\n";
  }
  return out;
}

// Besides the three flags of the usage, "-read-timeout <duration>" (Go
// duration text: "1s", "250ms") shortens the server's ping time-out. It is
// left out of the usage: only tests need a connection to time out quickly.
FlagResult ParseFlags(const std::vector<std::string>& args) {
  FlagResult r;
  auto fail = [&](std::string msg) {
    r.kind = FlagResult::Kind::kError;
    r.message = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      r.kind = FlagResult::Kind::kHelp;
      return r;
    }
    const bool known = name == "base-dir" || name == "pid-file" || name == "idle-timeout" || name == "read-timeout";
    if (!known) return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    auto invalid = [&](std::string_view why) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", textutil::Quote(*value), name, why));
    };
    if (name == "base-dir") {
      r.options.base_dir = *value;
    } else if (name == "pid-file") {
      r.options.pid_file = *value;
    } else if (name == "idle-timeout") {
      auto secs = ParseInt(*value);
      if (!secs) return invalid(secs.error().Text());
      const int64_t s = std::clamp<int64_t>(*secs, -1, kMaxIdleSeconds);
      r.options.idle_timeout = std::chrono::milliseconds(s * 1000);
    } else {
      auto d = textutil::ParseDuration(*value);
      if (!d) return invalid("parse error");
      if (d->count() <= 0) return invalid("must be positive");
      r.options.read_timeout = std::max(std::chrono::milliseconds(1),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    }
  }
  return r;
}

}  // namespace pelmo::mnemor
