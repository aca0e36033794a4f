#include "pkg/workloom/workloom.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/netkit/loopback.h"
#include "pkg/platform/process.h"
#include "pkg/platform/system.h"
#include "pkg/platform/tcp_owner.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/workloom/task_json.h"

namespace pelmo::workloom {

namespace {

using json = nlohmann::json;
using internal::Member;
using internal::ParseJSON;

constexpr size_t kRawLimit = 200;

// A value given as an option of its own (the configured server address):
// one that looks like an option is glued to its option name.
void AddOpt(std::vector<std::string>& args, std::string_view opt, const std::string& value) {
  if (!value.empty() && value[0] == '-') {
    args.push_back(fmt::format("{}={}", opt, value));
    return;
  }
  args.emplace_back(opt);
  args.push_back(value);
}

// The texts of a call, for the tool's standard input (its --fields-file=-):
// one JSON object keyed as the service's request body, holding the texts
// that are not empty. The extra table goes whole, keys and values exactly
// as written, commas and equals signs included.
class Fields {
 public:
  Fields& Text(const char* key, const std::string& value) {
    if (!value.empty()) j_[key] = value;
    return *this;
  }
  Fields& Table(const Extra& extra) {
    if (!extra.empty()) j_["extra"] = extra;
    return *this;
  }
  std::string Dump() const { return j_.dump(-1, ' ', false, json::error_handler_t::replace); }

 private:
  json j_ = json::object();
};

// The tool reads the texts from its standard input.
constexpr char kFieldsOnStdin[] = "--fields-file=-";

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

}  // namespace

std::string TruncRaw(std::string_view text) {
  std::string_view t = textutil::TrimSpace(text);
  if (t.size() <= kRawLimit) return std::string(t);
  return textutil::TruncateBytesUTF8(t, kRawLimit) + "...";
}

bool IsLoopbackURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  // The authority ends at the first "/", "?" or "#": a host written after
  // one of them ("http://a.example?x=@127.0.0.1") is not where a request
  // goes.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // user information hides the real host
  return netkit::IsLoopbackHost(authority);
}

void GuardLoopbackPeer(httpclient::Request& req) {
  if (!IsLoopbackURL(req.url)) return;
  req.verify_peer = [](int fd) { return platform::VerifyOwnListener(fd); };
}

