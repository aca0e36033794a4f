#include "pkg/acp/session_methods.h"
#include "pkg/acp/wire.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/dashboard_provider.h"
#include "pkg/acp/options.h"
#include "pkg/acp/sessions.h"
#include "pkg/acp/summary.h"
#include "pkg/acp/timed.h"
#include "pkg/agent/agent.h"
#include "pkg/compose/bundle.h"
#include "pkg/config/config.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/schedcmd/schedcmd.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/session/session.h"
#include "pkg/slash/slash.h"
#include "pkg/slash/memory_cmds.h"
#include "pkg/textutil/quote.h"

namespace pelmo::acp {

using json = nlohmann::json;
using jsonkit::StringMember;
using HandlerResult = std::optional<jsonrpc::HandlerError>;

namespace {

HandlerResult Fail(int code, std::string message) {
  return jsonrpc::HandlerError{jsonrpc::RpcError{code, std::move(message), ""}, false};
}
HandlerResult Fail(std::string message) { return Fail(jsonrpc::kInternalError, std::move(message)); }

// A request that names a session this server does not hold: answered with
// our code, and the connection and every other session go on.
HandlerResult UnknownSession(const std::string& id, const char* method) {
  return Fail(kUnknownSessionCode, fmt::format("unknown session {} ({})", textutil::Quote(id), method));
}

std::string AgentMode(const std::shared_ptr<Session>& s) {
  auto rt = s->RuntimeSnapshot();
  return rt.agent ? rt.agent->CurrentModelSelection().mode : std::string();
}

std::string CurrentModelRef(const Core& core, const Runtime& rt) {
  if (!rt.agent) return {};
  auto sel = rt.agent->CurrentModelSelection();
  return DisplayModelRef(core.config(), sel.provider, sel.model);
}

std::string ShownMode(const std::shared_ptr<Session>& s) { return DisplayedMode(AgentMode(s), s->PermMode()); }

json CurrentConfigOptions(const Core& core, const std::shared_ptr<Session>& s) {
  auto rt = s->RuntimeSnapshot();
  std::string effort = rt.agent ? rt.agent->Effort() : std::string();
  return BuildConfigOptions(core.config(), CurrentModelRef(core, rt), ShownMode(s), effort);
}

void SendConfigOptions(Core& core, const std::shared_ptr<Session>& s) {
  core.SendUpdate(s->id(), wire::ConfigOptionUpdate(CurrentConfigOptions(core, s)));
}

void SendCurrentMode(Core& core, const std::shared_ptr<Session>& s) {
  core.SendUpdate(s->id(), wire::CurrentModeUpdate(ShownMode(s)));
}

void SendAvailableCommands(Core& core, const std::string& id) {
  core.SendUpdate(id, wire::AvailableCommandsUpdate(AvailableCommandsJSON()));
}

// stop_reason: empty for a mid-turn figure, else the stop reason of the turn
// (or start-up summary) this usage closes.
void SendUsage(Core& core, const std::string& id, const std::shared_ptr<agent::Agent>& a,
               const std::string& stop_reason = {}) {
  if (!a) return;
  core.SendUpdate(id, wire::UsageUpdate(a->Stats().est_tokens, a->ContextWindow(), stop_reason));
}

void SendText(Core& core, const std::string& id, const std::string& text) {
  core.SendUpdate(id, wire::TextChunk(wire::kAgentMessageChunk, text));
}

SummaryInput SummaryFor(const Core& core, const Runtime& rt) {
  SummaryInput in;
  const config::Config& cfg = core.config();
  auto sel = rt.agent->CurrentModelSelection();
  in.main_model = sel.model;
  in.classifier_model = cfg.compression.classifier_model;
  in.summary_model = cfg.summary_model.model;
  in.extractor_model = cfg.memory.extractor_model;
  in.vision_model = cfg.vision_model.model;
  in.effort = rt.agent->Effort();
  in.show_tools = rt.agent->ShowTools();
  in.show_think = rt.agent->ShowThink();
  in.context_window = rt.agent->ContextWindow();
  agent::AutoCompactStatus ac = rt.agent->GetAutoCompactStatus();
  in.auto_compact_spec = ac.spec;
  in.auto_compact_threshold = ac.threshold_tokens;
  in.last_input_tokens = ac.last_input_tokens;
  if (rt.bundle) {
    for (const auto& c : rt.bundle->mcp_clients) {
      if (!c || !c->Connected()) continue;
      in.mcp.push_back({c->ServerName(), static_cast<int64_t>(c->Tools().size())});
    }
    for (const auto& f : rt.bundle->mcp_failed_servers) in.mcp_failed.push_back({f.name, f.error});
  }
  return in;
}

// The updates a session gets once it is open: the commands, the options and
// the start-up summary followed by the usage of its history.
void SendStartupUpdates(Core& core, const std::shared_ptr<Session>& s) {
  SendAvailableCommands(core, s->id());
  SendConfigOptions(core, s);
  auto rt = s->RuntimeSnapshot();
  if (!rt.agent) return;
  SummaryInput in = SummaryFor(core, rt);
  if (auto sched = s->scheduler()) in.pending_tasks = PendingTasksForSession(sched->List(), s->id());
  json summary = wire::TextChunk(wire::kAgentMessageChunk, BuildStartupSummary(in));
  // Marked, so that a pelmo delegating a prompt to this one leaves the card
  // out of the agent's answer.
  summary["_meta"] = {{kMetaKey, {{"kind", "startup"}}}};
  core.SendUpdate(s->id(), summary);
  // No stop reason here: no turn ran, and editors read a usage update with
  // one as the end of a prompt turn.
  SendUsage(core, s->id(), rt.agent);
}

void StartDelayedUpdates(Core& core, const std::shared_ptr<Session>& s) {
  auto delay = core.options().startup_updates_delay;
  std::weak_ptr<Session> weak = s;
  core.Go([&core, weak, delay] {
    std::this_thread::sleep_for(delay);
    auto live = weak.lock();
    if (live && !live->Closed()) live->RunStartupOnce([&] { SendStartupUpdates(core, live); });
  });
}

// A new agent for the session over the registry and bundle it already has.
// agent_session_id: the saved session the agent works on (the ACP id, or a
// fork's); skip_load: start empty instead of resuming that saved session.
// The new agent takes the place of the runtime's (compose::SessionSpec::replaces).
errs::Result<compose::Session> NewAgentFor(Core& core, const std::shared_ptr<Session>& s, const Runtime& base,
                                           const agent::ModelSelection& sel, const std::string& agent_session_id,
                                           bool skip_load) {
  auto made = core.BuildAgentOver(s, base, sel.provider, sel.model, sel.mode, agent_session_id, skip_load);
  if (!made) return errs::Fail(errs::Error::Wrap("rebuild agent", made.error()));
  return std::move(*made);
}

// What building a session's agent had to tell the user, as error chunks.
void SendNotes(Core& core, const std::string& session_id, const std::vector<std::string>& notes) {
  for (const auto& note : notes) core.SendUpdate(session_id, wire::ErrorChunk("\n" + note + "\n", kMetaKey));
}

// Puts a new agent in place of the session's current one (same bundle) and
// closes the old agent. REQUIRES: the session's turn lock is held.
void InstallAgent(Core& core, const std::shared_ptr<Session>& s, compose::Session next) {
  Runtime rt = s->RuntimeSnapshot();
  std::shared_ptr<agent::Agent> old = rt.agent;
  rt.agent = std::move(next.agent);
  rt.agent->PersistSession();
  s->ReplaceRuntime(rt);
  SendNotes(core, s->id(), next.notes);
  if (old) {
    auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), core.options().close_wait);
    old->Close(ctx);
    cancel();
  }
}

