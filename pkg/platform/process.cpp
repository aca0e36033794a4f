#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/kit/taskgroup.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/system.h"

extern char** environ;

namespace pelmo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

ExitStatus Decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.term_signal = WTERMSIG(st);
  }
  return s;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// An eventfd that becomes readable when a context ends, for poll loops.
class ContextWaker {
 public:
  explicit ContextWaker(const kit::Context& ctx)
      : fd_(std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    // The callback keeps the descriptor alive on its own: it may run on the
    // cancelling thread while this object is being destroyed.
    auto fd = fd_;
    sub_ = ctx.OnDone([fd] {
      if (fd->valid()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof(one));
      }
    });
  }
  int fd() const { return fd_->get(); }

 private:
  std::shared_ptr<UniqueFd> fd_;
  kit::Context::Subscription sub_;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd in, out, err;
};

std::optional<std::string> EffectivePath(const SpawnOptions& opts) {
  if (auto it = opts.env_overrides.find("PATH"); it != opts.env_overrides.end()) return it->second;
  if (opts.inherit_env) {
    if (const char* p = std::getenv("PATH")) return std::string(p);
  }
  return std::string("/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> BuildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string key(kv.substr(0, kv.find('=')));
      if (opts.env_overrides.count(key) == 0) env.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : opts.env_overrides) env.push_back(k + "=" + v);
  return env;
}

// RAII for the two posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

errs::Result<Spawned> SpawnImpl(const SpawnOptions& opts) {
  if (opts.argv.empty()) return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "exec", "empty command"));
  for (const auto& [k, v] : opts.env_overrides) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "exec",
                                         fmt::format("invalid environment variable name {:?}", k)));
    }
  }

  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program, EffectivePath(opts));
    if (!found) return errs::Fail(found.error());
    program = *found;
  }
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return errs::Fail(errs::Errorf("chdir {}: {}", opts.dir, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return errs::Fail(errs::Errorf("chdir {}: {}", opts.dir, ErrnoText(ENOTDIR)));
  }

  SpawnAttrs sa;
  Spawned out;
  // Child-side descriptors; closed in the parent once the child has them.
  std::vector<UniqueFd> child_ends;
  const bool use_tty = !opts.tty_path.empty();

  auto wire = [&](const Stdio& s, int target, UniqueFd* parent_end) -> errs::Status {
    switch (s.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kNull:
        posix_spawn_file_actions_addopen(&sa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errs::Fail(errs::Errorf("pipe: {}", ErrnoText(errno)));
        int child = target == 0 ? p[0] : p[1];
        parent_end->reset(target == 0 ? p[1] : p[0]);
        child_ends.emplace_back(child);
        posix_spawn_file_actions_adddup2(&sa.fa, child, target);
        return {};
      }
      case Stdio::Kind::kFd: {
        // A copy above 2, so wiring one stream can't clobber the source of another.
        int copy = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return errs::Fail(errs::Errorf("dup fd {}: {}", s.fd, ErrnoText(errno)));
        child_ends.emplace_back(copy);
        posix_spawn_file_actions_adddup2(&sa.fa, copy, target);
        return {};
      }
    }
    return {};
  };

  if (use_tty) {
    // Opened after setsid by a session leader without a terminal, the
    // terminal becomes the controlling one.
    posix_spawn_file_actions_addopen(&sa.fa, 0, opts.tty_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&sa.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&sa.fa, 0, 2);
  } else {
    if (auto st = wire(opts.in, 0, &out.in); !st) return errs::Fail(st.error());
    if (auto st = wire(opts.out, 1, &out.out); !st) return errs::Fail(st.error());
    if (opts.stderr_to_stdout) {
      posix_spawn_file_actions_adddup2(&sa.fa, 1, 2);
    } else if (auto st = wire(opts.err, 2, &out.err); !st) {
      return errs::Fail(st.error());
    }
  }
  // Descriptors other threads opened without O_CLOEXEC stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, opts.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session || use_tty) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  // Every bit, not sigfillset: glibc's sigfillset leaves out its two internal
  // signals, and posix_spawn then hands them to the child ignored. Ignored
  // signals (SIGPIPE above all) would otherwise stay ignored across exec.
  std::memset(&all, 0xff, sizeof(all));
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return errs::Fail(errs::Errorf("fork/exec {}: {}", program, ErrnoText(rc)));
  out.pid = pid;
  return out;
}

}  // namespace

errs::Result<std::string> LookPath(std::string_view name, const std::optional<std::string>& path_env) {
  std::string file(name);
  if (file.empty()) return errs::Fail(errs::Error::Wrap("exec: \"\"", errs::Error::Of(kExecNotFound)));
  if (file.find('/') != std::string::npos) {
    int err = 0;
    if (IsExecutableFile(file, &err)) return file;
    return errs::Fail(errs::Errorf("exec: {:?}: {}", file, ErrnoText(err)));
  }
  std::string path = path_env ? *path_env : (std::getenv("PATH") ? std::getenv("PATH") : "");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + file;
    int err = 0;
    if (IsExecutableFile(candidate, &err)) return candidate;
  }
  return errs::Fail(errs::Error::Wrap(fmt::format("exec: {:?}", file), errs::Error::Of(kExecNotFound)));
}

