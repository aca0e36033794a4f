/*
 * Turns HTTP requests into calls on the task store and store results into JSON envelopes. Handle
 * answers /health first, then lets Refusal settle foreign paths and missing tokens, and only after
 * that splits what follows /api/tasks into a task id and an action. Bodies go through ParseBody
 * and the Body readers, so a store call is made only once every field has parsed. Admission
 * applies the same Refusal to a request's head, and Routes sends its paths back to Handle, so both
 * entry points share one set of rules. The service keeps no task state of its own; what changes
 * between requests here is the refusal log's sampler.
 */
#include "cmd/workloom/service.h"


#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpkit/query.h"
#include "pkg/httpkit/token.h"
#include "pkg/jsonkit/go_escape.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::workloomd {

namespace {

using Json = nlohmann::ordered_json;

// No trailing slash: Refusal checks what follows it, Handle cuts exactly this many characters off
// the path, and Routes adds the slash for its prefix route.
constexpr std::string_view kTasksPath = "/api/tasks";

using jsonkit::AppendGoString;

using workloom::AppendTask;

// The envelope around data already written as JSON text.
netkit::Response EnvelopeText(int status, bool ok, std::string_view data, std::string_view error) {
  // The data is pasted in unescaped, so it must already be one complete JSON value. Only the error
  // is escaped here, and AppendGoString also supplies its quotes.
  std::string body = ok ? R"({"ok":true,"data":)" : R"({"ok":false,"data":)";
  body += data;
  body += R"(,"error":)";
  AppendGoString(body, error);
  body += "}\n";
  return netkit::Response::Json(status, std::move(body));
}

netkit::Response Envelope(int status, bool ok, const Json& data, std::string_view error) {
  return EnvelopeText(status, ok, jsonkit::Dump(data), error);
}

netkit::Response Ok(const Json& data) { return Envelope(200, true, data, ""); }
// Understood, and refused or failed: the reason is the answer.
netkit::Response Refused(std::string_view why) { return Envelope(200, false, nullptr, why); }
netkit::Response HttpError(int status, std::string_view why) { return Envelope(status, false, nullptr, why); }

// Accepts text only when the whole of it is a decimal int64. "12x" stops before the end, an empty
// text has no digits and a number too large sets ec, so all three give none. "-1" does parse,
// which is why the callers check the range themselves.
std::optional<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// A comma-separated list of status words; empty items are skipped.
errs::Result<std::vector<TaskStatus>> StatusList(std::string_view text) {
  std::vector<TaskStatus> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (word.empty()) continue;
    auto s = ParseStatus(word);
    if (!s) return errs::Fail(errs::Errorf("unknown status {:?} (one of {})", std::string(word), StatusWords()));
    out.push_back(*s);
  }
  return out;
}

// Field readers of a request body: a missing key is none, a key of the wrong
// type an error.
struct Body {
  // ParseBody builds a Body only from a JSON object, so the readers can look keys up without
  // checking that again.
  Json j;

  errs::Result<std::optional<std::string>> Text(std::string_view key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return errs::Fail(errs::Errorf("{}: want a string", key));
    return std::optional<std::string>(it->get<std::string>());
  }
  // A missing or null key gives 0, which for parent_id means a top-level task. A number written
  // with a fraction, such as 1.0, is a float to the JSON library and is refused.
  errs::Result<int64_t> Int(std::string_view key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return errs::Fail(errs::Errorf("{}: want an integer", key));
    return it->get<int64_t>();
  }
  // An empty string counts as no status, like a missing key. Creation then falls back to the
  // store's default, PATCH leaves the status alone, and the status action answers "status
  // required".
  errs::Result<std::optional<TaskStatus>> Status(std::string_view key) const {
    auto text = Text(key);
    if (!text) return errs::Fail(text.error());
    if (!*text || (*text)->empty()) return std::optional<TaskStatus>();
    auto s = ParseStatus(**text);
    if (!s) return errs::Fail(errs::Errorf("unknown status {:?} (one of {})", **text, StatusWords()));
    return std::optional<TaskStatus>(*s);
  }
  // A value that is not a string refuses the whole set instead of being converted, so a list of
  // ids has to come as text such as "7,8". An empty string is passed on, since the store takes it
  // as a request to drop the key.
  errs::Result<Extra> Extras() const {
    Extra out;
    auto it = j.find("extra");
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_object()) return errs::Fail("extra: want an object of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return errs::Fail(errs::Errorf("extra.{}: want a string", k));
      out[k] = v.get<std::string>();
    }
    return out;
  }
};

