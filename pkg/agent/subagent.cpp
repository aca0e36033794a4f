// The sub-agent runner (subagent.h): builds a child agent, runs its one turn,
// collects its text, forwards its activity to the parent's running turn, and
// moves it into the background-task registry when asked to or when it
// outlives the foreground time limit.
//
// Threads of one run: the pump (reads the child's channel to its end), and
// for background or promoted runs one more that waits for the pump and
// records the outcome in the registry. All of them are tasks of the parent's
// sub_tasks_, and the child's context derives from that group's context, so
// the parent's Close cancels every child and waits for these threads. The
// caller's context is watched with a callback, not a thread.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/agent/event_sink.h"
#include "pkg/agent/subagent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/log/log.h"
#include "pkg/pins/pins.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/pin_slots.h"
#include "pkg/tools/builtin/plan_tools.h"

namespace pelmo::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kTaskToolName[] = "task";
constexpr char kViewDetailName[] = "view_detail";
constexpr char kScratchName[] = "scratch";
constexpr char kPromotedCommand[] = "[sub-agent \xC2\xB7 promoted on timeout]";

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errs::Error CanceledError() { return errs::Error::Of(errs::kCanceled); }

// The terminal sub-agent logs into hosts for the user without the user
// watching each step. pty_open and pty_send already refuse to switch SSH
// host key checking off; the same must hold for its one-shot commands and
// the files it writes (an ssh config with "StrictHostKeyChecking no"), or an
// unknown key would be accepted blind through bash instead.
constexpr char kTerminalSubAgentKind[] = "auto";
constexpr const char* kHostKeyGuarded[] = {"bash", "write_file", "pty_send"};

// The first string value anywhere in the input that switches host key
// checking off, or empty. Input that is not JSON is looked at whole.
// A command that changes known_hosts trusts (or forgets) host keys without
// ssh ever asking: "ssh-keyscan h >> ~/.ssh/known_hosts", "ssh-keygen -R h",
// a redirect, tee, sed -i, rm, mv or cp onto the file. Reading it, or
// comparing fingerprints with ssh-keyscan | ssh-keygen -lf -, stays allowed.
std::string KnownHostsEdit(std::string_view text) {
  const size_t at = text.find("known_hosts");
  if (at == std::string_view::npos) return "";
  if (text.find("ssh-keygen -R") != std::string_view::npos) return "ssh-keygen -R";
  for (std::string_view writer : {">", "tee ", "sed -i", "rm ", "mv ", "cp ", "dd "}) {
    const size_t w = text.find(writer);
    if (w != std::string_view::npos && w < at) return "writes known_hosts";
  }
  return "";
}

std::string HostKeyBypassIn(std::string_view text) {
  if (auto bad = ptytools::HostKeyCheckBypass(text); !bad.empty()) return bad;
  return KnownHostsEdit(text);
}

std::string FindHostKeyBypass(const nlohmann::json& v) {
  if (v.is_string()) return HostKeyBypassIn(v.get_ref<const std::string&>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto bad = FindHostKeyBypass(item); !bad.empty()) return bad;
    }
  }
  return "";
}

// The fingerprint ssh shows in the host key question at the end of a
// session's output ("SHA256:..." or "MD5:..."), or empty when the session is
// not asking that question.
std::string PendingHostKeyFingerprint(const tools::ExecEnv& env, const std::string& session_id) {
  if (!env.pty_sessions_get || textutil::TrimSpace(session_id).empty()) return "";
  auto manager = env.pty_sessions_get();
  if (!manager) return "";
  auto session = manager->Get(session_id);
  if (!session || (*session)->owner() != env.session_id) return "";
  const std::string tail = (*session)->ReadTail(12);
  const std::string lower = textutil::ToLowerASCII(tail);
  if (lower.find("continue connecting") == std::string::npos) return "";
  for (const char* scheme : {"SHA256:", "MD5:"}) {
    const size_t at = tail.rfind(scheme);
    if (at == std::string::npos) continue;
    size_t end = at + std::string_view(scheme).size();
    while (end < tail.size() && (std::isalnum(static_cast<unsigned char>(tail[end])) || tail[end] == '+' ||
                                 tail[end] == '/' || tail[end] == ':')) {
      ++end;
    }
    return tail.substr(at, end - at);
  }
  return "?";
}

