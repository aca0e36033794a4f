#include "pkg/repl/repl.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/transport/cli/console_log_writer.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/reports.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/config/config.h"
#include "pkg/dashboard/dashboard.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/repl/dashboard_cli.h"
#include "pkg/repl/fire.h"
#include "pkg/repl/known_sessions.h"
#include "pkg/repl/line_reader.h"
#include "pkg/session/session.h"
#include "pkg/schedcmd/schedcmd.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/slash/slash.h"
#include "pkg/slash/memory_cmds.h"
#include "pkg/termout/writer.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::repl {

// ---- TurnInterruptor ----

void TurnInterruptor::Set(kit::CancelFunc cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_ = std::move(cancel);
}

void TurnInterruptor::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_ = nullptr;
}

bool TurnInterruptor::Interrupt() {
  kit::CancelFunc fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = cancel_;
  }
  if (!fn) return false;
  fn();
  return true;
}

bool TurnInterruptor::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(cancel_);
}

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseLimit = 5s;
constexpr auto kTurnThreadWait = 30s;

// Failed saves waiting to be shown; more than this between two looks are
// dropped (they all say the same: the session is not on disk).
constexpr size_t kSaveNoteSlots = 16;

constexpr char kCyan[] = "\x1b[36m";
constexpr char kReset[] = "\x1b[0m";

// One agent and the services it was built on. Replacing it closes both:
// the agent first (it uses the bundle's services), then the bundle.
struct Live {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<compose::DefaultBundle> bundle;
  std::vector<std::string> notes;  // compose::Session::notes, until shown

  Live() = default;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { Close(); }

  // A save that still failed when closing the agent tried it once more.
  std::optional<agent::SaveFailure> unsaved;

  // What the agent's history indexing lost, known once closing drained it.
  agent::IndexLoss Close() {
    agent::IndexLoss lost;
    if (agent) {
      auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), kCloseLimit);
      agent->Close(ctx);
      cancel();
      lost = agent->IndexLost();
      unsaved = agent->LastSaveFailure();
      agent.reset();
    }
    if (bundle) {
      bundle->Close();
      bundle.reset();
    }
    return lost;
  }
};

class Loop {
 public:
  Loop(const kit::Context& ctx, Options opts) : ctx_(ctx), o_(std::move(opts)) {
    out_ = termout::TextWriter::ForFile(o_.StdoutWriter, o_.NoColor);
    err_ = termout::TextWriter::ForFile(o_.StderrWriter, o_.NoColor);
    cfg_ = std::make_shared<config::Config>(*o_.Cfg);
    project_dir_ = compose::ProjectDir(*cfg_, o_.Cwd);
    save_notes_ = std::make_shared<kit::Channel<agent::SaveFailure>>(kSaveNoteSlots);
    gate_->root = compose::SessionStoreRoot();
    gate_->cwd = o_.Cwd;
    scope_ = scheduler::ScopeOf(project_dir_, o_.Cwd);
    gate_->project = scope_.folder;
  }

  int Run() {
    int code = RunInner();
    if (o_.Hooks && o_.Hooks->Closing) o_.Hooks->Closing();
    // The process-wide dashboard outlives this loop: it must not reach an
    // agent that is closing or a scheduler that is stopping.
    dash_->SetAgent(nullptr);
    dash_->SetScheduler(nullptr);
    // Exit steps: every agent this loop built is closed and no turn thread
    // is left when the process goes on to exit. The scheduler goes first:
    // no fire may arrive for an agent that is closing.
    if (sched_) {
      sched_->Stop();
      // Fires still queued never ran: they are not counted and stay due.
      for (;;) {
        auto left = fires_->TryRecv();
        if (!left.ok()) break;
        (void)sched_->Requeue(*left.value);
      }
    }
    if (reader_) reader_->Stop();
    if (live_) {
      std::string id = live_->agent ? live_->agent->SessionID() : std::string();
      std::shared_ptr<session::Store> store = live_->bundle ? live_->bundle->sessions : nullptr;
      std::shared_ptr<sessionclient::Client> history = live_->bundle ? live_->bundle->session_client : nullptr;
      index_lost_ += live_->Close();  // drains the indexing: what is kept after it is lost with the process
      // Closing the agent tried a failed save once more (the fault may be
      // gone, and the whole conversation is still in memory): what is said
      // below is that try's outcome.
      const std::optional<agent::SaveFailure> unsaved = live_->unsaved;
      live_.reset();
      index_lost_ += agent::KeptTurnsLost(history.get());
      err_->Write(agent::UnindexedAtExitNote(agent::KeptTurnsOf(history.get()), index_lost_));
      history.reset();
      if (unsaved) {
        err_->Write(fmt::format("\n[session] {} could not be saved{}{}: {}\n", id,
                                unsaved->path.empty() ? "" : " to ", unsaved->path, unsaved->reason));
      } else if (!id.empty()) {
        if (Resumable(store.get(), id)) {
          // The value attached: a separate word after a bare --resume is
          // refused as a stray argument.
          err_->Write(fmt::format("\n[session] {}\nResume next time with:\n  pelmo --resume={}\n", id, id));
        } else {
          err_->Write("\n[session] no turn was saved; nothing to resume\n");
        }
      }
    }
    agent::Agent::WaitTurnThreads(kTurnThreadWait);
    UIDone(code);
    return code;
  }