// Rebuilds the session's agent in another agent mode. The conversation goes
// on: the old agent saves it and the new one resumes it, so a mode switch
// never erases what the user and the model said.
errs::Status RebuildInMode(Core& core, const std::shared_ptr<Session>& s, const std::string& mode) {
  Runtime rt = s->RuntimeSnapshot();
  if (!rt.agent) return errs::Fail("session has no agent");
  rt.agent->PersistSession();
  agent::ModelSelection sel = rt.agent->CurrentModelSelection();
  sel.mode = mode;
  auto next = NewAgentFor(core, s, rt, sel, rt.agent->SessionID(), false);
  if (!next) return errs::Fail(next.error());
  InstallAgent(core, s, std::move(*next));
  return {};
}

// REQUIRES: the session's turn lock is held.
errs::Status SetSessionMode(Core& core, const std::shared_ptr<Session>& s, const std::string& mode_id) {
  auto change = ResolveModeChange(mode_id);
  if (!change) return errs::Fail(change.error());
  if (!change->perm_mode.empty()) s->SetPermMode(change->perm_mode);
  if (AgentMode(s) == change->agent_mode) return {};
  return RebuildInMode(core, s, change->agent_mode);
}

// REQUIRES: the session's turn lock is held.
errs::Status SetSessionModel(Core& core, const std::shared_ptr<Session>& s, const std::string& text) {
  auto rt = s->RuntimeSnapshot();
  if (!rt.agent) return errs::Fail("session has no agent");
  auto sel = rt.agent->CurrentModelSelection();
  auto change = ResolveModelChange(core.config(), text, sel.provider, sel.model);
  if (!change) return errs::Fail(change.error());
  if (change->unchanged) return {};
  if (!change->provider.empty()) {
    rt.agent->SetModelProvider(change->provider, change->model);
  } else {
    rt.agent->SetModel(change->model);
  }
  rt.agent->PersistSession();
  return {};
}