class HostKeyGuardTool final : public tools::Tool,
                               public tools::HasSafety,
                               public tools::HiddenTool,
                               public tools::InputMasker {
 public:
  HostKeyGuardTool(std::shared_ptr<tools::Tool> inner, std::string task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  std::string Description() const override { return inner_->Description(); }
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view input, tools::ExecEnv& env) override {
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    std::string bad = parsed.is_discarded() ? HostKeyBypassIn(input) : FindHostKeyBypass(parsed);
    if (bad.empty() && parsed.is_object() && parsed.contains("path") && parsed["path"].is_string() &&
        parsed["path"].get_ref<const std::string&>().ends_with("known_hosts") && inner_->Name() == "write_file") {
      bad = "writes known_hosts";
    }
    if (!bad.empty()) {
      return tools::ErrorResult(fmt::format(
          "refused: this switches SSH host key checking off ({}). An unknown host key is confirmed by its "
          "fingerprint, not skipped: open the login with pty_open without that option and compare the fingerprint "
          "ssh shows with the one the task gives; without one, report the fingerprint and stop.",
          bad));
    }
    if (auto refusal = RefuseBlindTrust(parsed, env)) return *refusal;
    return inner_->Execute(ctx, input, env);
  }
  std::string InputSchema() const override { return inner_->InputSchema(); }
  std::vector<std::string> Modes() const override { return inner_->Modes(); }
  std::string Name() const override { return inner_->Name(); }
  tools::ToolFacts Facts() const override { return inner_->Facts(); }
  tools::Safety GetSafety() const override { return tools::SafetyOf(inner_.get()); }
  bool HiddenInListing() const override {
    const auto* hidden = dynamic_cast<const tools::HiddenTool*>(inner_.get());
    return hidden && hidden->HiddenInListing();
  }
  std::optional<std::string> MaskInput(std::string_view input, tools::ExecEnv& env) const override {
    const auto* masker = dynamic_cast<const tools::InputMasker*>(inner_.get());
    return masker ? masker->MaskInput(input, env) : std::nullopt;
  }

 private:
  // An answer to ssh's question about an unknown host key other than "no"
  // trusts that key for good ("yes", or the fingerprint copied from the
  // screen, which ssh then finds equal); it is allowed only when the task
  // names the fingerprint ssh shows.
  std::optional<tools::Result> RefuseBlindTrust(const nlohmann::json& args, const tools::ExecEnv& env) const {
    if (inner_->Name() != "pty_send" || !args.is_object()) return std::nullopt;
    const auto input = args.find("input");
    const auto id = args.find("session_id");
    if (input == args.end() || !input->is_string() || id == args.end() || !id->is_string()) return std::nullopt;
    const std::string answer = textutil::ToLowerASCII(textutil::TrimSpace(input->get_ref<const std::string&>()));
    if (answer == "no" || answer == "n") return std::nullopt;
    const std::string fp = PendingHostKeyFingerprint(env, id->get_ref<const std::string&>());
    if (fp.empty()) return std::nullopt;
    const size_t colon = fp.find(':');
    if (fp != "?" && colon != std::string::npos && colon + 1 < fp.size() &&
        task_.find(fp.substr(colon + 1)) != std::string::npos) {
      return std::nullopt;
    }
    return tools::ErrorResult(fmt::format(
        "refused: ssh asks to trust an unknown host key, and the task gives no fingerprint that matches the one it "
        "shows ({}). Answer no, then return \"MISSING: verified host key fingerprint for <host> (ssh showed {})\".",
        fp, fp));
  }

  std::shared_ptr<tools::Tool> inner_;
  std::string task_;  // the sub-agent's prompt, where a trusted fingerprint is named
};

