#include "cmd/tessmux/tessmux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"
#include "pkg/textutil/duration.h"

namespace pelmo::tessmux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most of a job's log a read looks at: enough for any tail a caller asks.
constexpr size_t kReadWindow = 512 * 1024;
// Ended jobs' directories older than this are removed when a later job ends.
constexpr auto kJobRetention = std::chrono::hours(24 * 7);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers: an optional header of status lines, an empty line, the payload.
int Answer(const std::string& header, const std::string& payload, int status) {
  std::string out = header + "\n\n" + payload;
  if (!payload.empty() && payload.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
int Fail(const std::string& text, int status = 1) { return Answer("[ERR] " + text, "", status); }

// Where a text read from a file starts: its offset in the file and whether
// a line starts there.
struct TextStart {
  uint64_t offset = 0;
  bool at_line = true;
};

// The file's text, or its last last_bytes bytes (and the byte before them,
// which says whether they start a line): what a read costs stays the same
// however long the file grows. start, when given, gets where the text starts.
std::optional<std::string> ReadText(const std::string& path, size_t last_bytes = 0, TextStart* start = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  if (start != nullptr) *start = {};
  if (last_bytes > 0) {
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    if (size > last_bytes) {
      const uint64_t skipped = size - last_bytes;
      in.seekg(static_cast<std::streamoff>(skipped - 1));
      const int before = in.get();
      if (start != nullptr) *start = {skipped, before == '\n'};
      // One size for the whole read: a job still writing grows the log meanwhile.
      std::string text(last_bytes, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      return text;
    }
    in.seekg(0);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A job's file, whole or not at all for a reader (a sibling renamed into
// place), without the flushes to disk of WriteFileAtomic: the command line,
// directory and pid of a job describe a process that no crash of the machine
// leaves running, so flushing them would only hold up the job's start.
errs::Status PublishFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errs::Fail(errs::Errorf("write {}: {}", tmp, std::strerror(errno)));
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return errs::Fail(errs::Errorf("write {}: {}", tmp, std::strerror(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errs::Fail(errs::Errorf("rename {}: {}", path, std::strerror(err)));
  }
  return {};
}

// Flushes a file published above, and its directory, to disk (best effort).
void FlushPublished(const std::string& path, const std::string& dir) {
  for (const std::string& p : {path, dir}) {
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
  }
}

// A state directory candidate made ours alone, or why it cannot be: an
// existing directory that someone else owns is refused (its socket and job
// records would let them run commands as us or read our jobs' output).
errs::Status MakeStateDir(const std::string& dir) {
  // The tmux socket's path must fit a socket address.
  if (dir.size() + sizeof("/tmux.sock") > sizeof(sockaddr_un{}.sun_path)) {
    return errs::Fail(errs::Errorf("state dir {}: path too long for a socket", dir));
  }
  if (auto st = platform::EnsurePrivateDir(dir); !st) return errs::Fail(errs::Error::Wrap("state dir", st.error()));
  if (auto st = platform::EnsurePrivateDir(dir + "/jobs"); !st) {
    return errs::Fail(errs::Error::Wrap("state dir", st.error()));
  }
  return {};
}

// The state directory: $PELMO_TESSMUX_DIR as given, else the first of
// $XDG_RUNTIME_DIR/pelmo-tessmux, ${TMPDIR:-/tmp}/pelmo-tessmux-<uid> and
// ~/.pelmo/tessmux that is (or can be made) ours. The shared temporary folder
// is anyone's to squat: a name there taken by another account moves us to
// the home folder, and once a home folder is in use every later call keeps
// to it, so jobs started there stay found.
errs::Result<std::string> StateDir() {
  if (const char* v = std::getenv("PELMO_TESSMUX_DIR"); v != nullptr && *v != '\0') {
    if (auto st = MakeStateDir(v); !st) return errs::Fail(st.error());
    return std::string(v);
  }
  std::vector<std::string> candidates;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    candidates.push_back(std::string(r) + "/pelmo-tessmux");
  }
  const std::string home_state = platform::HomeStateDir();
  const std::string in_home = fs::path(home_state).is_absolute() ? home_state + "/tessmux" : "";
  struct stat st {};
  if (!in_home.empty() && ::lstat(in_home.c_str(), &st) == 0) candidates.push_back(in_home);
  const char* tmp = std::getenv("TMPDIR");
  candidates.push_back(fmt::format("{}/pelmo-tessmux-{}", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", ::geteuid()));
  if (!in_home.empty()) candidates.push_back(in_home);
  errs::Status last;
  for (const std::string& dir : candidates) {
    last = MakeStateDir(dir);
    if (last) return dir;
  }
  return errs::Fail(last.error());
}

struct Paths {
  std::string state, sock, job;
  std::string File(const char* name) const { return job + "/" + name; }
};

Paths PathsFor(const std::string& state, const std::string& id) {
  return Paths{state, state + "/tmux.sock", state + "/jobs/" + id};
}

// One tmux client call on our private server.
struct TmuxAnswer {
  bool started = false;
  int exit_code = -1;
  std::string out;
};

TmuxAnswer Tmux(const Paths& p, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.argv = {"tmux", "-S", p.sock};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.merge_stderr = true;
  // Not nested in whatever tmux the caller sits in.
  cmd.env_overrides["TMUX"] = "";
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 20s);
  auto ran = platform::Run(ctx, cmd);
  cancel();
  TmuxAnswer a;
  if (!ran) {
    a.out = ran.error().Text();
    return a;
  }
  a.started = true;
  a.exit_code = ran->exit_code;
  a.out = ran->out;
  return a;
}

// True for tmux's answers when the server it reached ended under it or was
// not there to answer.
bool ServerWentAway(std::string_view out) {
  return out.find("server exited unexpectedly") != std::string_view::npos ||
         out.find("lost server") != std::string_view::npos || out.find("no server running") != std::string_view::npos;
}

// The names of the sessions of our server; nullopt when tmux itself fails
// (a server that is not running simply has none).
std::optional<std::set<std::string>> Sessions(const Paths& p) {
  TmuxAnswer a = Tmux(p, {"list-sessions", "-F", "#{session_name}"});
  std::set<std::string> names;
  if (!a.started) return std::nullopt;
  if (a.exit_code != 0) {
    if (a.out.find("no server running") != std::string::npos || a.out.find("error connecting") != std::string::npos ||
        a.out.find("No such file") != std::string::npos) {
      return names;
    }
    return std::nullopt;
  }
  std::istringstream in(a.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::optional<ExitRecord> ExitOf(const Paths& p) {
  auto text = ReadText(p.File("exit"));
  if (!text) return std::nullopt;
  return DecodeExit(*text);
}

// When the process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat): with the pid, it names one process, as a recycled pid
// starts later. 0 when it cannot be read or the process has ended (a zombie).
uint64_t StartTimeOf(pid_t pid) {
  auto stat = ReadText(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // The command name may hold anything, ")" included: the fields follow the
  // last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat->substr(close + 1));
  std::string state;
  in >> state;
  if (state == "Z" || state == "X") return 0;
  std::string skip;
  for (int field = 4; field < 22; ++field) in >> skip;
  uint64_t start = 0;
  in >> start;
  return in ? start : 0;
}

// What a wrapper writes to its pid file: "<pid> <start time>".
std::string WrapperPidText() { return fmt::format("{} {}", ::getpid(), StartTimeOf(::getpid())); }

// The wrapper of the job is alive: the process its pid file names, started
// when the file says (an older file without a start time: a process running
// our "__run" for this id). A recycled pid is another process.
bool WrapperAlive(const Paths& p, const std::string& id) {
  auto pid_text = ReadText(p.File("wrapper.pid"));
  if (!pid_text) return false;
  std::istringstream in(*pid_text);
  long pid = 0;
  uint64_t started = 0;
  in >> pid >> started;
  if (pid <= 1) return false;
  if (started != 0) return StartTimeOf(static_cast<pid_t>(pid)) == started;
  auto cmdline = ReadText(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return false;
  return cmdline->find("__run") != std::string::npos && cmdline->find(id) != std::string::npos;
}

enum class JobState { kRunning, kEnded, kLost };

// sessions: the server's sessions when known.
JobState StateOf(const Paths& p, const std::string& id, const std::optional<std::set<std::string>>& sessions,
                 ExitRecord* rec) {
  if (auto r = ExitOf(p)) {
    *rec = *r;
    return JobState::kEnded;
  }
  if (sessions && sessions->count(id) != 0) return JobState::kRunning;
  if (WrapperAlive(p, id)) return JobState::kRunning;
  // The wrapper may have written its record between the two looks.
  if (auto r = ExitOf(p)) {
    *rec = *r;
    return JobState::kEnded;
  }
  return JobState::kLost;
}

std::string NewId() {
  unsigned char bytes[8] = {};
  // getrandom(2) blocks only until the pool is first seeded, long past boot.
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  std::string id = "sess_";
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

void RemoveOldJobs(const std::string& state) {
  std::error_code ec;
  const int64_t cutoff = NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kJobRetention).count();
  for (const auto& e : fs::directory_iterator(state + "/jobs", ec)) {
    const std::string id = e.path().filename().string();
    if (!ValidId(id)) continue;
    auto rec = ExitOf(PathsFor(state, id));
    if (rec && rec->ended_ms > 0 && rec->ended_ms < cutoff) fs::remove_all(e.path(), ec);
  }
}

int RunWrapper(const std::string& state, const std::string& id);

// Only thread of this process: a fork of it may go on running our code.
bool SingleThreaded() {
  std::error_code ec;
  size_t threads = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); ++it) {
    ++threads;
  }
  return !ec && threads == 1;
}

// The wrapper of a detached job as a fork of this process, which has its
// code already: a second start of this program would cost more than many a
// short command takes. As a detached start makes it: a session of its own,
// standard streams on /dev/null, no other descriptor of ours (the caller
// reading our answer must not wait on the job). Signals we hold stay held in
// it until it takes them itself. Reaped by init once we are gone.
errs::Result<pid_t> ForkWrapper(const Paths& p, const std::string& id, const std::string& cwd) {
  const pid_t pid = ::fork();
  if (pid < 0) return errs::Fail(errs::Errorf("fork: {}", std::strerror(errno)));
  if (pid > 0) return pid;
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::chdir(cwd.c_str()) != 0) std::_Exit(127);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0u, 0);
  std::_Exit(RunWrapper(p.state, id));
}

// A detached job: its wrapper is a session leader of its own, with no
// terminal and no tmux session, so a command that ends quickly never pays
// for a tmux server's start. It outlives us all the same (nobody's child but
// init's once we leave), and every verb knows it through its files. Returns
// once the wrapper has named itself: from then on a kill is held by its
// signal mask, never lost, and the id we print is enough to end the job.
errs::Status StartDetachedWrapper(const Paths& p, const std::string& self, const std::string& id,
                                  const std::string& cwd) {
  // The pid file lands by a rename: a watch on the job's directory wakes us
  // the moment it does. Without inotify we look often at first, then less.
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() >= 0 && ::inotify_add_watch(watch.get(), p.job.c_str(), IN_MOVED_TO) < 0) watch.reset();
  const bool forked = SingleThreaded();
  auto pid = forked ? ForkWrapper(p, id, cwd) : platform::StartDetached({self, "__run", p.state, id}, {}, cwd);
  if (!pid) return errs::Fail(pid.error());
  // A wrapper that died before naming itself (it could not start) never will.
  auto ended = [&] {
    if (!forked) return ::kill(*pid, 0) != 0;
    int st = 0;
    return ::waitpid(*pid, &st, WNOHANG) == *pid;
  };
  const std::string pid_file = p.File("wrapper.pid");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto nap = 100us; !Exists(pid_file); nap = std::min<std::chrono::microseconds>(nap * 2, 5ms)) {
    if (ended() && !Exists(pid_file)) return errs::Fail(errs::Errorf("job wrapper {} ended before it started", *pid));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      return errs::Fail(errs::Errorf("job wrapper {} did not start within 10s", *pid));
    }
    if (watch.get() >= 0) {
      // Bounded, so a wrapper that dies is still noticed by the look above.
      pollfd pfd{watch.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) > 0) {
        char buf[4096];
        while (::read(watch.get(), buf, sizeof buf) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(nap);
    }
  }
  return {};
}

// started_id: when set, a detached job's id goes there instead of being
// printed (the run verb prints it in its own answer).
int Start(const std::string& state, const std::vector<std::string>& args, std::string* started_id = nullptr) {
  bool quiet = false, detached = false;
  std::string cwd;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--quiet") {
      quiet = true;
    } else if (args[i] == "--detached") {
      detached = true;
    } else if (args[i] == "--cwd" && i + 1 < args.size()) {
      cwd = args[++i];
    } else if (args[i] == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (program.empty()) return Fail("usage: tessmux start [--quiet] [--detached] [--cwd DIR] PROGRAM [ARGS...]", 2);
  if (cwd.empty()) {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  if (std::error_code ec; !fs::is_directory(cwd, ec)) return Fail("cwd not found: " + cwd);
  // The server resolves a relative directory against its own, not ours.
  if (std::error_code ec; fs::path(cwd).is_relative()) cwd = fs::absolute(cwd, ec).lexically_normal().string();
  auto self = platform::ExecutablePath();
  if (!self) return Fail("cannot find my own program: " + self.error().Text());

  const std::string id = NewId();
  const Paths p = PathsFor(state, id);
  if (::mkdir(p.job.c_str(), 0700) != 0) return Fail(fmt::format("job dir {}: {}", p.job, std::strerror(errno)));
  std::string argv_blob;
  for (const auto& a : program) {
    argv_blob += a;
    argv_blob.push_back('\0');
  }
  if (auto st = PublishFile(p.File("argv"), argv_blob); !st) return Fail(st.error().Text());
  if (auto st = PublishFile(p.File("cwd"), cwd); !st) return Fail(st.error().Text());

  if (detached) {
    if (auto st = StartDetachedWrapper(p, *self, id, cwd); !st) {
      std::error_code ec;
      fs::remove_all(p.job, ec);
      return Fail(st.error().Text());
    }
    if (started_id != nullptr) {
      *started_id = id;
      return 0;
    }
    if (quiet) {
      std::printf("%s\n", id.c_str());
      return 0;
    }
    return Answer("[OK] started", id, 0);
  }

  // Several arguments after the options: tmux runs them as they are, without
  // a shell, so nothing of the job's command line is parsed twice.
  const std::vector<std::string> new_session = {"new-session", "-d", "-s", id,    "-x", "200", "-y",
                                                "50",          "-c", cwd, "--", *self, "__run", state, id};
  TmuxAnswer a = Tmux(p, new_session);
  // The server leaves when its last session ends; a start that reaches it in
  // that moment (another job just finished) finds it gone. Nothing of ours
  // was made then, so asking again starts a fresh server.
  for (int attempt = 1; attempt <= 4 && a.started && a.exit_code != 0 && ServerWentAway(a.out); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
    a = Tmux(p, new_session);
  }
  if (!a.started || a.exit_code != 0) {
    std::error_code ec;
    fs::remove_all(p.job, ec);
    return Fail("tmux new-session failed: " + std::string(a.out));
  }
  if (quiet) {
    std::printf("%s\n", id.c_str());
    return 0;
  }
  return Answer("[OK] started", id, 0);
}

// The job's wrapper, run by tmux as the session's only process: runs the
// program with its output going to the log and to the session's terminal,
// records how it ended, and ends the program when the session is closed or
// a kill reaches the wrapper.
int RunWrapper(const std::string& state, const std::string& id) {
  if (!ValidId(id)) return 2;
  const Paths p = PathsFor(state, id);
  ExitRecord rec;
  rec.started_ms = NowMs();

  // Signals are taken by a thread of ours: a hang-up (the session closed) or
  // a terminate ends the program's whole group and is recorded as a kill.
  // Blocked before anyone can learn our pid, so an early kill is held, not
  // lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);  // our own wake-up of the watcher at the end
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  platform::IgnoreWriteSignals();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::atomic<bool> killed{false};
  kit::TaskGroup watcher(kit::TaskGroup::Options{.limit = 1, .name = "signal watcher", .starter = {}});
  auto watching = watcher.Start([&, cancel = cancel] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR1) return;
      killed = true;
      cancel();
    }
  });

  (void)PublishFile(p.File("wrapper.pid"), WrapperPidText());

  platform::UniqueFd log_file;
  (void)platform::RealEnv().OpenForAppend(p.File("output.log"), 0600, log_file);
  const int log_fd = log_file.valid() ? log_file.get() : -1;
  bool tty_ok = true;
  auto write_all = [](int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  platform::Command cmd;
  auto argv_blob = ReadText(p.File("argv"));
  auto cwd = ReadText(p.File("cwd"));
  if (argv_blob) {
    std::string cur;
    for (char c : *argv_blob) {
      if (c == '\0') {
        cmd.argv.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
  }
  cmd.dir = cwd.value_or("");
  cmd.merge_stderr = true;
  cmd.output_cap = 1;  // the log keeps it all; memory keeps nothing
  cmd.kill_grace = 2000ms;
  cmd.drain_grace = 500ms;
  cmd.on_output = [&](std::string_view chunk, bool) {
    if (log_fd >= 0) write_all(log_fd, chunk);
    if (tty_ok) tty_ok = write_all(STDOUT_FILENO, chunk);
  };
  if (cmd.argv.empty()) {
    if (log_fd >= 0) write_all(log_fd, "tessmux: job has no command\n");
    rec.code = 127;
  } else if (!watching) {
    // The signals stay blocked with nobody to take them: a job run now
    // could not be killed.
    if (log_fd >= 0) write_all(log_fd, "tessmux: " + watching.error().Text() + "\n");
    rec.code = 127;
  } else {
    auto ran = platform::Run(ctx, cmd);
    if (!ran) {
      if (log_fd >= 0) write_all(log_fd, "tessmux: " + ran.error().Text() + "\n");
      rec.code = 127;
    } else {
      rec.code = ran->exit_code;
      rec.signal = ran->term_signal;
      if (ran->canceled || killed) {
        rec.killed = true;
        if (rec.signal == 0 && rec.code < 0) rec.signal = SIGTERM;
      }
    }
  }
  rec.ended_ms = NowMs();
  // Whoever waits on the job wakes at the rename; the flush to disk that
  // lets the record outlive a crash comes after, while they read. A crash in
  // between leaves no record (or an empty one), which reads as the job
  // lost: what a crash a moment earlier would have left too.
  const std::string exit_file = p.File("exit");
  if (PublishFile(exit_file, EncodeExit(rec))) {
    FlushPublished(exit_file, p.job);
  } else {
    platform::WriteFileAtomic(exit_file, EncodeExit(rec), 0600);
  }
  // Old jobs are cleared by a job that has ended, never by a start: no
  // command waits for it.
  RemoveOldJobs(state);

  // Directed at the process: blocked everywhere, it reaches the one thread
  // waiting for it.
  if (watching) ::kill(::getpid(), SIGUSR1);
  watcher.Wait();
  cancel();
  return 0;
}

struct IdArgs {
  std::string id;
  int tail = 0;
  int timeout = 0;
  bool ok = false;
};

// Verb arguments: the id and the numeric options, in any order.
IdArgs ParseIdArgs(const std::vector<std::string>& args, std::string* pattern = nullptr) {
  IdArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if ((s == "--tail" || s == "--timeout" || s == "--wait") && i + 1 < args.size()) {
      const int v = std::atoi(args[++i].c_str());
      (s == "--tail" ? a.tail : a.timeout) = v;
    } else if (s == "--compact") {
      // Output is always compact.
    } else if (pattern != nullptr && pattern->empty() && !ValidId(s)) {
      *pattern = s;
    } else if (a.id.empty()) {
      a.id = s;
    } else {
      return a;
    }
  }
  a.ok = ValidId(a.id);
  return a;
}

// The last tail lines of a job's output (tail <= 0: all that a read looks
// at), and the status line that says what came before them, if anything
// did: a reader is never handed a tail it could take for the whole.
struct TailRead {
  std::string text;
  std::string left_out_line;  // empty: nothing left out
};

TailRead ReadTail(const Paths& p, int tail) {
  const std::string path = p.File("output.log");
  TailRead out;
  TextStart start;
  const std::string window = ReadText(path, kReadWindow, &start).value_or("");
  // The lines before what a read looks at are not counted (that would read
  // the whole log at every poll): they are told as bytes.
  uint64_t bytes_before = start.offset;
  std::string_view text = window;
  if (!start.at_line) {
    // A partial first line would pass for a whole one, so it goes when lines
    // follow it. A window that is all that one line (a progress bar redrawing
    // its line, a line longer than the window) keeps it: its end is the
    // latest the job wrote.
    const size_t nl = text.find('\n');
    if (nl != std::string_view::npos && !CompactOutput(text.substr(nl + 1), 1).empty()) {
      text.remove_prefix(nl + 1);
      bytes_before += nl + 1;
    }
  }
  size_t lines_before = 0;
  out.text = CompactOutput(text, tail, &lines_before);
  if (bytes_before > 0 || lines_before > 0) {
    std::error_code ec;
    const std::string full = fs::absolute(path, ec).string();
    out.left_out_line = LeftOutLine(bytes_before, lines_before, ec ? path : full);
  }
  return out;
}

int Read(const std::string& state, const std::vector<std::string>& args) {
  IdArgs a = ParseIdArgs(args);
  if (!a.ok) return Fail("usage: tessmux read [--compact] [--tail N] SESSION_ID", 2);
  const Paths p = PathsFor(state, a.id);
  if (!Exists(p.job)) return Fail("session not found: " + a.id);
  TailRead read = ReadTail(p, a.tail);
  std::string header = "[OK] " + a.id;
  if (!read.left_out_line.empty()) header += "\n" + read.left_out_line;
  return Answer(header, read.text, 0);
}

int Grep(const std::string& state, const std::vector<std::string>& args) {
  std::string pattern;
  IdArgs a = ParseIdArgs(args, &pattern);
  if (!a.ok || pattern.empty()) return Fail("usage: tessmux grep PATTERN SESSION_ID [--tail N]", 2);
  const Paths p = PathsFor(state, a.id);
  if (!Exists(p.job)) return Fail("session not found: " + a.id);
  std::istringstream in(CompactOutput(ReadText(p.File("output.log"), kReadWindow).value_or(""), 0));
  std::vector<std::string> hits;
  for (std::string line; std::getline(in, line);) {
    if (line.find(pattern) != std::string::npos) hits.push_back(line);
  }
  if (a.tail > 0 && hits.size() > static_cast<size_t>(a.tail)) hits.erase(hits.begin(), hits.end() - a.tail);
  std::string out;
  for (const auto& h : hits) out += h + "\n";
  return Answer(fmt::format("[OK] {} matching lines", hits.size()), out, 0);
}

// Whether the job still runs, without a tmux call while its wrapper is
// alive (a detached job has no session to ask about at all).
JobState LiveStateOf(const Paths& p, const std::string& id, ExitRecord* rec) {
  if (auto r = ExitOf(p)) {
    *rec = *r;
    return JobState::kEnded;
  }
  if (WrapperAlive(p, id)) return JobState::kRunning;
  return StateOf(p, id, Sessions(p), rec);
}

// Waits up to timeout seconds for the job to end; gives the wait verb's
// header line and exit status.
std::pair<std::string, int> WaitFor(const Paths& p, const std::string& id, int timeout);

int Wait(const std::string& state, const std::vector<std::string>& args) {
  IdArgs a = ParseIdArgs(args);
  if (!a.ok) return Fail("usage: tessmux wait SESSION_ID --timeout SECONDS", 2);
  const Paths p = PathsFor(state, a.id);
  if (!Exists(p.job)) return Fail("session not found: " + a.id);
  auto [header, status] = WaitFor(p, a.id, a.timeout);
  return Answer(header, "", status);
}

std::pair<std::string, int> WaitFor(const Paths& p, const std::string& id, int timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout, 0));
  auto next_check = std::chrono::steady_clock::now();
  // The wrapper's exit record lands in the job's directory by a rename: a
  // watch on the directory wakes us the moment a job ends, so a command of a
  // few milliseconds is not held up by a polling pace. Without inotify we
  // poll, often at first, then at a slower pace for the long ones.
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() >= 0 && ::inotify_add_watch(watch.get(), p.job.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    watch.reset();
  }
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto rec = ExitOf(p)) return {ExitLine(*rec), 0};
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      ExitRecord rec;
      JobState s = LiveStateOf(p, id, &rec);
      if (s == JobState::kEnded) return {ExitLine(rec), 0};
      if (s == JobState::kLost) return {"[ERR] session lost: " + id + " (state unknown)", 1};
      next_check = now + 1s;
    }
    if (now >= deadline) return {fmt::format("[INFO] still running after {}s", timeout), 0};
    if (watch.get() >= 0) {
      const auto until = std::min(deadline, next_check);
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd pfd{watch.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, 1000))) > 0) {
        char buf[4096];
        while (::read(watch.get(), buf, sizeof buf) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(nap);
      nap = std::min<std::chrono::milliseconds>(nap * 2, 50ms);
    }
  }
}

