// The services of a session: the one place where they are made and wired.
// The session entry (session.h) calls BuildDefault for every session a
// front end builds and copies the bundle's services into the agent's Options
// (FillOptions).
//
// Ownership: the bundle owns what it started (the history-daemon connection
// with its reader and ping threads, the connections to MCP tool servers
// with their child processes or HTTP sessions, and the pseudo-terminal
// sessions with their programs) and closes it in Close or when destroyed, so
// a process that rebuilds sessions never accumulates servers or programs.
// Agents built from a bundle share its services; close or drop those agents
// before closing the bundle, or their later requests find the connections
// closed (the history-daemon client redials itself; MCP tools then answer
// "mcp client closed").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/options.h"
#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/tools/registry.h"

namespace pelmo::acpclient {
class Client;
}
namespace pelmo::bgtask {
class Registry;
}
namespace pelmo::memory {
class FileStore;
struct MemoryServices;
}
namespace pelmo::session {
class Store;
}
namespace pelmo::sessionclient {
class Client;
}
namespace pelmo::terminal {
class Driver;
class BackgroundDriver;
}  // namespace pelmo::terminal

namespace pelmo::compose {

// Is(err, kDaemonMissing): EnsureSessionClient found no daemon program.
inline constexpr errs::Sentinel kDaemonMissing{"mnemor binary not found"};

// Settings of BuildDefault that front ends leave at their defaults and tests
// change.
struct BuildOptions {
  // The history-daemon program. Empty: "mnemor" beside the running executable.
  std::string daemon_binary;
  // The daemon's pid file. Empty: the launcher's default (~/.pelmo/mnemor.pid).
  std::string pid_file_path;
  // Finding or starting the daemon, then opening the connection.
  std::chrono::milliseconds ensure_timeout{8000};
  std::chrono::milliseconds connect_timeout{8000};
  // Starting one MCP tool server (handshake and tool listing included).
  std::chrono::milliseconds mcp_start_timeout{20000};
  // The session's project state directory. Empty: ProjectDir(cfg, cwd).
  std::string project_dir;
};

// The project state directory of a session working in cwd: the one Load
// resolved when cwd is the directory it was resolved for (its warnings
// already went out with the configuration's); otherwise searched now, each
// folder passed over logged as a warning. Sessions call it once, where they
// are built, and hand the answer down.
std::string ProjectDir(const config::Config& cfg, const std::string& cwd);


// Not copyable. Close and the destructor are safe to call more than once;
// the rest is plain data filled by BuildDefault.
class DefaultBundle {
 public:
  DefaultBundle() = default;
  ~DefaultBundle();
  DefaultBundle(const DefaultBundle&) = delete;
  DefaultBundle& operator=(const DefaultBundle&) = delete;

  std::shared_ptr<tools::Registry> tools;
  // The project state directory the services were built over.
  std::string project_dir;
  // The command driver (foreground runs) and the background driver; the
  // latter is null while no background-capable driver exists.
  std::shared_ptr<terminal::Driver> driver;
  std::shared_ptr<terminal::BackgroundDriver> bg_driver;
  std::shared_ptr<bgtask::Registry> bg_tasks;
  std::shared_ptr<session::Store> sessions;
  // The two long-term memory layers (memory.user_path, else memory/ in the
  // user state directory; memory.project_path, else memory/ in the project
  // state directory), built in every session.
  std::shared_ptr<memory::FileStore> memory_store;
  // With memory.enable: the store and the two layers' vector stores, which
  // /memory and /profile work on (the extraction side is filled in by the
  // extractor's owner). Null with memory off.
  std::shared_ptr<memory::MemoryServices> memory_services;
  std::string project_instructions;
  std::string shell_name;
  // Set only when the instructions were cut for want of a cached summary.
  std::string instructions_raw;
  std::string instructions_cache_file;
  // The instruction files and skill files that were there and not taken,
  // one warning each.
  std::vector<std::string> passed_over;
  // Null when the daemon program is missing. Not yet connected while a
  // daemon it started comes up, and never while none can run (each request
  // then tries again).
  std::shared_ptr<sessionclient::Client> session_client;
  // The built-in skills, then ~/.pelmo/skills, then the project's
  // .pelmo/skills; shared by the agents of the bundle and their sub-agents.
  std::shared_ptr<skills::Catalog> skills;
  // The connected or lazily known MCP tool servers, in configuration order,
  // and the servers that could not be started.
  std::vector<std::shared_ptr<mcp::Client>> mcp_clients;
  std::vector<agent::MCPServerFailure> mcp_failed_servers;
  // The external ACP agents ([[acp_servers]]), in configuration order; each
  // starts its program on its first prompt.
  std::vector<std::shared_ptr<acpclient::Client>> acp_clients;
  // The pseudo-terminal sessions of the agents built from this bundle.
  std::shared_ptr<pty::Manager> pty_sessions;
  // The media providers built from [image_gen] and [tts]; each null when
  // not configured or not buildable.
  std::shared_ptr<media::ImageGenProvider> image_gen;
  std::shared_ptr<media::ImageEditProvider> image_edit;
  std::shared_ptr<media::TTSProvider> tts;

  // Copies the services into opts (the fields a bundle provides; the rest of
  // opts is left as it is).
  void FillOptions(agent::Options& opts) const;

  // Kills every pseudo-terminal session (their programs are reaped), closes
  // the history-daemon connection, every MCP client (ending their child
  // processes and HTTP sessions) and every ACP agent, and drops the bundle's
  // references.
  void Close();
};

// Builds the services of one session for the working directory. Never fails
// for a missing or unhealthy history daemon: turns are then not indexed and a
// warning is logged. Errors: none today (the signature leaves room for
// services whose failure must end the build).
errs::Result<std::unique_ptr<DefaultBundle>> BuildDefault(const config::Config& cfg, const std::string& cwd,
                                                          const BuildOptions& options = {});

// A connected history-daemon client for the working directory's topic,
// starting the daemon when none runs. Every later redial of the client finds
// the daemon again the same way. Errors: "resolve executable path: ...",
// kDaemonMissing (text "mnemor binary not found at <path>"), "ensure mnemor
// running: ...", "connect mnemor: ...".
errs::Result<std::unique_ptr<sessionclient::Client>> EnsureSessionClient(const std::string& cwd,
                                                                         const BuildOptions& options = {});

// The client BuildDefault gives a session: connected at once when a healthy
// daemon runs; otherwise it starts the daemon and connects on a thread of
// its own (the first request waits for that), and a daemon that cannot be
// started is looked for again at every later request. Failed attempts are
// logged as agent.session_index.unavailable. Errors: "resolve executable
// path: ...", kDaemonMissing, "ensure mnemor running: ..." (the launcher's
// settings are unusable).
errs::Result<std::unique_ptr<sessionclient::Client>> StartSessionClient(const std::string& cwd,
                                                                        const BuildOptions& options = {});

}  // namespace pelmo::compose
