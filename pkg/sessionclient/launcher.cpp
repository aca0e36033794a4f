#include "pkg/sessionclient/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpkit/token.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/sessionproto/folder_lock.h"

#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/filelock.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"
#include "pkg/platform/tcp_owner.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::sessionclient {
namespace fs = std::filesystem;

namespace {

// The health answer is one small JSON object.
constexpr int64_t kMaxHealthBytes = 64 << 10;

std::string WebSocketURL(int64_t port) { return fmt::format("ws://127.0.0.1:{}/ws", port); }

// The stale-port guard: a pid file left behind by a killed daemon names a
// port that any program may have taken since. Only an answer that says it
// is mnemor makes the port the daemon's.
bool IsMnemorHealth(const std::string& body) {
  auto j = jsonkit::ParseOrDiscarded<nlohmann::json>(body);
  if (j.is_discarded() || !j.is_object()) return false;
  auto ok = j.find("ok");
  auto version = j.find("version");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  if (version == j.end() || !version->is_string()) return false;
  return version->get_ref<const std::string&>().rfind("mnemor/", 0) == 0;
}

struct HealthAnswer {
  int status = 0;
  std::string body;
};

// The body of an HTTP/1.1 answer sent with "Transfer-Encoding: chunked";
// nullopt when the framing is broken.
std::optional<std::string> Dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t n = 0;
    size_t i = 0;
    for (; i < eol && std::isxdigit(static_cast<unsigned char>(in[i])); ++i) {
      const char c = in[i];
      n = n * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      if (n > kMaxHealthBytes) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    in.remove_prefix(eol + 2);
    if (n == 0) return out;
    if (in.size() < n + 2) return std::nullopt;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// GET /health from the daemon on 127.0.0.1:port, over a plain socket within
// kHealthTimeout. Deliberately not the shared HTTP client: that one loads
// libcurl and its TLS libraries, several megabytes of resident memory that
// a REPL start would otherwise pay only to ask a loopback daemon one
// question; the first model request loads them when they are needed.
// The question carries the daemon's token (once the listener is known to
// be ours): /health is open to every account, but one asked without the
// token is a stranger's, which the daemon cuts off first when strangers
// fill its places, and a healthy daemon would be taken for a dead one.
std::optional<HealthAnswer> GetHealth(int64_t port, int64_t pid, const std::string& token) {
  const auto deadline = std::chrono::steady_clock::now() + kHealthTimeout;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, d.count()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // Whoever answers must be ours before their answer can count.
  if (!platform::VerifyOwnListener(fd, pid)) return std::nullopt;
  const std::string auth =
      token.empty() ? std::string() : fmt::format("{}: {}\r\n", sessionproto::kAuthHeader, httpkit::BearerValue(token));
  const std::string req = fmt::format(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n{}Connection: close\r\n\r\n", port,
      auth);
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
  }
  // The answer, read to the close (Connection: close), never past the bound.
  std::string raw;
  const size_t cap = kMaxHealthBytes + 16 * 1024;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > cap) return std::nullopt;
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
  }
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return std::nullopt;
  HealthAnswer a;
  a.status = std::atoi(raw.c_str() + 9);
  std::string head = raw.substr(0, head_end);
  std::string body = raw.substr(head_end + 4);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto plain = Dechunk(body);
    if (!plain) return std::nullopt;
    body = std::move(*plain);
  } else if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t len = static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    if (body.size() < len) return std::nullopt;  // cut short
    body.resize(len);
  }
  if (body.size() > static_cast<size_t>(kMaxHealthBytes)) return std::nullopt;
  a.body = std::move(body);
  return a;
}

}  // namespace

errs::Status ApplySpawnDefaults(SpawnOptions& o) {
  if (o.max_attempts == 0) o.max_attempts = kDefaultMaxAttempts;
  if (o.poll_interval.count() == 0) o.poll_interval = kDefaultPollInterval;
  if (o.spawn_wait.count() == 0) o.spawn_wait = kDefaultSpawnWait;
  if (o.pid_file_path.empty()) {
    // The home directory lookup falls back to "." when nothing names one; a
    // relative pid file would make every working directory its own daemon.
    const fs::path state = platform::HomeStateDir();
    if (!state.is_absolute()) {
      return errs::Fail(errs::Error::Wrap(
          "user home", errs::Errorf("no absolute home directory (state directory {})", state.string())));
    }
    o.pid_file_path = (state / "mnemor.pid").string();
  }
  if (o.daemon_binary.empty()) {
    // The error already reads "executable path: ...".
    auto exe = platform::ExecutablePath();
    if (!exe) return errs::Fail(exe.error());
    o.daemon_binary = (fs::path(*exe).parent_path() / "mnemor").string();
  }
  struct stat st {};
  if (::stat(o.daemon_binary.c_str(), &st) != 0) {
    return errs::Fail(errs::Errorf("daemon binary missing: {}", o.daemon_binary));
  }
  return {};
}