 private:
  // ---- Options' small operations ----

  std::string ResolvedMode() const { return o_.Mode.empty() ? cfg_->agent.default_mode : o_.Mode; }
  bool Managed() const { return o_.ManagedUI && o_.Hooks; }
  void UIReady() {
    if (o_.Hooks && o_.Hooks->Ready) o_.Hooks->Ready();
  }
  void UIBusy(const std::string& what) {
    if (o_.Hooks && o_.Hooks->Busy) o_.Hooks->Busy(what);
  }
  void UIDone(int code) {
    if (o_.Hooks && o_.Hooks->Done) o_.Hooks->Done(code);
  }
  void UISession() {
    if (o_.Hooks && o_.Hooks->Session) o_.Hooks->Session(SessionInfoNow());
  }

  SessionInfo SessionInfoNow() const {
    SessionInfo s;
    s.Provider = o_.Provider.empty() ? cfg_->agent.default_provider : o_.Provider;
    s.Model = o_.Model.empty() ? cfg_->agent.default_model : o_.Model;
    s.Mode = ResolvedMode();
    s.AgentID = o_.AgentID;
    s.Cwd = o_.Cwd;
    s.Version = o_.Version;
    if (live_ && live_->agent) {
      s.SessionID = live_->agent->SessionID();
      auto b = live_->agent->ContextBreakdown();
      s.ContextUsedTokens = b.system_prompt_tokens + b.tools_tokens + b.messages_tokens;
      s.ContextWindowTokens = b.context_window;
    }
    return s;
  }

  // Whether --resume will find the session: an agent saves its session only
  // once a turn ran, and a hint naming an id that --resume then refuses
  // would be false. When the store cannot be listed, the hint is given.
  bool Resumable(session::Store* store, const std::string& id) const {
    if (store == nullptr) return false;
    auto list = store->List(o_.Cwd);
    if (!list) return true;
    for (const auto& s : *list) {
      if (s.meta.session_id == id) return true;
    }
    return false;
  }

  // ---- Building ----

  // replaces: the agent the new one takes over from (none at the start).
  errs::Result<std::unique_ptr<Live>> BuildAgent(std::shared_ptr<agent::Agent> replaces = nullptr) {
    compose::SessionSpec spec;
    spec.replaces = std::move(replaces);
    spec.session_id = o_.SessionID;
    spec.provider = o_.Provider;
    spec.model = o_.Model;
    spec.mode = ResolvedMode();
    spec.agent_id = o_.AgentID;
    spec.build.daemon_binary = o_.DaemonBinary;
    spec.build.project_dir = project_dir_;
    // Shown by the loop (ShowSaveFailures), never from the saving thread: a
    // turn saves before its last events are rendered.
    spec.on_save_failed = [notes = save_notes_](const agent::SaveFailure& f) { (void)notes->TrySend(f); };
    // Null when the scheduler could not be made: the tools then say it is
    // not initialized rather than not available.
    spec.scheduler_get = [s = sched_] { return s; };
    auto built = compose::BuildSession(cfg_, o_.Cwd, std::move(spec));
    if (!built) return errs::Fail(built.error());
    auto live = std::make_unique<Live>();
    live->bundle = std::move(built->bundle);
    live->agent = std::move(built->agent);
    live->notes = std::move(built->notes);
    return live;
  }

  // What building the current session had to tell: after the banner at the
  // start, after the command's own answer on a rebuild.
  void ShowNotes(Live& live) {
    for (const auto& note : live.notes) err_->Write(note + "\n");
    live.notes.clear();
  }

  // The new agent takes over; the one it replaces is closed with its bundle,
  // so no worker or child process of the old session lingers.
  void Replace(std::unique_ptr<Live> next) {
    std::unique_ptr<Live> old;
    if (next && next->agent) OwnSession(next->agent->SessionID());
    std::shared_ptr<sessionclient::Client> to;
    {
      std::lock_guard<std::mutex> lock(live_mu_);
      old = std::exchange(live_, std::move(next));
      dash_->SetAgent(live_ ? live_->agent : nullptr);
      if (live_ && live_->bundle) to = live_->bundle->session_client;
    }
    if (!old) return;
    std::shared_ptr<sessionclient::Client> from = old->bundle ? old->bundle->session_client : nullptr;
    // Closing drains the old agent's indexing; what its client still could
    // not deliver goes on with the new one instead of being dropped.
    index_lost_ += old->Close();
    if (from && to && from != to) {
      // What the old client gave up on is told at the end with the rest.
      index_lost_ += agent::KeptTurnsLost(from.get());
      to->KeepAll(from->TakeKept());
    }
  }

