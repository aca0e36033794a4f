// The sub-agent runner (subagent_runner.h).
#include "pkg/agent/subagent_runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/event_sink.h"
#include "pkg/agent/subagent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kPromotedCommand[] = "[sub-agent \xC2\xB7 promoted on timeout]";
constexpr char kNoFactoryText[] = "sub-agent sessions not configured";

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errs::Error CanceledError() { return errs::Error::Of(errs::kCanceled); }

}  // namespace

// One child run, shared by the caller, the pump and the waiter.
struct SubAgentRunner::Run {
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

SubAgentRunner::SubAgentRunner(Agent& parent) : parent_(parent) {}

SubAgentRunner::~SubAgentRunner() { tasks_.Stop(); }

void SubAgentRunner::Forward(const Event& ev, const std::string& kind) {
  if (ev.type != EventType::kThinking && ev.type != EventType::kToolStart && ev.type != EventType::kToolResult) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(parent_.current_mu_);
    sink = parent_.current_out_;
  }
  // Nothing is shown while the parent is idle; a full channel drops it.
  if (!sink) return;
  Event copy = ev;
  copy.nest_level = ev.nest_level + 1;
  if (copy.sub_agent_kind.empty()) copy.sub_agent_kind = kind;
  sink->Emit(std::move(copy));
}

errs::Result<std::shared_ptr<Agent>> SubAgentRunner::BuildChild(const tools::SubAgentRequest& req,
                                                                const std::string& sub_id) {
  const Options& opts = parent_.opts_;
  if (!opts.sub_agent_factory) return errs::Fail(errs::Error::Plain(kNoFactoryText));
  const ModelSelection sel = parent_.CurrentModelSelection();
  SubAgentSeed seed;
  seed.parent = &opts;
  seed.request = &req;
  seed.sub_agent_id = sub_id;
  seed.parent_session_id = parent_.SessionID();
  seed.mode = Blank(req.mode) ? sel.mode : req.mode;
  seed.provider = Blank(req.provider) ? sel.provider : req.provider;
  seed.model = Blank(req.model) ? sel.model : req.model;
  seed.effort = SubAgentEffort(parent_.Effort(), req.model);
  seed.max_loop_steps = req.max_steps < 1 ? kSubAgentDefaultSteps : req.max_steps;
  return opts.sub_agent_factory(seed);
}

std::shared_ptr<SubAgentRunner::Run> SubAgentRunner::NewRun(std::shared_ptr<Agent> child,
                                                            const tools::SubAgentRequest& req,
                                                            const std::string& task_id, const std::string& sub_id) {
  auto run = std::make_shared<Run>();
  run->sub_id = sub_id;
  run->kind = req.kind;
  run->task_id = task_id;
  run->child = std::move(child);
  run->hold = req.hold;
  // The child's context belongs to this runner, not to the caller: a
  // foreground caller's end cancels it through the watcher, and a
  // background child ends only when killed or when the parent closes.
  std::tie(run->child_ctx, run->cancel_child) = kit::WithCancel(tasks_.context());
  return run;
}

bool SubAgentRunner::StartPump(const std::shared_ptr<Run>& run, const EventChannel& channel) {
  return tasks_.Start([this, run, channel](const kit::Context&) {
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
          case EventType::kNotice:
            // The parent reads what the child's user would have seen.
            run->progress.collected += NoticeText(ev.notice);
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
      Forward(ev, run->kind);
    }
    {
      std::lock_guard<std::mutex> lock(run->mu);
      // Before done: whoever waits for done finds the hold already let go.
      run->hold.reset();
      run->done = true;
    }
    run->cv.notify_all();
  });
}

