#include "pkg/acpclient/client.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/config/secret_values.h"
#include "pkg/jsonrpc/child.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/platform/system.h"
#include "pkg/textutil/utf8.h"

// The child's environment is built from ours name by name, so that the
// withheld variables can be left out.
extern char** environ;

namespace pelmo::acpclient {

using json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

// pelmo's own API-key variable (the default provider's key).
constexpr char kAPIKeyVariable[] = "QUILLO_API_KEY";
constexpr int kProtocolVersion = 1;
// Our own ACP server marks its error messages and its start-up card in
// agent chunks this way.
constexpr char kPelmoMetaKey[] = "pelmo";

json Parse(std::string_view text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

std::string StringAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a content member: one block or an array of blocks; only
// blocks of type "text" with a string text count, joined without separator.
std::string ExtractText(const json& content) {
  auto one = [](const json& block) -> std::string {
    if (!block.is_object() || StringAt(block, "type") != "text") return {};
    auto it = block.find("text");
    return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (content.is_array()) {
    std::string out;
    for (const auto& b : content) out += one(b);
    return out;
  }
  return one(content);
}

// The prompt a session runs: its text and errors as they arrive (within
// their caps), and what answers the agent's permission requests for it.
struct Collector {
  Collector(size_t max_text, size_t max_errors)
      : head_cap(max_text / 4), tail_cap(max_text - max_text / 4), error_cap(max_errors) {}

  kit::Context ctx;  // the prompt's own: questions end with it
  PermissionAsk ask;

  std::mutex mu;
  const size_t head_cap, tail_cap, error_cap;
  std::string head;  // the first head_cap bytes
  // What followed the head: trimmed to its last tail_cap bytes whenever it
  // passes twice that, so at most head_cap + 2 * tail_cap bytes are held.
  std::string tail;
  uint64_t dropped = 0;  // bytes trimmed off the front of tail
  std::string errors;
  uint64_t errors_dropped = 0;

  void AppendText(std::string_view s) {
    std::lock_guard lock(mu);
    if (tail.empty() && dropped == 0 && head.size() < head_cap) {
      // Chunks are whole characters: cut at one, the head ends on one.
      const size_t take = textutil::SafeCutPoint(s, head_cap - head.size());
      head.append(s.substr(0, take));
      s.remove_prefix(take);
    }
    tail.append(s);
    if (tail.size() > 2 * tail_cap) {
      const size_t cut = tail.size() - tail_cap;
      tail.erase(0, cut);
      dropped += cut;
    }
  }
  void AppendError(const std::string& s) {
    std::lock_guard lock(mu);
    const size_t need = s.size() + (errors.empty() ? 0 : 1);
    if (errors.size() + need > error_cap) {
      errors_dropped += s.size();
      return;
    }
    if (!errors.empty()) errors += "\n";
    errors += s;
  }
  struct Snap {
    std::string text, errors;
    uint64_t dropped = 0;
  };
  Snap Snapshot() {
    std::lock_guard lock(mu);
    Snap out;
    size_t from = tail.size() > tail_cap ? tail.size() - tail_cap : 0;
    // Start the kept end on a character, not inside one.
    while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80) ++from;
    out.dropped = dropped + from;
    if (out.dropped > 0) {
      out.text = head + DroppedMarker(out.dropped) + tail.substr(from);
    } else {
      out.text = head + tail;
    }
    out.errors = errors;
    if (errors_dropped > 0) out.errors += fmt::format("\n[{} more bytes of error messages left out]", errors_dropped);
    return out;
  }
};

json Cancelled() { return {{"outcome", {{"outcome", "cancelled"}}}}; }
json Selected(const std::string& id) { return {{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}; }

// The id of the first option of that kind, or empty.
std::string OptionOfKind(const json& options, std::string_view kind) {
  if (!options.is_array()) return {};
  for (const auto& o : options) {
    if (StringAt(o, "kind") == kind && !StringAt(o, "optionId").empty()) return StringAt(o, "optionId");
  }
  return {};
}

// A refusal in the agent's own words when it offers one, else "cancelled".
json Refusal(const json& options) {
  for (const char* kind : {"reject_once", "reject_always"}) {
    if (std::string id = OptionOfKind(options, kind); !id.empty()) return Selected(id);
  }
  return Cancelled();
}

platform::EnvOverrides ChildEnvironment(const ServerSpec& spec) {
  const std::set<std::string, std::less<>> names(spec.withheld_names.begin(), spec.withheld_names.end());
  std::set<std::string, std::less<>> values;
  for (const auto& v : spec.secret_values) {
    if (!v.empty()) values.insert(v);
  }
  platform::EnvOverrides env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
    // Only what pelmo itself holds is withheld: another agent logs in with
    // its own variables (OPENAI_API_KEY, GITHUB_TOKEN) as it would when the
    // user starts it by hand.
    if (names.count(name) != 0 || values.count(value) != 0) continue;
    env.emplace(std::string(name), std::string(value));
  }
  for (const auto& [k, v] : spec.env) env[k] = v;
  return env;
}

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(ServerSpec spec, ClientOptions options) : spec_(std::move(spec)), options_(options) {}
  ~ClientImpl() override { Close(); }

  PromptReply RunPrompt(const kit::Context& ctx, const PromptRequest& req) override;
  std::string ServerName() const override { return spec_.name; }

  std::string AgentInfo() const override {
    std::lock_guard lock(state_mu_);
    if (agent_name_.empty()) return {};
    return agent_name_ + "/" + agent_version_;
  }
  bool Connected() const override {
    std::lock_guard lock(state_mu_);
    return connected_ && proc_ && !proc_->Gone() && !closed_.load();
  }
  int64_t ChildPid() const override {
    std::lock_guard lock(state_mu_);
    return proc_ && !proc_->Gone() ? static_cast<int64_t>(proc_->pid()) : 0;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::shared_ptr<jsonrpc::ChildPeer> proc;
    {
      std::lock_guard lock(state_mu_);
      proc = std::move(proc_);
    }
    if (proc) proc->Stop(options_.close_grace);
  }

 private:
  using Peer = std::shared_ptr<jsonrpc::ChildPeer>;

  std::string Prefix() const { return fmt::format("acp[{}]", spec_.name); }

  errs::Result<Peer> EnsureConnected(const kit::Context& ctx);
  errs::Error FailConnect(const Peer& proc, errs::Error err);
  // The error of a request that got no answer.
  errs::Error NoAnswer(const Peer& proc, std::string_view method, const errs::Error& err);
  errs::Result<std::string> Call(const kit::Context& ctx, const Peer& proc, std::string_view method,
                                 const json& params);
  void Install(jsonrpc::Router& router);
  json AnswerPermission(const json& params);
  void OnUpdate(const json& params);

  std::shared_ptr<Collector> Find(const std::string& session_id) {
    std::lock_guard lock(prompt_mu_);
    auto it = prompts_.find(session_id);
    return it == prompts_.end() ? nullptr : it->second;
  }

  const ServerSpec spec_;
  const ClientOptions options_;

  std::mutex connect_mu_;  // serialises start-ups
  std::atomic<bool> closed_{false};

  mutable std::mutex state_mu_;  // guards what follows
  Peer proc_;
  bool connected_ = false;
  std::string agent_name_, agent_version_;

  std::mutex prompt_mu_;  // guards prompts_
  std::map<std::string, std::shared_ptr<Collector>> prompts_;
};

void ClientImpl::Install(jsonrpc::Router& router) {
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  router.Handle("session/request_permission",
                [weak](const kit::Context&, const json& params, json& result) -> std::optional<jsonrpc::HandlerError> {
                  auto self = weak.lock();
                  result = self ? self->AnswerPermission(params) : Refusal(params.is_object() ? params.value("options", json()) : json());
                  return std::nullopt;
                });
  router.HandleNotification("session/update", [weak](const kit::Context&, const json& params) {
    if (auto self = weak.lock()) self->OnUpdate(params);
  });
  // Anything else the agent tells us has no effect here; its other requests
  // are answered -32601 by the router.
  router.HandleOtherNotifications([](const kit::Context&, const std::string&, const json&) {});
}

json ClientImpl::AnswerPermission(const json& params) {
  const json options = params.is_object() ? params.value("options", json()) : json();
  const std::string sid = StringAt(params, "sessionId");
  std::shared_ptr<Collector> c = Find(sid);
  const kit::Context bg;
  if (!c || !c->ask) {
    log::Info(bg, "acp.client.permission_refused", "server", spec_.name, "session_id", sid, "reason",
              !c ? "no prompt runs in that session" : "the calling session has no permission gate");
    return Refusal(options);
  }
  // A prompt that was cancelled answers every question "cancelled", as the
  // protocol asks of a client after session/cancel.
  if (c->ctx.Done()) return Cancelled();
  const json call = params.value("toolCall", json::object());
  PermissionQuestion q;
  q.tool_call_id = StringAt(call, "toolCallId");
  q.title = StringAt(call, "title");
  q.kind = StringAt(call, "kind");
  auto raw = call.is_object() ? call.find("rawInput") : call.end();
  q.raw_input = call.is_object() && raw != call.end() ? jsonrpc::Dump(*raw) : "{}";
  if (auto st = c->ask(c->ctx, q); !st) {
    if (c->ctx.Done()) return Cancelled();
    log::Info(bg, "acp.client.permission_refused", "server", spec_.name, "session_id", sid, "reason",
              st.error().Text());
    return Refusal(options);
  }
  // A one-time approval only: "always" would let the agent skip our gate
  // for later calls.
  if (std::string id = OptionOfKind(options, "allow_once"); !id.empty()) return Selected(id);
  return Refusal(options);
}

void ClientImpl::OnUpdate(const json& params) {
  const std::string sid = StringAt(params, "sessionId");
  if (sid.empty()) return;
  std::shared_ptr<Collector> c = Find(sid);
  if (!c) return;
  const json update = params.value("update", json());
  const std::string kind = StringAt(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json content = update.value("content", json());
    const json meta = update.value("_meta", json());
    const std::string marked = meta.is_object() ? StringAt(meta.value(kPelmoMetaKey, json()), "kind") : "";
    // A pelmo's start-up card is about its session, not an answer.
    if (marked == "startup") return;
    if (marked == "error") {
      std::string msg(textutil::TrimSpace(ExtractText(content)));
      if (std::string_view(msg).substr(0, 8) == "[error] ") msg.erase(0, 8);
      if (!msg.empty()) c->AppendError(msg);
      return;
    }
    c->AppendText(ExtractText(content));
  } else if (kind == "error") {
    if (std::string msg = StringAt(update, "message"); !msg.empty()) c->AppendError(msg);
  }
}

errs::Error ClientImpl::NoAnswer(const Peer& proc, std::string_view method, const errs::Error& err) {
  if (closed_.load()) return errs::Error::Of(kClientClosed);
  if (errs::Is(err, jsonrpc::kLineTooLong)) {
    // Dealt with like a crash: the agent goes now, the next prompt starts it again.
    proc->Stop(milliseconds(0));
    return errs::Errorf("{}: {}: agent sent a line over {}", Prefix(), method, SizeText(options_.max_line_bytes));
  }
  if (errs::Is(err, errs::kDeadlineExceeded) || errs::Is(err, errs::kCanceled)) {
    const errs::Error* cause = err.Unwrap();
    return errs::Error::Wrap(fmt::format("{}: {}", Prefix(), method), cause ? *cause : err);
  }
  if (proc->Gone() || errs::Is(err, jsonrpc::kPeerClosed) || errs::Is(err, jsonrpc::kConnectionClosed)) {
    return errs::Errorf("{}: {}: agent exited ({})", Prefix(), method, proc->ExitText(milliseconds(2000)));
  }
  const errs::Error* cause = err.Unwrap();
  return errs::Error::Wrap(fmt::format("{}: {}", Prefix(), method), cause ? *cause : err);
}

errs::Result<std::string> ClientImpl::Call(const kit::Context& ctx, const Peer& proc, std::string_view method,
                                           const json& params) {
  if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
  auto reply = proc->conn().Request(ctx, method, jsonrpc::Dump(params));
  if (!reply) return errs::Fail(NoAnswer(proc, method, reply.error()));
  if (reply->error) {
    return errs::Fail(
        errs::Errorf("{}: {}: {} (code {})", Prefix(), method, reply->error->message, reply->error->code));
  }
  return std::move(reply->result);
}

errs::Error ClientImpl::FailConnect(const Peer& proc, errs::Error err) {
  closed_.store(true);
  {
    std::lock_guard lock(state_mu_);
    proc_.reset();
  }
  proc->Stop(milliseconds(0));
  return err;
}

errs::Result<ClientImpl::Peer> ClientImpl::EnsureConnected(const kit::Context& ctx) {
  std::lock_guard connect_lock(connect_mu_);
  if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
  Peer old;
  {
    std::lock_guard lock(state_mu_);
    if (connected_ && proc_ && !proc_->Gone()) return proc_;
    old = std::move(proc_);
    connected_ = false;
  }
  if (old) {
    // The agent died since the last prompt: this prompt starts it again (once).
    log::Info(ctx, "acp.client.agent_restart", "server", spec_.name, "previous", old->ExitText(milliseconds(0)));
    old->Stop(milliseconds(0));
    old.reset();
  }

  platform::SpawnOptions so;
  so.argv.push_back(spec_.command);
  so.argv.insert(so.argv.end(), spec_.args.begin(), spec_.args.end());
  so.inherit_env = false;
  so.env_overrides = ChildEnvironment(spec_);
  jsonrpc::ConnectionOptions co;
  co.max_line_bytes = options_.max_line_bytes;
  // A permission question can wait on the user for minutes: it must not hold
  // up the updates of other prompts.
  co.requests = jsonrpc::RequestPolicy::kThreadPerRequest;
  co.answer_bad_lines = false;
  co.end_on_long_line = true;
  auto spawned = jsonrpc::ChildPeer::Spawn(std::move(so), co, [this](jsonrpc::Router& r) { Install(r); });
  if (!spawned) {
    return errs::Fail(errs::Error::Wrap(fmt::format("{}: start {}", Prefix(), spec_.command), spawned.error()));
  }
  Peer proc = std::move(*spawned);
  {
    std::lock_guard lock(state_mu_);
    if (closed_.load()) {
      proc->Stop(milliseconds(0));
      return errs::Fail(errs::Error::Of(kClientClosed));
    }
    proc_ = proc;
  }
  log::Debug(ctx, "acp.client.agent_started", "server", spec_.name, "pid", static_cast<int64_t>(proc->pid()));

  const json init = {
      {"protocolVersion", kProtocolVersion},
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}},
      {"clientInfo", {{"name", "pelmo"}, {"version", "0.1"}}},
  };
  auto [hctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
  auto r = Call(hctx, proc, "initialize", init);
  cancel();
  if (!r) return errs::Fail(FailConnect(proc, r.error()));
  const json info = Parse(*r);
  const json agent = info.is_object() ? info.value("agentInfo", json()) : json();
  std::lock_guard lock(state_mu_);
  agent_name_ = StringAt(agent, "name");
  agent_version_ = StringAt(agent, "version");
  connected_ = true;
  return proc;
}