std::string LocateTool() {
  // The workloom installed beside this pelmo speaks the command line this
  // client was built for; one on the search path may be another version.
  if (auto self = platform::ExecutablePath()) {
    const std::string beside = (std::filesystem::path(*self).parent_path() / "workloom").string();
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "";
}

errs::Result<std::shared_ptr<Client>> New(std::string_view server, std::string_view token) {
  std::string s(textutil::TrimSpace(server));
  if (s.empty()) s = kDefaultServer;
  if (!s.starts_with("http://") && !s.starts_with("https://")) {
    return errs::Fail(fmt::format("[leader].workloom_server {} is not an http:// or https:// address", textutil::Quote(s)));
  }
  // The bearer token goes with every request: over plain http it may only
  // travel to this machine.
  if (!s.starts_with("https://") && !IsLoopbackURL(s)) {
    return errs::Fail(fmt::format(
        "[leader].workloom_server {} refused: plain http is allowed only to a loopback address (127.0.0.1, "
        "localhost, [::1]); use https:// for another host, so the token is not sent in the clear",
        textutil::Quote(s)));
  }
  Client::Options o;
  o.binary_path = LocateTool();
  o.server = std::move(s);
  o.token = std::string(textutil::TrimSpace(token));
  return std::make_shared<Client>(std::move(o));
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

errs::Result<std::string> Client::RunCLI(const kit::Context& ctx, const std::vector<std::string>& verb_args,
                                         std::optional<std::string> input) const {
  platform::Command cmd;
  cmd.stdin_data = std::move(input);
  cmd.argv.push_back(opts_.binary_path.empty() ? std::string("workloom") : opts_.binary_path);
  // The token travels in the tool's environment: an argument would show in
  // every other local user's process list.
  cmd.env_overrides["WORKLOOM_TOKEN"] = opts_.token;
  AddOpt(cmd.argv, "--server", opts_.server);
  cmd.argv.insert(cmd.argv.end(), verb_args.begin(), verb_args.end());
  auto r = platform::Run(ctx, cmd);
  if (!r) return errs::Fail(errs::Error::Wrap("workloom CLI failed", r.error()));
  if (r->exit_code == 0 && r->term_signal == 0 && !r->canceled && !r->timed_out) return std::move(r->out);
  if (r->canceled || r->timed_out) {
    errs::Error why = ctx.Err().value_or(errs::Error::Of(r->timed_out ? errs::kDeadlineExceeded : errs::kCanceled));
    return errs::Fail(errs::Error::Wrap("workloom CLI failed", why));
  }
  if (r->term_signal != 0) {
    return errs::Fail(fmt::format("workloom CLI failed: signal: {}", r->term_signal));
  }
  const std::string_view err = textutil::TrimSpace(r->err);
  if (!err.empty()) return errs::Fail(fmt::format("workloom CLI failed (exit status {}): {}", r->exit_code, err));
  return errs::Fail(fmt::format("workloom CLI failed: exit status {}", r->exit_code));
}

errs::Result<Task> Client::Create(const kit::Context& ctx, const std::string& name, int64_t parent_id,
                                  const std::string& description, const std::string& status, const Extra& extra) {
  if (Blank(name)) return errs::Fail("workloom.Create: name required");
  std::vector<std::string> args{"create", "--format", "json"};
  if (parent_id > 0) args.insert(args.end(), {"--parent", std::to_string(parent_id)});
  args.emplace_back(kFieldsOnStdin);
  const std::string fields =
      Fields().Text("name", name).Text("description", description).Text("status", status).Table(extra).Dump();
  auto out = RunCLI(ctx, args, fields);
  if (!out) return errs::Fail(out.error());
  auto t = DecodeTask(*out);
  if (!t) return errs::Fail(fmt::format("workloom.Create: parse JSON: {} (raw: {})", t.error().Text(), TruncRaw(*out)));
  return t;
}

errs::Result<Task> Client::Update(const kit::Context& ctx, int64_t id, const std::string& name,
                                  const std::string& description, const std::string& status,
                                  const std::string& summary, const Extra& extra) {
  if (id <= 0) return errs::Fail("workloom.Update: id required");
  // A summary is a worker's whole deliverable, of any size: on standard
  // input it also escapes Linux's refusal of an argument over 128 KiB.
  const std::string fields = Fields()
                                 .Text("name", name)
                                 .Text("description", description)
                                 .Text("status", status)
                                 .Text("summary", summary)
                                 .Table(extra)
                                 .Dump();
  auto out = RunCLI(ctx, {"update", std::to_string(id), "--format", "json", kFieldsOnStdin}, fields);
  if (!out) return errs::Fail(out.error());
  auto t = DecodeTask(*out);
  if (!t) return errs::Fail(fmt::format("workloom.Update: parse JSON: {} (raw: {})", t.error().Text(), TruncRaw(*out)));
  return t;
}

errs::Status Client::SetStatus(const kit::Context& ctx, int64_t id, const std::string& status,
                               const std::string& note) {
  if (id <= 0) return errs::Fail("workloom.SetStatus: id required");
  // The status word too: a leader's plan may write any word.
  const std::string fields = Fields().Text("status", status).Text("note", note).Dump();
  auto out = RunCLI(ctx, {"status", std::to_string(id), "--format", "json", kFieldsOnStdin}, fields);
  if (!out) return errs::Fail(out.error());
  return {};
}

errs::Result<std::vector<Task>> Client::Query(const kit::Context& ctx, const QueryOptions& q) {
  std::vector<std::string> opts{"--format", "json"};
  if (q.node > 0) AddOpt(opts, "--node", std::to_string(q.node));
  if (q.depth > 0) AddOpt(opts, "--depth", std::to_string(q.depth));
  if (q.limit > 0) AddOpt(opts, "--limit", std::to_string(q.limit));
  for (const auto& [opt, list] : {std::pair{"--status", &q.status}, {"--exclude-status", &q.exclude_status}}) {
    if (list->empty()) continue;
    std::vector<std::string_view> words;
    for (TaskStatus s : *list) words.push_back(StatusName(s));
    AddOpt(opts, opt, fmt::format("{}", fmt::join(words, ",")));
  }
  opts.insert(opts.begin(), "query");
  auto out = RunCLI(ctx, opts);
  if (!out) return errs::Fail(out.error());
  auto ts = DecodeTasks(*out);
  if (!ts) return errs::Fail(fmt::format("workloom.Query: parse JSON: {} (raw: {})", ts.error().Text(), TruncRaw(*out)));
  return ts;
}

errs::Result<Task> Client::Detail(const kit::Context& ctx, int64_t id) {
  if (id <= 0) return errs::Fail("workloom.Detail: id required");
  std::string base = opts_.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.method = "GET";
  req.url = fmt::format("{}/api/tasks/{}/detail", base, id);
  req.headers.Set("Authorization", "Bearer " + opts_.token);
  GuardLoopbackPeer(req);
  std::shared_ptr<const httpclient::Client> http = opts_.http;
  if (!http) {
    httpclient::ClientOptions co;
    co.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDetailTimeout);
    http = std::make_shared<httpclient::Client>(co);
  }
  auto resp = http->Do(ctx, req);
  if (!resp) return errs::Fail(errs::Error::Wrap("workloom.Detail", resp.error()));
  if (resp->status != 200) {
    return errs::Fail(fmt::format("workloom.Detail: HTTP {}: {}", resp->status, TruncRaw(resp->body)));
  }
  auto env = ParseJSON(resp->body);
  if (!env || !env->is_object()) {
    const std::string why = env ? std::string("the envelope must be an object") : env.error().Text();
    return errs::Fail(fmt::format("workloom.Detail: parse envelope: {} (raw: {})", why, TruncRaw(resp->body)));
  }
  const json* ok = Member(*env, "ok");
  if (ok && !ok->is_boolean()) {
    return errs::Fail(fmt::format("workloom.Detail: parse envelope: key \"ok\" wants a boolean (raw: {})",
                                  TruncRaw(resp->body)));
  }
  if (!ok || !ok->get<bool>()) {
    const json* e = Member(*env, "error");
    return errs::Fail(fmt::format("workloom.Detail: server error: {}",
                                  e && e->is_string() ? e->get<std::string>() : std::string()));
  }
  const json* data = Member(*env, "data");
  auto t = data ? internal::DecodeTaskValue(*data) : errs::Result<Task>(errs::Fail("no data"));
  if (!t) return errs::Fail(errs::Error::Wrap("workloom.Detail: parse task", t.error()));
  return t;
}

}  // namespace pelmo::workloom
