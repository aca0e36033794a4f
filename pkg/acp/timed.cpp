#include "pkg/acp/timed.h"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/acp/wire.h"
#include "pkg/compose/bundle.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/bg_review.h"
#include "pkg/agent/event.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/terminal/driver.h"

namespace pelmo::acp {

std::string WakeupPrompt(const std::vector<BgDone>& done) {
  std::string out = "[bgtask done] 后台任务完成提醒：\n";
  for (const auto& d : done) out += fmt::format("- {} (status={})\n", d.task_id, d.status);
  out += "\n请用 bash_background_query 查输出决定下一步；";
  out += "若已无需关注，调用 bash_background_ack 标记已读。";
  return out;
}

std::string FireHeader(const scheduler::FireEvent& ev) {
  const time_t secs = std::chrono::system_clock::to_time_t(ev.now);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("\n[scheduled fire] task={} kind={} at {:02}:{:02}:{:02}\n", ev.task.id, ev.task.kind,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

scheduler::ParkNote ParkedTaskNote(const scheduler::Task& task, const std::string& why) {
  if (task.session_id.empty()) {
    // Only a planted file holds such a task: nothing of ours to name.
    return {fmt::format("parked: {}; /schedule enable {} takes it over into a session", why, task.id), why};
  }
  scheduler::ParkNote note;
  note.result = task.no_agent_stop
                    ? fmt::format("客户端已重启, 原会话失效; 用 /schedule enable {} 恢复盯防", task.id)
                    : fmt::format("session {} not found", task.session_id);
  note.error = fmt::format("session {} not found; task {} parked", task.session_id, task.id);
  return note;
}

TimedWork::TimedWork(Core& core, TimedOptions opts) : core_(core), opts_(std::move(opts)) {}

TimedWork::~TimedWork() { Stop(); }

void TimedWork::Start() {
  if (!opts_.state_dir.empty()) {
    auto own = SchedulerFor(opts_.state_dir, opts_.cwd);
    std::lock_guard lock(schedulers_mu_);
    own_ = std::move(own);
  }
  auto started = timer_.Start([this](const kit::Context& ctx) { TimerLoop(ctx); });
  if (!started) log::Warn(kit::Context(), "acp.timer.start_failed", "err", started.error().Text());
}

void TimedWork::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    pending_.clear();
    due_.clear();
    wired_.clear();
  }
  cv_.notify_all();
  std::vector<std::shared_ptr<scheduler::Scheduler>> all;
  {
    std::lock_guard lock(schedulers_mu_);
    schedulers_stopped_ = true;
    for (const auto& [key, sched] : schedulers_) all.push_back(sched);
  }
  // Outside the lock: a check that is running asks Target, which takes it.
  for (const auto& sched : all) sched->Stop();
  timer_.Cancel();
  timer_.Wait();
}

std::shared_ptr<scheduler::Scheduler> TimedWork::scheduler() const {
  std::lock_guard lock(schedulers_mu_);
  return own_;
}

std::vector<std::shared_ptr<scheduler::Scheduler>> TimedWork::Schedulers() const {
  std::lock_guard lock(schedulers_mu_);
  std::vector<std::shared_ptr<scheduler::Scheduler>> out;
  if (own_) out.push_back(own_);
  for (const auto& [key, sched] : schedulers_) {
    if (sched != own_) out.push_back(sched);
  }
  return out;
}

std::shared_ptr<scheduler::Scheduler> TimedWork::FindScheduler(const std::string& key) const {
  std::lock_guard lock(schedulers_mu_);
  auto it = schedulers_.find(key);
  return it == schedulers_.end() ? nullptr : it->second;
}

std::shared_ptr<scheduler::Scheduler> TimedWork::SchedulerFor(const std::string& state_dir, const std::string& cwd) {
  if (state_dir.empty()) return nullptr;
  const scheduler::Scope scope = scheduler::ScopeOf(state_dir, cwd);
  // The server's own folder keeps the file it was told to use.
  const bool servers = !opts_.tasks_path.empty() && !opts_.state_dir.empty() &&
                       platform::AbsolutePath(state_dir) == platform::AbsolutePath(opts_.state_dir);
  const std::string path =
      servers ? opts_.tasks_path : (std::filesystem::path(state_dir) / scheduler::kFileName).string();
  const std::string key = path + '\n' + scope.folder;
  std::lock_guard lock(schedulers_mu_);
  if (auto it = schedulers_.find(key); it != schedulers_.end()) return it->second;
  if (schedulers_stopped_) return nullptr;
  auto sched = MakeScheduler(path, scope, key);
  if (!sched) return nullptr;
  schedulers_.emplace(key, sched);
  // Its checks ask Target, which finds it by key: entered before it starts.
  // It runs as long as the server; Stop ends it.
  if (auto st = sched->Start(kit::Context::Background()); !st) {
    log::Warn(kit::Context(), "acp.scheduler.start_failed", "path", path, "err", st.error().Text());
  }
  return sched;
}

std::shared_ptr<scheduler::Scheduler> TimedWork::MakeScheduler(const std::string& path, const scheduler::Scope& scope,
                                                               const std::string& key) {
  std::weak_ptr<TimedWork> weak = weak_from_this();
  scheduler::Options so;
  so.path = path;
  so.folder = scope.folder;
  so.sub_folders = scope.sub_folders;
  so.retry_failed_load = true;
  so.tick = opts_.tick;
  if (opts_.park_after > scheduler::Duration::zero()) so.park_after = opts_.park_after;
  so.park_note = [](const scheduler::Task& task, const std::string& why, scheduler::Duration) {
    return ParkedTaskNote(task, why);
  };
  so.on_fire = [weak, key](const kit::Context&, const scheduler::FireEvent& ev) -> errs::Status {
    auto self = weak.lock();
    auto sched = self ? self->FindScheduler(key) : nullptr;
    if (!sched) return errs::Fail("acp server is shutting down");
    return self->Dispatch(sched, ev);
  };
  // A task whose session is not open here waits, costing a check
  // nothing, and is parked once it has waited long enough.
  so.can_fire = [weak, key](const scheduler::Task& task) -> std::string {
    auto self = weak.lock();
    auto sched = self ? self->FindScheduler(key) : nullptr;
    if (!sched) return "acp server is shutting down";
    return self->Target(*sched, task) ? std::string() : WhyNotOpen(task);
  };
  auto made = scheduler::New(std::move(so));
  if (!made) {
    log::Warn(kit::Context(), "acp.scheduler.init_failed", "path", path, "err", made.error().Text());
    return nullptr;
  }
  if (const std::string problem = (*made)->LoadProblem(); !problem.empty()) {
    log::Warn(kit::Context(), "acp.scheduler.load_failed", "path", path, "err", problem, "note",
              "the file is read again at every check");
  }
  return std::move(*made);
}

void TimedWork::Attach(const std::shared_ptr<Session>& s) {
  const Runtime rt = s->RuntimeSnapshot();
  // The state folder the session's bundle was built on, opened through its
  // owner check like everything else of the session's project.
  const std::string state_dir =
      rt.bundle && !rt.bundle->project_dir.empty() ? rt.bundle->project_dir : compose::ProjectDir(core_.config(), s->cwd());
  auto sched = SchedulerFor(state_dir, s->cwd());
  s->SetScheduler(sched);
  if (rt.bundle) WireSession(s->id(), rt.bundle->bg_tasks, rt.bundle->bg_driver, sched);
}

// ---- Wake-ups ----

void TimedWork::WireSession(const std::string& session_id, const std::shared_ptr<bgtask::Registry>& reg,
                            const std::shared_ptr<terminal::BackgroundDriver>& driver,
                            const std::shared_ptr<scheduler::Scheduler>& sched) {
  if (!reg || !sched) return;
  std::weak_ptr<TimedWork> weak = weak_from_this();
  std::weak_ptr<scheduler::Scheduler> weak_sched = sched;
  reg->SetOnTaskDone([weak, weak_sched, session_id](const std::string& id, const std::string& task_session,
                                                    bgtask::Status status) {
    auto self = weak.lock();
    if (!self) return;
    self->QueueWakeup(task_session.empty() ? session_id : task_session, id, std::string(bgtask::ToString(status)),
                      weak_sched);
  });
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    wired_[session_id] = Wiring{reg, driver};
  }
  cv_.notify_all();
}