PromptReply ClientImpl::RunPrompt(const kit::Context& ctx, const PromptRequest& req) {
  Peer proc;
  {
    auto [cctx, cancel] = kit::WithTimeout(ctx, options_.connect_timeout);
    auto connected = EnsureConnected(cctx);
    cancel();
    if (!connected) return {"", connected.error()};
    proc = std::move(*connected);
  }

  std::string sid;
  {
    auto [sctx, cancel] = kit::WithTimeout(ctx, options_.session_new_timeout);
    auto r = Call(sctx, proc, "session/new", {{"cwd", req.cwd}, {"mcpServers", json::array()}});
    cancel();
    if (!r) return {"", r.error()};
    sid = StringAt(Parse(*r), "sessionId");
    if (sid.empty()) return {"", errs::Errorf("{}: session/new returned no sessionId", Prefix())};
  }

  auto [pctx, pcancel] = kit::WithTimeout(ctx, PromptLimit(spec_));
  auto collector = std::make_shared<Collector>(options_.max_text_bytes, options_.max_error_bytes);
  collector->ctx = pctx;
  collector->ask = req.ask;
  {
    std::lock_guard lock(prompt_mu_);
    prompts_[sid] = collector;
  }
  struct Unregister {
    ClientImpl* self;
    std::string sid;
    ~Unregister() {
      std::lock_guard lock(self->prompt_mu_);
      self->prompts_.erase(sid);
    }
  } unregister{this, sid};

  // The prompt's end (its limit or the caller's cancellation) is watched on
  // a thread of its own, so the answer is still awaited after the agent is
  // asked to stop: it is what says the agent did stop.
  std::atomic<bool> finished{false};
  std::optional<errs::Error> ended;  // written by the watcher, read after it is joined
  bool stopped = false;
  auto [fctx, fcancel] = kit::WithCancel(kit::Context::Background());
  kit::Context fdone = fctx;
  {
    kit::TaskGroup watch(kit::TaskGroup::Options{.limit = 1, .name = "acp prompt watch", .starter = {}});
    auto started = watch.Start([&] {
      pctx.Wait();
      if (finished.load()) return;
      ended = pctx.Err();
      log::Info(kit::Context(), "acp.client.prompt_cancel", "server", spec_.name, "session_id", sid, "reason",
                ended ? ended->Text() : std::string());
      // Our own limit, not the user: a pelmo agent reads the reason from
      // the extension field and says so in its answer instead of blaming
      // the user; other agents ignore the field.
      json cancel_params = {{"sessionId", sid}};
      if (ended && errs::Is(*ended, errs::kDeadlineExceeded)) {
        cancel_params["_meta"] = {{kPelmoMetaKey, {{"reason", "time_limit"}}}};
      }
      (void)proc->conn().Notify("session/cancel", cancel_params);
      if (fdone.WaitFor(options_.cancel_grace)) return;
      // It did not stop: it must not go on working after we reported failure.
      stopped = true;
      log::Warn(kit::Context(), "acp.client.agent_ended", "server", spec_.name, "session_id", sid, "reason",
                "no answer after session/cancel");
      proc->Stop(milliseconds(0));
    });
    if (!started) {
      pcancel();
      return {"", errs::Error::Wrap(fmt::format("{}: session/prompt", Prefix()), started.error())};
    }
    const json params = {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", req.text}}})}};
    auto reply = proc->conn().Request(kit::Context::Background(), "session/prompt", jsonrpc::Dump(params));
    finished.store(true);
    fcancel();
    pcancel();
    watch.Wait(kit::Context::Background());

    // Updates sent before the answer may still wait for their handler.
    {
      auto [dctx, dcancel] = kit::WithTimeout(kit::Context::Background(), options_.drain_limit);
      (void)proc->conn().Drain(dctx);
      dcancel();
    }
    auto [text, errors, dropped] = collector->Snapshot();
    if (dropped > 0) {
      log::Info(kit::Context(), "acp.client.output_capped", "server", spec_.name, "session_id", sid, "dropped_bytes",
                static_cast<int64_t>(dropped));
    }
    auto out = [dropped = dropped](std::string t, std::optional<errs::Error> e) {
      return PromptReply{std::move(t), std::move(e), dropped};
    };
    if (ended) {
      std::string why = ended->Text();
      if (stopped) why += " (the agent did not stop after session/cancel and was ended)";
      return out(text, errs::Errorf("{}: session/prompt: {}", Prefix(), why));
    }
    if (!reply) return out(text, NoAnswer(proc, "session/prompt", reply.error()));
    if (reply->error) {
      return out(text, errs::Errorf("{}: session/prompt: {} (code {})", Prefix(), reply->error->message,
                                    reply->error->code));
    }
    if (!text.empty() || errors.empty()) return out(text, std::nullopt);
    return out("", errs::Errorf("{}: backend reported error(s): {}", Prefix(), errors));
  }
}

}  // namespace

std::string DroppedMarker(uint64_t bytes) {
  return fmt::format("\n\n[... {} bytes of the agent's messages left out ...]\n\n", bytes);
}

ServerSpec ServerSpec::FromConfig(const config::ACPServerConfig& entry, const config::Config& cfg) {
  ServerSpec s;
  s.name = entry.name;
  s.command = entry.command;
  s.args = entry.args;
  s.env = entry.env;
  s.timeout_seconds = entry.timeout_seconds;
  s.withheld_names = {kAPIKeyVariable};
  s.secret_values = config::SecretValuesOf(cfg);
  return s;
}

std::chrono::seconds PromptLimit(const ServerSpec& spec) {
  return spec.timeout_seconds > 0 ? std::chrono::seconds(spec.timeout_seconds) : std::chrono::seconds(600);
}

std::shared_ptr<Client> NewLazy(const ServerSpec& spec, const ClientOptions& options) {
  platform::IgnoreWriteSignals();
  return std::make_shared<ClientImpl>(spec, options);
}

}  // namespace pelmo::acpclient