errs::Status SetSessionEffort(const std::shared_ptr<Session>& s, const std::string& text) {
  if (!ValidEffortLevel(text)) return errs::Fail(InvalidEffortMessage(text));
  auto rt = s->RuntimeSnapshot();
  if (!rt.agent) return errs::Fail("session has no agent");
  rt.agent->SetEffort(text);
  return {};
}

// ---- session/load ----

HandlerResult HandleLoad(Core& core, const kit::Context& ctx, const json& params, json& result) {
  if (!params.is_null() && !params.is_object()) return Fail("parse params: params must be an object");
  std::string id = StringMember(params, "sessionId");
  if (id.empty()) return Fail("sessionId required");
  std::string cwd = StringMember(params, "cwd");
  if (cwd.empty()) {
    cwd = core.cwd();
  } else if (auto bad = CheckSessionCwd(cwd); !bad) {
    return Fail(jsonrpc::kInvalidParams, bad.error().Text());
  }
  if (auto bad = session::CheckID(id); !bad) {
    return Fail(fmt::format("session {} load failed: {}", textutil::Quote(id), bad.error().Text()));
  }

  // Whether there is anything to load is answered from the store alone,
  // before any tool server or agent is started for it.
  auto store = slash::OpenSessionStore();
  session::Meta meta;
  auto loaded = store->Load(cwd, id);
  if (loaded) {
    meta = loaded->meta;
  } else if (session::IsNotExist(loaded.error()) && store->IsKnown(cwd, id)) {
    meta.session_id = id;
    meta.cwd = cwd;
    meta.created_at = meta.updated_at = std::chrono::system_clock::now();
  } else if (session::IsNotExist(loaded.error())) {
    return Fail(kUnknownSessionCode,
                fmt::format("session {} not found under cwd {} (use session/list to see saved sessions, or "
                            "session/new to start a fresh one)",
                            textutil::Quote(id), textutil::Quote(cwd)));
  } else {
    return Fail(fmt::format("session {} load failed: {}", textutil::Quote(id), loaded.error().Text()));
  }

  // One writer per session: a session another process has open (a terminal
  // REPL, another editor) is refused before anything is built for it, and
  // the connection stays open for another choice. Held from here, nobody
  // gets in before the agent holds it itself.
  auto claim = store->ClaimWriter(cwd, id);
  if (claim && claim->held_elsewhere) {
    jsonrpc::RpcError err{jsonrpc::kInternalError, session::HeldElsewhereRefusal(id, *claim->held_elsewhere), ""};
    json data = {{"sessionId", id}};
    if (claim->held_elsewhere->pid > 0) data["pid"] = claim->held_elsewhere->pid;
    err.data = data.dump();
    return jsonrpc::HandlerError{std::move(err), false};
  }

  const config::Config& cfg = core.config();
  config::SessionModel model = config::ResolveSessionModel(cfg, meta.provider, meta.model);
  if (model.fell_back) {
    log::Info(ctx, "acp.session.model_fell_back", "session_id", id, "saved_provider", meta.provider, "saved_model",
              meta.model, "using_provider", model.provider, "using_model", model.model);
  }
  std::string mode = !meta.mode.empty() ? meta.mode : cfg.agent.default_mode;
  if (mode.empty()) mode = "primary";

  // A live record of the same id is closed first: its running turn is
  // cancelled and its last save lands before the new agent reads the file,
  // so nothing of the old record can overwrite the session afterwards. What
  // it could not save the new agent takes from it, not from the file.
  std::shared_ptr<agent::Agent> previous;
  if (auto live = core.FindSession(id)) previous = live->RuntimeSnapshot().agent;
  core.CloseSession(id);

  auto s = std::make_shared<Session>(id, cwd);
  RuntimeSpec spec;
  spec.cwd = cwd;
  spec.provider = model.provider;
  spec.model = model.model;
  spec.mode = mode;
  spec.skip_session_load = false;
  spec.replaces = std::move(previous);
  auto rt = core.BuildRuntime(s, spec);
  if (!rt) {
    log::Warn(ctx, "acp.session.load_failed", "session_id", id, "err", rt.error().Text());
    return Fail(rt.error().Text());
  }
  std::shared_ptr<agent::Agent> a = rt->agent;
  std::shared_ptr<compose::DefaultBundle> bundle = rt->bundle;
  const std::vector<std::string> notes = std::exchange(rt->notes, {});
  s->ReplaceRuntime(std::move(*rt));
  if (core.timed) core.timed->Attach(s);
  core.AddSession(s);

  // The protocol has the agent replay the conversation before it answers.
  for (const auto& u : ReplayUpdates(a->Messages(), a->ShowTools(), a->ShowThink(), &a->ToolRegistry()))
    core.SendUpdate(id, u);
  // Then what the conversation shown lacks, or may lack on disk.
  SendNotes(core, id, notes);

  std::string model_ref = DisplayModelRef(cfg, model.provider, model.model);
  result = {
      {"sessionId", id},
      {"availableCommands", AvailableCommandsJSON()},
      {"modes", ModesState(mode)},
      {"configOptions", BuildConfigOptions(cfg, model_ref, mode, a->Effort())},
      {"messageCount", a->MessageCount()},
      {"meta", LoadedMeta(meta, model.provider, model.model, mode)},
  };
  StartDelayedUpdates(core, s);
  return std::nullopt;
}