  std::shared_ptr<agent::Agent> Current() {
    std::lock_guard<std::mutex> lock(live_mu_);
    return live_ ? live_->agent : nullptr;
  }

  // ---- Start ----

  int RunInner() {
    // First, and through the writer: under the managed UI they become its
    // first transcript lines, where anything printed before it took the
    // screen would be lost.
    for (const std::string& line : o_.Notices) err_->Write(line + "\n");
    MakeScheduler();
    auto built = BuildAgent();
    if (!built) {
      err_->Write(fmt::format("error: {}\n", built.error().Text()));
      return kBuildFailed;
    }
    OwnSession((*built)->agent->SessionID());
    live_ = std::move(*built);
    // The agent holds its session now; the hold --resume took for it would
    // otherwise keep the session from other processes after a switch away.
    if (o_.SessionHold) {
      o_.SessionHold->Release();
      o_.SessionHold.reset();
    }
    dash_->SetAgent(live_->agent);
    dash_->SetScheduler(sched_);
    InstallDashboard(dashboard::Global(), dash_, sched_ != nullptr);
    if (o_.ConsoleLogs) {
      std::FILE* f = o_.StderrWriter;
      (void)o_.ConsoleLogs->Attach(log::Writer::File(f));
    }
    if (Managed()) {
      UISession();
    } else {
      err_->Write(fmt::format("pelmo CLI — provider={} model={} mode={}\n",
                              o_.Provider.empty() ? cfg_->agent.default_provider : o_.Provider,
                              o_.Model.empty() ? cfg_->agent.default_model : o_.Model, ResolvedMode()));
      err_->Write(
          "Type your prompt and press Enter. Slash commands: /help /clear /exit /model /mode /memory /sessions\n");
    }
    PrintMCPFailures();
    ShowNotes(*live_);
    StartInput();
    if (sched_) {
      ParkStrangersTasks();
      if (auto st = sched_->Start(sched_ctx_); !st) err_->Write("[warn] scheduler start: " + st.error().Text() + "\n");
    }
    return MainLoop();
  }

  // A tool server that did not start would otherwise only show as tools the
  // model never gets; its error text is the server's own output.
  void PrintMCPFailures() {
    if (!live_ || !live_->bundle || live_->bundle->mcp_failed_servers.empty()) return;
    err_->Write("[warn] MCP servers failed to start:\n");
    for (const auto& f : live_->bundle->mcp_failed_servers) {
      err_->Write("  - " + f.name + ": " + f.error + "\n");
    }
  }

  // ---- Scheduled fires ----

  // The project's scheduler over scheduled_tasks.json. Its fires go into the
  // inbox; a full inbox refuses the fire, which the scheduler then keeps due
  // for its next check.
  void MakeScheduler() {
    fires_ = std::make_shared<kit::Channel<scheduler::FireEvent>>(kFireInboxSlots);
    std::chrono::nanoseconds tick = o_.SchedulerTick;
    if (tick.count() <= 0) {
      if (const char* env = std::getenv("PELMO_SCHEDULER_TICK"); env != nullptr && *env != '\0') {
        if (auto d = scheduler::ParseDuration(env)) tick = *d;
      }
    }
    auto fires = fires_;
    auto gate = gate_;
    auto parked = parked_;
    scheduler::Options so;
    so.path = (std::filesystem::path(project_dir_) / scheduler::kFileName).string();
    // The project's tasks, wherever in it this REPL runs; under the user's
    // own ~/.pelmo, which other folders share, this folder's alone.
    so.folder = scope_.folder;
    so.sub_folders = scope_.sub_folders;
    // A file that cannot be read just now (another process making it) is
    // read again at the next check instead of leaving the session without
    // timed prompts.
    so.retry_failed_load = true;
    so.tick = tick;
    // A task that arrived in the file after the start is checked as the ones
    // found at the start were: it is switched off by the check that finds
    // it, before it could be handed out or counted as a run.
    so.can_fire = [gate](const scheduler::Task& t) { return gate->Knows(t) ? std::string() : ParkReason(t); };
    so.park_after = scheduler::Duration::zero();
    // A task is bound to a session the user's store knows from the moment it
    // is added, also when that session never saves a turn, so that the next
    // start takes it for the user's own.
    so.bind_session = [gate](const std::string& id) { return gate->Record(id); };
    // Of a file holding more tasks than the table, the user's own are kept.
    so.own = [gate](const scheduler::Task& t) { return gate->Knows(t); };
    so.on_parked = [parked](const scheduler::Task& t) { (void)parked->TrySend(t.id); };
    so.on_fire = [fires](const kit::Context& fctx, const scheduler::FireEvent& ev) -> errs::Status {
      if (!fires->TrySend(ev)) {
        log::Warn(fctx, "cli.scheduler.inbox_full", "task_id", ev.task.id, "kind", ev.task.kind, "hint",
                  "REPL hasn't drained pending fires — dropping this one; next tick will retry");
        return errs::Fail("REPL inbox full");
      }
      return {};
    };
    auto made = scheduler::New(std::move(so));
    if (!made) {
      err_->Write("[warn] scheduler init: " + made.error().Text() + "\n");
      return;
    }
    sched_ = std::move(*made);
    if (const std::string problem = sched_->LoadProblem(); !problem.empty()) {
      err_->Write("[warn] scheduler init: " + problem + "; the file is read again at every check\n");
    }
  }