void TimedWork::QueueWakeup(const std::string& session_id, const std::string& task_id, const std::string& status,
                            const std::weak_ptr<scheduler::Scheduler>& sched) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    Pending& p = pending_[session_id];
    p.done.push_back(BgDone{task_id, status});
    if (!sched.expired()) p.sched = sched;
    due_[session_id] = std::chrono::steady_clock::now() + opts_.wakeup_debounce;
  }
  cv_.notify_all();
}

void TimedWork::FlushWakeup(const std::string& session_id) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(session_id);
    if (it != pending_.end()) {
      p = std::move(it->second);
      pending_.erase(it);
    }
    due_.erase(session_id);
  }
  if (p.done.empty()) return;
  // The session's own project's scheduler; the one its jobs were wired to
  // when the session has closed since.
  std::shared_ptr<scheduler::Scheduler> sched;
  if (auto s = OpenSession(session_id)) sched = s->scheduler();
  if (!sched) sched = p.sched.lock();
  if (!sched) return;
  scheduler::Task task;
  task.kind = scheduler::kKindWakeup;
  task.prompt = WakeupPrompt(p.done);
  task.interval = std::chrono::seconds(1);
  task.session_id = session_id;
  if (auto id = sched->Add(std::move(task)); !id) {
    // The jobs' events stay in the session's registry until a turn reads
    // them, so the next turn's envelope still tells the model.
    log::Warn(kit::Context(), "acp.bgtask.wakeup_schedule_failed", "session_id", session_id, "tasks",
              static_cast<int64_t>(p.done.size()), "err", id.error().Text());
  }
}

