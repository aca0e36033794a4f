#include "pkg/selfupdate/restart.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace pelmo::selfupdate {

bool IsRestartChild() {
  const char* v = std::getenv(kRestartChildEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::vector<std::string> RestartEnvironment(const std::vector<std::string>& env) {
  const std::string prefix = std::string(kRestartChildEnv) + "=";
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.rfind(prefix, 0) != 0) out.push_back(e);
  }
  out.push_back(prefix + "1");
  return out;
}

errs::Status Restart(const std::string& executable, const std::vector<std::string>& argv) {
  if (argv.empty()) return errs::Fail(fmt::format("exec {}: no arguments", executable));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env = RestartEnvironment(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::fflush(nullptr);
  // The new image keeps this thread's signal mask and every ignored signal:
  // it should start as a fresh program would, with neither.
  sigset_t none, before;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &before);
  struct sigaction dfl {}, pipe_before {}, fsize_before {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, &pipe_before);
  sigaction(SIGXFSZ, &dfl, &fsize_before);
  ::execve(executable.c_str(), args.data(), envp.data());
  const int err = errno;
  sigaction(SIGPIPE, &pipe_before, nullptr);
  sigaction(SIGXFSZ, &fsize_before, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return errs::Fail(fmt::format("exec {}: {}", executable, std::strerror(err)));
}

}  // namespace pelmo::selfupdate
