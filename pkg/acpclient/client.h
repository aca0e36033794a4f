// The client side of the Agent Client Protocol: pelmo delegating work to an
// external coding agent ([[acp_servers]]) that runs as our child process and
// speaks ACP (JSON-RPC, one message per line) on its standard streams.
//
// One Client per configured agent. Nothing starts when it is made: the first
// prompt starts the program and runs the handshake ("initialize"); every
// prompt then opens a fresh ACP session ("session/new") and sends one
// "session/prompt", gathering the text of the agent's "agent_message_chunk"
// updates and the messages of its "error" updates until the prompt's answer.
//
// Behaviour at the edges:
// - The agent's own requests are answered, so it never waits on us:
//   "session/request_permission" goes to the permission question of the
//   prompt it names (the calling session's gate); no question, a failing one,
//   a prompt we do not know or one that has ended is a refusal (the agent's
//   reject option, else the "cancelled" outcome). Every other method gets
//   -32601. A request whose id equals one of ours is a request, never taken
//   for our reply.
// - The prompt's time limit (timeout_seconds, 600 s when 0 or less) or the
//   caller's cancellation sends "session/cancel" for the session; an agent
//   that has not answered the prompt within cancel_grace after that is ended
//   (its whole process group), so it never goes on working after we reported
//   the failure. The next prompt starts it again.
// - An agent that exited (or closed its output) ends the prompts waiting on
//   it at once; the next prompt starts it again (one attempt per prompt; the
//   failed prompt is not repeated, since the agent may have changed files).
// - A failed or silent handshake ends the process and closes the client for
//   good: later prompts fail with kClientClosed.
// - The child's environment is ours without the variables pelmo itself
//   reads its keys from and without any variable holding a configured
//   secret (a key the environment replaced included), plus the entry's env
//   (which wins); another agent never learns our keys, and logs in with its
//   own variables as it would when the user starts it by hand. Its standard error is discarded; it runs in our working directory.
// - What the agent says is kept only up to max_text_bytes: the start and
//   the end of its message text, with a marker between them that counts the
//   bytes left out (PromptReply::dropped_bytes), so a flood of updates
//   neither fills our memory nor reaches the model whole. Its error
//   messages are kept up to max_error_bytes.
//
// Text collected before a failure comes back with the error (partial output).
// Errors begin "acp[<name>]: "; env values never appear in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::config {
struct ACPServerConfig;
struct Config;
}  // namespace pelmo::config

namespace pelmo::acpclient {

// The client was closed (Close, or a failed handshake): "acp client closed".
inline constexpr errs::Sentinel kClientClosed{"acp client closed"};

// One configured external agent.
struct ServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int64_t timeout_seconds = 0;  // one prompt's limit; 0 or less: 600 s
  // Inherited variables the child must not see: these names, and any
  // variable whose value is one of secret_values. Every other variable of
  // ours is inherited, credentials of the agent's own included.
  std::vector<std::string> withheld_names;
  std::vector<std::string> secret_values;

  // The entry's fields; the withheld names and values from cfg (pelmo's
  // API-key variable and every key and token the configuration holds).
  static ServerSpec FromConfig(const config::ACPServerConfig& entry, const config::Config& cfg);
};

// The prompt limit of a spec: timeout_seconds, or 600 s when 0 or less.
std::chrono::seconds PromptLimit(const ServerSpec& spec);

// What the agent asks permission for, as its request describes it.
struct PermissionQuestion {
  std::string tool_call_id;
  std::string title;      // the agent's title of the call (may be empty)
  std::string kind;       // "read", "edit", "execute", ... (may be empty)
  std::string raw_input;  // the call's rawInput as JSON text; "{}" when absent
};
// Approves (no error) or refuses (the error says why) one question. Called
// on a thread of the connection, concurrently for several prompts.
using PermissionAsk = std::function<errs::Status(const kit::Context& ctx, const PermissionQuestion& q)>;

struct PromptRequest {
  std::string cwd;   // the session's working directory; sent as it is
  std::string text;  // the prompt, sent as one text block unchanged
  PermissionAsk ask;  // empty: every permission request is refused
};

struct PromptReply {
  std::string text;               // the agent's message text, possibly partial
  std::optional<errs::Error> err;  // set when the prompt failed (text may be set too)
  uint64_t dropped_bytes = 0;      // message text left out at the cap (the marker says so too)
};

// The marker put where message text was left out.
std::string DroppedMarker(uint64_t bytes);

// What the external-agent task tool talks to.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs one prompt in a new session of the agent.
  virtual PromptReply RunPrompt(const kit::Context& ctx, const PromptRequest& req) = 0;
  // The configured name.
  virtual std::string ServerName() const = 0;
};

// Knobs with production defaults; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};   // start and handshake, within the caller's context
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(20)};  // "initialize", within the connect limit
  std::chrono::milliseconds session_new_timeout{std::chrono::seconds(60)};
  // After "session/cancel", how long the agent has to answer the prompt
  // before it is ended.
  std::chrono::milliseconds cancel_grace{std::chrono::seconds(2)};
  // Close: how long the child has to exit after its input closes.
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
  // After the prompt's answer, how long to wait for the updates the agent
  // sent before it (they are handled on another thread than answers).
  std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
  size_t max_line_bytes = size_t{64} << 20;
  // Message text kept per prompt: its first quarter and its last three
  // quarters (where an agent sums up), the rest counted and left out.
  size_t max_text_bytes = size_t{256} << 10;
  // Error messages kept per prompt; later ones are counted and left out.
  size_t max_error_bytes = size_t{16} << 10;
};

// Safe for concurrent use: several prompts may run at once, each in its own
// session.
class Client : public Backend {
 public:
  ~Client() override = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "<agentInfo.name>/<agentInfo.version>" from the handshake; empty before
  // one or when the agent gave no name.
  virtual std::string AgentInfo() const = 0;
  // True while a started child is up and its handshake done.
  virtual bool Connected() const = 0;
  // The running child's process id, 0 when none.
  virtual int64_t ChildPid() const = 0;
  // Ends the client for good: the child's input is closed, it has
  // close_grace to exit, then its group is killed. Idempotent.
  virtual void Close() = 0;

 protected:
  Client() = default;
};

// A client that starts nothing until its first prompt.
std::shared_ptr<Client> NewLazy(const ServerSpec& spec, const ClientOptions& options = {});

}  // namespace pelmo::acpclient