// start, wait and read in one call, for a short command that most likely
// ends within its window. The answer is "[RUN] <id>", the wait verb's line,
// an empty line and the read verb's payload. Until the id is out, the
// signals that end us are held: a caller that gives up mid-start still
// learns the id of the job it must end.
int Run(const std::string& state, const std::vector<std::string>& args) {
  int timeout = 0, tail = 0;
  std::vector<std::string> start_args = {"--detached"};
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if ((args[i] == "--timeout" || args[i] == "--tail") && i + 1 < args.size()) {
      (args[i] == "--timeout" ? timeout : tail) = std::atoi(args[i + 1].c_str());
      ++i;
    } else if (args[i] == "--cwd" && i + 1 < args.size()) {
      start_args.push_back(args[i]);
      start_args.push_back(args[++i]);
    } else if (args[i] == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= args.size()) return Fail("usage: tessmux run [--cwd DIR] [--timeout SECONDS] [--tail N] PROGRAM [ARGS...]", 2);
  start_args.push_back("--");
  start_args.insert(start_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  sigset_t ending, old;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &old);
  std::string id;
  if (int st = Start(state, start_args, &id); st != 0) return st;
  std::printf("[RUN] %s\n", id.c_str());
  std::fflush(stdout);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  const Paths p = PathsFor(state, id);
  // The job started: whatever the wait saw goes in the answer, not the status.
  std::string header = WaitFor(p, id, timeout).first;
  TailRead read = ReadTail(p, tail);
  if (!read.left_out_line.empty()) header += "\n" + read.left_out_line;
  std::string out = header + "\n\n" + read.text;
  if (out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int List(const std::string& state) {
  auto sessions = Sessions(PathsFor(state, "sess_x"));
  std::vector<std::pair<int64_t, std::string>> rows;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state + "/jobs", ec)) {
    const std::string id = e.path().filename().string();
    if (!ValidId(id)) continue;
    const Paths p = PathsFor(state, id);
    ExitRecord rec;
    std::string word;
    switch (StateOf(p, id, sessions, &rec)) {
      case JobState::kRunning:
        word = "running";
        break;
      case JobState::kEnded:
        word = EndedState(rec);
        break;
      case JobState::kLost:
        // Without the server's answer a job without a record can't be told
        // apart from a lost one: both are unknown.
        word = sessions ? "lost (state unknown)" : "unknown (tmux unavailable)";
        break;
    }
    struct stat st {};
    ::stat(p.job.c_str(), &st);
    rows.emplace_back(static_cast<int64_t>(st.st_mtime), id + " " + word);
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& [t, line] : rows) out += line + "\n";
  if (!sessions) return Answer("[WARN] tmux did not answer; states may be unknown", out, 0);
  return Answer(fmt::format("[OK] {} sessions", rows.size()), out, 0);
}