// Failures here become a 400 in the handlers, while a wrongly typed field inside a good object is
// answered 200 with ok false.
errs::Result<Body> ParseBody(std::string_view text) {
  auto parsed = jsonkit::Parse<Json>(text);
  if (!parsed) return errs::Fail("bad JSON body: " + parsed.error());
  if (!parsed->is_object()) return errs::Fail("bad JSON body: want an object");
  return Body{std::move(*parsed)};
}

// Writes the array straight into the body instead of building a JSON tree first. The surrounding
// text must stay the same shape as EnvelopeText's, and no tasks gives [] rather than null.
netkit::Response TaskList(const std::vector<Task>& tasks) {
  std::string body = R"({"ok":true,"data":[)";
  // The 400 bytes a task are only an estimate to save reallocations; longer tasks still fit
  // because the string grows.
  body.reserve(tasks.size() * 400 + 64);
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) body += ',';
    AppendTask(body, tasks[i]);
  }
  body += "],\"error\":\"\"}\n";
  return netkit::Response::Json(200, std::move(body));
}

// Any store failure, an unknown task as much as a database error, becomes a 200 with ok false and
// the store's own words.
netkit::Response Answer(const errs::Result<Task>& task) {
  if (!task) return Refused(task.error().Text());
  std::string out;
  AppendTask(out, *task);
  return EnvelopeText(200, true, out, "");
}

}  // namespace

Service::Service(Store& store, ServiceOptions options)
    : store_(store), opts_(std::move(options)) {}

void Service::Log(std::string_view line) const {
  // Calling an empty std::function would throw, so a service without a log drops the line here.
  if (opts_.log) opts_.log(line);
}

std::optional<netkit::Response> Service::Refusal(const netkit::Request& req) const {
  const std::string_view path = req.path;
  // The prefix alone is not enough: "/api/tasksx" starts with it too, so the next character must
  // be a slash or the path must end there. The path is judged before the token, so an unknown path
  // is a 404 with or without one.
  if (path.substr(0, kTasksPath.size()) != kTasksPath ||
      (path.size() > kTasksPath.size() && path[kTasksPath.size()] != '/')) {
    return HttpError(404, "not found");
  }
  if (HoldsToken(req)) return std::nullopt;
  // Who knocked, never what they sent; sparingly, since a stranger can
  // knock as often as it likes.
  if (auto skipped = refusal_log_.Take()) {
    Log(fmt::format("refused {} {} from {}: {}{}", req.method, req.path, req.remote,
                    req.headers.Has("Authorization") ? "wrong token" : "no token", netkit::LogSampler::Skipped(*skipped)));
  }
  return HttpError(401, "unauthorized");
}

bool Service::HoldsToken(const netkit::Request& req) const {
  return httpkit::TokenEqual(opts_.token, httpkit::TokenFromBearer(req.headers.Get("Authorization")));
}