void TimedWork::CancelPendingWakeups(const std::string& session_id) {
  std::lock_guard lock(mu_);
  pending_.erase(session_id);
  due_.erase(session_id);
}

bool TimedWork::WakeupPending(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return pending_.count(session_id) > 0;
}

void TimedWork::PollShellJobs(const kit::Context& ctx) {
  std::vector<std::tuple<std::string, std::shared_ptr<bgtask::Registry>, std::shared_ptr<terminal::BackgroundDriver>>>
      work;
  {
    std::lock_guard lock(mu_);
    for (auto it = wired_.begin(); it != wired_.end();) {
      auto reg = it->second.reg.lock();
      if (!reg) {
        it = wired_.erase(it);
        continue;
      }
      if (it->second.driver) work.emplace_back(it->first, std::move(reg), it->second.driver);
      ++it;
    }
  }
  for (auto& [session_id, reg, driver] : work) {
    bool running = false;
    for (const auto& t : reg->SnapshotForSession(session_id)) {
      if (t.status == bgtask::Status::kRunning && t.EffectiveKind() == bgtask::kKindBash) {
        running = true;
        break;
      }
    }
    // A query costs a process start: only registries with running shell
    // jobs are asked, a bounded few of the session's at a time; their
    // completions reach QueueWakeup.
    if (running) agent::RefreshBackgroundJobs(ctx, *reg, driver, session_id);
  }
}

