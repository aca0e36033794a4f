/*
 * Runs the dashboard's HTTP server on the loopback interface and carries out widget actions in the
 * background. Start makes a new token and port; an admission check then compares Host and token
 * before a request reaches a route. Page and state routes ask the installed providers for data and
 * hand it to the renderers. An action is recorded as an operation, run by a task group and polled
 * by its id until it has finished. One mutex guards the state that callers, routes and action
 * tasks share, and providers and handlers are called without it.
 */
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/secret_values.h"
#include "pkg/dashboard/dashboard.h"
#include "pkg/dashboard/internal.h"
#include "pkg/httpkit/query.h"
#include "pkg/httpkit/token.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/netkit/server.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::dashboard {
namespace {

using Json = nlohmann::ordered_json;
using netkit::Request;
using netkit::Response;
using SteadyTime = std::chrono::steady_clock::time_point;

// An operation moves from queued to running and then to succeeded or failed; one that passes its
// deadline can go from queued straight to failed. These texts are also what a poll returns.
constexpr char kQueued[] = "queued";
constexpr char kRunning[] = "running";
constexpr char kSucceeded[] = "succeeded";
constexpr char kFailed[] = "failed";
// Answers both a full operation table and a full task group, so a client sees one kind of busy.
constexpr char kBusyText[] = "too many widget operations are still running";
constexpr char kNoHandlerText[] = "widget actions are not available for the active transport";
// Used to register the route and to cut the id out of the path, so both must change together. The
// closing slash sets polls apart from the POST route, which lacks it.
constexpr char kOperationsPrefix[] = "/api/widget/v1/actions/";

// Escapes after the dump, on the finished text, so texts nested anywhere in the value are covered.
// An indent of -1 gives compact output.
std::string Dumped(const Json& j, int indent) { return jsonkit::GoHTMLEscape(jsonkit::Dump(j, indent)); }

// no-store and no-cache keep state and outcomes out of caches. no-referrer matters because the
// widget's URL carries the token in its query, which a browser could otherwise pass on as the
// referrer.
void SetWidgetHeaders(Response& r, std::string_view content_type) {
  r.headers.Set("Content-Type", content_type);
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("Pragma", "no-cache");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("X-Content-Type-Options", "nosniff");
}

Response WidgetJSON(int status, const Json& value) {
  Response r;
  r.status = status;
  SetWidgetHeaders(r, "application/json; charset=utf-8");
  r.body = Dumped(value, -1) + "\n";
  return r;
}

// For a body that is JSON text already; passing it to WidgetJSON would encode it a second time as
// a string. The caller adds the final line break.
Response WidgetJSONText(int status, std::string body) {
  Response r;
  r.status = status;
  SetWidgetHeaders(r, "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The nested braces become an object, since each inner pair starts with a string:
// {"error":{"code":...,"message":...}}. Clients can branch on the code and show the message.
Response APIError(int status, std::string_view code, std::string_view message) {
  Json e = Json::object();
  e["error"] = Json{{"code", code}, {"message", message}};
  return WidgetJSON(status, e);
}

Response MethodNotAllowedJSON(std::string_view allow) {
  Response r = APIError(405, "method_not_allowed", "method not allowed");
  r.headers.Set("Allow", allow);
  return r;
}

Response PlainText(int status, std::string_view body) {
  Response r = Response::Text(status, std::string(body));
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

// One accepted action and what became of it. The two time points are wall-clock times for display,
// while deadline is on the steady clock, so setting the system clock neither shortens nor extends
// the limit.
struct Operation {
  std::string id;
  std::string action;
  std::string session_id;
  std::string status;
  TimePoint created_at{};
  TimePoint updated_at{};
  // Stays unset when the handler succeeds with an empty answer; the reply then has no result
  // member.
  std::optional<std::string> result;  // JSON text
  std::string error;
  SteadyTime deadline{};
  bool outcome_read = false;  // a poll has answered it finished
};

bool Finished(const Operation& op) { return op.status == kSucceeded || op.status == kFailed; }

// Members without a value are left out rather than sent as null or empty text.
Json OperationJSON(const Operation& op) {
  Json j = Json::object();
  j["id"] = op.id;
  j["action"] = op.action;
  if (!op.session_id.empty()) j["session_id"] = op.session_id;
  j["status"] = op.status;
  j["created_at"] = textutil::FormatRFC3339Nano(op.created_at, /*utc=*/true);
  j["updated_at"] = textutil::FormatRFC3339Nano(op.updated_at, /*utc=*/true);
  if (op.result) {
    auto parsed = jsonkit::Parse<Json>(*op.result);
    // The handler's text is embedded as JSON, so {"n":1} arrives as an object and not as a quoted
    // string. Text that does not parse is still delivered, as a JSON string.
    j["result"] = parsed ? std::move(*parsed) : Json(*op.result);
  }
  if (!op.error.empty()) j["error"] = op.error;
  return j;
}

// Reads an action body as one strict object: the request and, on failure,
// the reader's text.
struct BodyError {
  std::string text;
};

std::string ReaderError(const std::exception& e) { return jsonkit::StripExceptionPrefix(e.what()); }

// Reads one JSON value from in; nullopt with *err set on failure.
std::optional<Json> ReadValue(std::istream& in, std::string* err) {
  // The stream operator reads one value and leaves what follows in the stream, which is what lets
  // EnsureJSONEOF look at the rest. Empty input is a parse error and ends in the catch.
  try {
    Json v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    *err = ReaderError(e);
    return std::nullopt;
  }
}

// Success when only white space is left; else the reader's error, or the
// one-object complaint when a second value follows.
std::optional<std::string> EnsureJSONEOF(std::istream& in) {
  in >> std::ws;
  // Two kinds of rest are told apart below: after {} a second {} parses and gets the one-object
  // text, whereas a stray x gives the parser's own error.
  if (in.peek() == std::char_traits<char>::eof()) return std::nullopt;
  std::string err;
  if (!ReadValue(in, &err)) return err;
  return std::string("request body must contain exactly one JSON object");
}

}  // namespace

// ---- Free functions ----

std::string ResultObject(const std::vector<ResultMember>& members) {
  // Members keep the order of the vector, as ordered_json does not sort; a repeated key keeps its
  // first place and takes the last value. The text is not HTML-escaped here, which happens when
  // OperationJSON's value is dumped for the reply.
  Json j = Json::object();
  for (const auto& m : members) {
    std::visit([&](const auto& v) { j[m.key] = v; }, m.value);
  }
  return jsonkit::Dump(j);
}

std::string DescriptorJSON(const WidgetDescriptor& d) {
  Json j = Json::object();
  j["protocol"] = d.protocol;
  j["id"] = d.id;
  j["title"] = d.title;
  j["url"] = d.url;
  j["collapsible"] = d.collapsible;
  return Dumped(j, -1);
}

// The result contains the access token in clear, so it is meant only for the party that is to
// connect.
std::string ConnectionJSON(const WidgetConnection& c) {
  Json j = Json::object();
  j["baseUrl"] = c.base_url;
  j["accessToken"] = c.access_token;
  return Dumped(j, -1);
}

// Accepts one JSON object whose members are all named in fields and are strings. A null member, or
// a null payload, leaves the targets as they were, so callers preset their defaults. Targets are
// written while reading and may have changed when a later member fails; use them only on success.
errs::Status DecodeActionPayload(std::string_view payload, std::initializer_list<PayloadField> fields) {
  if (textutil::TrimSpace(payload).empty()) return errs::Fail("payload is required");
  std::istringstream in{std::string(payload)};
  std::string err;
  auto v = ReadValue(in, &err);
  if (!v) return errs::Fail("invalid payload: " + err);
  if (!v->is_null()) {
    if (!v->is_object()) return errs::Fail("invalid payload: cannot read " + std::string(v->type_name()) + " into an object");
    for (const auto& [key, value] : v->items()) {
      const PayloadField* field = nullptr;
      for (const auto& f : fields) {
        if (f.name == key) field = &f;
      }
      if (field == nullptr) return errs::Fail("invalid payload: unknown field " + textutil::Quote(key));
      // Comes after the name check, so an unknown field is refused even when its value is null.
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return errs::Fail(fmt::format("invalid payload: field {} must be a string, not {}", textutil::Quote(key),
                                      value.type_name()));
      }
      *field->target = value.get<std::string>();
    }
  }
  if (auto rest = EnsureJSONEOF(in)) return errs::Fail("invalid payload: " + *rest);
  return {};
}

// Blank text, null and {} pass. With no fields allowed, a single member is already an unknown
// field. The early return is needed because DecodeActionPayload refuses a blank payload.
errs::Status ValidateEmptyActionPayload(std::string_view payload) {
  if (textutil::TrimSpace(payload).empty()) return {};
  return DecodeActionPayload(payload, {});
}

// ---- Server ----

struct Server::State {
  explicit State(ServerOptions o) : opts(std::move(o)) {}

  // Both clocks can be replaced through the options. They are also called with mu held, so a
  // replacement must not call back into this server.
  TimePoint Now() const { return opts.now ? opts.now() : std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const { return opts.steady_now ? opts.steady_now() : std::chrono::steady_clock::now(); }

  const ServerOptions opts;
  // Guards the members below it up to started_at. opts is const and read without it. The mutex is
  // not recursive, so code that holds it must not call a method that locks.
  mutable std::mutex mu;
  std::unique_ptr<netkit::HttpServer> http;  // present while running
  int port = 0;
  std::string url;
  std::string token;
  Provider provider;
  SchedulerProvider sched_provider;
  ActionHandler action_handler;
  std::map<std::string, Operation> operations;
  // Ids in order of acceptance, needed because the map sorts by id. An id is added to and removed
  // from both containers under one lock.
  std::vector<std::string> operation_order;
  TimePoint started_at{};
  // The handler tasks: at most kMaxOperations at once, each with its own
  // deadline; a handler stuck past its limit keeps its slot, not its
  // operation.
  kit::TaskGroup actions{kit::TaskGroupOptions{.limit = kMaxOperations, .name = "dashboard action", .starter = {}}};

  // ---- Guards ----

  // The Host header must name this run's own address: a foreign name that
  // resolves to the loopback interface (DNS rebinding) gets nothing.
  bool HostAllowed(const Request& req) const {
    int p = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      p = port;
    }
    // Port 0 means no run is active, as after Stop, and nothing is admitted.
    if (p == 0) return false;
    const std::string host = textutil::ToLowerASCII(req.headers.Get("Host"));
    const std::string suffix = ":" + std::to_string(p);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  bool Authorized(const Request& req) const {
    std::string presented = req.headers.Get(kTokenHeader);
    // The query is the fallback for a browser that opens the page's URL and cannot set a header. A
    // wrong header is not rescued by a right query.
    if (presented.empty()) presented = httpkit::QueryValue(req.query, "token");
    std::string want;
    {
      std::lock_guard<std::mutex> lock(mu);
      want = token;
    }
    // Without a run want is empty; the check keeps an empty token from matching it.
    if (presented.empty() || want.empty()) return false;
    return httpkit::TokenEqual(want, presented);
  }

  // ---- Callbacks, called outside the lock ----

  std::optional<std::vector<AgentSnapshot>> Snapshots() const {
    // The provider is copied under the lock and called after it is released, so it may take its
    // time or call the server's own methods. nullopt means no provider is installed, which differs
    // from an empty list.
    Provider p;
    {
      std::lock_guard<std::mutex> lock(mu);
      p = provider;
    }
    if (!p) return std::nullopt;
    return p();
  }

  std::optional<std::vector<scheduler::Task>> Tasks() const {
    SchedulerProvider p;
    {
      std::lock_guard<std::mutex> lock(mu);
      p = sched_provider;
    }
    if (!p) return std::nullopt;
    return p();
  }

  TimePoint StartedAt() const {
    std::lock_guard<std::mutex> lock(mu);
    return started_at;
  }

  // ---- Routes ----

  Response Index(const Request& req) const {
    // This route is registered as a prefix and so also receives paths that no other route matches;
    // they end here as a 404.
    if (req.path != "/") return Response::Error(404, "404 page not found");
    auto agents = Snapshots();
    auto tasks = Tasks();
    Response r;
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    r.headers.Set("Cache-Control", "no-store");
    r.headers.Set("Referrer-Policy", "no-referrer");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.body = internal::RenderHTML(agents ? *agents : std::vector<AgentSnapshot>{},
                                  tasks ? *tasks : std::vector<scheduler::Task>{}, StartedAt(), Now());
    return r;
  }

  // Unlike the page, which shows a missing provider as an empty list, this body keeps the two
  // apart through the has_ flags.
  Response StateJSON() const {
    auto agents = Snapshots();
    auto tasks = Tasks();
    Response r;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    r.headers.Set("Cache-Control", "no-store");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    // No provider: null; an installed provider without agents: an empty list.
    const bool has_agents = agents.has_value();
    r.body = internal::StateJSON(agents ? *agents : std::vector<AgentSnapshot>{}, has_agents,
                                 tasks ? *tasks : std::vector<scheduler::Task>{}, tasks.has_value(), StartedAt(),
                                 Now());
    return r;
  }

  Response Widget(const Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = PlainText(405, "method not allowed");
      r.headers.Set("Allow", "GET, HEAD");
      return r;
    }
    Response r;
    SetWidgetHeaders(r, "text/html; charset=utf-8");
    // Blocks whatever is not listed: styles and scripts must be inline in the page, and its
    // requests can go only to this server. frame-ancestors * lets a page of another origin embed
    // the widget.
    r.headers.Set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
                  "frame-ancestors *; base-uri 'none'; form-action 'none'");
    r.body = std::string(internal::WidgetPage());
    return r;
  }

  Response WidgetDescriptorRoute(const Request& req, const Server& owner) const {
    if (req.method != "GET") return MethodNotAllowedJSON("GET");
    return WidgetJSONText(200, DescriptorJSON(owner.Descriptor()) + "\n");
  }

  // Agents without a provider come out as an empty list here; only for the tasks is the difference
  // passed on.
  Response WidgetState(const Request& req) const {
    if (req.method != "GET") return MethodNotAllowedJSON("GET");
    auto agents = Snapshots();
    auto tasks = Tasks();
    return WidgetJSONText(200, internal::WidgetStateJSON(agents ? *agents : std::vector<AgentSnapshot>{},
                                                         tasks ? *tasks : std::vector<scheduler::Task>{},
                                                         tasks.has_value(), StartedAt(), Now()));
  }

  // Checks the whole body before touching shared state, then records the operation, starts its
  // task and answers 202 without waiting for the handler. The client polls with the returned id.
  Response WidgetActions(const Request& req) {
    if (req.method != "POST") return MethodNotAllowedJSON("POST");
    if (req.body.size() > kMaxActionBody) return APIError(400, "invalid_request", "http: request body too large");
    std::istringstream in(req.body);
    std::string err;
    auto v = ReadValue(in, &err);
    if (!v) return APIError(400, "invalid_request", err);
    ActionRequest ar;
    if (!v->is_null()) {
      if (!v->is_object()) {
        return APIError(400, "invalid_request",
                        "cannot read " + std::string(v->type_name()) + " into an action request");
      }
      for (const auto& [key, value] : v->items()) {
        if (key == "payload") {
          // Kept as JSON text for the handler to read strictly itself.
          if (!value.is_null()) ar.payload = jsonkit::Dump(value);
          continue;
        }
        std::string* target = key == "action" ? &ar.action : key == "session_id" ? &ar.session_id : nullptr;
        if (target == nullptr) return APIError(400, "invalid_request", "unknown field " + textutil::Quote(key));
        // An explicit null counts as absent. For action this leads to the "action is required"
        // answer below.
        if (value.is_null()) continue;
        if (!value.is_string()) {
          return APIError(400, "invalid_request",
                          fmt::format("field {} must be a string, not {}", textutil::Quote(key), value.type_name()));
        }
        *target = value.get<std::string>();
      }
    }
    if (auto rest = EnsureJSONEOF(in)) return APIError(400, "invalid_request", *rest);
    ar.action = std::string(textutil::TrimSpace(ar.action));
    ar.session_id = std::string(textutil::TrimSpace(ar.session_id));
    if (ar.action.empty()) return APIError(400, "invalid_request", "action is required");

    auto id = httpkit::NewURLToken(12);
    if (!id) return APIError(503, "unavailable", "generate operation id: " + id.error().Text());
    const TimePoint now = Now();
    Operation op;
    ActionHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!action_handler) return APIError(503, "unavailable", kNoHandlerText);
      // Operations past their limit are failed first, so that the removal below sees them as
      // finished. One failed just now still keeps its place until it has been read or has waited
      // long enough.
      ExpireLocked();
      if (operations.size() >= kMaxOperations && !RemoveOldestFinishedLocked()) {
        return APIError(429, "busy", kBusyText);
      }
      if (operations.count(*id) != 0) return APIError(503, "unavailable", "operation id collision");
      op.id = *id;
      op.action = ar.action;
      op.session_id = ar.session_id;
      op.status = kQueued;
      op.created_at = now;
      op.updated_at = now;
      // The limit counts from acceptance, so time spent queued uses it up as well.
      op.deadline = SteadyNow() + opts.action_limit;
      // Recorded before the task starts: Execute finds its operation by id, and its updates would
      // be lost if it ran first.
      operations[op.id] = op;
      operation_order.push_back(op.id);
      // Copied so that the action runs with the handler installed at this moment, even if
      // SetActionHandler replaces it later.
      handler = action_handler;
    }
    // Started without mu, which the new task needs at once for its first update. The group can be
    // full although the table had room, because a handler stuck past its deadline still holds a
    // slot; kFail then refuses instead of blocking the request.
    auto started = actions.Start(
        [this, handler, ar, id = op.id](const kit::Context& group_ctx) { Execute(group_ctx, handler, ar, id); },
        kit::TaskGroup::WhenFull::kFail);
    if (!started) {
      // The operation never ran: it is no operation at all.
      {
        std::lock_guard<std::mutex> lock(mu);
        operations.erase(op.id);
        std::erase(operation_order, op.id);
      }
      if (errs::Is(started.error(), kit::kBusy)) return APIError(429, "busy", kBusyText);
      return APIError(503, "unavailable", started.error().Text());
    }
    // Built from the local copy, so the answer says queued even when the task is already running
    // or done.
    return WidgetJSON(202, OperationJSON(op));
  }

  Response WidgetOperation(const Request& req) {
    if (req.method != "GET") return MethodNotAllowedJSON("GET");
    std::string_view id(req.path);
    id.remove_prefix(std::string_view(kOperationsPrefix).size());
    // An id is a single path segment: the path of the prefix alone and one with a further slash
    // are both not found.
    if (id.empty() || id.find('/') != std::string_view::npos) {
      return APIError(404, "not_found", "operation not found");
    }
    std::lock_guard<std::mutex> lock(mu);
    ExpireLocked();
    auto it = operations.find(std::string(id));
    if (it == operations.end()) return APIError(404, "not_found", "operation not found");
    // From now on RemoveOldestFinishedLocked may drop this operation to make room. It stays
    // readable until that happens or the run ends.
    if (Finished(it->second)) it->second.outcome_read = true;
    return WidgetJSON(200, OperationJSON(it->second));
  }

  // ---- Operations ----

  void Execute(const kit::Context& group_ctx, const ActionHandler& handler, const ActionRequest& req,
               const std::string& id) {
    // Without effect if the operation has expired or its run has been stopped in the meantime.
    Update(id, [&](Operation& op) { op.status = kRunning; });
    // This limit starts when the task runs, whereas the operation's deadline started at
    // acceptance. Time in the queue can therefore fail the operation before the handler's context
    // ends.
    auto [ctx, cancel] = kit::WithTimeout(group_ctx, opts.action_limit);
    errs::Result<std::string> got = errs::Fail("action handler gave no answer");
    // An exception becomes a failed outcome with a text, so a poll gets the reason at once and not
    // only the timeout message after the deadline.
    try {
      got = handler(ctx, req);
    } catch (const std::exception& e) {
      got = errs::Fail(std::string("action handler failed: ") + e.what());
    } catch (...) {
      got = errs::Fail("action handler failed");
    }
    cancel();
    Update(id, [&](Operation& op) {
      if (got) {
        op.status = kSucceeded;
        if (!got->empty()) op.result = *got;
      } else {
        op.status = kFailed;
        op.error = got.error().Text();
      }
    });
  }

  // Applies change to an unfinished operation of this run; an operation
  // that ended meanwhile (at its limit) or whose run is gone stays as it is.
  void Update(const std::string& id, const std::function<void(Operation&)>& change) {
    const TimePoint now = Now();
    std::lock_guard<std::mutex> lock(mu);
    // Done before the lookup, so a result that arrives after the deadline finds its operation
    // already failed and is dropped. The timeout answer a client may have seen does not change
    // afterwards.
    ExpireLocked();
    auto it = operations.find(id);
    if (it == operations.end() || Finished(it->second)) return;
    // Runs with mu held, so change must not lock it or call the handler.
    change(it->second);
    it->second.updated_at = now;
  }

  // REQUIRES: mu held. Operations past their limit have failed, whether or
  // not their handler ever returns.
  void ExpireLocked() {
    const SteadyTime now = SteadyNow();
    for (auto& [id, op] : operations) {
      if (Finished(op) || now < op.deadline) continue;
      op.status = kFailed;
      op.error = "widget action did not finish within " + textutil::FormatDuration(opts.action_limit);
      op.updated_at = Now();
    }
  }

  // REQUIRES: mu held. Drops the oldest finished operation whose outcome
  // was read or has waited long enough to be (or a stray id).
  bool RemoveOldestFinishedLocked() {
    const TimePoint now = Now();
    for (auto it = operation_order.begin(); it != operation_order.end(); ++it) {
      auto op = operations.find(*it);
      if (op == operations.end() ||
          (Finished(op->second) &&
           (op->second.outcome_read || now - op->second.updated_at >= kUnreadOutcomeKept))) {
        if (op != operations.end()) operations.erase(op);
        operation_order.erase(it);
        // Returns right after the erase, because it invalidates the iterator the loop would go on
        // with.
        return true;
      }
    }
    return false;
  }
};