int Kill(const std::string& state, const std::vector<std::string>& args) {
  IdArgs a = ParseIdArgs(args);
  if (!a.ok) return Fail("usage: tessmux kill ID", 2);
  if (a.id.rfind("task_", 0) == 0) return Fail("task not found: " + a.id);
  const Paths p = PathsFor(state, a.id);
  auto sessions = Sessions(p);
  const bool has_session = sessions && sessions->count(a.id) != 0;
  if (!Exists(p.job) && !has_session) return Fail("session not found: " + a.id);
  ExitRecord rec;
  if (auto r = ExitOf(p)) {
    if (has_session) Tmux(p, {"kill-session", "-t", "=" + a.id});
    return Fail("session may have exited: " + a.id + " (" + EndedState(*r) + ")");
  }
  // The wrapper ends the program's whole group and records the kill. A job
  // started a moment ago may not have named its wrapper yet.
  const auto pid_deadline = std::chrono::steady_clock::now() + 3s;
  while (has_session && !WrapperAlive(p, a.id) && !ExitOf(p) && std::chrono::steady_clock::now() < pid_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (WrapperAlive(p, a.id)) {
    auto pid_text = ReadText(p.File("wrapper.pid")).value_or("0");
    ::kill(static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10)), SIGTERM);
  }
  if (has_session) Tmux(p, {"kill-session", "-t", "=" + a.id});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = ExitOf(p)) return Answer("[OK] killed " + a.id, EndedState(*r), 0);
    if (!WrapperAlive(p, a.id)) {
      if (auto r2 = ExitOf(p)) return Answer("[OK] killed " + a.id, EndedState(*r2), 0);
      return Fail("session may have exited: " + a.id + " (lost, state unknown)");
    }
    std::this_thread::sleep_for(50ms);
  }
  return Fail("kill failed: " + a.id + " is still running");
}

}  // namespace

