// The real `workloom serve` on a free loopback port, for the end-to-end
// tests that need a task tree.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::e2e {

struct WorkloomServe {
  std::unique_ptr<platform::Process> proc;
  std::string server;  // "http://127.0.0.1:<port>"
  std::string token;   // the one serve wrote to <dir>/token
};

// Starts bin's service over dir with HOME set to home and no token in its
// environment (so it makes and keeps its own), standard error going to
// err_path; returns once its one start line names the port.
inline errs::Result<WorkloomServe> StartWorkloomServe(const std::string& bin, const std::string& dir,
                                                      const std::string& home, const std::string& err_path) {
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return errs::Fail("open " + err_path);
  platform::SpawnOptions opts;
  opts.argv = {bin, "serve", "--dir", dir, "--listen", "127.0.0.1:0"};
  opts.env_overrides = {{"WORKLOOM_TOKEN", ""}, {"HOME", home}};
  opts.out = platform::Stdio::Pipe();
  opts.err = platform::Stdio::Fd(err_fd);
  auto proc = platform::Spawn(opts);
  ::close(err_fd);
  if (!proc) return errs::Fail(proc.error());
  WorkloomServe s{std::move(*proc), "", ""};

  std::string line;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{s.proc->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(s.proc->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "workloom serving http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return errs::Fail("workloom serve said: " + line + testkit::ReadFile(err_path));
  s.server = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(prefix.size())));
  s.token = testkit::ReadFile(dir + "/token");
  while (!s.token.empty() && s.token.back() == '\n') s.token.pop_back();
  return s;
}

}  // namespace pelmo::e2e