// ---------------------------------------------------------------------------
// Process

errs::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts) {
  auto spawned = SpawnImpl(opts);
  if (!spawned) return errs::Fail(spawned.error());
  std::unique_ptr<Process> p(new Process());
  p->pid_ = spawned->pid;
  p->pidfd_.reset(OpenPidfd(spawned->pid));
  p->stdin_ = std::move(spawned->in);
  p->stdout_ = std::move(spawned->out);
  p->stderr_ = std::move(spawned->err);
  return p;
}

Process::~Process() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ReapLocked(true);
  }
}

std::optional<ExitStatus> Process::ReapLocked(bool block) {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = Decode(st);
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD set to SIG_IGN): the status is lost.
    status_ = ExitStatus{};
  }
  return status_;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return ReapLocked(false);
}

std::optional<ExitStatus> Process::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool Process::HasExited() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return true;
  siginfo_t si{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD;
  return si.si_pid == pid_;
}

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_) ::kill(-pid_, sig);
}

errs::Result<ExitStatus> Process::Wait(const kit::Context& ctx) {
  std::optional<ContextWaker> waker;
  for (;;) {
    if (auto st = TryWait()) return *st;
    if (ctx.Done()) return errs::Fail(*ctx.Err());
    if (pidfd_.valid()) {
      if (!waker) {
        waker.emplace(ctx);
        continue;  // the context may have ended while subscribing
      }
      pollfd pfds[2] = {{pidfd_.get(), POLLIN, 0}, {waker->fd(), POLLIN, 0}};
      // Without an eventfd (descriptors exhausted) look at the context now and then.
      ::poll(pfds, 2, waker->fd() >= 0 ? -1 : 20);
    } else {
      ctx.WaitFor(milliseconds(20));
    }
  }
}

ExitStatus Process::Terminate(milliseconds grace) {
  Signal(SIGTERM);
  auto deadline = Clock::now() + grace;
  while (!HasExited()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pidfd_.valid()) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(milliseconds(std::min<long>(left, 20)));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_) {
    // The leader is not reaped yet, so its id still names the group.
    ::kill(-pid_, SIGKILL);
    ReapLocked(true);
  }
  return *status_;
}