std::string EncodeExit(const ExitRecord& r) {
  return fmt::format("code={} signal={} killed={} started_ms={} ended_ms={}\n", r.code, r.signal, r.killed ? 1 : 0,
                     r.started_ms, r.ended_ms);
}

std::optional<ExitRecord> DecodeExit(std::string_view text) {
  ExitRecord r;
  bool have_code = false;
  std::istringstream in{std::string(text)};
  for (std::string field; in >> field;) {
    auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq);
    const long long v = std::strtoll(field.c_str() + eq + 1, nullptr, 10);
    if (key == "code") {
      r.code = static_cast<int>(v);
      have_code = true;
    } else if (key == "signal") {
      r.signal = static_cast<int>(v);
    } else if (key == "killed") {
      r.killed = v != 0;
    } else if (key == "started_ms") {
      r.started_ms = v;
    } else if (key == "ended_ms") {
      r.ended_ms = v;
    }
  }
  if (!have_code) return std::nullopt;
  return r;
}

std::string ExitLine(const ExitRecord& r) {
  const std::string took =
      textutil::FormatDuration(std::chrono::milliseconds(std::max<int64_t>(0, r.ended_ms - r.started_ms)));
  if (r.signal != 0) return fmt::format("[process exited on signal {} after {}]", r.signal, took);
  return fmt::format("[process exited with code {} after {}]", r.code, took);
}

