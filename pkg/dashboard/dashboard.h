// The dashboard: one small loopback web server per process that shows the
// live agents (a read-only page and its JSON state) and lets an editor's
// embedded widget steer them through a token-protected action API.
//
// It knows nothing about agents itself. The front end that runs installs
// three callbacks: a Provider that lists the live agents as AgentSnapshot
// records (Convert makes one from an Agent), a SchedulerProvider that lists
// the scheduler's tasks, and an ActionHandler that carries out widget
// actions. The last installer wins; callbacks survive Stop and Start.
//
// Access. Every route answers only requests whose Host header names the
// address and port the server listens on (127.0.0.1:<port> or
// localhost:<port>), so a page that re-points a DNS name at the loopback
// interface reaches nothing; and every route, the page and its JSON state
// included, needs the run's token (header X-Pelmo-Widget-Token, else the
// query parameter `token`), because the page shows goals, commands and
// output snippets. PageURL and WidgetURL carry the token.
//
// Widget actions run asynchronously: a submission is answered 202 with an
// operation in state "queued"; the handler runs on a task of its own with a
// context that ends at the action limit (30 s); the client polls the
// operation. An operation whose handler has not returned by the limit is
// "failed" from then on, whatever the handler does later, so handlers that
// never return cannot keep the operation table full; at most kMaxOperations
// handler tasks run at once (more submissions get "busy").
//
// Thread safety: every method of Server is safe for concurrent use. One lock
// guards its fields and its operation table; callbacks are read under it
// and always called outside it (they take the front end's own locks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::agent {
class Agent;
}