  // ---- Timed prompts of sessions not the user's ----

  // Which sessions may have their timed prompts fired here: this process's
  // own, and those the user's own session store holds. Shared with the
  // scheduler's check, which asks it on the scheduler's thread.
  struct SessionGate {
    std::string root, cwd;
    std::string project;  // the folder the tasks of this REPL's scope record
    std::mutex mu;
    std::set<std::string> own;  // the sessions of the agents this loop built

    std::set<std::string> recorded;  // own sessions put on the store's known list

    // A session that saved no turn yet is only on the known lists: of the
    // folder it ran in, and of the project its tasks belong to (a REPL in
    // another folder of the project fires them too).
    bool Knows(const scheduler::Task& t) {
      const std::string& id = t.session_id;
      if (id.empty()) return false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (own.count(id) > 0) return true;
      }
      return StoreKnowsSession(root, {cwd, project, t.folder}, id);
    }

    // Makes a session of this loop known to the user's store (once), in
    // its folder's list and its project's; the sessions of others are not
    // this loop's to vouch for.
    errs::Status Record(const std::string& id) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (own.count(id) == 0 || recorded.count(id) > 0) return {};
      }
      std::vector<std::string> folders{cwd};
      if (!project.empty() && project != scheduler::NormalFolder(cwd)) folders.push_back(project);
      for (const std::string& folder : folders) {
        if (auto st = RecordSession(root, folder, id); !st) {
          return errs::Fail(fmt::format("session {} could not be recorded in your session store, so the next start "
                                        "would not take its timed prompts for yours: {}",
                                        id, st.error().Text()));
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      recorded.insert(id);
      return {};
    }
  };

  static std::string ParkReason(const scheduler::Task& t) {
    if (t.session_id.empty()) return "belongs to no session; not fired";
    return fmt::format("session {} is not in this user's session store; not fired", textutil::Quote(t.session_id));
  }

  void OwnSession(const std::string& id) {
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->own.insert(id);
  }

  // The project's tasks file may hold tasks that no session of the user's
  // made (it came with the folder): they are switched off before the first
  // check could fire them, all in one write of the file, and named once.
  void ParkStrangersTasks() {
    ShowLeftOut();
    std::vector<std::pair<std::string, std::string>> which;
    for (const auto& t : sched_->List()) {
      if (!t.enabled || gate_->Knows(t)) continue;
      which.emplace_back(t.id, ParkReason(t));
    }
    if (which.empty()) return;
    // A write that failed leaves them switched off here all the same.
    if (auto st = sched_->Park(which); !st) err_->Write("[warn] scheduler: " + st.error().Text() + "\n");
    std::vector<std::string> parked;
    for (const auto& [id, reason] : which) parked.push_back(id);
    ShowParked(parked);
  }

  // A tasks file holding more than the scheduler keeps says so once.
  void ShowLeftOut() {
    const size_t left = sched_->LeftOut();
    if (left == 0) return;
    err_->Write(fmt::format("[warn] scheduler: {} holds more timed prompts than the {} a scheduler keeps; {} of them "
                            "were left out: they stay in the file but are neither listed nor fired here\n",
                            sched_->path(), scheduler::kMaxTasks, left));
  }

  void ShowParked(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    err_->Write(fmt::format(
        "[warn] timed prompts of sessions that are not yours were switched off: {} ({}); /schedule enable <id> "
        "takes one over into this session\n",
        fmt::join(ids, ", "), sched_ ? sched_->path() : std::string()));
  }

  // first and the other tasks the scheduler's check switched off since the
  // last look, in one notice.
  void ShowParkedSince(std::string first) {
    std::vector<std::string> ids{std::move(first)};
    for (;;) {
      auto r = parked_->TryRecv();
      if (!r.ok()) break;
      ids.push_back(std::move(*r.value));
    }
    ShowParked(ids);
  }

  // Runs one fire as a turn of the current agent, whatever session made the
  // task, then records it.
  void RunScheduledFire(const scheduler::FireEvent& ev) {
    auto a = Current();
    auto s = sched_;
    if (!a || !s) return;
    if (ctx_.Done()) {
      // The REPL is ending (Ctrl+C, SIGTERM) before the fire's turn began:
      // the model never had it, so it is due again, not spent.
      if (auto st = s->Requeue(ev); !st) err_->Write("[warn] scheduler.Requeue: " + st.error().Text() + "\n");
      return;
    }
    err_->Write(FireNotice(ev));
    UIBusy("计划任务执行中");
    // A child of the loop's context: Ctrl+C and SIGTERM, which end that
    // context, end the fire as they end a typed turn; the interrupt key and
    // the time limit end it too.
    auto [fctx, fcancel] = kit::WithTimeout(ctx_, kFireTurnLimit);
    if (o_.TurnInterrupt) o_.TurnInterrupt->Set(fcancel);
    // The whole answer is searched for the loop's marker, however long.
    scheduler::LoopDoneScanner marker;
    FireOutcome outcome;
    outcome.res = StreamTurn(a, fctx, scheduler::FormatFireInjection(ev.task),
                             [&marker](std::string_view piece) { marker.Feed(piece); });
    outcome.loop_done = marker.seen();
    ShowSaveFailures();
    UISession();
    // Stopped by the user or not, the turn began: the model had the prompt.
    if (const std::string notes = RecordFire(*s, ev, outcome); !notes.empty()) err_->Write(notes);
    if (o_.TurnInterrupt) o_.TurnInterrupt->Clear();
    fcancel();
  }

  void StartInput() {
    lines_ = std::make_shared<kit::Channel<InputLine>>(0);
    eof_ = std::make_shared<kit::Channel<int>>(0);
    if (o_.ManagedUI && o_.ManagedInput) {
      // The managed UI's lines go over the same hand-over as typed ones.
      auto in = o_.ManagedInput;
      auto lines = lines_;
      auto eof = eof_;
      auto [fctx, fcancel] = kit::WithCancel(ctx_);
      forward_cancel_ = fcancel;
      auto started = forwarder_.Start([in, lines, eof, fctx = fctx] {
        for (;;) {
          auto r = in->Recv(fctx);
          if (!r.ok()) break;
          if (!lines->Send(fctx, InputLine{std::move(*r.value), false})) break;
        }
        eof->Close();
      });
      if (!started) NoInput(started.error());
      return;
    }
    reader_ = std::make_unique<LineReader>(::fileno(o_.StdinReader), kMaxLineBytes, lines_, eof_);
    if (auto started = reader_->Start(); !started) NoInput(started.error());
  }

  // Without its input thread the session ends as at the end of its input,
  // saying why, instead of waiting for lines that cannot come.
  void NoInput(const errs::Error& err) {
    err_->Write("[error] read input: " + err.Text() + "\n");
    eof_->Close();
  }

  // ---- Input ----

  enum class Got { kLine, kEnd, kCanceled };

  // The next line. Scheduled fires that come meanwhile run at once, also
  // while a question (plan approval, leaving) waits for its answer, and the
  // wait goes on. An over-long line is refused here, the session goes on
  // and the wait with it. ask shows the prompt or question again after
  // either; it may be empty.
  Got ReadLine(std::string* line, const std::function<void()>& ask) {
    for (;;) {
      std::optional<InputLine> in;
      std::optional<scheduler::FireEvent> fire;
      std::optional<agent::SaveFailure> note;
      kit::Select sel;
      sel.Recv(lines_, [&](kit::RecvResult<InputLine> r) {
        if (r.ok()) in = std::move(*r.value);
      });
      sel.Recv(eof_);
      sel.Done(ctx_);
      if (fires_) {
        sel.Recv(fires_, [&](kit::RecvResult<scheduler::FireEvent> r) {
          if (r.ok()) fire = std::move(*r.value);
        });
      }
      // A save that fails while the loop waits (a compaction finishing
      // after its turn) is shown at once, not with the next turn.
      sel.Recv(save_notes_, [&](kit::RecvResult<agent::SaveFailure> r) {
        if (r.ok()) note = std::move(*r.value);
      });
      std::optional<std::string> parked;
      sel.Recv(parked_, [&](kit::RecvResult<std::string> r) {
        if (r.ok()) parked = std::move(*r.value);
      });
      size_t which = sel.Wait();
      if (parked) {
        if (!Managed()) err_->Write("\n");  // off the prompt line
        ShowParkedSince(std::move(*parked));
        if (ask && !Managed()) ask();
        continue;
      }
      if (note) {
        if (!Managed()) err_->Write("\n");  // off the prompt line
        ShowSaveFailure(*note);
        ShowSaveFailures();
        if (ask && !Managed()) ask();
        continue;
      }
      if (which == 1) return Got::kEnd;
      if (which == 2) return Got::kCanceled;
      if (which == 3) {
        if (fire) {
          RunScheduledFire(*fire);
          if (ctx_.Done()) return Got::kCanceled;
          UIReady();
          if (ask) ask();
        }
        continue;
      }
      if (!in) return Got::kEnd;
      if (in->too_long) {
        err_->Write(fmt::format("\n[error] input line longer than {} MiB refused; nothing was sent\n",
                                kMaxLineBytes >> 20));
        if (ask) ask();
        continue;
      }
      *line = std::move(in->text);
      return Got::kLine;
    }
  }

  // The failed saves since the last look, one line each (repeats of one
  // failure folded), as the front end's error lines.
  bool ShowSaveFailures() {
    std::vector<agent::SaveFailure> got;
    for (;;) {
      auto r = save_notes_->TryRecv();
      if (!r.ok()) break;
      if (!got.empty() && got.back().path == r.value->path && got.back().reason == r.value->reason) continue;
      got.push_back(std::move(*r.value));
    }
    for (const auto& f : got) ShowSaveFailure(f);
    return !got.empty();
  }

  void ShowSaveFailure(const agent::SaveFailure& f) {
    const std::string text = agent::SaveFailureText(f);
    if (Managed() && o_.Hooks->Display) {
      render::DisplayEvent d;
      d.Kind = render::kKindError;
      d.Text = text;
      o_.Hooks->Display(d);
    } else {
      err_->Write("[error] " + text + "\n");
    }
  }

  // In cyan where the error stream takes colour; the writer knows.
  void Prompt() {
    err_->Style(kCyan);
    err_->Write("> ");
    err_->Style(kReset);
  }

  // ---- The loop ----

  int MainLoop() {
    for (;;) {
      if (auto e = ctx_.Err()) return errs::Is(*e, errs::kCanceled) ? kInterrupted : kDeadline;
      UIReady();
      if (!Managed()) Prompt();
      std::string line;
      switch (ReadLine(&line, [this] {
        if (!Managed()) Prompt();
      })) {
        case Got::kEnd:
          // The managed UI's input forwarder also ends when the context
          // does; an end that races the cancellation is the cancellation.
          if (auto e = ctx_.Err()) return errs::Is(*e, errs::kCanceled) ? kInterrupted : kDeadline;
          err_->Write("\n");
          return kOK;
        case Got::kCanceled:
          if (auto e = ctx_.Err(); e && !errs::Is(*e, errs::kCanceled)) return kDeadline;
          return kInterrupted;
        case Got::kLine:
          break;
      }
      std::string trimmed(textutil::TrimSpace(line));
      if (trimmed.empty()) continue;
      slash::ParsedLine parsed = slash::Parse(line);
      if (parsed.is_command) {
        UIBusy("执行 " + parsed.name);
        if (auto code = HandleSlash(parsed)) return *code;
        continue;
      }
      RunTurn(line);
    }
  }

  template <typename Fn>
  auto WithTurnInterrupt(Fn fn) {
    auto [child, cancel] = kit::WithCancel(ctx_);
    if (o_.TurnInterrupt) o_.TurnInterrupt->Set(cancel);
    auto r = fn(child);
    cancel();
    if (o_.TurnInterrupt) o_.TurnInterrupt->Clear();
    return r;
  }

  void RunTurn(const std::string& line) {
    UIBusy("处理中");
    auto a = Current();
    auto [tctx, tcancel] = kit::WithCancel(ctx_);
    if (o_.TurnInterrupt) o_.TurnInterrupt->Set(tcancel);
    render::StreamResult res = StreamTurn(a, tctx, line);
    tcancel();
    if (o_.TurnInterrupt) o_.TurnInterrupt->Clear();
    ShowSaveFailures();
    UISession();
    if (res.HadError) err_->Write("[hint] use /clear to reset history if the model is stuck\n");
    if (res.PlanSubmitted && o_.Mode == "plan") PlanApproval(res.Plan, a);
  }

  // One turn of the agent with its events rendered.
  render::StreamResult StreamTurn(const std::shared_ptr<agent::Agent>& a, const kit::Context& tctx,
                                  const std::string& line,
                                  std::function<void(std::string_view)> on_answer_text = nullptr) {
    render::StreamResult res;
    auto ch = a->Run(tctx, agent::Input{line});
    if (!ch) {
      err_->Write("\n[error] " + ch.error().Text() + "\n");
      res.HadError = true;
      res.LastError = ch.error().Text();
    } else {
      render::StreamOptions so;
      so.Out = out_;
      so.ErrOut = err_;
      if (Managed()) so.Display = o_.Hooks->Display;
      so.ShowToolsFn = [a] { return a->ShowTools(); };
      so.ShowThinkFn = [a] { return a->ShowThink(); };
      so.VerboseUsage = o_.VerboseUsage;
      so.OnAnswerText = std::move(on_answer_text);
      res = render::Stream(*ch, so);
    }
    return res;
  }

  void PlanApproval(const std::string& plan, const std::shared_ptr<agent::Agent>& planner) {
    err_->Write("\n=== Plan submitted ===\n");
    out_->Write(plan + "\n");
    err_->Write("======================\n");
    const auto ask = [this] { err_->Write("Approve and switch to primary mode? [Y/n] "); };
    ask();
    UIReady();
    std::string answer;
    Got got = ReadLine(&answer, ask);
    UIBusy("处理中");
    if (got != Got::kLine) return;
    std::string a = textutil::ToLower(textutil::TrimSpace(answer));
    if (a == "n" || a == "no") {
      err_->Write("[ok] staying in plan mode\n");
      return;
    }
    o_.Mode = "primary";
    auto built = BuildAgent(planner);
    if (!built) {
      err_->Write(fmt::format("[error] mode switch: {}\n", built.error().Text()));
      return;
    }
    // The agent that carries the plan out must have it: a new session
    // starts with an empty history, so the plan goes in as the last turn.
    slash::CarryApprovedPlan(*(*built)->agent, planner.get(), plan);
    ShowNotes(**built);
    Replace(std::move(*built));
    UISession();
    err_->Write("[ok] switched to primary mode (the approved plan is the last turn of the new history)\n");
    err_->Write(
        "[hint] type 'execute the plan' or paste any next instruction; the plan is ready in your prior turn.\n");
  }

  // The status to end with, or nothing to go on.
  std::optional<int> HandleSlash(const slash::ParsedLine& p) {
    if (p.name == "/exit" || p.name == "/quit") {
      ExitCleanup();
      return kOK;
    }
    auto run = [&](const kit::Context& cctx) {
      slash::Handler h;
      {
        std::lock_guard<std::mutex> lock(live_mu_);
        h.agent = live_ ? live_->agent : nullptr;
        // The store of the bundle the agent already has: building a whole
        // bundle (tools, daemon connection) to reach it is far too costly.
        if (live_ && live_->bundle) {
          h.sessions = live_->bundle->sessions;
          h.bg_tasks = live_->bundle->bg_tasks;
          slash::BindAgentServices(h.services, h.agent, live_->bundle->mcp_clients);
          // The agent's services carry its extractor (templates, re-extraction, page rebuilds).
          auto agent_mem = h.agent ? h.agent->MemoryServices() : nullptr;
          slash::BindMemoryServices(h.services, agent_mem ? agent_mem : live_->bundle->memory_services);
        }
      }
      if (!h.sessions) h.sessions = slash::OpenSessionStore();
      if (h.agent && !h.services.context) h.services.context = slash::AgentContextManager(h.agent);
      h.cfg = cfg_;
      h.cwd = o_.Cwd;
      h.ctx = cctx;
      h.default_mode = ResolvedMode();
      h.scheduler = sched_;
      if (sched_) schedcmd::Install(h.services, sched_);
      h.services.dashboard = [](const slash::Handler&, const std::string& arg) {
        slash::Result r;
        r.output = dashboard::HandleCommand(dashboard::Global(), arg);
        return r;
      };
      return h.Handle(p.name, p.arg);
    };
    slash::Result r = slash::IsInterruptible(p.name, p.arg) ? WithTurnInterrupt(run) : run(ctx_);
    if (!r.output.empty()) {
      err_->Write(r.output + "\n");
    }
    ShowSaveFailures();
    switch (r.action) {
      case slash::Action::kExit:
        return kOK;
      case slash::Action::kRebuild: {
        if (!r.model.empty()) o_.Model = r.model;
        if (!r.mode.empty()) o_.Mode = r.mode;
        if (!r.session_id.empty()) {
          o_.SessionID = r.session_id;
        } else if (p.name == "/clear" || p.name == "/new") {
          o_.SessionID.clear();
        }
        auto built = BuildAgent(Current());
        if (!built) {
          err_->Write(fmt::format("[error] rebuild: {}\n", built.error().Text()));
          break;
        }
        ShowNotes(**built);
        Replace(std::move(*built));
        break;
      }
      case slash::Action::kSwitchModel:
        if (!r.model.empty()) {
          auto a = Current();
          if (!r.provider.empty()) {
            a->SetModelProvider(r.provider, r.model);
            o_.Provider = r.provider;
          } else {
            a->SetModel(r.model);
          }
          o_.Model = r.model;
        }
        break;
      case slash::Action::kInterrupt:
        // Nothing of the plain loop runs beside a command; under the managed
        // UI a scheduled fire may, and the interruptor reaches it.
        if (o_.TurnInterrupt) o_.TurnInterrupt->Interrupt();
        break;
      case slash::Action::kNone:
        break;
    }
    UISession();
    return std::nullopt;
  }

  void ExitCleanup() {
    std::shared_ptr<bgtask::Registry> reg;
    std::shared_ptr<agent::Agent> agent;
    {
      std::lock_guard<std::mutex> lock(live_mu_);
      if (live_ && live_->bundle) reg = live_->bundle->bg_tasks;
      if (live_) agent = live_->agent;
    }
    if (!reg || !agent) return;
    const std::string sid = agent->SessionID();
    auto tasks = reg->ListUnattendedForSession(sid);
    if (tasks.empty()) return;
    err_->Write("\n=== Unattended background tasks ===\n");
    for (const auto& t : tasks) {
      err_->Write(fmt::format("  {} [{}]: {}\n", t.id, t.StatusWord(), t.command));
    }
    const auto ask = [this] { err_->Write("Kill all? [y/N] "); };
    ask();
    UIReady();
    std::string answer;
    Got got = ReadLine(&answer, ask);
    UIBusy("正在退出");
    std::string a = textutil::ToLower(textutil::TrimSpace(answer));
    if (got == Got::kLine && (a == "y" || a == "yes")) {
      for (const auto& t : tasks) {
        // Through the agent, as /stop does: it has the background driver end
        // the job and its tessmux session; the registry alone would only
        // mark it killed while it runs on.
        bool killed = agent->KillBgTask(kit::Context::Background(), t.id);
        err_->Write(killed ? fmt::format("  killed {}\n", t.id) : fmt::format("  failed to kill {}\n", t.id));
      }
      return;
    }
    err_->Write("[ok] detached, tasks left running\n");
  }

  kit::Context ctx_;
  Options o_;
  std::shared_ptr<termout::TextWriter> out_, err_;
  std::shared_ptr<config::Config> cfg_;
  // The project state directory: the scheduler's and every session's.
  std::string project_dir_;

  std::mutex live_mu_;  // guards the slot (not the agent): readers on other threads
  std::unique_ptr<Live> live_;
  // Turns of the agents this loop closed that will never be in the history
  // index; told at the end. The loop's thread only.
  agent::IndexLoss index_lost_;

  std::shared_ptr<kit::Channel<InputLine>> lines_;
  std::shared_ptr<kit::Channel<int>> eof_;
  std::unique_ptr<LineReader> reader_;
  // Whose timed prompts this REPL sees: its project's, or under the user's
  // own ~/.pelmo its folder's.
  scheduler::Scope scope_;
  std::shared_ptr<scheduler::Scheduler> sched_;  // null: none could be made
  std::shared_ptr<kit::Channel<scheduler::FireEvent>> fires_;
  std::shared_ptr<kit::Channel<agent::SaveFailure>> save_notes_;
  std::shared_ptr<SessionGate> gate_ = std::make_shared<SessionGate>();
  // Ids of tasks the scheduler's check switched off, to be named by the loop;
  // more than this between two looks are dropped (the log has them all).
  std::shared_ptr<kit::Channel<std::string>> parked_ = std::make_shared<kit::Channel<std::string>>(16);
  // What the process-wide dashboard's callbacks see of this loop.
  std::shared_ptr<CliDashboard> dash_ = std::make_shared<CliDashboard>();
  // The scheduler's own context: it stops with Stop, not with the loop's.
  kit::Context sched_ctx_ = kit::Context::Background();
  kit::TaskGroup forwarder_{kit::TaskGroup::Options{.limit = 1, .name = "input forwarder", .starter = {}}};
  kit::CancelFunc forward_cancel_;

 public:
  ~Loop() {
    if (forward_cancel_) forward_cancel_();
    forwarder_.Wait();
  }
};

}  // namespace

int RunLegacy(const kit::Context& ctx, const Options& in) {
  Options o = in;
  if (o.StdinReader == nullptr) o.StdinReader = stdin;
  if (o.StdoutWriter == nullptr) o.StdoutWriter = stdout;
  if (o.StderrWriter == nullptr) o.StderrWriter = stderr;
  Loop loop(ctx, std::move(o));
  return loop.Run();
}

int Run(const kit::Context& ctx, const Options& opts) {
  // The managed full-screen UI plugs in here; until it is linked, the plain
  // REPL serves the terminal too.
  return RunLegacy(ctx, opts);
}

}  // namespace pelmo::repl
