#include "pkg/platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kit/taskgroup.h"
#include "pkg/platform/fd.h"

namespace pelmo::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  return S_ISCHR(st.st_mode);
}

errs::Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errs::Fail(errs::Errorf("executable path: readlink /proc/self/exe: {}", std::strerror(errno)));
    // readlink truncates silently; a full buffer may mean a longer path.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string PidNamespace() {
  char buf[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

uint64_t RaiseOpenFileLimit(uint64_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const auto as_limit = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); };
  const uint64_t target = std::min(want, as_limit(lim.rlim_max));
  if (as_limit(lim.rlim_cur) < target) {
    rlimit raised = lim;
    raised.rlim_cur = target == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(target);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

namespace {

// The Umask line of /proc/self/status ("Umask:\t0022"); nullopt when the
// file or the line cannot be read.
std::optional<mode_t> UmaskFromProc() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (ReadAll(fd.get(), text) != 0) return std::nullopt;
  const size_t at = text.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + 7;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(p, &end, 8);
  if (end == p) return std::nullopt;
  return static_cast<mode_t>(mask & 0777);
}

}  // namespace

mode_t CurrentUmask() {
  if (auto mask = UmaskFromProc()) return *mask;
  static std::mutex mu;
  std::lock_guard lk(mu);
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

mode_t UserFileMode() { return 0666 & ~CurrentUmask(); }
mode_t UserDirMode() { return 0777 & ~CurrentUmask(); }

void IgnoreWriteSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::sigaction(SIGXFSZ, &sa, nullptr);
  });
}

namespace {

// Self-pipe: the handler only writes the signal number; the dispatcher thread
// does the real work outside signal context.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full, signals are already waiting anyway.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

struct Watcher {
  kit::Context ctx;
  std::function<void(int)> fn;
};

class SignalDispatcher {
 public:
  static SignalDispatcher& Get() {
    static SignalDispatcher* d = new SignalDispatcher();  // lives until exit with its thread
    return *d;
  }

  void Add(const kit::Context& ctx, std::function<void(int)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    Prune();
    watchers_.push_back(Watcher{ctx, std::move(fn)});
  }

 private:
  SignalDispatcher() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
      return;
    }
    // Detached on purpose: the dispatcher is never destroyed and watches for
    // signals until the process exits; nothing could join it. Started before
    // the handlers go in: without it the signals keep their default effect
    // instead of being taken by handlers nobody reads.
    auto loop = kit::TaskGroup::StartThread([this] { Loop(); });
    if (!loop) return;
    loop->detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A hangup (the terminal window closed, or a kill -HUP) ends the program
    // the same graceful way, so the session is saved instead of lost.
    ::sigaction(SIGHUP, &sa, nullptr);
  }

  void Prune() {
    std::erase_if(watchers_, [](const Watcher& w) { return w.ctx.Done(); });
  }

  void Loop() {
    for (;;) {
      pollfd pfd{g_signal_pipe[0], POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0) continue;
      unsigned char buf[64];
      ssize_t n = ::read(g_signal_pipe[0], buf, sizeof(buf));
      if (n <= 0) continue;
      std::vector<Watcher> live;
      {
        std::lock_guard<std::mutex> lock(mu_);
        Prune();
        live = watchers_;
      }
      for (ssize_t i = 0; i < n; ++i) {
        for (auto& w : live) {
          if (w.ctx.Done()) continue;
          // A throwing callback must not end the thread that serves the others.
          try {
            w.fn(buf[i]);
          } catch (...) {
          }
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Watcher> watchers_;
};

}  // namespace

void WatchSignals(const kit::Context& ctx, std::function<void(int)> on_signal) {
  if (!on_signal || ctx.Done()) {
    SignalDispatcher::Get();  // still take over the default effect of the signals
    return;
  }
  SignalDispatcher::Get().Add(ctx, std::move(on_signal));
}

}  // namespace pelmo::platform
