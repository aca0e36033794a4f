// The HTTP API of `pelmo serve`: a liveness check, the configured models,
// and one endpoint that runs a prompt and streams the agent's events back as
// server-sent events.
//
//   GET  /v1/health     {"default_model", "default_provider", "status": "ok"}
//   GET  /v1/models     {"models": [{"provider", "type", "name"}, ...]}
//   POST /v1/agent/run  {"prompt", "model"?, "provider"?, "mode"?} -> event stream
//
// Every run is stateless: its own session (provider registry, bundle of
// services, agent) is built through the session entry for that request, no
// session file is written and no tool call asks for permission. Which is why
// every request needs the server's bearer token and must name the server's
// own address in Host, and a run is taken only as application/json (see
// access.h). Errors are plain text: the message and a line break.
//
// Threads: each connection is served on a thread of its own (netkit), so runs
// proceed in parallel; within a run only its request's thread writes. Runs
// let go of their sessions on a task group of the server, after their
// response has ended.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "pkg/compose/session.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::config {
struct Config;
}

namespace pelmo::httpapi {

inline constexpr char kDefaultAddr[] = "127.0.0.1:8080";

struct Options {
  // REQUIRES: set. Shared by every run; read only, apart from what the agent
  // itself may change at run time (a model's context window).
  std::shared_ptr<config::Config> cfg;
  std::string cwd;   // every run's working directory
  std::string addr;  // host:port; empty: kDefaultAddr
  // Where a generated token is written (serve-<port>.token); empty: the user
  // state directory.
  std::string state_dir;
  // How each run's services are built (tests point the history daemon
  // elsewhere).
  compose::BuildOptions build;
  compose::BundleBuilder build_bundle;
  // How long Stop waits for the cancelled runs to end their streams.
  std::chrono::milliseconds shutdown_wait{5000};
};

// A serving HTTP API. Start, then Stop (or destroy). Accessors are safe from
// any thread.
class Server {
 public:
  // Binds the address and starts serving. The token is cfg->serve.token when
  // set (explicit), else a fresh one written to the token file. Errors:
  // "httpapi: listen <addr>: <cause>" when the address cannot be bound or is
  // off loopback without an explicit token, "httpapi: token: <cause>".
  static errs::Result<std::unique_ptr<Server>> Start(Options opts);
  // Stop with no wait when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:8080"; port 0 shows the chosen port).
  const std::string& address() const;
  int port() const;
  const std::string& token() const;
  // The file holding a generated token; empty for an explicit one.
  const std::string& token_file() const;
  // Runs whose turn has not yet ended.
  size_t RunningTurns() const;

  // Ends serving: cancels every running turn (each stream then ends with its
  // cancelled turn's closing events), refuses new runs, waits up to wait for
  // the streams and connections to end and drops what is left; then lets go
  // of the runs' sessions and removes a generated token file. Calling it
  // again does nothing.
  void Stop(std::chrono::milliseconds wait);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves until ctx ends, then stops (Stop with opts.shutdown_wait) and gives
// ctx's error. Announces the address and the token on `announce` (none:
// nowhere) once it listens; the token never goes to the log.
errs::Status Run(const kit::Context& ctx, Options opts, std::FILE* announce);

// The `serve` command: Run on standard output, then waits for the turns'
// threads to let go before the process ends.
errs::Status RunCommand(const kit::Context& ctx, const config::Config& cfg, const std::string& cwd,
                        const std::string& addr);

}  // namespace pelmo::httpapi
