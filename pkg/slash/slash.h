// Slash commands: what makes a typed line that starts with "/" a command,
// the one command table of the system, and the commands that only read or
// set what an agent, the session store and the configuration already hold.
//
// How a front end uses it, for one typed line:
//   1. Parse(line); not a command: the line is a prompt.
//   2. IsInterruptible(name, arg): run it under a cancellable child of the
//      front end's context whose cancel the user's interrupt reaches; put that
//      context into Handler::ctx.
//   3. Fill a Handler (a plain value for this one command), call Handle.
//   4. Show Result::output when not empty (the front end adds a line break),
//      drop the interruptible context, then apply Result::action.
//
// The package never prints, never replaces an agent and never cancels a
// turn itself: a new agent, a model switch, a cancelled turn and the end of
// the session are asked of the front end through the Result. The one
// exception is /stop, which ends the session's background tasks and disables
// the scheduled tasks through the services it is given, because "interrupt"
// alone would leave them running.
//
// Commands whose subsystem is not part of this build (scheduling, memory,
// the compaction passes, dashboard, leader mode) are in
// the table with their help text and reach their subsystem through
// Handler::services; while a service is empty the command answers
// "[error] <name> is not available in this build (<what is missing>)" and
// changes nothing.
//
// Thread safety: the free functions are safe for concurrent use. Handle runs
// on the front end's own task, one command at a time per front end; it takes
// no lock itself (the agent, store and services guard their own state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::agent {
class Agent;
}
namespace pelmo::config {
struct Config;
}
namespace pelmo::session {
class Store;
}
namespace pelmo::bgtask {
class Registry;
}
namespace pelmo::scheduler {
class Scheduler;
}
namespace pelmo::mcp {
class Client;
}

namespace pelmo::slash {

// ---- Parsing ----

struct ParsedLine {
  std::string name;  // with its "/"; empty when not a command
  std::string arg;   // the rest after the first blank, trimmed
  bool is_command = false;
};

// A line is a command when, trimmed, it starts with "/" and its first token
// (up to the first blank byte; tabs do not split) is "/" alone or "/" and an
// ASCII letter with no further "/": "/etc/hosts" and "/5" are prompts.
ParsedLine Parse(std::string_view line);

// The command table's interruptible rule (table.h): today exactly
// "/compact", "/classify", "/leader", and "/profile" whose first argument
// word is "resynth", "rebuild" or "refresh" (case counts).
bool IsInterruptible(std::string_view name, std::string_view arg);

// True for the words a scheduled prompt may not start with (lower-cased
// before the look-up): "del", "rm", "delete", "remove", "cancel", "stop",
// "kill", "help", "list", "ls", "off", "on", "status".
bool IsSubcommandWord(std::string_view word);

// ---- Results ----

enum class Action {
  kNone,
  kRebuild,      // replace the agent by a new one (session_id / model / mode when non-empty)
  kExit,         // end the session
  kInterrupt,    // cancel the in-flight turn and any running scheduled fire
  kSwitchModel,  // switch the running agent's model (provider when non-empty), history kept
};

// The word of an action as protocols and logs show it: "", "rebuild",
// "exit", "interrupt", "switch_model".
std::string_view ActionName(Action a);

struct Result {
  std::string output;  // the text to show
  Action action = Action::kNone;
  std::string provider;    // kSwitchModel: the new model's provider, empty when given without one
  std::string model;       // kSwitchModel: the model; kRebuild: a model for the new agent
  std::string mode;        // kRebuild: the mode for the new agent
  std::string session_id;  // kRebuild: the saved session the new agent continues