Server::Server(ServerOptions opts) : state_(std::make_shared<State>(std::move(opts))) {}

// The order matters: Stop ends the routes, so no new action can start, and then the tasks are
// cancelled and awaited. They hold a plain pointer to the state, so it must outlive them. A
// handler that ignores its cancelled context delays the destructor.
Server::~Server() {
  (void)Stop();
  state_->actions.Cancel();
  state_->actions.Wait();
}

// Takes effect with the next request, whether or not the server is running. A request that has
// already copied the old provider may still be calling it after this returns.
void Server::SetProvider(Provider p) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->provider = std::move(p);
}

void Server::SetSchedulerProvider(SchedulerProvider p) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sched_provider = std::move(p);
}

// An empty handler makes new actions answer 503. Actions already accepted go on with the handler
// they were given.
void Server::SetActionHandler(ActionHandler h) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->action_handler = std::move(h);
}

bool Server::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->http != nullptr;
}

std::string Server::URL() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->url;
}

// Empty unless the server is running. The address includes the token, so whoever holds it can open
// the page.
std::string Server::PageURL() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->http || state_->url.empty() || state_->token.empty()) return "";
  return state_->url + "?token=" + state_->token;
}

std::string Server::WidgetURL() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The token's alphabet (URL-safe base64) needs no escaping in a query.
  if (!state_->http || state_->url.empty() || state_->token.empty()) return "";
  return state_->url + "widget?token=" + state_->token;
}

