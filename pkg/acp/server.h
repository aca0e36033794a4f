// The Agent Client Protocol server: what an editor starts with `pelmo acp`
// and talks to over our standard input and output (JSON-RPC 2.0, one JSON
// object per line, protocol version 1).
//
// This header is what the program's entry uses; the package's own files
// extend the server through core.h (the method table, the sessions, the
// update senders).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/compose/session.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/platform/fd.h"

namespace pelmo::config {
struct Config;
}

namespace pelmo::acp {

class Core;

struct ServerOptions {
  // Announced by initialize; trimmed, and "dev" when nothing is left.
  std::string agent_version;
  // How each session's bundle is built (tests point the history daemon
  // elsewhere).
  compose::BuildOptions build;
  // Builds a session's bundle; empty: compose::BuildDefault with `build`.
  compose::BundleBuilder build_bundle;
  // How long a tool call waits for the user's answer to a permission
  // request before it is refused.
  std::chrono::milliseconds permission_timeout{std::chrono::minutes(5)};
  // Answer text and thinking are coalesced for at most this long.
  std::chrono::milliseconds flush_interval{150};
  // The pause between a session/new reply and the session's start-up updates.
  std::chrono::milliseconds startup_updates_delay{50};
  // Longest incoming line; a longer one is refused with a JSON-RPC error.
  size_t max_line_bytes = size_t{64} << 20;
  // How long the end of Serve waits for the turns of closed sessions.
  std::chrono::milliseconds close_wait{std::chrono::seconds(10)};
  // The timed prompts of the server's own folder; empty: scheduled_tasks.json
  // in the project state directory of the server's working directory. A
  // session of another project works on that project's own file.
  std::string scheduled_tasks_path;
  // The scheduler's tick; 0: PELMO_SCHEDULER_TICK when set, else 60 s.
  std::chrono::nanoseconds scheduler_tick{0};
  // How long a timed task whose session is not open waits before it is
  // parked; 0: ten ticks.
  std::chrono::nanoseconds scheduler_park_after{0};
  // Quiet time after a session's last finished background job before it is
  // woken; 0: PELMO_BG_WAKEUP_DEBOUNCE when set, else 3 s.
  std::chrono::milliseconds wakeup_debounce{0};
  // How often running shell jobs are asked whether they finished; 0:
  // PELMO_BG_POLL_INTERVAL when set, else 10 s.
  std::chrono::milliseconds bg_poll_interval{0};
};

// One server per connection. Serve runs once.
class Server {
 public:
  // Reads requests from in and writes to out, owning both. cfg is shared
  // read-only by every session; cwd is the default working directory of
  // sessions that name none. Never fails.
  Server(platform::UniqueFd in, platform::UniqueFd out, std::shared_ptr<config::Config> cfg, std::string cwd,
         ServerOptions opts = {});
  // Closes every session (agents, bundles, their child processes) and the
  // connection. REQUIRES: not called from a method handler.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the client closes its end or ctx ends; then cancels every
  // running turn and closes every session. No error at the end of input;
  // the context's error when ctx ended first.
  errs::Status Serve(const kit::Context& ctx);

  // Shows an error notice in every open session.
  void BroadcastError(const std::string& message);

  // The server's internals, for the package's own extensions and tests.
  Core& core();

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace pelmo::acp