  bool operator==(const Result&) const = default;
};

// ---- Palette ----

struct Suggestion {
  std::string name;         // with its "/"
  std::string description;  // Chinese, one line
};

// A fresh copy of the palette list, read from the command table (34
// entries, aliases without an entry except /clear, /load and /quit).
std::vector<Suggestion> Catalog();

// The fixed help text of /help, unfenced, read from the command table.
const std::string& HelpText();

// ---- Services of later subsystems ----

// What /compact reports of one compaction run.
struct CompactReport {
  int64_t duration_ms = 0;
  int64_t turns_total = 0;
  int64_t turns_dropped = 0;
  int64_t turns_summarized = 0;
  int64_t turns_kept = 0;
  int64_t turns_refused = 0;
  int64_t messages_before = 0;
  int64_t messages_after = 0;
  int64_t bytes_before = 0;
  int64_t bytes_after = 0;
  bool recent_guard_relaxed = false;
  std::string briefer_error;  // empty: the briefer succeeded
  int64_t recap_bytes = 0;
};

// What /classify reports of one classifier run.
struct ClassifyReport {
  bool skipped = false;
  std::string skip_reason;
  int64_t duration_ms = 0;
  int64_t passes = 0;
  std::string stop_reason;
  int64_t last_pass_xml_bytes = 0;
  int64_t per_block_clip_bytes = 0;
  int64_t turn_limit = 0;       // below 1: all turns
  bool old_batch_mode = false;  // worked from the earliest turns
  int64_t actions = 0;
  int64_t dropped = 0;
  int64_t summarized = 0;
  int64_t pinned = 0;
  int64_t unpinned = 0;
  int64_t kept = 0;
  int64_t skipped_current_turn = 0;
  int64_t skipped_unknown_id = 0;
};

struct AutoCompactStatus {
  std::string spec;             // normal form: "80%", "256K", "1.5M", "512000"; "0" or empty when off
  int64_t threshold = 0;        // tokens; below 1 means off
  int64_t last_input_tokens = 0;
};

// The context-management entry points of the current agent. Built by the
// front end for the agent it hands over; each call acts on that agent.
class ContextManager {
 public:
  virtual ~ContextManager() = default;
  virtual errs::Result<CompactReport> CompactNow(const kit::Context& ctx) = 0;
  virtual errs::Result<ClassifyReport> ClassifyNow(const kit::Context& ctx) = 0;
  // Parses and stores the threshold, saves the session; the error text is shown
  // after "[error] " as it is.
  virtual errs::Result<AutoCompactStatus> SetAutoCompact(const std::string& spec) = 0;
  virtual AutoCompactStatus GetAutoCompact() = 0;
  // Effective count of recent user turns sent; 0 when off.
  virtual int64_t KeepRecentTurns() = 0;
  // Stores n (1 and 2 raised to 3, below 1 is off), saves the session and
  // gives the effective count.
  virtual int64_t SetKeepRecentTurns(int64_t n) = 0;
};

// The context-management entry points of an agent (null for a null agent).
std::shared_ptr<ContextManager> AgentContextManager(std::shared_ptr<agent::Agent> agent);

// One live MCP connection as /mcps shows it.
struct MCPServerInfo {
  std::string name;
  std::string version;             // empty: the server reported none
  std::vector<std::string> tools;  // names as the server reports them
};

class Handler;
// A command that a later subsystem supplies: gets the handler and the
// argument text as Parse gave it.
using CommandFn = std::function<Result(const Handler&, const std::string& arg)>;

struct Services {
  // /compact, /classify, /auto-compact, /keep-recent.
  std::shared_ptr<ContextManager> context;
  // /mcps: the agent's live MCP connections, in connection order.
  std::function<std::vector<MCPServerInfo>()> mcp_info;
  // /schedule and /loop.
  CommandFn schedule;
  CommandFn loop;
  // /stop: disables every enabled scheduled task; gives how many.
  std::function<int()> stop_scheduled;
  // /stop: ends the running background tasks of the session (processes
  // included); gives how many. Empty: /stop ends the in-process tasks of
  // Handler::bg_tasks itself (their cancel is registered there).
  std::function<int(const kit::Context&, const std::string& session_id)> kill_background;
  // /memory, /profile, /dashboard, /leader. /debug (and /dump) writes the
  // agent's own report unless a front end puts its own writer here.
  CommandFn memory;
  CommandFn profile;
  CommandFn debug;
  CommandFn dashboard;
  CommandFn leader;
};

// Fills the services an agent and its session's tool servers provide, for a
// front end that holds both: the context-management commands, /stop's end of
// the session's background jobs (shell jobs through the background driver,
// so a job is only counted when it really ended) and /mcps. The other
// services are left as they are.
void BindAgentServices(Services& services, const std::shared_ptr<agent::Agent>& agent,
                       std::vector<std::shared_ptr<mcp::Client>> mcp_clients);

// ---- The handler of one command ----

// Built by the front end for each command and dropped afterwards. Every
// pointer may be empty; the commands that need one say so in their answer.
class Handler {
 public:
  std::shared_ptr<agent::Agent> agent;
  // The process configuration (shared by its agents).
  std::shared_ptr<config::Config> cfg;
  // Saved sessions. A front end without a bundle at hand opens the file
  // store with OpenSessionStore() rather than building a bundle for it.
  std::shared_ptr<session::Store> sessions;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // The background-task registry: /stop ends the session's running tasks.
  std::shared_ptr<bgtask::Registry> bg_tasks;
  std::string cwd;  // empty: the process's current directory
  // The context of the command (the cancellable one for an interruptible
  // command); an unset context means a background context.
  kit::Context ctx = kit::Context::Background();
  std::string session_key;   // the transport's own session id; empty in the REPL
  std::string default_mode;  // the mode /mode reports, e.g. "primary-bypass"
  Services services;

  // Runs the command name (as Parse gave it) with its argument. Never
  // throws; an "[error] " answer never carries an action.
  Result Handle(const std::string& name, const std::string& arg) const;

  // cwd, else the process's current directory.
  std::string WorkingDir() const;
};

// ---- Helpers for front ends ----

// The session store of the user state directory, opened on its own (no
// bundle, no daemon, no tool registry).
std::shared_ptr<session::Store> OpenSessionStore();

// The text as a fenced block: "```\n" + text without trailing line breaks +
// "\n```".
std::string Fenced(std::string_view text);

// After plan approval the front end builds the primary-mode agent; this puts
// the approved plan into that agent's history (the request that led to it as
// a user message, the plan as the assistant's answer) and saves the session,
// so "the plan is ready in your prior turn" is true of the agent that carries
// it out. The planner may be null (then only the plan is carried).
void CarryApprovedPlan(agent::Agent& next, const agent::Agent* planner, std::string_view plan);

}  // namespace pelmo::slash