namespace {

// The daemon rec names, when the port rec names answers as mnemor and the
// peer check passes for pid (0: for our account alone).
Endpoint Reach(PIDFile rec, int64_t pid) {
  if (rec.pid <= 0 || rec.port <= 0 || rec.port > 65535) return {};
  auto resp = GetHealth(rec.port, pid, rec.token);
  if (!resp || resp->status != 200 || !IsMnemorHealth(resp->body)) return {};
  return Endpoint{WebSocketURL(rec.port), std::move(rec.token), pid};
}

}  // namespace

Endpoint TryReachable(const std::string& pid_file_path) {
  auto rec = ReadPIDFile(pid_file_path);
  if (!rec) return {};
  // From another PID namespace (a sandboxed terminal) the daemon's pid names
  // no process, or another one; its listener being our own account's is
  // then what can be known.
  const int64_t pid = sessionproto::PidSeenHere(*rec) ? rec->pid : 0;
  return Reach(std::move(*rec), pid);
}

namespace {

// Who serves the folder of the daemon the pid file names, by the folder's
// lock; nullopt when nobody does, or the holder is stopping (a started
// daemon takes over from it), or a started daemon would serve another
// folder. The lock vouches for the pid where the peer check could not (the
// holder runs in another PID namespace, or the file was written by a daemon
// that did not say which): held, its note naming the process the pid file
// names, it is that daemon, alive, and the peer check still proves the
// account. A daemon started while another holds its folder only says so
// and exits, to be started again at every later call: the launcher uses
// the holder instead, or says who it is.
std::optional<errs::Result<Endpoint>> UseFolderServer(const SpawnOptions& o) {
  auto rec = ReadPIDFile(o.pid_file_path);
  if (!rec || rec->base_dir.empty()) return std::nullopt;
  const std::string folder = rec->base_dir;
  const auto holder = sessionproto::FolderServer(folder);
  if (!holder || holder->stopping) return std::nullopt;
  if (holder->pid > 0 && holder->pid == rec->pid) {
    if (Endpoint ep = Reach(std::move(*rec), 0); !ep.url.empty()) return ep;
  }
  std::string ours = o.base_dir;
  if (ours.empty()) {
    const fs::path state = platform::HomeStateDir();
    if (!state.is_absolute()) return std::nullopt;
    ours = sessionproto::DefaultBaseDir(state.string());
  }
  if (platform::AbsolutePath(ours) != platform::AbsolutePath(folder)) return std::nullopt;
  // The daemon's own words, had it been started.
  return errs::Fail(errs::Error::Plain(sessionproto::FolderServedBy(*holder, folder)));
}

}  // namespace

errs::Status SpawnDaemon(const std::string& binary, const std::vector<std::string>& args, int stderr_fd) {
  // An absolute path, so the start never searches PATH for a program of the
  // same name.
  std::error_code ec;
  fs::path bin = fs::absolute(binary, ec);
  if (ec) bin = binary;
  std::vector<std::string> argv{bin.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = platform::StartDetached(argv, {}, "", stderr_fd);
  if (!pid) return errs::Fail(pid.error());
  return {};
}

std::string DaemonReason(std::string_view said) {
  // What a program says last before it exits is why; a usage text or a
  // line of a healthy start may come before it.
  std::string_view last;
  while (!said.empty()) {
    const size_t nl = said.find('\n');
    std::string_view line = textutil::TrimSpace(said.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    said.remove_prefix(nl + 1);
  }
  if (last.size() <= kReasonBytes) return std::string(last);
  return textutil::TruncateBytesUTF8(last, kReasonBytes) + "…";
}

namespace {

// The started daemon's standard error, read while the launcher waits for
// it. Its end of file says the daemon has exited (nothing else holds the
// pipe's writing end); once the launcher returns, the daemon writes into a
// pipe nobody reads, which fails at once (it ignores SIGPIPE) and never
// blocks it.
class StartupPipe {
 public:
  StartupPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_ = platform::UniqueFd(p[0]);
    write_ = platform::UniqueFd(p[1]);
    // Only our end: the daemon's writes block as a program's stderr does.
    ::fcntl(read_.get(), F_SETFL, ::fcntl(read_.get(), F_GETFL) | O_NONBLOCK);
  }
  // -1 when no pipe could be made: the daemon then writes to /dev/null.
  int write_fd() const { return write_.get(); }
  void CloseWriteEnd() { write_.reset(); }
  // The daemon has exited: its end of the pipe is closed.
  bool ended() const { return eof_; }

  // Waits up to limit for the daemon to write or exit, then takes what it
  // wrote; the end of file closes our end.
  void WaitAndRead(std::chrono::milliseconds limit) {
    if (!read_.valid()) {
      std::this_thread::sleep_for(limit);
      return;
    }
    pollfd p{read_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n > 0) {
        said_.append(buf, static_cast<size_t>(n));
        // The tail is what counts; a chatty program must not grow us.
        if (said_.size() > 2 * kKeptBytes) said_.erase(0, said_.size() - kKeptBytes);
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n == 0) {
        eof_ = true;
        read_.reset();
      }
      return;
    }
  }
  const std::string& said() const { return said_; }

 private:
  static constexpr size_t kKeptBytes = 4096;
  platform::UniqueFd read_, write_;
  bool eof_ = false;
  std::string said_;
};

// The launch lock for the daemon of pid_file, once it is free; ctx's own
// error when ctx ends first. When the lock file cannot be made (a folder
// nobody may write), the launch goes on without it: the daemon's own lock
// on its folder still lets only one of several serve, and the others exit
// saying which one does.
errs::Result<platform::FileLock> TakeLaunchLock(const kit::Context& ctx, const std::string& pid_file) {
  const std::string path = LaunchLockPath(pid_file);
  // The daemon makes the pid file's folder the same way when it starts.
  if (const fs::path dir = fs::path(path).parent_path(); !dir.empty()) {
    if (!platform::EnsureDir(dir.string(), 0700)) return platform::FileLock();
  }
  auto lock = platform::FileLock::Acquire(ctx, path);
  if (lock) return lock;
  if (ctx.Done()) return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
  return platform::FileLock();
}

}  // namespace

