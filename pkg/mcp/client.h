// Clients of MCP tool servers: one live connection per configured server,
// over a child process's standard streams (Start, NewLazy) or over the
// streamable HTTP transport (StartHTTP). Both speak JSON-RPC 2.0, perform
// the initialize handshake, list the server's tools and call them.
//
// Errors name the server: "mcp[<name>]: <method>: <cause>". Header and
// environment values of the server entry never appear in an error or a log record.
//
// Requests the server sends us ("ping", and any other) are answered on both
// transports: ping with an empty result, anything else with -32601 "method
// not found: <method>".
//
// Child-process servers:
// - A server that exits (or closes its output) ends the calls waiting on it
//   at once with "mcp[<name>]: <method>: server exited (<exit status>)". The client goes back to idle: the next call starts the server again
//   (one attempt per call; the failed call itself is not repeated, since a
//   tool may have changed something before the server died).
// - Lines on the server's output that are not JSON-RPC (log lines, garbage,
//   lines over the size limit) are dropped without reply; its standard error
//   goes to /dev/null.
// - A handshake that fails (or times out) ends the process and closes the
//   client for good: later calls fail with kClientClosed.
// - Close ends the child's whole process group: the input is closed, the
//   child has close_grace to exit, then the group is killed.
//
// HTTP servers:
// - The "Mcp-Session-Id" the server hands out and the protocol version agreed
//   in the handshake go with every later request.
// - A 404 for a request that carried a session id means the server forgot
//   the session: the client initialises a new session and sends the request
//   once more (once per request).
// - Close sends DELETE for the session (best effort) and ends nothing else.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/mcp/server_entry.h"

namespace pelmo::mcp {

// The client was closed (Close, or a failed handshake): "mcp client closed".
inline constexpr errs::Sentinel kClientClosed{"mcp client closed"};

// Knobs with production defaults; tests shorten them.
struct ClientOptions {
  // Limit of the "initialize" request and of the "tools/list" request, each
  // within the caller's context.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(20)};
  // Child process: how long Close waits for the child before killing its group.
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
  // Child process: longest line accepted from the server's output. A longer
  // one counts as the server breaking down: reading stops at the bound, the
  // waiting calls fail with "mcp[<name>]: server sent a line over <N> MiB",
  // the process is ended and the next call starts it again.
  size_t max_line_bytes = size_t{64} << 20;
};

// One live server connection. All operations are safe for concurrent use;
// calls run side by side and are matched by id. The owner shares it (the
// agent's tools of one server hold the same client).
class Client {
 public:
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls one tool. arguments is the raw JSON object passed to the server
  // unchanged (empty: "{}"; text that is not JSON fails before sending). The
  // limit is the entry's timeout_seconds (0 or less: 60 s) within ctx. A lazy
  // child-process client starts its server here, on its first call. A result
  // with is_error set is a result, not an error.
  virtual errs::Result<CallResult> CallTool(const kit::Context& ctx, std::string_view tool_name,
                                            std::string_view arguments) = 0;

  // Ends the connection for good; waiting calls end with kClientClosed. Child
  // process: its group is ended (see above); HTTP: the session is deleted.
  // Idempotent; blocks at most about close_grace (plus a few seconds for an
  // HTTP DELETE).
  virtual void Close() = 0;

  // The server entry's name.
  virtual std::string ServerName() const = 0;
  // "<server name>/<server version>" as the server reported them in its
  // initialize answer ("/" when it reported neither); empty until a
  // handshake has run.
  virtual std::string ServerVersion() const = 0;
  // The current tool list: the cached one of a lazy client until its server
  // starts, then the listed one.
  virtual std::vector<Tool> Tools() const = 0;
  // The server entry the client was made from.
  virtual const ServerSpec& Spec() const = 0;
  // True while a handshake has completed and the connection is up (a child
  // process that exited makes it false until the next call starts it again).
  virtual bool Connected() const = 0;

 protected:
  Client() = default;
};

// Starts a child-process server and runs the handshake and the tool listing
// within ctx. Errors: "mcp[<name>]: command required"; "mcp[<name>]: start
// <command>: <cause>"; handshake and listing failures. The client has no
// cache directory: it never writes the tool cache.
errs::Result<std::shared_ptr<Client>> Start(const kit::Context& ctx, const ServerSpec& spec,
                                            const ClientOptions& options = {});

// A child-process client that holds the cached tools and starts nothing: the
// server starts on the first CallTool (handshake and listing within that
// call's context). When the listed tool names then differ from the cached
// ones, the new list is saved to the cache in cache_dir (errors ignored); a
// failed listing keeps the cached list.
std::shared_ptr<Client> NewLazy(const ServerSpec& spec, std::string cache_dir, std::vector<Tool> cached_tools,
                                const ClientOptions& options = {});

// Connects to an HTTP server: validates the url, runs the handshake and the
// tool listing within ctx. Errors: "mcp[<name>]: StartHTTP called with type
// \"...\" (want \"http\")"; "mcp[<name>]: url required for type=\"http\"";
// "mcp[<name>]: invalid url \"...\" (need absolute http/https URL)"; transport
// and protocol failures of the handshake.
errs::Result<std::shared_ptr<Client>> StartHTTP(const kit::Context& ctx, const ServerSpec& spec,
                                                const ClientOptions& options = {});

}  // namespace pelmo::mcp