SubAgentRunner::First SubAgentRunner::WaitFirst(const std::shared_ptr<Run>& run, std::chrono::nanoseconds limit,
                                                const std::string& heartbeat_task) {
  // A background run refreshes its task's snippet meanwhile.
  Heartbeat beat{heartbeat_task.empty() ? nullptr : parent_.opts_.bg_tasks, heartbeat_task};
  std::unique_lock<std::mutex> lock(run->mu);
  const auto deadline = limit > std::chrono::nanoseconds::zero() ? run->start + limit : SteadyClock::time_point::max();
  auto next_beat = SteadyClock::now() + kSubAgentHeartbeat;
  for (;;) {
    if (run->done) return First::kDone;
    if (run->caller_ended) return First::kCaller;
    const auto now = SteadyClock::now();
    if (now >= deadline) return First::kLimit;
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

tools::SubAgentOutcome SubAgentRunner::OutcomeOfDone(const kit::Context& ctx, const std::shared_ptr<Run>& run,
                                                     bool background) {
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
    // Killed, or the parent closed: the turn did not end on its own.
    const errs::Error err = CanceledError();
    return {FormatSubAgentCanceled(p.collected, run->Elapsed(), err), err};
  }
  if (p.hit_loop_limit) return {FormatSubAgentLoopLimit(p.collected, run->Elapsed()), std::nullopt};
  return {FormatSubAgentDone(p.collected, run->Elapsed()), std::nullopt};
}

tools::SubAgentOutcome SubAgentRunner::OutcomeOfCallerEnd(const kit::Context& ctx, const std::shared_ptr<Run>& run) {
  run->cancel_child();
  run->WaitDone(kSubAgentCancelGrace);
  const errs::Error err = ctx.Err().value_or(CanceledError());
  return {FormatSubAgentCanceled(run->Snapshot().collected, run->Elapsed(), err), err};
}

tools::SubAgentOutcome SubAgentRunner::OutcomeAtLimit(const kit::Context& ctx, const std::shared_ptr<Run>& run) {
  if (!parent_.opts_.bg_tasks) {
    // A task id that exists in no registry could never be followed or
    // stopped: the child is stopped instead and the caller is told why.
    run->cancel_child();
    run->WaitDone(kSubAgentCancelGrace);
    const errs::Error err = errs::Error::Plain(kNoPromotionRegistryText);
    log::Warn(ctx, "tool.subagent.promote_refused", "sub_id", run->sub_id);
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
  std::string id = PromoteToBackground(run);
  return {FormatSubAgentInProgress(elapsed, p, idle, id), std::nullopt};
}

tools::SubAgentOutcome SubAgentRunner::RunChild(const kit::Context& ctx, const tools::SubAgentRequest& req,
                                                std::chrono::nanoseconds limit, const std::string& task_id,
                                                const std::string& sub_id) {
  const bool background = !task_id.empty();
  auto child = BuildChild(req, sub_id);
  {
    const auto* c = child ? child->get() : nullptr;
    log::Info(ctx, "tool.subagent.spawn", "provider", c ? c->CurrentModelSelection().provider : std::string(),
              "model", c ? c->CurrentModelSelection().model : std::string(), "effort",
              c ? c->Effort() : std::string(), "max_steps",
              req.max_steps < 1 ? kSubAgentDefaultSteps : req.max_steps, "allowed_tools",
              static_cast<int64_t>(req.tools.size()), "sub_id", sub_id);
  }
  if (!child) return {"", errs::Error::Wrap("spawn sub-agent", child.error())};
  auto run = NewRun(std::move(*child), req, task_id, sub_id);

  // The registry holds the run through the cancel function until it is
  // cleared; every way out of this function clears it.
  struct ClearOnExit {
    std::shared_ptr<bgtask::Registry> reg;
    std::string id;
    ~ClearOnExit() {
      if (reg) reg->ClearCancel(id);
    }
  } clear_cancel{background ? parent_.opts_.bg_tasks : nullptr, task_id};
  if (clear_cancel.reg) {
    clear_cancel.reg->RegisterCancel(task_id, [run] {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        run->killed = true;
      }
      run->cancel_child();
    });
  }

  // A foreground caller's end cancels the child until the run lets go of it.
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
  if (!StartPump(run, *ch)) {
    // The parent is closing: the group's context already cancelled the child.
    release_watcher();
    run->cancel_child();
    return {FormatSubAgentCanceled("", run->Elapsed(), CanceledError()), CanceledError()};
  }

  const First first = WaitFirst(run, limit, background ? task_id : std::string());
  // From here on the caller's end no longer stops the child (past the time
  // limit it keeps running in the background).
  release_watcher();
  switch (first) {
    case First::kDone:
      return OutcomeOfDone(ctx, run, background);
    case First::kCaller:
      return OutcomeOfCallerEnd(ctx, run);
    case First::kLimit:
      break;
  }
  return OutcomeAtLimit(ctx, run);
}

std::string SubAgentRunner::PromoteToBackground(const std::shared_ptr<Run>& run) {
  const std::string task_id = "sub." + run->sub_id;
  auto reg = parent_.opts_.bg_tasks;
  bgtask::Task t;
  t.id = task_id;
  t.command = kPromotedCommand;
  t.cwd = parent_.opts_.cwd;
  t.started_at = run->started_wall;
  t.status = bgtask::Status::kRunning;
  t.disposition = bgtask::kDispositionCleanupClose;
  t.kind = bgtask::kKindInProcess;
  t.session_id = parent_.SessionID();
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
  const bool started = tasks_.Start([run, reg, task_id, finish](const kit::Context& ctx) {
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

tools::SubAgentOutcome SubAgentRunner::Spawn(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  const int64_t secs = parent_.opts_.config->agent.sub_agent_timeout_seconds;
  const std::chrono::nanoseconds limit = std::chrono::seconds(secs > 0 ? secs : 180);
  return RunChild(ctx, req, limit, "", std::to_string(NowNanos()));
}

errs::Result<std::string> SubAgentRunner::SpawnBackground(const kit::Context& ctx, const tools::SubAgentRequest& req) {
  if (!parent_.opts_.bg_tasks) return errs::Fail(errs::Error::Plain(kNoBgRegistryText));
  const std::string desc = Blank(req.label) ? std::string("background sub-agent") : req.label;
  const int64_t now_ns = NowNanos();
  const std::string task_id = BackgroundTaskID(desc, now_ns);
  const std::string sub_id = SubAgentIDFromTask(task_id, now_ns);
  auto reg = parent_.opts_.bg_tasks;
  bgtask::Task t;
  t.id = task_id;
  t.command = "[sub-agent] " + desc;
  t.cwd = parent_.opts_.cwd;
  t.started_at = std::chrono::system_clock::now();
  t.status = bgtask::Status::kRunning;
  t.disposition = bgtask::kDispositionCleanupClose;
  t.kind = bgtask::kKindInProcess;
  t.session_id = parent_.SessionID();
  reg->Register(std::move(t));

  const bool started = tasks_.Start([this, reg, req, task_id, sub_id, desc](const kit::Context& gctx) {
    log::Info(gctx, "tool.subagent.bg.start", "task_id", task_id, "desc", desc);
    tools::SubAgentOutcome out = RunChild(gctx, req, std::chrono::nanoseconds::zero(), task_id, sub_id);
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