errs::Status KillProcessGroup(pid_t pgid, int sig) {
  if (pgid <= 1) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "kill process group",
                                       fmt::format("refusing process group {}", pgid)));
  }
  if (::kill(-pgid, sig) != 0 && errno != ESRCH) {
    return errs::Fail(errs::Errorf("kill process group {}: {}", pgid, ErrnoText(errno)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Run

namespace {

// One output pipe being read.
struct OutStream {
  UniqueFd fd;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
  uint64_t* total = nullptr;
  bool is_err = false;

  // Reads what is available (at most max_reads chunks, so one busy stream
  // can't starve the other); closes the pipe at end of file.
  void ReadSome(const Command& cmd, int max_reads) {
    char chunk[65536];
    for (int i = 0; i < max_reads && fd.valid(); ++i) {
      ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        fd.reset();
        return;
      }
      if (n == 0) {
        fd.reset();
        return;
      }
      size_t got = static_cast<size_t>(n);
      *total += got;
      size_t keep = got;
      if (cmd.output_cap > 0) {
        size_t room = cmd.output_cap > buf->size() ? cmd.output_cap - buf->size() : 0;
        keep = std::min(got, room);
      }
      buf->append(chunk, keep);
      if (keep < got) *truncated = true;
      if (cmd.on_output) cmd.on_output(std::string_view(chunk, got), is_err);
    }
  }
};

int MsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<milliseconds>(when - Clock::now()).count();
  // Round up so a poll doesn't wake just short of the mark and spin.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

void MarkEnded(ProcessResult* res, const kit::Context& ctx) {
  auto err = ctx.Err();
  if (err && errs::Is(*err, errs::kDeadlineExceeded)) {
    res->timed_out = true;
  } else {
    res->canceled = true;
  }
}

}  // namespace

errs::Result<ProcessResult> Run(const kit::Context& ctx, const Command& cmd) {
  const auto start = Clock::now();
  ProcessResult res;
  auto finish = [&] {
    res.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return res;
  };
  if (ctx.Done()) {
    MarkEnded(&res, ctx);
    return finish();
  }
  // A child that exits without reading its stdin must not take us with it.
  IgnoreWriteSignals();

  SpawnOptions so;
  so.argv = cmd.argv;
  so.dir = cmd.dir;
  so.env_overrides = cmd.env_overrides;
  so.inherit_env = cmd.inherit_env;
  so.in = cmd.stdin_data ? Stdio::Pipe() : Stdio::Null();
  so.out = Stdio::Pipe();
  so.err = cmd.merge_stderr ? Stdio::Null() : Stdio::Pipe();
  so.stderr_to_stdout = cmd.merge_stderr;
  auto spawned = Spawn(so);
  if (!spawned) return errs::Fail(spawned.error());
  Process& proc = **spawned;

  ContextWaker waker(ctx);
  UniqueFd in = proc.ReleaseStdin();
  OutStream out{proc.ReleaseStdout(), &res.out, &res.out_truncated, &res.out_bytes, false};
  OutStream err{proc.ReleaseStderr(), &res.err, &res.err_truncated, &res.err_bytes, true};
  for (int fd : {in.get(), out.fd.get(), err.fd.get()}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  size_t in_off = 0;
  if (in.valid() && cmd.stdin_data->empty()) in.reset();

  bool exited = false, term_sent = false, kill_sent = false, wake_seen = false;
  Clock::time_point exited_at, term_at;
  ExitStatus status;

  auto check_exit = [&] {
    if (exited || !proc.HasExited()) return;
    // Members of the group that outlived the leader go too, while the
    // unreaped leader still keeps its id from being reused.
    if (term_sent) proc.Signal(SIGKILL);
    if (auto st = proc.TryWait()) status = *st;
    exited = true;
    exited_at = Clock::now();
  };

  for (;;) {
    check_exit();
    const auto now = Clock::now();
    if (exited) {
      if (!out.fd.valid() && !err.fd.valid()) break;
      // Something the child left behind still holds the pipes: give it a
      // moment to finish writing, then stop listening.
      if (now >= exited_at + cmd.drain_grace) break;
      if (wake_seen && !term_sent) break;
    } else if (term_sent && !kill_sent && now >= term_at + cmd.kill_grace) {
      proc.Signal(SIGKILL);
      kill_sent = true;
    }

    pollfd pfds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_wake = -1;
    if (in.valid()) {
      i_in = n;
      pfds[n++] = {in.get(), POLLOUT, 0};
    }
    if (out.fd.valid()) {
      i_out = n;
      pfds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.valid()) {
      i_err = n;
      pfds[n++] = {err.fd.get(), POLLIN, 0};
    }
    // Only wakes the loop; check_exit looks at the child itself.
    if (!exited && proc.exit_fd() >= 0) pfds[n++] = {proc.exit_fd(), POLLIN, 0};
    if (!wake_seen && waker.fd() >= 0) {
      i_wake = n;
      pfds[n++] = {waker.fd(), POLLIN, 0};
    }
    int timeout = -1;
    if (exited) {
      timeout = MsUntil(exited_at + cmd.drain_grace);
    } else {
      if (term_sent && !kill_sent) timeout = MsUntil(term_at + cmd.kill_grace);
      // Without a pidfd nothing wakes us when the child exits (nor, without an
      // eventfd, when the context ends): look now and then.
      if (proc.exit_fd() < 0 || waker.fd() < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; end the child rather than spin.
      if (!exited) {
        status = proc.Terminate(cmd.kill_grace);
        exited = true;
      }
      break;
    }

    const bool ctx_ended = !wake_seen && ((i_wake >= 0 && pfds[i_wake].revents != 0) ||
                                          (waker.fd() < 0 && ctx.Done()));
    if (ctx_ended) {
      wake_seen = true;
      check_exit();
      if (!exited) {
        MarkEnded(&res, ctx);
        proc.Signal(SIGTERM);
        term_sent = true;
        term_at = Clock::now();
      }
    }
    if (i_in >= 0 && pfds[i_in].revents != 0) {
      const std::string& data = *cmd.stdin_data;
      while (in.valid() && in_off < data.size()) {
        size_t chunk = std::min<size_t>(data.size() - in_off, 65536);
        ssize_t w = ::write(in.get(), data.data() + in_off, chunk);
        if (w < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) in.reset();  // EPIPE: the child stopped reading
          break;
        }
        in_off += static_cast<size_t>(w);
      }
      if (in_off >= data.size()) in.reset();
    }
    if (i_out >= 0 && pfds[i_out].revents != 0) out.ReadSome(cmd, 16);
    if (i_err >= 0 && pfds[i_err].revents != 0) err.ReadSome(cmd, 16);
  }

  // What is already in the pipes is kept; bounded, so a writer that escaped
  // the group can't hold us here.
  out.ReadSome(cmd, 256);
  err.ReadSome(cmd, 256);

  res.exit_code = status.exit_code;
  res.term_signal = status.term_signal;
  return finish();
}

// ---------------------------------------------------------------------------
// Detached start

errs::Result<pid_t> StartDetached(const std::vector<std::string>& argv, const EnvOverrides& env,
                                  const std::string& dir, int stderr_fd) {
  SpawnOptions so;
  so.argv = argv;
  so.env_overrides = env;
  so.dir = dir;
  so.new_session = true;
  if (stderr_fd >= 0) so.err = Stdio::Fd(stderr_fd);
  auto spawned = SpawnImpl(so);
  if (!spawned) return errs::Fail(spawned.error());
  pid_t pid = spawned->pid;
  // Detached on purpose: a detached process (the history daemon) outlives
  // the process that started it, so its reaper can never be joined; it ends
  // when the child does, or with this process.
  auto reaper = kit::TaskGroup::StartThread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  // No thread to spare: the process runs all the same and is reaped by init
  // once we exit.
  if (reaper) reaper->detach();
  return pid;
}

}  // namespace pelmo::platform