TimePoint Server::StartedAt() const { return state_->StartedAt(); }

// Takes no lock itself, because WidgetURL does and mu is not recursive. When the server is stopped
// url is empty and the other members keep their defaults.
WidgetDescriptor Server::Descriptor() const {
  WidgetDescriptor d;
  d.url = WidgetURL();
  return d;
}

// Address and token are read under one lock, so they belong to the same run. A stopped server
// gives an empty connection.
WidgetConnection Server::Connection() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->http) return {};
  return WidgetConnection{.base_url = state_->url, .access_token = state_->token};
}

// Calling it while running returns the present address and changes nothing. mu is held throughout,
// so a request that arrives early waits in HostAllowed until port, token and start time are all
// set.
errs::Result<std::string> Server::Start() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.http) return s.url;
  // A new token for each run: after Stop and Start, addresses handed out earlier no longer work.
  auto token = httpkit::NewURLToken(16);
  if (!token) return errs::Fail("dashboard: generate widget token: " + token.error().Text());
  // The agent's tools may come across it; it reaches the model masked.
  config::ProcessSecretValues()->Add(*token);

  State* st = state_.get();  // the routes never outlive the state: Stop joins them
  const std::string any(netkit::kAnyMethod);
  netkit::Router router;
  router.HandlePrefix(any, "/", [st](const Request& r) { return st->Index(r); });
  router.Handle(any, "/api/state.json", [st](const Request&) { return st->StateJSON(); });
  router.Handle(any, "/widget", [st](const Request& r) { return st->Widget(r); });
  router.Handle(any, "/api/widget/v1/descriptor",
                [st, this](const Request& r) { return st->WidgetDescriptorRoute(r, *this); });
  router.Handle(any, "/api/widget/v1/state", [st](const Request& r) { return st->WidgetState(r); });
  router.Handle(any, "/api/widget/v1/actions", [st](const Request& r) { return st->WidgetActions(r); });
  router.HandlePrefix(any, kOperationsPrefix, [st](const Request& r) { return st->WidgetOperation(r); });
  netkit::ServerOptions so;
  so.header_timeout = std::chrono::seconds(5);
  so.body_timeout = std::chrono::seconds(5);
  so.write_timeout = std::chrono::seconds(10);
  // The margin lets a body slightly over kMaxActionBody reach WidgetActions, which answers it with
  // the API's JSON error.
  so.body_limit = kMaxActionBody + 1024;
  // Every request, the 404 of an unknown path included, is judged here on
  // its head, before its body is read: it must be meant for this very
  // address and carry this run's token, so a stranger never holds one of
  // the REPL's descriptors while it owes a body, nor reaches a route.
  auto admission = netkit::Admission::By([st](const Request& r) -> std::optional<Response> {
    // Host comes first, so a request under a foreign name gets the same answer whether or not its
    // token is right.
    if (!st->HostAllowed(r)) return PlainText(403, "forbidden");
    if (st->Authorized(r)) return std::nullopt;
    // Widget API clients expect JSON errors; other paths get plain text.
    if (r.path.rfind("/api/widget/", 0) == 0) return APIError(403, "forbidden", "invalid widget token");
    return PlainText(403, "forbidden");
  });
  auto http = std::make_unique<netkit::HttpServer>(std::move(router), std::move(admission), so);
  // Port 0 asks the system for a free port, and the result is the one it chose.
  auto port = http->Listen("127.0.0.1:0");
  if (!port) return errs::Fail("dashboard: listen: " + port.error().Text());
  s.port = *port;
  if (auto st2 = http->Start(); !st2) {
    // Back to the stopped value, so that a failed start leaves no port behind. http, url and token
    // are set only after success.
    s.port = 0;
    return errs::Fail("dashboard: listen: " + st2.error().Text());
  }
  s.http = std::move(http);
  s.url = fmt::format("http://127.0.0.1:{}/", s.port);
  s.token = std::move(*token);
  // Stop has cleared these too, but a request still in flight during its shutdown may have added
  // an operation afterwards. This run starts without it.
  s.operations.clear();
  s.operation_order.clear();
  s.started_at = s.Now();
  return s.url;
}