std::string LaunchLockPath(const std::string& pid_file_path) { return pid_file_path + ".launch"; }

errs::Result<Endpoint> EnsureRunning(const kit::Context& ctx, SpawnOptions o) {
  if (auto st = ApplySpawnDefaults(o); !st) return errs::Fail(st.error());
  auto unreachable = [&](std::string_view said) {
    std::string text = fmt::format("mnemor unreachable after {} attempts (bin={}, pidfile={})", o.max_attempts,
                                   o.daemon_binary, o.pid_file_path);
    // Why the daemon refused (a pid path that is a link or a folder, a
    // directory it cannot make) is the one thing the user can act on.
    if (std::string reason = DaemonReason(said); !reason.empty()) text += ": " + reason;
    return errs::Fail(errs::Error::Plain(std::move(text)));
  };
  if (o.max_attempts <= 0) return unreachable("");
  if (Endpoint ep = TryReachable(o.pid_file_path); !ep.url.empty()) return ep;

  // One launcher at a time looks for a daemon, starts one and waits for it;
  // the others wait here and then find the one it started.
  auto launch = TakeLaunchLock(ctx, o.pid_file_path);
  if (!launch) return errs::Fail(launch.error());
  if (Endpoint ep = TryReachable(o.pid_file_path); !ep.url.empty()) return ep;
  // A daemon that serves the folder is used, not raced by one that would
  // exit on its lock (and be started again at every later call).
  auto served = [&]() -> std::optional<errs::Result<Endpoint>> {
    auto got = UseFolderServer(o);
    if (got && !*got) return unreachable(got->error().Text());
    return got;
  };
  if (auto got = served()) return std::move(*got);

  std::vector<std::string> args{"--pid-file", o.pid_file_path};
  if (!o.base_dir.empty()) {
    args.push_back("--base-dir");
    args.push_back(o.base_dir);
  }
  StartupPipe pipe;
  if (auto st = SpawnDaemon(o.daemon_binary, args, pipe.write_fd()); !st) {
    return errs::Fail(errs::Error::Wrap("spawn daemon", st.error()));
  }
  pipe.CloseWriteEnd();

  // The daemon publishes its pid file some tens of milliseconds after its
  // start: look often, backing off, for as long as the attempts' waits add
  // up to (the first wait after the start, then one poll interval for each
  // further attempt). During the first wait the caller's context is not
  // looked at, so a caller that is already out of time still gets a daemon
  // that comes up at once.
  using std::chrono::milliseconds;
  const auto started = kit::Clock::now();
  const milliseconds budget = std::max(o.spawn_wait, milliseconds(0)) +
                              std::max(o.poll_interval, milliseconds(0)) * std::max(o.max_attempts - 1, 0);
  const auto deadline = started + budget;
  const auto watch_ctx_from = started + o.spawn_wait;
  milliseconds step = kFirstPoll;
  for (;;) {
    if (Endpoint ep = TryReachable(o.pid_file_path); !ep.url.empty()) return ep;
    const auto now = kit::Clock::now();
    if (pipe.ended()) {
      // The daemon we started has exited: another may have taken the
      // folder since we looked.
      if (auto got = served(); got && *got) return std::move(*got);
      if (ctx.Done()) return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
      return unreachable(pipe.said());
    }
    if (now >= deadline) return unreachable(pipe.said());
    if (now >= watch_ctx_from && ctx.Done()) {
      return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    pipe.WaitAndRead(std::min(step, left));
    step = std::min(step * 3 / 2, kMaxPoll);
  }
}

}  // namespace pelmo::sessionclient