namespace pelmo::dashboard {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr char kWidgetProtocol[] = "pelmo.widget/v1";
inline constexpr char kWidgetID[] = "pelmo.dashboard";
inline constexpr char kWidgetTitle[] = "Pelmo";
inline constexpr char kTokenHeader[] = "X-Pelmo-Widget-Token";
// Operations kept per run, and handler tasks running at once.
inline constexpr size_t kMaxOperations = 100;
// A finished operation whose outcome no poll has seen yet is kept at least
// this long (by the server's clock) before a new one may take its place: a
// client that was told 202 finds its outcome, and a new submission is told
// to wait (429) rather than erase it.
inline constexpr std::chrono::minutes kUnreadOutcomeKept{5};
// How long one widget action may run.
inline constexpr std::chrono::seconds kActionLimit{30};
// Largest action body read.
inline constexpr size_t kMaxActionBody = 65536;

// One background task of an agent, copied.
struct BgTaskRow {
  std::string id;
  std::string command;
  std::string status;
  std::string disposition;
  TimePoint started_at{};
  TimePoint last_checked{};
  std::string snippet;  // the last output tail
};

// A flat copy of one live agent. The state JSON names each field in
// CamelCase ("Label", "SystemPromptTokens", "BgTasks"), in this order.
struct AgentSnapshot {
  std::string label;  // the ACP session id, or "cli"
  std::string model;
  std::string provider;
  std::string mode;
  std::string state;  // the agent's run-state name (IDLE, RUNNING, ...)
  std::string effort;
  std::string goal;
  std::string session_id;
  TimePoint created_at{};
  int64_t system_prompt_tokens = 0;
  int64_t tools_tokens = 0;
  int64_t messages_tokens = 0;
  int64_t context_window = 0;
  int64_t user_memory_count = 0;
  int64_t user_memory_fresh = 0;
  int64_t project_memory_count = 0;
  int64_t project_memory_fresh = 0;
  int64_t cold_entries = 0;
  int64_t cold_bytes = 0;
  int64_t skills_catalog = 0;
  int64_t skills_always_on = 0;
  int64_t skills_activated = 0;
  int64_t skills_tokens = 0;
  int64_t mcp_servers = 0;
  int64_t mcp_tools = 0;
  int64_t mcp_tools_tokens = 0;
  int64_t total_messages = 0;
  int64_t user_messages = 0;
  int64_t assistant_msgs = 0;
  int64_t tool_messages = 0;
  int64_t total_bytes = 0;
  std::vector<BgTaskRow> bg_tasks;  // oldest start first
};

// A snapshot of agent under label. Without an agent only the label is set.
// Each value is read through its own call on the agent (each takes the
// agent's lock on its own), so the snapshot is not one atomic view.
AgentSnapshot Convert(std::string label, const agent::Agent* agent);
inline AgentSnapshot Convert(std::string label, const std::shared_ptr<agent::Agent>& agent) {
  return Convert(std::move(label), agent.get());
}

// The body of a widget action.
struct ActionRequest {
  std::string action;      // trimmed
  std::string session_id;  // trimmed; may be empty
  std::string payload;     // the payload's JSON text; empty when absent
};

// One member of an action's result object (see ResultObject).
struct ResultMember {
  std::string key;
  std::variant<std::string, bool, int64_t> value;
};
// The JSON text of an object of these members, in this order.
std::string ResultObject(const std::vector<ResultMember>& members);

// The callbacks. Provider and SchedulerProvider run on the server's request
// threads, any number at once. An ActionHandler runs on the operation's own
// task; its result is JSON text (empty: no result) or an error whose text
// the failed operation shows. It should give up when ctx ends.
using Provider = std::function<std::vector<AgentSnapshot>()>;
using SchedulerProvider = std::function<std::vector<scheduler::Task>()>;
using ActionHandler = std::function<errs::Result<std::string>(const kit::Context& ctx, const ActionRequest& req)>;

// What a widget host needs to embed the widget.
struct WidgetDescriptor {
  std::string protocol = kWidgetProtocol;
  std::string id = kWidgetID;
  std::string title = kWidgetTitle;
  std::string url;  // the widget URL; empty while stopped
  bool collapsible = true;
};

// What a client needs to call the widget API itself.
struct WidgetConnection {
  std::string base_url;      // JSON "baseUrl"
  std::string access_token;  // JSON "accessToken"
};

// The JSON texts of the two records ({"protocol","id","title","url",
// "collapsible"} and {"baseUrl","accessToken"}).
std::string DescriptorJSON(const WidgetDescriptor& d);
std::string ConnectionJSON(const WidgetConnection& c);

// Reads an action's payload strictly into string members: each field names
// a member and where its value goes. Errors: "payload is required" for an
// empty or blank payload; "invalid payload: <reason>" for anything but one
// object (or null) of those members holding strings, or trailing data.
struct PayloadField {
  std::string_view name;
  std::string* target;
};
errs::Status DecodeActionPayload(std::string_view payload, std::initializer_list<PayloadField> fields);
// An empty or blank payload, null or {} passes; anything else fails as
// DecodeActionPayload into a record without members does.
errs::Status ValidateEmptyActionPayload(std::string_view payload);

// The widget actions every front end carries out the same way.
//
// ScheduleAction: "schedule.enable" / "schedule.disable" on sched. A request
// naming a session may change only that session's tasks and those of no
// session; one naming no session, or naming any_session_label (a front end's
// own label that stands for all of its tasks), may change any. Errors:
// "scheduler is unavailable" (null sched), "payload.task_id is required",
// "scheduled task %q not found", "scheduled task %q belongs to session %q",
// and the scheduler's own.
//
// "schedule.enable" takes the task over as /schedule enable does: owner
// names the session the front end will fire it in (the task is rebound to
// it first), or refuses with the reason; an empty name leaves the task's
// session as it is. Without owner the task keeps its session.
using EnableOwner = std::function<errs::Result<std::string>(const scheduler::Task& task, const ActionRequest& req)>;
errs::Result<std::string> ScheduleAction(const std::shared_ptr<scheduler::Scheduler>& sched, const ActionRequest& req,
                                         std::string_view any_session_label = {}, const EnableOwner& owner = {});
// AgentAction: "goal.set", "goal.clear" and "background.stop" on a; any
// other action fails with "unsupported widget action %q". A task the agent
// does not know fails with "background task %q not found" followed by
// not_found_where (for instance " in session \"x\"").
errs::Result<std::string> AgentAction(const kit::Context& ctx, agent::Agent& a, const ActionRequest& req,
                                      std::string_view not_found_where = {});

// Seams for tests.
struct ServerOptions {
  std::chrono::milliseconds action_limit = kActionLimit;
  std::function<TimePoint()> now;  // empty: the wall clock
  // The clock operations' limits are measured on; empty: the steady clock.
  // A handler's context still ends after action_limit of real time.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  // Stops a running server and waits for the operation tasks.
  // REQUIRES: every action handler returns once its context ends.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetProvider(Provider p);
  void SetSchedulerProvider(SchedulerProvider p);
  void SetActionHandler(ActionHandler h);

  bool Running() const;
  // "http://127.0.0.1:<port>/"; empty while stopped.
  std::string URL() const;
  // The page's address with the token ("<URL>?token=<token>"); empty while
  // stopped.
  std::string PageURL() const;
  // "<URL>widget?token=<token>"; empty while stopped.
  std::string WidgetURL() const;
  // The local time of the last successful Start; kept after Stop.
  TimePoint StartedAt() const;
  WidgetDescriptor Descriptor() const;
  // Running: the base URL and the token; stopped: both empty.
  WidgetConnection Connection() const;

  // Binds a fresh port on 127.0.0.1, makes a new token and an empty
  // operation table, and serves; gives the base URL. A running server is
  // left as it is (same URL, token and operations). Errors: "dashboard:
  // generate widget token: ...", "dashboard: listen: ..." (stays stopped).
  errs::Result<std::string> Start();
  // Shuts the server down (at most 2 s) and drops the operation table.
  // Nothing when stopped. Operations still running finish unrecorded.
  errs::Status Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide dashboard, stopped until someone starts it. Never
// destroyed: a handler stuck past its limit must not hold up the process's
// exit; front ends call Stop before the process ends.
Server& Global();

// The /dashboard command of every front end: "" shows the state, on|1|true|
// yes starts, off|0|false|no stops (case ignored); the text to show.
std::string HandleCommand(Server& server, std::string_view arg);

}  // namespace pelmo::dashboard
