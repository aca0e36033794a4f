// A child for the terminal restore tests: starts a terminal session on its
// standard streams, says READY, then ends the way its argument asks.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "pkg/tui/terminal.h"

namespace {
volatile sig_atomic_t g_graceful = 0;
void OnTerm(int) { g_graceful = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  // A crash here is on purpose: no core file for it.
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (mode == "stop") {
    // A session leader's own group is orphaned, and the kernel does not stop
    // an orphaned group on SIGTSTP: run the UI in a child group of ours that
    // owns the terminal, as under a shell.
    pid_t child = fork();
    if (child < 0) return 4;
    if (child > 0) {
      int st = 0;
      while (waitpid(child, &st, 0) < 0) {
      }
      if (WIFSIGNALED(st)) {
        signal(WTERMSIG(st), SIG_DFL);
        raise(WTERMSIG(st));
      }
      return WIFEXITED(st) ? WEXITSTATUS(st) : 5;
    }
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, getpid());
    signal(SIGTTOU, SIG_DFL);
    mode = "wait";
  }
  if (mode == "graceful") {
    // The program's own shutdown handler, installed before the UI starts.
    struct sigaction sa{};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    mode = "wait";
  }
  auto s = pelmo::tui::TerminalSession::Start(0, 1, pelmo::tui::TerminalModes{});
  if (!s) return 3;
  std::string ready = "READY " + std::to_string(getpid()) + "\r\n";
  (void)!write(1, ready.data(), ready.size());
  if (mode == "normal") {
    (*s)->Restore();
    return 0;
  }
  if (mode == "crash") {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (mode == "abort") std::abort();
  // "wait": until a signal ends us; a continue makes us say so.
  for (;;) {
    pause();
    auto sig = (*s)->TakeSignals();
    if (g_graceful && sig.ended == SIGTERM) {
      (*s)->Restore();
      const char bye[] = "GRACEFUL\r\n";
      (void)!write(1, bye, sizeof bye - 1);
      return 0;
    }
    if (sig.continued) {
      const char again[] = "CONTINUED\r\n";
      (void)!write(1, again, sizeof again - 1);
    }
  }
}