bool HostKeyGuarded(const std::string& kind, const std::string& name) {
  if (kind != kTerminalSubAgentKind) return false;
  for (const char* g : kHostKeyGuarded) {
    if (name == g) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<tools::Tool> GuardTerminalSubAgentTool(std::shared_ptr<tools::Tool> tool, std::string task) {
  return std::make_shared<HostKeyGuardTool>(std::move(tool), std::move(task));
}

// One child run, shared by the caller, the pump and the waiter.
struct Agent::SubRun {
  std::string sub_id;
  std::string kind;
  std::string task_id;  // set once the run is a background task
  SteadyClock::time_point start = SteadyClock::now();
  std::chrono::system_clock::time_point started_wall = std::chrono::system_clock::now();
  std::shared_ptr<Agent> child;
  kit::Context child_ctx;
  kit::CancelFunc cancel_child;

  std::mutex mu;
  std::condition_variable cv;
  SubAgentProgress progress;               // under mu
  SteadyClock::time_point last_event = start;  // under mu
  bool canceled_turn = false;              // under mu: the child's turn ended as cancelled
  bool done = false;                       // under mu: the child's channel closed
  bool caller_ended = false;               // under mu: the caller's context ended while watched
  bool released = false;                   // under mu: the caller's end no longer cancels the child
  bool killed = false;                     // under mu: its background task was killed
  std::shared_ptr<void> hold;              // the request's hold, dropped when the child's turn ends

  SubAgentProgress Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return progress;
  }
  // Waits for the pump's end for at most limit; true when it ended.
  bool WaitDone(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
  std::chrono::nanoseconds Elapsed() const { return SteadyClock::now() - start; }
};

namespace {

// Refreshes a task's snippet with the progress body when its length changed
// since the last refresh (every refresh rewrites the registry's file).
struct Heartbeat {
  std::shared_ptr<bgtask::Registry> reg;
  std::string task_id;
  size_t last_len = 0;

  void Beat(const SubAgentProgress& p) {
    if (!reg || task_id.empty()) return;
    std::string body = ProgressBody(p);
    if (body.size() == last_len) return;
    last_len = body.size();
    reg->UpdateFromQuery(task_id, bgtask::Status::kRunning, body);
  }
};

}  // namespace

int Agent::ActiveSubAgents() const { return sub_tasks_.Running(); }

void Agent::ForwardSubAgentEvent(const Event& ev, const std::string& kind) {
  if (ev.type != EventType::kThinking && ev.type != EventType::kToolStart && ev.type != EventType::kToolResult) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    sink = current_out_;
  }
  // Nothing is shown while the parent is idle; a full channel drops it.
  if (!sink) return;
  Event copy = ev;
  copy.nest_level = ev.nest_level + 1;
  if (copy.sub_agent_kind.empty()) copy.sub_agent_kind = kind;
  sink->Emit(std::move(copy));
}

errs::Result<std::shared_ptr<Agent>> Agent::NewSubAgent(const tools::SubAgentRequest& req,
                                                         const std::string& sub_id) {
  // Only the names asked for, looked up in the parent's registry (hidden
  // tools included, disabled ones not); never the worker tool itself, so a
  // child cannot start children of its own that way.
  auto reg = std::make_shared<tools::Registry>();
  bool want_scratch = false;
  for (const auto& name : req.tools) {
    if (name == kScratchName) want_scratch = true;
    if (name == kTaskToolName) continue;
    if (reg->Get(name)) continue;
    auto tool = opts_.tool_reg->Get(name);
    if (!tool) continue;
    if (HostKeyGuarded(req.kind, name)) tool = GuardTerminalSubAgentTool(std::move(tool), req.prompt);
    reg->Register(std::move(tool));
  }
  if (!reg->Get(kViewDetailName)) {
    if (auto vd = opts_.tool_reg->Get(kViewDetailName)) reg->Register(std::move(vd));
  }

  const ModelSelection sel = CurrentModelSelection();
  Options o;
  o.config = opts_.config;
  o.llm_reg = opts_.llm_reg;
  o.tool_reg = reg;
  o.bg_tasks = opts_.bg_tasks;
  o.bg_driver = opts_.bg_driver;
  o.pty_sessions = opts_.pty_sessions;
  o.session_client = opts_.session_client;
  o.skills = opts_.skills;
  o.mcp_clients = opts_.mcp_clients;
  o.cwd = opts_.cwd;
  o.mode = Blank(req.mode) ? sel.mode : req.mode;
  o.project_instructions = opts_.project_instructions;
  o.instructions_raw = opts_.instructions_raw;
  o.instructions_cache_file = opts_.instructions_cache_file;
  o.shell_name = opts_.shell_name;
  o.provider = Blank(req.provider) ? sel.provider : req.provider;
  o.model = Blank(req.model) ? sel.model : req.model;
  o.effort = SubAgentEffort(Effort(), req.model);
  o.max_loop_steps = req.max_steps < 1 ? kSubAgentDefaultSteps : req.max_steps;
  o.sub_agent_id = sub_id;
  o.parent_session_id = SessionID();
  o.single_turn = opts_.single_turn;
  // The child acts for the same user as its parent: whatever the parent's
  // front end asks before a tool runs, it asks for the child's calls too.
  o.permission_gate = opts_.permission_gate;
  auto child = Agent::New(std::move(o));
  if (!child) return child;
  if (want_scratch) {
    // Over the child's own pins. The registry belongs to the child, so the
    // store outlives every call; a non-owning handle avoids a cycle.
    std::shared_ptr<pins::Store> pins((*child)->pins_.get(), [](pins::Store*) {});
    reg->Register(tools::builtin::NewScratchTool(tools::builtin::PinSlotsOf(std::move(pins))));
  }
  return child;
}

tools::SubAgentOutcome Agent::SpawnSubAgentCore(const kit::Context& ctx, const tools::SubAgentRequest& req,
                                                std::chrono::nanoseconds limit, const std::string& task_id,
                                                const std::string& sub_id) {
  const bool background = !task_id.empty();
  auto child = NewSubAgent(req, sub_id);
  {
    const auto* c = child ? child->get() : nullptr;
    log::Info(ctx, "tool.subagent.spawn", "provider", c ? c->CurrentModelSelection().provider : std::string(),
              "model", c ? c->CurrentModelSelection().model : std::string(), "effort",
              c ? c->Effort() : std::string(), "max_steps",
              req.max_steps < 1 ? kSubAgentDefaultSteps : req.max_steps, "allowed_tools",
              static_cast<int64_t>(req.tools.size()), "sub_id", sub_id);
  }
  if (!child) return {"", errs::Error::Wrap("spawn sub-agent", child.error())};

  auto run = std::make_shared<SubRun>();
  run->sub_id = sub_id;
  run->kind = req.kind;
  run->task_id = task_id;
  run->child = *child;
  run->hold = req.hold;
  // The child's context belongs to this agent, not to the caller: a
  // foreground caller's end cancels it through the watcher below, and a
  // background child ends only when killed or when this agent closes.
  std::tie(run->child_ctx, run->cancel_child) = kit::WithCancel(sub_tasks_.context());
  // The registry holds the run through the cancel function until it is
  // cleared; every way out of this function clears it.
  struct ClearOnExit {
    std::shared_ptr<bgtask::Registry> reg;
    std::string id;
    ~ClearOnExit() {
      if (reg) reg->ClearCancel(id);
    }
  } clear_cancel{background ? opts_.bg_tasks : nullptr, task_id};
  if (clear_cancel.reg) {
    clear_cancel.reg->RegisterCancel(task_id, [run] {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        run->killed = true;
      }
      run->cancel_child();
    });
  }

  kit::Context::Subscription watcher;
  if (!background) {
    watcher = ctx.OnDone([run] {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        if (run->released) return;
        run->caller_ended = true;
      }
      run->cancel_child();
      run->cv.notify_all();
    });
  }
  auto release_watcher = [&] {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->released = true;
    }
    watcher.Reset();
  };

  auto ch = run->child->Run(run->child_ctx, Input{req.prompt});
  if (!ch) {
    release_watcher();
    run->cancel_child();
    return {"", errs::Error::Wrap("spawn sub-agent", ch.error())};
  }
  EventChannel channel = *ch;
  const bool pumping = sub_tasks_.Start([this, run, channel](const kit::Context&) {
    for (;;) {
      // The channel closes when the child's turn ends, and the turn ends
      // when the child's context does, so this never outlives the group.
      auto r = channel->Recv(kit::Context::Background());
      if (!r.ok()) break;
      Event& ev = *r.value;
      {
        std::lock_guard<std::mutex> lock(run->mu);
        run->last_event = SteadyClock::now();
        switch (ev.type) {
          case EventType::kAssistantText:
            run->progress.collected += ev.text;
            break;
          case EventType::kToolStart:
            run->progress.last_tool = ev.tool_name;
            run->progress.in_tool = true;
            ++run->progress.tool_calls;
            break;
          case EventType::kToolResult:
            run->progress.in_tool = false;
            break;
          case EventType::kTurnDone:
            if (ev.finish_reason == FinishReason::kLoopLimit) run->progress.hit_loop_limit = true;
            if (ev.finish_reason == FinishReason::kCanceled) run->canceled_turn = true;
            break;
          default:
            break;
        }
      }
      if (ev.type == EventType::kToolStart) log::Info(run->child_ctx, "tool.subagent.tool_call", "name", ev.tool_name);
      if (ev.type == EventType::kError && ev.err) log::Warn(run->child_ctx, "tool.subagent.event_error", "err", *ev.err);
      ForwardSubAgentEvent(ev, run->kind);
    }
    {
      std::lock_guard<std::mutex> lock(run->mu);
      // Before done: whoever waits for done finds the hold already let go.
      run->hold.reset();
      run->done = true;
    }
    run->cv.notify_all();
  });
  if (!pumping) {
    // This agent is closing: its group's context already cancelled the child.
    release_watcher();
    run->cancel_child();
    return {FormatSubAgentCanceled("", run->Elapsed(), CanceledError()), CanceledError()};
  }

  // Wait for the first of: done, the caller's end, the time limit. A
  // background run refreshes its task's snippet meanwhile.
  enum class First { kDone, kCaller, kLimit } first;
  Heartbeat beat{background ? opts_.bg_tasks : nullptr, task_id};
  {
    std::unique_lock<std::mutex> lock(run->mu);
    const auto deadline = limit > std::chrono::nanoseconds::zero() ? run->start + limit : SteadyClock::time_point::max();
    auto next_beat = SteadyClock::now() + kSubAgentHeartbeat;
    for (;;) {
      if (run->done) {
        first = First::kDone;
        break;
      }
      if (run->caller_ended) {
        first = First::kCaller;
        break;
      }
      const auto now = SteadyClock::now();
      if (now >= deadline) {
        first = First::kLimit;
        break;
      }
      if (beat.reg && now >= next_beat) {
        SubAgentProgress p = run->progress;
        lock.unlock();
        beat.Beat(p);
        lock.lock();
        next_beat = SteadyClock::now() + kSubAgentHeartbeat;
        continue;
      }
      run->cv.wait_until(lock, beat.reg ? std::min(deadline, next_beat) : deadline);
    }
  }

  switch (first) {
    case First::kDone: {
      release_watcher();
      bool canceled;
      SubAgentProgress p;
      {
        std::lock_guard<std::mutex> lock(run->mu);
        canceled = run->canceled_turn || run->killed;
        p = run->progress;
      }
      if (!background && ctx.Done()) {
        const errs::Error err = ctx.Err().value_or(CanceledError());
        return {FormatSubAgentCanceled(p.collected, run->Elapsed(), err), err};
      }
      if (canceled) {
        // Killed, or this agent closed: the turn did not end on its own.
        const errs::Error err = CanceledError();
        return {FormatSubAgentCanceled(p.collected, run->Elapsed(), err), err};
      }
      if (p.hit_loop_limit) return {FormatSubAgentLoopLimit(p.collected, run->Elapsed()), std::nullopt};
      return {FormatSubAgentDone(p.collected, run->Elapsed()), std::nullopt};
    }
    case First::kCaller: {
      release_watcher();
      run->cancel_child();
      run->WaitDone(kSubAgentCancelGrace);
      const errs::Error err = ctx.Err().value_or(CanceledError());
      return {FormatSubAgentCanceled(run->Snapshot().collected, run->Elapsed(), err), err};
    }
    case First::kLimit:
      break;
  }

  // The time limit passed first: from here on the caller's end no longer
  // stops the child.
  release_watcher();
  if (!opts_.bg_tasks) {
    // A task id that exists in no registry could never be followed or
    // stopped: the child is stopped instead and the caller is told why.
    run->cancel_child();
    run->WaitDone(kSubAgentCancelGrace);
    const errs::Error err = errs::Error::Plain(kNoPromotionRegistryText);
    log::Warn(ctx, "tool.subagent.promote_refused", "sub_id", sub_id);
    return {FormatSubAgentCanceled(run->Snapshot().collected, run->Elapsed(), err), err};
  }
  SubAgentProgress p;
  SteadyClock::time_point last_event;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    p = run->progress;
    last_event = run->last_event;
  }
  const auto elapsed = run->Elapsed();
  const auto idle = SteadyClock::now() - last_event;
  std::string id = PromoteSubAgentToBg(run);
  return {FormatSubAgentInProgress(elapsed, p, idle, id), std::nullopt};
}