void TimedWork::TimerLoop(const kit::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto sub = kit::WakeOnDone(ctx, sync_);
  const bool polling = opts_.bg_poll_interval.count() > 0;
  auto next_poll = Clock::now() + opts_.bg_poll_interval;
  for (;;) {
    std::vector<std::string> expired;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_ || ctx.Done()) return;
        const auto now = Clock::now();
        for (const auto& [id, at] : due_) {
          if (at <= now) expired.push_back(id);
        }
        if (!expired.empty() || (polling && now >= next_poll)) break;
        auto wake = polling ? next_poll : Clock::now() + std::chrono::hours(1);
        for (const auto& [id, at] : due_) wake = std::min(wake, at);
        cv_.wait_until(lock, wake);
      }
    }
    for (const auto& id : expired) FlushWakeup(id);
    if (polling && Clock::now() >= next_poll) {
      PollShellJobs(ctx);
      next_poll = Clock::now() + opts_.bg_poll_interval;
    }
  }
}

// ---- Fires ----

std::string TimedWork::WhyNotOpen(const scheduler::Task& task) {
  if (task.session_id.empty()) return "it names no session";
  return fmt::format("session {} is not open", task.session_id);
}

std::shared_ptr<Session> TimedWork::OpenSession(const std::string& want) const {
  if (want.empty()) return nullptr;
  std::shared_ptr<Session> target = core_.FindSession(want);
  if (target && target->Closed()) target = nullptr;
  if (target) return target;
  // After /fork or /resume an ACP session's agent works on another saved
  // session, and the model's own wake-ups carry that id.
  for (const auto& s : core_.Sessions()) {
    if (s->Closed()) continue;
    const Runtime rt = s->RuntimeSnapshot();
    if (rt.agent && rt.agent->SessionID() == want) return s;
  }
  return nullptr;
}

std::shared_ptr<Session> TimedWork::Target(const scheduler::Scheduler& sched, const scheduler::Task& task) const {
  // A task that names no session is none of ours: every task this system
  // makes carries its session, so one without is what a project folder
  // planted, and it runs nowhere. A task's session runs it only when it is
  // a session of the task's project: a session of another folder never
  // takes a task it could not see.
  std::shared_ptr<Session> s = OpenSession(task.session_id);
  if (!s || s->scheduler().get() != &sched) return nullptr;
  return s;
}

errs::Status TimedWork::Dispatch(const std::shared_ptr<scheduler::Scheduler>& sched, const scheduler::FireEvent& ev) {
  std::shared_ptr<Session> target = Target(*sched, ev.task);
  if (!target) {
    // Closed since the scheduler asked: not a run, due again at the next
    // check, where it waits for its session like any other.
    return errs::Fail(WhyNotOpen(ev.task));
  }
  std::weak_ptr<TimedWork> weak = weak_from_this();
  const bool started = core_.Go([weak, target, sched, ev] {
    if (auto self = weak.lock()) self->RunFire(target, sched, ev);
  });
  if (!started) return errs::Fail("acp server is shutting down");
  return {};
}

void TimedWork::GiveBack(scheduler::Scheduler& sched, const scheduler::FireEvent& ev, const char* why) {
  log::Info(kit::Context(), "acp.scheduler.fire_given_back", "task_id", ev.task.id, "session_id",
            ev.task.session_id, "why", why);
  if (auto st = sched.Requeue(ev); !st) {
    log::Warn(kit::Context(), "acp.scheduler.requeue_failed", "task_id", ev.task.id, "err", st.error().Text());
  }
}