std::string EndedState(const ExitRecord& r) {
  if (r.killed) return fmt::format("killed (signal {})", r.signal != 0 ? r.signal : SIGTERM);
  if (r.signal != 0) return fmt::format("failed (signal {})", r.signal);
  if (r.code == 0) return "exited (0)";
  return fmt::format("failed (exit {})", r.code);
}

bool ValidId(std::string_view id) {
  std::string_view rest;
  if (id.rfind("sess_", 0) == 0 || id.rfind("task_", 0) == 0) rest = id.substr(5);
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string LeftOutLine(uint64_t bytes, size_t lines, std::string_view log_path) {
  if (bytes == 0) return fmt::format("[INFO] earlier lines left out: {}; full output: {}", lines, log_path);
  if (lines == 0) return fmt::format("[INFO] earlier output left out: {} bytes; full output: {}", bytes, log_path);
  return fmt::format("[INFO] earlier output left out: {} bytes and the {} lines after them; full output: {}", bytes,
                     lines, log_path);
}

std::string CompactOutput(std::string_view raw, int tail_lines, size_t* left_out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A progress bar rewrites its line with "\r": the last state is what counts.
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line = line.substr(cr + 1);
    std::string clean;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c != '\x1b') {
        clean.push_back(c);
        continue;
      }
      if (i + 1 < line.size() && line[i + 1] == '[') {  // CSI: up to a final byte
        i += 2;
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      } else if (i + 1 < line.size() && line[i + 1] == ']') {  // OSC: up to BEL or ST
        i += 2;
        while (i < line.size() && line[i] != '\a' && !(line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\')) ++i;
        if (i < line.size() && line[i] == '\x1b') ++i;
      } else {
        ++i;  // a two-byte escape
      }
    }
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\t')) clean.pop_back();
    const bool blank = clean.empty();
    if (!(blank && (lines.empty() || lines.back().empty()))) lines.push_back(std::move(clean));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = 0;
  if (tail_lines > 0 && lines.size() > static_cast<size_t>(tail_lines)) first = lines.size() - tail_lines;
  if (left_out != nullptr) *left_out = first;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

int Main(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::printf(
        "usage: tessmux VERB ...\n"
        "  start [--quiet] [--detached] [--cwd DIR] PROGRAM [ARGS...]\n"
        "                                                 run a program in a new session; prints its id\n"
        "                                                 (--detached: no tmux session, no terminal)\n"
        "  run [--cwd DIR] [--timeout S] [--tail N] PROGRAM [ARGS...]\n"
        "                                                 start (detached), wait and read in one call\n"
        "  wait ID --timeout SECONDS                      wait for the session's process to end\n"
        "  read [--compact] [--tail N] ID                 the last lines of its output\n"
        "  grep PATTERN ID [--tail N]                     its output lines holding PATTERN\n"
        "  list                                           every session with its state\n"
        "  query TASK_ID [--wait S] [--tail N]            an asynchronous task (none in this build)\n"
        "  kill ID                                        end the session's process group\n");
    return args.empty() ? 2 : 0;
  }
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "__run") {
    if (rest.size() != 2) return 2;
    return RunWrapper(rest[0], rest[1]);
  }
  if (verb == "auto") {
    return Fail("auto is not available in this build: start long-running commands with bash_background_start", 2);
  }
  auto state = StateDir();
  if (!state) return Fail(state.error().Text());
  if (verb == "start") return Start(*state, rest);
  if (verb == "read") return Read(*state, rest);
  if (verb == "grep") return Grep(*state, rest);
  if (verb == "wait") return Wait(*state, rest);
  if (verb == "run") return Run(*state, rest);
  if (verb == "list") return List(*state);
  if (verb == "kill") return Kill(*state, rest);
  if (verb == "query") {
    IdArgs a = ParseIdArgs(rest);
    if (!a.ok) return Fail("usage: tessmux query TASK_ID [--wait SECONDS] [--tail N]", 2);
    return Fail("task not found: " + a.id);
  }
  return Fail("unknown verb: " + verb, 2);
}

}  // namespace pelmo::tessmux