// ---- session/set_mode, set_model, set_config_option ----

struct Target {
  std::shared_ptr<Session> session;
  HandlerResult error;
};

Target FindTarget(Core& core, const json& params, const char* method) {
  if (!params.is_object()) return {nullptr, Fail("parse params: params must be an object")};
  std::string id = StringMember(params, "sessionId");
  if (id.empty()) return {nullptr, Fail("sessionId required")};
  auto s = core.FindSession(id);
  if (!s || s->Closed()) return {nullptr, UnknownSession(id, method)};
  return {s, std::nullopt};
}

HandlerResult HandleSetMode(Core& core, const json& params, json& result) {
  Target t = FindTarget(core, params, "set_mode");
  if (t.error) return t.error;
  std::string mode = StringMember(params, "modeId");
  if (mode.empty()) return Fail("modeId required");
  {
    std::lock_guard turn(t.session->turn_mu());
    if (auto st = SetSessionMode(core, t.session, mode); !st) return Fail(st.error().Text());
  }
  SendCurrentMode(core, t.session);
  SendConfigOptions(core, t.session);
  result = json::object();
  return std::nullopt;
}

HandlerResult HandleSetModel(Core& core, const json& params, json& result) {
  Target t = FindTarget(core, params, "set_model");
  if (t.error) return t.error;
  std::string model = StringMember(params, "modelId");
  if (model.empty()) model = StringMember(params, "model");
  if (model.empty()) return Fail("modelId required");
  {
    std::lock_guard turn(t.session->turn_mu());
    if (auto st = SetSessionModel(core, t.session, model); !st) return Fail(st.error().Text());
  }
  json options = CurrentConfigOptions(core, t.session);
  core.SendUpdate(t.session->id(), wire::ConfigOptionUpdate(options));
  result = {{"configOptions", options}, {"currentModel", CurrentModelRef(core, t.session->RuntimeSnapshot())}};
  return std::nullopt;
}

