/*
 * Runs a child process as a JSON-RPC peer and records its end in one place. Spawn joins the
 * child's pipes to a connection and starts a thread in Watch, which reaps the child, stores
 * status_ under mu_ and wakes the waiters on cv_. WaitExit, ExitText and Stop wait for that status
 * instead of reaping the process themselves.
 */
#include "pkg/jsonrpc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

namespace pelmo::jsonrpc {

using std::chrono::milliseconds;

std::string ExitStatusText(const platform::ExitStatus& st) {
  if (st.term_signal != 0) return fmt::format("killed by signal {}", st.term_signal);
  return fmt::format("exit code {}", st.exit_code);
}

errs::Result<std::shared_ptr<ChildPeer>> ChildPeer::Spawn(platform::SpawnOptions spawn, ConnectionOptions conn,
                                                          const std::function<void(Router&)>& install) {
  spawn.in = platform::Stdio::Pipe();
  spawn.out = platform::Stdio::Pipe();
  spawn.err = platform::Stdio::Null();
  // Merged error output would put plain text among the JSON lines.
  spawn.stderr_to_stdout = false;
  auto proc = platform::Spawn(spawn);
  if (!proc) return errs::Fail(proc.error());
  std::shared_ptr<ChildPeer> cp(new ChildPeer());
  cp->proc_ = std::move(*proc);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    cp->wake_r_.reset(p[0]);
    cp->wake_w_.reset(p[1]);
  }
  cp->conn_ = std::make_unique<Connection>(cp->proc_->ReleaseStdout(), cp->proc_->ReleaseStdin(), conn);
  // Handlers go in before reading starts, or an early request from the child could find none.
  if (install) install(cp->conn_->router());
  cp->conn_->Start();
  // The thread gets a raw pointer because a shared one would keep the object alive and hold off
  // its destructor. The destructor's Stop joins the thread before the members go.
  ChildPeer* raw = cp.get();
  if (auto st = cp->watcher_.Start([raw] { raw->Watch(); }); !st) {
    // Nobody would see the child end: end it here, so that Stop finds it
    // gone instead of waiting out its grace periods.
    cp->proc_->Signal(SIGKILL);
    auto gone = cp->proc_->Wait(kit::Context::Background());
    {
      std::lock_guard lock(cp->mu_);
      cp->status_ = gone ? *gone : platform::ExitStatus{};
    }
    return errs::Fail(st.error());
  }
  return cp;
}

pid_t ChildPeer::pid() const { return proc_->pid(); }

bool ChildPeer::Gone() const {
  std::lock_guard lock(mu_);
  return status_.has_value() || conn_->Done();
}

bool ChildPeer::WaitExit(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return status_.has_value(); });
}

std::string ChildPeer::ExitText(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return status_.has_value(); });
  if (status_) return ExitStatusText(*status_);
  return "closed its output";
}

void ChildPeer::Stop(milliseconds grace) {
  // Concurrent callers block until the first Stop finishes, and their own grace is not used.
  std::call_once(stop_once_, [&] {
    conn_->Close();
    if (!WaitExit(grace)) {
      proc_->Signal(SIGTERM);
      if (!WaitExit(milliseconds(500))) {
        proc_->Signal(SIGKILL);
        (void)WaitExit(milliseconds(5000));
      }
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Watch may be in poll without a timeout, where the flag alone would not reach it.
    if (wake_w_) {
      char b = 1;
      (void)!::write(wake_w_.get(), &b, 1);
    }
    watcher_.Wait();
  });
}

void ChildPeer::Watch() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const int exit_fd = proc_->exit_fd();
    pollfd fds[2] = {{exit_fd, POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    // Without a pidfd the exit is polled for.
    int r = ::poll(fds, 2, exit_fd >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) return;
    // A wake byte, a timeout or EINTR also leads here, so the exit is confirmed first.
    if (!proc_->HasExited()) continue;
    // The leader is not reaped yet, so its id still names its group:
    // whatever it left behind goes with it.
    proc_->Signal(SIGKILL);
    auto st = proc_->Wait(kit::Context::Background());
    {
      std::lock_guard lock(mu_);
      // A failed Wait still sets a status, or waiters would sit out their limits.
      status_ = st ? *st : platform::ExitStatus{};
    }
    cv_.notify_all();
    // Closing comes after status_ is set, so a caller whose call fails through this finds the exit
    // status ready in ExitText.
    conn_->Close();
    return;
  }
}

}  // namespace pelmo::jsonrpc
