#include "pkg/sessionclient/launcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"

#include "pkg/httpclient/client.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"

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
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto ok = j.find("ok");
  auto version = j.find("version");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  if (version == j.end() || !version->is_string()) return false;
  return version->get_ref<const std::string&>().rfind("mnemor/", 0) == 0;
}

const httpclient::Client& HealthClient() {
  static const httpclient::Client client([] {
    httpclient::ClientOptions o;
    o.connect_timeout = kHealthTimeout;
    o.max_redirects = 0;  // a redirect could lead off the loopback interface
    return o;
  }());
  return client;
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

Endpoint TryReachable(const std::string& pid_file_path) {
  auto rec = ReadPIDFile(pid_file_path);
  if (!rec || rec->port <= 0 || rec->port > 65535) return {};
  httpclient::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/health", rec->port);
  req.total_timeout = kHealthTimeout;
  req.max_response_bytes = kMaxHealthBytes;
  auto resp = HealthClient().Do(kit::Context::Background(), req);
  if (!resp || resp->status != 200 || !IsMnemorHealth(resp->body)) return {};
  return Endpoint{WebSocketURL(rec->port), std::move(rec->token)};
}

errs::Status SpawnDaemon(const std::string& binary, const std::vector<std::string>& args) {
  // An absolute path, so the start never searches PATH for a program of the
  // same name.
  std::error_code ec;
  fs::path bin = fs::absolute(binary, ec);
  if (ec) bin = binary;
  std::vector<std::string> argv{bin.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = platform::StartDetached(argv);
  if (!pid) return errs::Fail(pid.error());
  return {};
}

errs::Result<Endpoint> EnsureRunning(const kit::Context& ctx, SpawnOptions o) {
  if (auto st = ApplySpawnDefaults(o); !st) return errs::Fail(st.error());
  for (int attempt = 1; attempt <= o.max_attempts; ++attempt) {
    if (Endpoint ep = TryReachable(o.pid_file_path); !ep.url.empty()) return ep;
    if (attempt == 1) {
      std::vector<std::string> args{"--pid-file", o.pid_file_path};
      if (!o.base_dir.empty()) {
        args.push_back("--base-dir");
        args.push_back(o.base_dir);
      }
      if (auto st = SpawnDaemon(o.daemon_binary, args); !st) {
        return errs::Fail(errs::Error::Wrap("spawn daemon", st.error()));
      }
      // The daemon needs a moment to bind and publish; the caller's deadline
      // is looked at only from the next wait on.
      std::this_thread::sleep_for(o.spawn_wait);
    } else if (ctx.WaitFor(o.poll_interval)) {
      return errs::Fail(ctx.Err().value_or(errs::Error::Of(errs::kCanceled)));
    }
  }
  return errs::Fail(errs::Errorf("mnemor unreachable after {} attempts (bin={}, pidfile={})", o.max_attempts,
                                 o.daemon_binary, o.pid_file_path));
}

}  // namespace pelmo::sessionclient