netkit::Response Service::Handle(const netkit::Request& req) const {
  // Must come before Refusal, which would answer this path with 404.
  if (req.path == "/health") return Ok(nullptr);
  if (auto refused = Refusal(req)) return *refused;
  std::string_view path = req.path;
  // Cutting the prefix relies on Refusal having matched it. One slash is then dropped from each
  // end, so "/api/tasks/" is the list and "/api/tasks/7/detail/" becomes "7/detail".
  path.remove_prefix(kTasksPath.size());
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);

  if (path.empty()) {
    if (req.method == "GET") {
      QueryOptions q;
      for (const auto& [key, value] : httpkit::ParseQuery(req.query)) {
        if (key == "node" || key == "depth" || key == "limit") {
          auto n = ParseID(value);
          // Negative numbers are refused with the same words as text that is no number. Zero
          // passes, and the store reads it as the whole tree, any depth or no limit.
          if (!n || *n < 0) return Refused(fmt::format("{}: want a number, got {:?}", key, value));
          (key == "node" ? q.node : key == "depth" ? q.depth : q.limit) = *n;
        } else if (key == "status" || key == "exclude_status") {
          auto list = StatusList(value);
          if (!list) return Refused(list.error().Text());
          auto& into = key == "status" ? q.status : q.exclude_status;
          // Repeated status keys add up, while a repeated node, depth or limit keeps its last
          // value. Keys that are not known are ignored.
          into.insert(into.end(), list->begin(), list->end());
        }
      }
      auto tasks = store_.Query(q);
      if (!tasks) return Refused(tasks.error().Text());
      return TaskList(*tasks);
    }
    if (req.method == "POST") {
      auto body = ParseBody(req.body);
      if (!body) return HttpError(400, body.error().Text());
      NewTask t;
      auto name = body->Text("name");
      auto parent = body->Int("parent_id");
      auto desc = body->Text("description");
      auto status = body->Status("status");
      auto extra = body->Extras();
      // All fields are read before any is judged, and the first error in this order is the one
      // reported. With both name and extra wrong, the caller hears about the name.
      for (const errs::Error* e : {name ? nullptr : &name.error(), parent ? nullptr : &parent.error(),
                                   desc ? nullptr : &desc.error(), status ? nullptr : &status.error(),
                                   extra ? nullptr : &extra.error()}) {
        if (e) return Refused(e->Text());
      }
      // A missing name becomes an empty one, so the store's own check refuses it with "name
      // required".
      t.name = name->value_or("");
      t.parent_id = *parent;
      t.description = desc->value_or("");
      t.status = *status;
      t.extra = std::move(*extra);
      return Answer(store_.Create(t));
    }
    return HttpError(405, "method not allowed");
  }

  const size_t slash = path.find('/');
  const auto id = ParseID(path.substr(0, slash));
  // An id that can't exist is an unknown path and gets 404. A positive id that no task has goes on
  // to the store and comes back as 200 with ok false.
  if (!id || *id <= 0) return HttpError(404, "not found");
  const std::string_view action = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

  if (action.empty() || action == "detail") {
    if (req.method == "GET") return Answer(store_.Get(*id));
    if (req.method == "PATCH" && action.empty()) {
      auto body = ParseBody(req.body);
      if (!body) return HttpError(400, body.error().Text());
      TaskChange c;
      auto name = body->Text("name");
      auto desc = body->Text("description");
      auto summary = body->Text("summary");
      auto note = body->Text("note");
      auto status = body->Status("status");
      auto extra = body->Extras();
      for (const errs::Error* e : {name ? nullptr : &name.error(), desc ? nullptr : &desc.error(),
                                   summary ? nullptr : &summary.error(), note ? nullptr : &note.error(),
                                   status ? nullptr : &status.error(), extra ? nullptr : &extra.error()}) {
        if (e) return Refused(e->Text());
      }
      // Name, description, summary and status stay optional, so that a missing key keeps the
      // stored value while an empty description or summary overwrites it. The note needs no such
      // distinction.
      c.name = *name;
      c.description = *desc;
      c.summary = *summary;
      c.note = note->value_or("");
      c.status = *status;
      c.extra = std::move(*extra);
      return Answer(store_.Update(*id, c));
    }
    return HttpError(405, "method not allowed");
  }
  if (action == "status") {
    if (req.method != "POST") return HttpError(405, "method not allowed");
    auto body = ParseBody(req.body);
    if (!body) return HttpError(400, body.error().Text());
    auto status = body->Status("status");
    auto note = body->Text("note");
    if (!status) return Refused(status.error().Text());
    if (!note) return Refused(note.error().Text());
    if (!*status) return Refused("status required");
    return Answer(store_.SetStatus(*id, **status, note->value_or("")));
  }
  if (action == "history") {
    if (req.method != "GET") return HttpError(405, "method not allowed");
    auto history = store_.History(*id);
    if (!history) return Refused(history.error().Text());
    Json arr = Json::array();
    for (const auto& e : *history) {
      Json j;
      j["at"] = textutil::FormatRFC3339Nano(e.at, true);
      // The entry written at creation has no earlier status and shows null here.
      j["from"] = e.from ? Json(StatusName(*e.from)) : Json(nullptr);
      j["to"] = StatusName(e.to);
      j["note"] = e.note;
      arr.push_back(std::move(j));
    }
    return Ok(arr);
  }
  return HttpError(404, "not found");
}

netkit::Admission Service::Admission() const {
  // The callbacks here and the handler in Routes hold a bare pointer to this service, so it must
  // outlive whatever server uses them.
  return netkit::Admission::By([this](const netkit::Request& head) { return Refusal(head); })
      .OpenWhere([](const netkit::Request& head) { return head.path == "/health"; },
                 [this](const netkit::Request& head) { return HoldsToken(head); });
}

netkit::Router Service::Routes() const {
  netkit::Router router;
  auto handler = [this](const netkit::Request& req) { return Handle(req); };
  // Registered for any method, so that a wrong one reaches Handle and gets its 405 in the usual
  // envelope.
  router.Handle(std::string(netkit::kAnyMethod), "/health", netkit::Handler(handler));
  router.Handle(std::string(netkit::kAnyMethod), std::string(kTasksPath), netkit::Handler(handler));
  router.HandlePrefix(std::string(netkit::kAnyMethod), std::string(kTasksPath) + "/", netkit::Handler(handler));
  return router;
}

}  // namespace pelmo::workloomd