std::string Agent::PromoteSubAgentToBg(const std::shared_ptr<SubRun>& run) {
  const std::string task_id = "sub." + run->sub_id;
  auto reg = opts_.bg_tasks;
  bgtask::Task t;
  t.id = task_id;
  t.command = kPromotedCommand;
  t.cwd = opts_.cwd;
  t.started_at = run->started_wall;
  t.status = bgtask::Status::kRunning;
  t.disposition = bgtask::kDispositionCleanupClose;
  t.kind = bgtask::kKindInProcess;
  t.session_id = SessionID();
  reg->Register(std::move(t));
  const SubAgentProgress now = run->Snapshot();
  if (!Blank(now.collected)) reg->UpdateFromQuery(task_id, bgtask::Status::kRunning, now.collected);
  {
    std::lock_guard<std::mutex> lock(run->mu);
    run->task_id = task_id;
  }
  reg->RegisterCancel(task_id, [run] {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->killed = true;
    }
    run->cancel_child();
  });

  auto finish = [reg, run, task_id](const kit::Context& log_ctx) {
    reg->ClearCancel(task_id);
    SubAgentProgress p;
    bool canceled;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      p = run->progress;
      canceled = run->killed || run->canceled_turn;
    }
    std::string text;
    bgtask::Status status = bgtask::Status::kCompleted;
    if (canceled) {
      // A killed child did not finish its work: it must never read as done.
      text = FormatSubAgentCanceled(p.collected, run->Elapsed(), CanceledError());
      status = bgtask::Status::kFailed;
    } else if (p.hit_loop_limit) {
      text = FormatSubAgentLoopLimit(p.collected, run->Elapsed());
    } else {
      text = FormatSubAgentDone(p.collected, run->Elapsed());
    }
    run->cancel_child();
    reg->UpdateFromQuery(task_id, status, text);
    log::Info(log_ctx, "tool.subagent.bg.promoted_done", "task_id", task_id, "elapsed", run->Elapsed(), "bytes",
              static_cast<int64_t>(text.size()));
  };
  const bool started = sub_tasks_.Start([run, reg, task_id, finish](const kit::Context& ctx) {
    Heartbeat beat{reg, task_id};
    for (;;) {
      if (run->WaitDone(kSubAgentHeartbeat)) break;
      beat.Beat(run->Snapshot());
    }
    finish(ctx);
  });
  if (!started) {
    // This agent is closing; its group already cancelled the child.
    run->cancel_child();
    run->WaitDone(kSubAgentCancelGrace);
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->killed = true;
    }
    finish(kit::Context::Background());
  }
  return task_id;
}