void TimedWork::RunFire(const std::shared_ptr<Session>& s, const std::shared_ptr<scheduler::Scheduler>& sched,
                        const scheduler::FireEvent& ev) {
  std::unique_lock turn(s->turn_mu());
  if (s->Closed()) return GiveBack(*sched, ev, "session closed before the fire ran");
  Runtime rt = s->RuntimeSnapshot();
  if (!rt.agent) return GiveBack(*sched, ev, "session has no agent");
  const std::string& id = s->id();

  auto cause = std::make_shared<agent::StopCauseCell>();
  auto [ctx, cancel] =
      kit::WithTimeout(agent::WithStopCause(kit::Context::Background(), cause), kFireTurnLimit);
  s->SetFireCancel(cancel, cause);
  struct Cleanup {
    kit::CancelFunc cancel;
    Session& s;
    ~Cleanup() {
      s.ClearFireCancel();
      cancel();
    }
  } cleanup{cancel, *s};

  // Told to the session when the fire's turn has been recorded as a failure.
  auto record = [&](const scheduler::TurnEnd& end) -> std::optional<scheduler::Task> {
    auto recorded = sched->RecordTurn(ev, end);
    if (!recorded) {
      log::Warn(kit::Context(), "acp.scheduler.record_failed", "task_id", ev.task.id, "err", recorded.error().Text());
      return std::nullopt;
    }
    if (recorded->failed && recorded->task) {
      core_.SendUpdate(id, wire::TextChunk(wire::kAgentMessageChunk, scheduler::FailureNotice(*recorded->task)));
      return std::nullopt;
    }
    return recorded->task;
  };

  auto ch = rt.agent->Run(ctx, agent::Input{scheduler::FormatFireInjection(ev.task)});
  if (!ch) {
    core_.PushErrorNotice(id, fmt::format("scheduled fire {}: {}", ev.task.id, ch.error().Text()));
    (void)record(scheduler::TurnEnd{.failed = true, .error_text = ch.error().Text(), .loop_done = false});
    return;
  }
  core_.SendUpdate(id, wire::TextChunk(wire::kAgentMessageChunk, FireHeader(ev)));

  scheduler::LoopDoneScanner done;
  bool had_error = false;
  std::string last_error;
  int64_t input_tokens = 0;
  std::string finish;
  for (;;) {
    auto r = (*ch)->Recv(kit::Context::Background());
    if (!r.ok()) break;
    const agent::Event& e = *r.value;
    switch (e.type) {
      case agent::EventType::kError:
        had_error = true;
        last_error = e.err ? e.err->Text() : std::string("scheduled fire failed");
        // The client would otherwise only see a stop reason of "error".
        core_.PushErrorNotice(id, last_error);
        break;
      case agent::EventType::kAssistantText:
        done.Feed(e.text);
        break;
      case agent::EventType::kUsage:
        if (e.usage && e.usage->input_tokens > 0) input_tokens = e.usage->input_tokens;
        break;
      case agent::EventType::kTurnDone:
        if (auto name = agent::FinishReasonName(e.finish_reason); !name.empty()) finish = std::string(name);
        break;
      default:
        break;
    }
    core_.StreamAgentEvent(id, e);
  }

  const std::string stop = had_error ? "error" : finish.empty() ? "end_turn" : ProtocolStopReason(finish);
  core_.SendUpdate(id, wire::UsageUpdate(input_tokens, rt.agent->ContextWindow(), stop));

  // The turn began, so the model has had the prompt: however it ended
  // (session/cancel, the editor going away, the server's end) it is a run,
  // not fired again; only a failed turn is counted as a failure, retried
  // later and, after a few in a row, the end of the task.
  scheduler::TurnEnd end;
  end.loop_done = done.seen();
  end.failed = !done.seen() && finish == agent::FinishReasonName(agent::FinishReason::kError);
  end.error_text = end.failed ? last_error : had_error ? "stream had errors" : "";
  const auto now = record(end);
  if (now && ev.task.no_agent_stop && !now->enabled) {
    core_.SendUpdate(
        id, wire::TextChunk(wire::kAgentMessageChunk,
                            fmt::format("\n🛑 Persistent watch {0} has fired its full MaxRuns={1} times and is now "
                                        "retired — it will NOT fire again on its own. Re-enable it with "
                                        "`/schedule enable {0}` if you still need it watching.\n",
                                        ev.task.id, now->max_runs)));
  }
}

}  // namespace pelmo::acp
