// What the whole-process benches share: a fake model vendor in a process of
// its own, pelmo's configuration for it, and running a program to its exit
// with its output captured.
//
// The vendor is forked before the bench starts any thread (a fork keeps only
// the calling thread, and the vendor's server starts its own), so its work is
// on neither the bench's clock nor pelmo's. It writes its port to a pipe and
// serves until its stop pipe reaches end of file: the bench let go of it, or
// died.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::bench {

// argv / envp form of `v`; points into `v`, which must outlive it.
inline std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment pelmo runs with in a bench: nothing of the bench's own
// (its proxies, its terminal, a PELMO_ setting of the machine) reaches it,
// no profiling endpoint is opened, and `home` holds its configuration.
// `extra` ("NAME=value") comes after.
inline std::vector<std::string> PelmoEnv(const std::filesystem::path& home,
                                         std::initializer_list<std::string> extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "PELMO_DEBUG_PPROF=off",
                                  "TERM=dumb"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Writes home/.pelmo/config.toml for pelmo against the vendor at `port` on
// loopback: its one provider and model, no fallback models, no log on the
// console. `tables` (whole TOML tables) stands before the provider.
inline void WriteVendorConfig(const std::filesystem::path& home, const std::string& port,
                              const std::string& tables = "") {
  std::ofstream(home / ".pelmo" / "config.toml")
      << "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
         "[log]\nconsole = false\n\n"
      << tables
      << "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"http://127.0.0.1:" << port
      << "/v1\"\napi_key = \"sk-bench\"\nmodels = [\"model-x\"]\n";
}

// The vendor's answer to every request: `text` at once, as one streamed
// OpenAI chat completion.
inline void AnswerAtOnce(providers::testing::FakeVendor& vendor, std::string text) {
  namespace ev = providers::testing::openai_events;
  vendor.SetResponder([text = std::move(text)](const providers::testing::RecordedRequest&) {
    return providers::testing::Reply::Stream()
        .Data(ev::Content(text))
        .Data(ev::Finish("stop"))
        .Data(ev::Usage(100, 10))
        .Done();
  });
}

class VendorProcess {
 public:
  // Forks the vendor. `setup` runs in the child and gives the vendor its
  // responder; `done`, when set, runs there once the bench let go of it.
  // Call before this process starts any thread. Empty when the vendor could
  // not be started (said on stderr).
  static std::optional<VendorProcess> Start(
      const std::function<void(providers::testing::FakeVendor&)>& setup,
      const std::function<void(const providers::testing::FakeVendor&)>& done = {}) {
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0) return std::nullopt;
    if (::pipe(stop_pipe) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {port_pipe[0], port_pipe[1], stop_pipe[0], stop_pipe[1]}) ::close(fd);
      return std::nullopt;
    }
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      Serve(port_pipe[1], stop_pipe[0], setup, done);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    // Programs the bench starts must not hold the vendor up past the bench.
    ::fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
    VendorProcess v;
    v.pid_ = pid;
    v.stop_ = stop_pipe[1];
    char c;
    while (::read(port_pipe[0], &c, 1) == 1 && c != '\n') v.port_.push_back(c);
    ::close(port_pipe[0]);
    if (v.port_.empty()) {
      std::fprintf(stderr, "the vendor process did not start\n");
      return std::nullopt;
    }
    return v;
  }

  VendorProcess(VendorProcess&& o) noexcept : pid_(o.pid_), stop_(o.stop_), port_(std::move(o.port_)) {
    o.pid_ = -1;
    o.stop_ = -1;
  }
  VendorProcess& operator=(VendorProcess&&) = delete;
  ~VendorProcess() { Stop(); }

  // The vendor's loopback port, as text.
  const std::string& port() const { return port_; }

  // Lets the vendor go and waits until it has ended.
  void Stop() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

 private:
  VendorProcess() = default;

  [[noreturn]] static void Serve(int port_out, int stop,
                                 const std::function<void(providers::testing::FakeVendor&)>& setup,
                                 const std::function<void(const providers::testing::FakeVendor&)>& done) {
    providers::testing::FakeVendor vendor;
    setup(vendor);
    const std::string port = std::to_string(vendor.port()) + "\n";
    if (::write(port_out, port.data(), port.size()) != static_cast<ssize_t>(port.size())) std::_Exit(1);
    ::close(port_out);
    char b;
    while (::read(stop, &b, 1) > 0) {
    }
    if (done) done(vendor);
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  std::string port_;
};

// A started program whose stdout the bench reads from `out`.
struct Started {
  pid_t pid = -1;
  int out = -1;
  std::chrono::steady_clock::time_point at;  // just before the spawn
};

// Starts `args` (args[0] a path) with exactly `env`, in `dir`, stdin and
// stderr on /dev/null, stdout on a pipe of which only the bench holds the
// read end. Empty when it could not be started.
inline std::optional<Started> StartReading(std::vector<std::string> args, std::vector<std::string> env,
                                           const std::filesystem::path& dir) {
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  Started started;
  started.at = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&started.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  started.out = out[0];
  return started;
}

// One program run to its exit: how it ended, what it wrote to stdout, the
// wall time from spawn to exit and the kernel's accounting of it (its peak
// RSS is at least this process's own: posix_spawn runs the child in our
// address space until its exec).
struct Captured {
  int status = 0;
  std::string out;
  double wall_ms = 0;
  rusage usage{};
};

// Runs `args` as StartReading does and reads its stdout to end of file.
// Empty when it could not be started.
inline std::optional<Captured> RunCaptured(std::vector<std::string> args, std::vector<std::string> env,
                                           const std::filesystem::path& dir) {
  const auto started = StartReading(std::move(args), std::move(env), dir);
  if (!started) return std::nullopt;
  Captured c;
  char buf[4096];
  for (ssize_t n; (n = ::read(started->out, buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<size_t>(n));
  ::close(started->out);
  ::wait4(started->pid, &c.status, 0, &c.usage);
  c.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started->at).count();
  return c;
}

// Runs `args` as RunCaptured does, for a run that must end well: empty when
// it could not be started, or (said on stderr, after `who` when given) when
// it did not exit 0 or its stdout lacks `expect`.
inline std::optional<Captured> RunExpecting(std::vector<std::string> args, std::vector<std::string> env,
                                            const std::filesystem::path& dir, const std::string& expect,
                                            const char* who = nullptr) {
  auto run = RunCaptured(std::move(args), std::move(env), dir);
  if (!run) return std::nullopt;
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0 || run->out.find(expect) == std::string::npos) {
    std::fprintf(stderr, "%s%srun failed (status %d): %s\n", who ? who : "", who ? ": " : "", run->status,
                 run->out.c_str());
    return std::nullopt;
  }
  return run;
}

}  // namespace pelmo::bench