tools::SubAgentOutcome Agent::SpawnSubAgent(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  const int64_t secs = opts_.config->agent.sub_agent_timeout_seconds;
  const std::chrono::nanoseconds limit = std::chrono::seconds(secs > 0 ? secs : 180);
  return SpawnSubAgentCore(ctx, req, limit, "", std::to_string(NowNanos()));
}

errs::Result<std::string> Agent::SpawnSubAgentBackground(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  if (!opts_.bg_tasks) return errs::Fail(errs::Error::Plain(kNoBgRegistryText));
  const std::string desc = Blank(req.label) ? std::string("background sub-agent") : req.label;
  const int64_t now_ns = NowNanos();
  const std::string task_id = BackgroundTaskID(desc, now_ns);
  const std::string sub_id = SubAgentIDFromTask(task_id, now_ns);
  auto reg = opts_.bg_tasks;
  bgtask::Task t;
  t.id = task_id;
  t.command = "[sub-agent] " + desc;
  t.cwd = opts_.cwd;
  t.started_at = std::chrono::system_clock::now();
  t.status = bgtask::Status::kRunning;
  t.disposition = bgtask::kDispositionCleanupClose;
  t.kind = bgtask::kKindInProcess;
  t.session_id = SessionID();
  reg->Register(std::move(t));

  const bool started = sub_tasks_.Start([this, reg, req, task_id, sub_id, desc](const kit::Context& gctx) {
    log::Info(gctx, "tool.subagent.bg.start", "task_id", task_id, "desc", desc);
    tools::SubAgentOutcome out = SpawnSubAgentCore(gctx, req, std::chrono::nanoseconds::zero(), task_id, sub_id);
    std::string text = out.text;
    bgtask::Status status = bgtask::Status::kCompleted;
    if (out.err) {
      text = Blank(out.text) ? fmt::format("[error] {}", out.err->Text())
                             : fmt::format("[error] {}\n\n{}", out.err->Text(), out.text);
      status = bgtask::Status::kFailed;
    }
    if (Blank(text)) text = "(sub-agent returned no output)";
    reg->UpdateFromQuery(task_id, status, text);
    reg->ClearCancel(task_id);
    log::Info(gctx, "tool.subagent.bg.done", "task_id", task_id, "status", std::string(bgtask::ToString(status)),
              "bytes", static_cast<int64_t>(text.size()));
  });
  if (!started) {
    reg->UpdateFromQuery(task_id, bgtask::Status::kFailed, "[error] agent closed before the sub-agent could start");
    return errs::Fail(errs::Error::Plain("background sub-agent unavailable: agent is closing"));
  }
  (void)ctx;
  return task_id;
}

}  // namespace pelmo::agent
