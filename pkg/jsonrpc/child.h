// A child process that speaks JSON-RPC on its standard input and output (a
// tool server, an external agent): the process, the connection over its
// streams, and a watcher thread that notices the child's exit at once (also
// when a grandchild still holds its output open), ends the rest of its
// process group, reaps it and closes the connection, so that calls waiting
// on it end right away instead of at their time limits.
//
// Safe for concurrent use. The owner shares it (a call in flight keeps the
// process object alive while a restart replaces it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/jsonrpc/connection.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/process.h"

namespace pelmo::jsonrpc {

// "exit code 3" or "killed by signal 9".
std::string ExitStatusText(const platform::ExitStatus& st);

class ChildPeer {
 public:
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  ~ChildPeer() { Stop(std::chrono::milliseconds(0)); }

  // Starts the program of spawn (its standard input and output become the
  // connection; its standard error goes to /dev/null whatever spawn says),
  // lets install register the handlers of the child's own requests and
  // notifications, then starts reading. Errors: the spawn's, or a watcher
  // thread that could not start (the child is then killed).
  static errs::Result<std::shared_ptr<ChildPeer>> Spawn(platform::SpawnOptions spawn, ConnectionOptions conn,
                                                        const std::function<void(Router&)>& install);

  Connection& conn() { return *conn_; }
  pid_t pid() const;

  // The child exited, or its output ended: no answer can come any more.
  bool Gone() const;

  // How the child ended, waiting up to limit for it: its output can end a
  // moment before its exit is seen. "closed its output" when it has not exited.
  std::string ExitText(std::chrono::milliseconds limit);

  // Waits up to limit for the child to exit by itself; true when it has.
  bool WaitExit(std::chrono::milliseconds limit);

  // Ends the child: closes the connection (and so its input), gives it grace
  // to exit, then SIGTERM and after a short while SIGKILL to its whole
  // group. Idempotent. Calls still waiting on the connection end with
  // kConnectionClosed; the objects stay valid until the last owner lets go.
  void Stop(std::chrono::milliseconds grace);

 private:
  ChildPeer() = default;
  void Watch();

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<Connection> conn_;
  kit::TaskGroup watcher_{kit::TaskGroup::Options{.limit = 1, .name = "child peer watcher", .starter = {}}};
  platform::UniqueFd wake_r_, wake_w_;
  std::once_flag stop_once_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::ExitStatus> status_;
  bool stopping_ = false;
};

}  // namespace pelmo::jsonrpc