HandlerResult HandleSetConfigOption(Core& core, const json& params, json& result) {
  Target t = FindTarget(core, params, "set_config_option");
  if (t.error) return t.error;
  std::string id = StringMember(params, "configId");
  if (id.empty()) return Fail("configId required");
  if (params.contains("value") && !params["value"].is_string()) {
    return Fail(fmt::format("configId {} takes a text value", textutil::Quote(id)));
  }
  std::string value = StringMember(params, "value");
  bool mode_changed = false;
  {
    std::lock_guard turn(t.session->turn_mu());
    errs::Status st;
    if (id == "model") {
      st = SetSessionModel(core, t.session, value);
    } else if (id == "reasoning_effort") {
      st = SetSessionEffort(t.session, value);
    } else if (id == "mode") {
      st = SetSessionMode(core, t.session, value);
      mode_changed = true;
    } else {
      return Fail(fmt::format("unknown configId {} (supported: model, mode, reasoning_effort)", textutil::Quote(id)));
    }
    if (!st) return Fail(st.error().Text());
  }
  if (mode_changed) SendCurrentMode(core, t.session);
  json options = CurrentConfigOptions(core, t.session);
  core.SendUpdate(t.session->id(), wire::ConfigOptionUpdate(options));
  result = {{"configOptions", options}};
  return std::nullopt;
}

// ---- Slash commands ----

std::vector<slash::MCPServerInfo> MCPInfoOf(const std::shared_ptr<compose::DefaultBundle>& bundle) {
  std::vector<slash::MCPServerInfo> out;
  if (!bundle) return out;
  for (const auto& c : bundle->mcp_clients) {
    if (!c) continue;
    slash::MCPServerInfo info{c->ServerName(), c->ServerVersion(), {}};
    for (const auto& tool : c->Tools()) info.tools.push_back(tool.name);
    out.push_back(std::move(info));
  }
  return out;
}

struct RebuildOutcome {
  std::string note;  // an extra line for the answer; empty for none
};

// Carries out a "rebuild" answer. /new and /clear first keep the earlier
// conversation as a saved copy (a new session id, listed by session/list),
// then start empty under the session's own id; a mode switch keeps the
// conversation; /fork, /resume and /load continue the named saved session.
// REQUIRES: the session's turn lock is held.
errs::Result<RebuildOutcome> ApplyRebuild(Core& core, const std::shared_ptr<Session>& s, const std::string& name,
                                          const slash::Result& r) {
  Runtime rt = s->RuntimeSnapshot();
  if (!rt.agent) return errs::Fail("session has no agent");
  RebuildOutcome out;
  agent::ModelSelection sel = rt.agent->CurrentModelSelection();
  if (!r.model.empty()) sel.model = r.model;
  std::string perm;
  if (!r.mode.empty()) {
    if (r.mode == "primary-bypass") {
      sel.mode = "primary";
      perm = kPermBypass;
    } else {
      sel.mode = r.mode;
      if (r.mode == "primary") perm = kPermDefault;
    }
  }
  std::string target_id = s->id();
  bool skip_load = false;
  if (!r.session_id.empty()) {
    target_id = r.session_id;
  } else if (name == "/new" || name == "/clear") {
    skip_load = true;
    if (rt.agent->MessageCount() > 0) {
      auto kept = rt.agent->ForkSession();
      if (!kept) return errs::Fail(errs::Error::Wrap("keep the earlier conversation", kept.error()));
      out.note = fmt::format("[note] 之前的对话已另存为会话 {}（session/load 可找回）", *kept);
    }
  } else {
    // A mode switch: the new agent resumes what the old one saved.
    target_id = rt.agent->SessionID();
    rt.agent->PersistSession();
  }
  auto next = NewAgentFor(core, s, rt, sel, target_id, skip_load);
  if (!next) return errs::Fail(next.error());
  if (!perm.empty()) s->SetPermMode(perm);
  InstallAgent(core, s, std::move(*next));
  return out;
}