errs::Status Server::Stop() {
  std::unique_ptr<netkit::HttpServer> http;
  {
    // Only detaches the server and clears the run's data. The shutdown below waits for requests
    // that may themselves need mu, so holding it there would block both sides. With the port at 0
    // and no token, new requests are refused from here on.
    std::lock_guard<std::mutex> lock(state_->mu);
    http = std::move(state_->http);
    state_->port = 0;
    state_->url.clear();
    state_->token.clear();
    state_->operations.clear();
    state_->operation_order.clear();
  }
  // Stopping a stopped server is a success, which lets the destructor call Stop in either case.
  if (!http) return {};
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(2));
  errs::Status st = http->Shutdown(ctx);
  cancel();
  // Destroys the server even when the shutdown reported an error, so a later Start can begin anew.
  // Running actions are not cancelled here; their updates find no operation and are dropped.
  http.reset();
  return st;
}

// The server is created by the first call, and concurrent first calls get the same one.
Server& Global() {
  // Never destroyed: see the header.
  static Server* const global = new Server();
  return *global;
}

// Case and surrounding space do not matter, so " ON " works like "on". The reply is text to show
// to the user, and errors are part of it.
std::string HandleCommand(Server& server, std::string_view raw) {
  const std::string arg = textutil::ToLower(textutil::TrimSpace(raw));
  // Builds the fenced block with the current addresses. PageURL and Descriptor lock separately, so
  // they are read one after the other and not as one snapshot.
  auto addresses = [&server](std::string_view first) {
    const WidgetDescriptor d = server.Descriptor();
    std::string t = fmt::format("{}\ndashboard_url: {}\nwidget_protocol: {}\nwidget_url: {}\nwidget_collapsible: {}",
                                first, server.PageURL(), d.protocol, d.url, d.collapsible ? "true" : "false");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return "```\n" + t + "\n```";
  };
  if (arg.empty()) {
    if (server.Running()) return addresses("dashboard: on");
    return "dashboard: off (use /dashboard on to start)";
  }
  if (arg == "on" || arg == "1" || arg == "true" || arg == "yes") {
    // Only chooses the wording. If another caller starts the server after this check, Start
    // returns the existing address and the reply is still right.
    if (server.Running()) return addresses("[ok] dashboard already on");
    if (auto r = server.Start(); !r) return "[error] dashboard start: " + r.error().Text();
    return addresses("[ok] dashboard on");
  }
  if (arg == "off" || arg == "0" || arg == "false" || arg == "no") {
    if (!server.Running()) return "[ok] dashboard already off";
    if (auto st = server.Stop(); !st) return "[error] dashboard stop: " + st.error().Text();
    return "[ok] dashboard off";
  }
  return "[error] invalid value " + textutil::Quote(arg) + " (use on|off, or no arg to show state)";
}

}  // namespace pelmo::dashboard