json RunSlash(Core& core, const kit::Context& ctx, const std::shared_ptr<Session>& s, const std::string& name,
              const std::string& arg) {
  kit::Context cmd_ctx = ctx;
  kit::CancelFunc cancel;
  if (slash::IsInterruptible(name, arg)) {
    auto [c, fn] = kit::WithCancel(ctx);
    cmd_ctx = c;
    cancel = fn;
    s->SetPromptCancel(cancel);
  }
  Runtime rt = s->RuntimeSnapshot();
  slash::Handler h;
  h.agent = rt.agent;
  h.cfg = core.shared_config();
  h.sessions = rt.store ? rt.store : slash::OpenSessionStore();
  if (rt.bundle) h.bg_tasks = rt.bundle->bg_tasks;
  h.cwd = s->cwd();
  h.ctx = cmd_ctx;
  h.session_key = s->id();
  h.default_mode = ShownMode(s);
  // The session's own project's timed prompts, never another folder's.
  h.scheduler = s->scheduler();
  if (h.scheduler) schedcmd::Install(h.services, h.scheduler);
  if (!h.services.dashboard) {
    h.services.dashboard = [](const slash::Handler&, const std::string& a) {
      slash::Result out;
      out.output = dashboard::HandleCommand(dashboard::Global(), a);
      return out;
    };
  }
  auto bundle = rt.bundle;
  // The context-management commands (/compact, /classify, /auto-compact,
  // /keep-recent) and /stop's end of the session's background jobs work on
  // the session's own agent, as in the terminal.
  if (rt.agent) {
    slash::BindAgentServices(h.services, rt.agent, bundle ? bundle->mcp_clients
                                                          : std::vector<std::shared_ptr<mcp::Client>>{});
  }
  h.services.mcp_info = [bundle] { return MCPInfoOf(bundle); };
  auto agent_mem = rt.agent ? rt.agent->MemoryServices() : nullptr;
  slash::BindMemoryServices(h.services, agent_mem ? agent_mem : bundle ? bundle->memory_services : nullptr);
  slash::Result r = h.Handle(name, arg);
  if (cancel) {
    cancel();
    s->ClearPromptCancel();
  }

  std::string output = r.output;
  bool failed = false;
  switch (r.action) {
    case slash::Action::kInterrupt: {
      s->CancelActiveTurns();
      if (core.timed) core.timed->CancelPendingWakeups(s->id());
      int killed = rt.agent ? rt.agent->KillAllBgTasks(kit::Context::Background()) : 0;
      if (killed > 0) output += fmt::format("\n  · 已终止 {} 个在跑的后台任务（防止它们完成后又自动唤醒续命）", killed);
      break;
    }
    case slash::Action::kSwitchModel:
      if (!r.model.empty() && rt.agent) {
        std::string provider = r.provider.empty() ? core.config().ProviderForModel(r.model) : r.provider;
        if (!provider.empty()) {
          rt.agent->SetModelProvider(provider, r.model);
        } else {
          rt.agent->SetModel(r.model);
        }
        rt.agent->PersistSession();
      }
      break;
    case slash::Action::kRebuild: {
      auto done = ApplyRebuild(core, s, name, r);
      if (!done) {
        // The command's own "[ok]" would claim a change that did not happen.
        output = "[error] " + done.error().Text();
        failed = true;
      } else {
        if (name == "/new") output += "\n\n[note] ACP 下新建退化为清空会话，ID 不变。";
        if (!done->note.empty()) output += "\n" + done->note;
      }
      break;
    }
    case slash::Action::kExit:
    case slash::Action::kNone:
      break;
  }

  // The answer goes out only now, after the action it reports on.
  if (!output.empty()) SendText(core, s->id(), output + "\n");
  // The editor learns from this where the widget is (or that it is gone).
  if (name == "/dashboard") NotifyWidget(core, s->id());
  rt = s->RuntimeSnapshot();
  if (name == "/undo" || name == "/compact" || name == "/classify") SendUsage(core, s->id(), rt.agent);
  if (!failed && (r.action == slash::Action::kSwitchModel || r.action == slash::Action::kRebuild)) {
    SendAvailableCommands(core, s->id());
    SendConfigOptions(core, s);
    if (r.action == slash::Action::kRebuild) SendCurrentMode(core, s);
  } else if (name == "/effort" && r.output.rfind("[ok]", 0) == 0) {
    // The editor shows the effort as a configuration option: keep it current.
    SendConfigOptions(core, s);
  }
  // "user_exit" of the command set is not one of the protocol's stop
  // reasons: the turn simply ended; the session stays open. The closing
  // usage carries the same stop reason as the reply.
  SendUsage(core, s->id(), rt.agent, "end_turn");
  json reply = {{"stopReason", "end_turn"}};
  if (r.action == slash::Action::kExit) reply["_meta"] = {{kMetaKey, {{"action", "exit"}}}};
  return reply;
}

}  // namespace

void InstallSessionExtras(Core& core) {
  core.decorate_new_session = [&core](const std::shared_ptr<Session>& s, json& reply) {
    reply["availableCommands"] = AvailableCommandsJSON();
    std::string mode = reply.contains("modes") ? reply["modes"].value("currentModeId", std::string()) : std::string();
    if (mode.empty()) mode = ShownMode(s);
    auto rt = s->RuntimeSnapshot();
    std::string effort = rt.agent ? rt.agent->Effort() : std::string();
    const auto& cfg = core.config();
    reply["configOptions"] =
        BuildConfigOptions(cfg, DisplayModelRef(cfg, cfg.agent.default_provider, cfg.agent.default_model), mode, effort);
  };
  core.after_new_session = [&core](const std::shared_ptr<Session>& s) { SendStartupUpdates(core, s); };

  core.slash = [&core](const kit::Context& ctx, const std::shared_ptr<Session>& s,
                       const std::string& text) -> std::optional<errs::Result<json>> {
    slash::ParsedLine p = slash::Parse(text);
    if (!p.is_command) return std::nullopt;
    if (IsInterruptingSlash(p.name, p.arg)) return errs::Result<json>(RunSlash(core, ctx, s, p.name, p.arg));
    std::lock_guard turn(s->turn_mu());
    if (s->Closed()) return errs::Result<json>(json{{"stopReason", "cancelled"}});
    return errs::Result<json>(RunSlash(core, ctx, s, p.name, p.arg));
  };

  core.Handle("session/load", [&core](const kit::Context& ctx, const json& params, json& result) {
    return HandleLoad(core, ctx, params, result);
  });

  core.Handle("session/list", [&core](const kit::Context&, const json& params, json& result) -> HandlerResult {
    // Parameters that do not decode list the server's own directory.
    std::string cwd = StringMember(params, "cwd");
    if (cwd.empty()) cwd = core.cwd();
    // The store alone: listing must not start tool servers or a daemon.
    auto store = slash::OpenSessionStore();
    auto list = store->List(cwd);
    if (!list) return Fail(fmt::format("list sessions under {}: {}", textutil::Quote(cwd), list.error().Text()));
    result = SessionListResult(*list, cwd);
    return std::nullopt;
  });

  auto cancel = [&core](const json& params) {
    std::string id = StringMember(params, "sessionId");
    // A client of ours that cancels for its own reason (its time limit)
    // says so in the protocol's extension field; anything else is the user.
    agent::StopCause why = agent::StopCause::kUser;
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
      if (auto ours = meta->find("pelmo"); ours != meta->end() && ours->is_object()) {
        why = agent::StopCauseFromName(StringMember(*ours, "reason"));
      }
    }
    if (auto s = core.FindSession(id)) s->CancelActiveTurns(why);
  };
  // Clients send it as a notification (the protocol's form) or as a
  // request; a request is answered, also for an id no session has.
  core.HandleNotification("session/cancel", [cancel](const kit::Context&, const json& params) { cancel(params); });
  core.Handle("session/cancel", [cancel](const kit::Context&, const json& params, json& result) -> HandlerResult {
    cancel(params);
    result = json{{"ok", true}};
    return std::nullopt;
  });

  core.Handle("session/set_mode", [&core](const kit::Context&, const json& params, json& result) {
    return HandleSetMode(core, params, result);
  });
  core.Handle("session/set_model", [&core](const kit::Context&, const json& params, json& result) {
    return HandleSetModel(core, params, result);
  });
  core.Handle("session/set_config_option", [&core](const kit::Context&, const json& params, json& result) {
    return HandleSetConfigOption(core, params, result);
  });
}

}  // namespace pelmo::acp
