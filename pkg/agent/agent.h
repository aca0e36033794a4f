// Agent: one conversation with a language model. It owns the message
// history, the manifest of turns and blocks, the model selection with its
// fallback cool-downs, the effort and display settings, and runs turns:
// Run takes one user input, asks the model, runs the tool calls it makes,
// asks again, and streams Events to the caller until the turn ends.
//
// Front ends, the sub-agent runner and leader mode drive an agent only
// through Run and the settings below. One turn at a time: a Run while a turn
// is running is refused. Everything else is safe for concurrent use, also
// while a turn runs (settings are read by the turn when it needs them).
//
// Ownership: New gives a shared_ptr; a running turn holds its own reference,
// so dropping the last outside reference mid-turn is safe. The services in
// Options belong to the caller (the bundle); the agent keeps references.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/background.h"
#include "pkg/agent/context_manager.h"
#include "pkg/agent/context_mgmt.h"
#include "pkg/agent/context_window.h"
#include "pkg/agent/event.h"
#include "pkg/agent/fallback.h"
#include "pkg/agent/leader.h"
#include "pkg/agent/reports.h"
#include "pkg/agent/oneshot_calls.h"
#include "pkg/agent/options.h"
#include "pkg/agent/serial_queue.h"
#include "pkg/agent/session_ops.h"
#include "pkg/agent/skill_sections.h"
#include "pkg/agent/subagent_runner.h"
#include "pkg/agent/turn_index.h"
#include "pkg/agentprofile/agentprofile.h"
#include "pkg/coldstore/coldstore.h"
#include "pkg/compact/actions.h"
#include "pkg/compact/threshold.h"
#include "pkg/compact/loop.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/client.h"
#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"
#include "pkg/pins/pins.h"
#include "pkg/state/machine.h"
#include "pkg/tools/tool.h"

namespace pelmo::memory {
struct MemoryServices;
}
namespace pelmo::prompt {
struct BuildInput;
}

namespace pelmo::agent {

class EventSink;
struct MemoryWiring;

// Defaults New applies.
inline constexpr char kDefaultMode[] = "primary";
inline constexpr int64_t kDefaultMaxLoopSteps = 99;
inline constexpr char kDefaultEffort[] = "medium";
// The longest Close waits for queued turns to reach the history daemon.
inline constexpr std::chrono::milliseconds kIndexDrainLimit{5000};
// Time limit of one skill prediction.
inline constexpr std::chrono::seconds kSkillPredictLimit{30};
// Six identical consecutive calls with identical results end a turn.
inline constexpr int kRepeatLimit = 6;
// Waits before reopening a stream that broke before any content.
inline constexpr std::chrono::milliseconds kStreamRetryWaits[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                                  std::chrono::seconds(15)};

struct ModelSelection {
  std::string provider;
  std::string model;
  std::string mode;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Builds an agent from opts with the defaults applied. Fails only without
  // config ("Config required"), provider registry ("LLMReg required") or
  // tool registry ("ToolReg required"): errors of kind config, op "agent.New".
  static errs::Result<std::shared_ptr<Agent>> New(Options opts);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- Turns ----

  // Starts a turn on a task of its own and returns its channel at once. The
  // channel is closed after the turn's last event; the closing events
  // (turn_done, error, state, the closing notice) are never dropped, and no
  // send waits past ctx. Refused (kind invalid_input, op "agent.Run") while
  // another turn of this agent is running.
  errs::Result<EventChannel> Run(const kit::Context& ctx, Input input);
  // True from Run until the turn's channel is closed.
  bool Busy() const { return running_.load(); }
  // Waits until no turn thread of any agent in the process is left, not even
  // one that has closed its channel and is letting go of its agent. A front
  // end calls it before the process exits, so no turn thread outlives main.
  // False when limit passed first.
  static bool WaitTurnThreads(std::chrono::milliseconds limit);

  // A notice from background work: goes to the running turn's channel
  // (dropped when it is full), or waits for the start of the next turn. A
  // notice whose text is blank is ignored.
  void NotifyUserBackground(Notice notice);

  // ---- Identity and state ----

  std::string SessionID() const;
  const std::string& SubAgentID() const { return sub_agent_id_; }
  const std::string& ParentSessionID() const { return parent_session_id_; }
  std::chrono::system_clock::time_point CreatedAt() const { return created_at_; }
  // The run-state name: "IDLE" between turns, "RUNNING" during one.
  std::string StateName() const { return std::string(state::ToString(machine_.Current())); }
  // A copy of the history (the messages as stored, not as shaped).
  std::vector<llm::Message> Messages() const;
  // Replaces the whole history (resume, fork, compaction). The manifest is
  // the caller's to keep in step. Any change of stored messages other than
  // an append goes through here, so the token estimate below stays true.
  void ReplaceHistory(std::vector<llm::Message> messages);
  // Estimated tokens of the stored history. Each message is estimated once
  // and remembered, so a step pays only for what was appended since.
  int64_t EstimateHistoryTokens() const;
  // The turn and block index of the history.
  manifest::Manifest& TurnManifest() const { return *manifest_; }
  const std::string& Cwd() const { return opts_.cwd; }
  // The session's project state directory (its .pelmo), resolved once.
  const std::string& ProjectDir() const { return opts_.project_dir; }
  int64_t MaxLoopSteps() const { return opts_.max_loop_steps; }
  const config::Config& Config() const { return *opts_.config; }
  // The pins shown in every turn's envelope.
  pins::Store& Pins() const { return *pins_; }
  // Large tool results moved out of the history, by entry id.
  const std::shared_ptr<coldstore::Store>& ColdStore() const { return cold_; }

  // ---- Settings ----

  ModelSelection CurrentModelSelection() const;
  // Sets the model (an empty text too).
  void SetModel(std::string model);
  // Sets the provider when non-empty and the model always.
  void SetModelProvider(std::string provider, std::string model);
  // Stores a non-empty effort; an empty text only reads. Gives the current one.
  std::string SetEffort(std::string_view effort);
  std::string Effort() const;
  void SetShowTools(bool on);
  bool ShowTools() const;
  void SetShowThink(bool on);
  bool ShowThink() const;
  // The agent's tools, fixed when it was built: front ends read the tools'
  // declared facts (ToolFacts) from it.
  const tools::Registry& ToolRegistry() const;

  // ---- Session ----

  // Saves the session through the options' session store; nothing without
  // one. A failed save is logged (agent.session.save_failed) and handed to
  // the options' on_save_failed, never returned: the history stays in memory
  // and the next save writes it whole.
  void PersistSession();
  // The failure of the latest save; nothing when it succeeded (or none ran).
  std::optional<SaveFailure> LastSaveFailure() const;
  // Saves once more when the latest save failed (the fault may be gone by
  // now). Gives the failure when the session is still not on disk as this
  // agent has it. An agent replaced by a successor of its session that
  // carries its conversation on goes through this first, so a turn kept in
  // memory after a failed save is not dropped with the agent.
  std::optional<SaveFailure> SaveAgainIfUnsaved();
  // The same as the agent's last save: its conversation goes nowhere after
  // it (the agent is closing, or is replaced by one that does not carry it
  // on). Made once; a later call gives that save's outcome without trying
  // again. Its failure is final (SaveFailure::last), and goes to the
  // options' on_save_failed only when tell is set (the caller tells it
  // otherwise). Close makes it, telling.
  std::optional<SaveFailure> SaveForTheLastTime(bool tell);
  // The session as this agent would save it now.
  session::Snapshot SessionSnapshot() const;
  // This agent's session now belongs to a successor built for the same
  // session: this agent saves nothing more, so that nothing it still does
  // (a background compaction ending, its Close) writes an older
  // conversation over the successor's.
  void PassSessionOn();
  // The lines of the session file that could not be read when this agent
  // resumed it; nothing when it was read whole or nothing was resumed.
  std::optional<DamagedResume> DamagedOnResume() const;
  // Saves the current session, then a copy of it under a new id (title with
  // " (fork)" appended, both times now) together with a copy of its cold-store
  // file; gives the new id. The agent stays on its own session. Errors:
  // "session store not available", or the copy's save error.
  errs::Result<std::string> ForkSession();
  // The goal, trimmed; an empty text clears it. Refuses more than
  // kMaxUserGoalBytes ("goal too long: N bytes (max 2048)") and keeps the old
  // goal. Saves on success.
  errs::Status SetUserGoal(std::string_view goal);
  // The active agent profile.
  agentprofile::Profile AgentProfile() const;
  // Loads the profile (project, then user agents folders) and makes it
  // active; its model, when it names one, becomes the current model. A
  // project's profile is held to the configuration's project_models (what
  // it may not name is left out and the user told in a notice). A load
  // error changes nothing.
  errs::Result<agentprofile::Profile> SwitchAgentProfile(const std::string& id);
  std::string UserGoal() const;
  void ClearUserGoal();
  // The session's title (restored from a saved session; empty when none).
  std::string SessionTitle() const;
  size_t MessageCount() const;
  MessageStats Stats() const;
  // Stats without the token estimate (est_tokens 0): counts and bytes only,
  // cheap enough for a view refreshed every few seconds; the lock is held
  // for a walk over the messages, never for the encoder.
  MessageStats Counts() const;
  // Drops the last user message and everything after it, trims the manifest
  // to match and saves. False (nothing saved) without a user message.
  bool UndoLastTurn();

  // ---- Context window ----

  // The window of the current provider and model, in tokens.
  int64_t ContextWindow() const;
  // Sets the window of (provider, model) in the shared configuration, in
  // memory only; every agent of the process sees it. Gives the window that
  // now applies. Errors: an empty model, tokens of 0 or less.
  errs::Result<ContextWindowAnswer> SetModelContextWindow(const std::string& provider, const std::string& model,
                                                          int64_t tokens);

  // ---- Context management ----

  // One classification now, on the caller's task (the /classify command).
  // Errors: "agent or manifest not initialized", "classifier disabled
  // (Compression.ClassifierEnabled=false)", "another classifier pass is
  // already running — try again in a few seconds", and "classifier call
  // failed: <err> (dump: <path>)" when the run achieved nothing.
  errs::Result<ClassifyNowResult> ClassifyNow(const kit::Context& ctx) { return context_.ClassifyNow(ctx); }
  // One turn compaction now (the /compact command; the caller bounds it).
  // Errors: "agent or manifest not initialized", "another /compact pass is
  // already running — try again in a few seconds", "compactor failed: <err>",
  // "compactor parse: <err>"; on error the session is unchanged.
  errs::Result<CompactNowResult> CompactNow(const kit::Context& ctx) { return context_.CompactNow(ctx); }
  // Sets the auto-compaction threshold ("80%", "256K", "1.5M", "512000",
  // "off"); saves. A threshold that does not parse changes nothing.
  errs::Result<compact::AutoCompactSpec> SetAutoCompact(std::string_view spec) {
    return context_.SetAutoCompact(spec);
  }
  AutoCompactStatus GetAutoCompactStatus() const { return context_.GetAutoCompactStatus(); }
  // The hard recent-turns window: n <= 0 switches it off (saved as -1), 1 and
  // 2 become 3. Gives the window now in force (0 = off). Saves.
  int64_t SetKeepRecentTurns(int64_t n) { return context_.SetKeepRecentTurns(n); }
  // The recap written by the briefer; empty before the first compaction.
  std::string CompactBrief() const { return context_.CompactBrief(); }
  // Background work of context management (summaries, automatic runs) still
  // running; tests and the front ends' status views read it.
  size_t BackgroundRunning() const { return tasks_.Running(); }

  // Ends what the agent itself started. The bundle's services stay open.
  // Turns still waiting to be indexed get until ctx's deadline (at most
  // kIndexDrainLimit) to reach the history daemon; the rest are dropped, as
  // are the turns of any later Run.
  void Close(const kit::Context& ctx);
  // Turns queued or being indexed (for tests and the debug report).
  size_t PendingIndexJobs() const;
  // The turn number the next turn takes in the history index: its
  // manifest's next, so numbers count every turn the session started
  // (indexed or not), and dropping turns and undo never lower it.
  int64_t NextIndexedTurn() const;
  // This agent's turns that will never be in the history index (refused by
  // the daemon, or dropped unsent). Turns its client keeps for a resend are
  // the client's to count (sessionclient::Client::Kept).
  IndexLoss IndexLost() const;
  // When old works on this agent's session, numbers this agent's turns on
  // after those old started (or from where it is, when that is further): a
  // rebuilt agent of the same session id that starts empty (ACP /new) must
  // not number its turns over those already indexed.
  void ContinueIndexingAfter(const Agent& old);

  // ---- Background jobs ----

  // Ends a background job: a shell job through the background driver (when
  // it can kill), then marks it in the registry. False without a registry,
  // for an id the registry does not know, and when the driver's kill failed
  // for any reason but the job being gone already (it may still be running,
  // so it is not marked).
  bool KillBgTask(const kit::Context& ctx, const std::string& id);
  // KillBgTask for every running job of this session; gives how many ended.
  int KillAllBgTasks(const kit::Context& ctx);
  // The jobs of this session and those without one, oldest start first (as
  // Snapshot lists them, without copying the history); empty without a
  // registry.
  std::vector<bgtask::Task> BgTasks() const;

  // ---- Long-term memory (memory_wiring.cpp) ----

  // Queues the exchange for memory extraction without waiting. False
  // without an extractor (memory.enable off, or its wiring failed), when the
  // trimmed texts are empty or together under 30 bytes, or the queue is full.
  bool QueueExtraction(const std::string& user_text, const std::string& reply_text);
  // Rebuilds the user profile pages now (up to four model calls, bounded by
  // ctx). Errors (kind config, op "agent.ResynthesizeUserPages"): "memory
  // store not initialized", "memory extractor LLM/model not configured —
  // synth disabled"; else the rebuild's own error.
  errs::Status ResynthesizeUserPages(const kit::Context& ctx);
  // Drops the layer's ("user" or "project") vector entries whose memory is
  // gone; gives how many (0 without memory, for another layer, on failure).
  int CompactMemoryLayer(std::string_view layer);
  // The memory services the /memory and /profile commands reach: the memory
  // store, the vector stores and the extraction side. Null without an
  // extractor (memory off, or its wiring failed).
  std::shared_ptr<memory::MemoryServices> MemoryServices() const;

  // ---- Sub-agents (subagent.h) ----

  // Runs a child agent in the foreground (see tools::SubAgentSpawnFunc):
  // waits for its end, ctx's end (the child is cancelled; its partial text
  // and ctx's error come back within about 2 s) or the configured time limit
  // (the child becomes background task "sub.<id>" and the in-progress text
  // comes back; without a registry the child is stopped instead and the
  // error says so). What every tool call's ExecEnv.sub_agent_spawn calls.
  tools::SubAgentOutcome SpawnSubAgent(const kit::Context& ctx, const tools::SubAgentRequest& req);
  // Registers a background task (kind "in_process", this session) and starts
  // the child on it; gives the task id. Killing the task cancels the child
  // and records it "failed". Error without a registry (kNoBgRegistryText).
  errs::Result<std::string> SpawnSubAgentBackground(const kit::Context& ctx, const tools::SubAgentRequest& req);
  // Number of sub-agent runs (foreground, promoted or background) not yet
  // ended, including their bookkeeping threads.
  int ActiveSubAgents() const;

  // ---- Leader mode (leader.h) ----

  // Starts a leader run on a task of this agent and gives its events at
  // once; the channel closes when the run and all its workers have ended.
  // The run ends with ctx and with this agent's Close.
  LeaderEvents RunLeader(const kit::Context& ctx, LeaderOpts opts);
  // A leader worker: a new agent built by the options' sub-agent factory in
  // this agent's current provider, model and mode, with its whole tool set
  // and permission gate, no session file, and a step limit of
  // agent.max_loop_steps but at least kLeaderWorkerMinSteps. It is a
  // sub-agent of this session with the id worker_id: it runs none of the
  // session's chores.
  errs::Result<std::shared_ptr<Agent>> NewLeaderWorker(const std::string& worker_id);

  // ---- Request shaping (also what introspection shows) ----

  // The history as the next model request would carry it.
  std::vector<llm::Message> CompressedSnapshot() const;
  // Recent user turns the request window keeps; 0 = no window.
  int64_t HardRecentTurns() const { return context_.HardRecentTurns(); }
  // Old reasoning must go back to the model (DeepSeek-style vendors).
  bool RequiresReasoningEcho() const;

  // ---- Introspection (reports.h) ----

  // What every request of the next turn carries besides the history, as
  // far as it is known between turns (reports.h). The reports and the
  // context-window checks all count from it.
  RequestFrame PreviewRequestFrame() const;
  DebugSnapshot Snapshot() const;
  ContextStats ContextBreakdown() const;
  // The sectioned plain-text report of the whole context of the next request.
  std::string DebugReport() const;

  // ---- Model fallback ----

  // The chain tried for one request: the primary, the profile's fallback,
  // then agent.fallback_models; no empty model, each key once.
  std::vector<FallbackTarget> FallbackTargets(const std::string& primary_provider,
                                              const std::string& primary_model) const;
  bool ModelCoolingDown(const std::string& key, std::chrono::steady_clock::time_point at) const;
  std::chrono::seconds CooldownWindow() const;

 private:
  // Context management edits the history, manifest, pins and cold store
  // under the agent lock and reads the settings it depends on.
  friend class ContextManager;

  explicit Agent(Options opts);
  // Takes over a saved session's history, manifest, pins and notes.
  void Resume(const kit::Context& ctx);

  struct OpenedStream;
  struct TurnState;
  class TurnRunner;

  // What a turn builds once and every step reuses.
  struct TurnPrompt {
    std::string system;    // the system prompt
    std::string envelope;  // the <turn_context> put before the input in requests
  };
  // turn, when given, supplies the input that memory recall looks for.
  TurnPrompt PrepareTurnPrompt(const kit::Context& ctx, const ModelSelection& sel, const TurnState* turn = nullptr);

  // The turn (runs on the turn's own thread).
  // Takes the input: a large text is held once, by the history, however
  // long the turn runs (TurnState::TakeInputForHistory).
  void RunTurn(const kit::Context& ctx, Input input, const std::shared_ptr<EventSink>& sink);
  void RunTurnSteps(const kit::Context& ctx, EventSink& sink, TurnState& turn);
  std::vector<Notice> TakePendingNotices();
  void TransitionAndReport(EventSink& sink, state::Event event);
  void EmitGracefulError(EventSink& sink, Notice diagnostic, const errs::Error& err);
  // The notice names what stopped the turn (StopCauseOf ctx).
  void EmitCanceledTurn(const kit::Context& ctx, EventSink& sink, const llm::Message& partial);
  // predict: start a skill prediction (the step limit) or only empty the
  // activations (the repeated-call stop).
  void EndAtLimit(const kit::Context& ctx, EventSink& sink, TurnState& turn, Notice diagnostic, bool predict);
  size_t AppendMessage(llm::Message msg);
  // Appends and records the message's manifest blocks under one hold of the
  // agent lock, so a compaction running beside the turn never sees the
  // message without its blocks (or blocks pointing at a shifted index).
  size_t AppendMessageIndexed(llm::Message msg, const std::function<void(size_t)>& index);
  void AddReplyBlocks(const llm::Message& reply, size_t msg_idx);

  // PersistSession's save. last: no later save of this conversation comes
  // (a failure says its turns are lost); tell: a failure goes to
  // on_save_failed.
  void Persist(bool last, bool tell);

  // What a save writes, copied under the locks.
  struct SaveState;
  SaveState CopySaveState() const;

  // With cut instructions, a cache file and compression on: summarises the
  // instructions into the cache on a task of its own.
  void StartInstructionSummary();

  // ---- The turn's context-management hooks (context_manager.h) ----
  void MaybeForceCompactAtThreshold(const kit::Context& ctx, int64_t frame_tokens) {
    context_.MaybeForceCompactAtThreshold(ctx, frame_tokens);
  }
  void NoteRequestFrame(int64_t frame_tokens) { context_.NoteRequestFrame(frame_tokens); }
  void NoteInputTokens(int64_t n) { context_.NoteInputTokens(n); }
  void TriggerClassifierIfReady() { context_.TriggerClassifierIfReady(); }
  void TriggerAutoCompactIfReady() { context_.TriggerAutoCompactIfReady(); }

  // Hands the finished turn to the history daemon (once per turn); nothing
  // without a history-daemon client.
  void HandTurnToIndexing(TurnState& turn);
  // Wires long-term memory when memory.enable is on (extractor, start-up
  // housekeeping, the user-page bootstrap); failures are logged.
  void InitMemory();
  // Queues a finished turn's exchange for extraction (never blocks).
  void SubmitForExtraction(const TurnState& turn, const llm::Message& final_msg);
  // The recall texts and memory pages of the next turn's prompt.
  void FillMemoryPrompt(const kit::Context& ctx, const TurnState* turn, prompt::BuildInput& in);
  // The turn's input text, at most max_bytes of it. A large input lives in
  // the history alone and is read back from there; "" when the history no
  // longer holds it (replaced mid-turn).
  std::string TurnInputText(const TurnState& turn, size_t max_bytes = std::string::npos) const;
  // Queues the indexing of one turn, numbered turn_idx, on the indexer.
  // Never blocks the turn.
  void IndexTurnAsync(std::string user_text, const llm::Message& final_msg, int64_t turn_idx);
  // The skill texts of this turn's prompt (empty without a catalog).
  SkillSections CurrentSkillSections() const;
  // At the end of a turn: empties the catalog's activations and, when
  // predict is set, guesses the next turn's skills. A sub-agent does
  // neither: it shares its parent's catalog, and its turns must not change
  // what the parent's next turn is shown.
  void EndTurnSkills(const TurnState& turn, const llm::Message& final_msg, bool predict);
  void PredictSkillsAsync(std::string user_text, const llm::Message& final_msg);

  // Sub-agents: the runner reads the options, the selection and the running
  // turn's sink.
  friend class SubAgentRunner;
  // Leader mode reads the registry and the selection.
  friend class LeaderRun;

  // Model fallback.
  // Sets req's model and user id for each target it tries; the request is
  // not copied (its messages may hold a large input). A provider that
  // cannot serve (ProviderCannotServe) is not asked again for its other
  // models. On failure, *failed_provider (when given) is the provider of
  // the error returned.
  errs::Result<OpenedStream> ChatStreamWithFallback(const kit::Context& ctx, EventSink& sink, llm::ChatRequest& req,
                                                    const std::shared_ptr<llm::Client>& turn_client,
                                                    const std::string& primary_provider,
                                                    const std::string& primary_model,
                                                    std::string* failed_provider = nullptr);
  // The active profile's fallback model; empty without one.
  std::string ProfileFallbackModel() const;
  // Tells the user what a project's profile was refused and a persona file
  // that was passed over, unless this is a sub-agent.
  void TellRefused(const agentprofile::Profile& profile);
  // Tells the user the project files its services passed over
  // (Options::passed_over), unless this is a sub-agent.
  void TellPassedOver();
  void CoolDownModel(const std::string& key);
  void ClearCooldown(const std::string& key);

  // Tool calls.
  // Replaces the input of every tool call whose tool masks a secret in it
  // (tools::InputMasker) and gives the inputs as the model sent them, one per
  // tool call in order: those go to the tools, the masked ones everywhere else.
  std::vector<std::string> MaskSecretInputs(llm::Message& reply);
  // The tools a turn's requests offer: what the mode lists, tools hidden
  // from the listing included (those stay callable by name). A call of any
  // other name is refused where tools run, whatever the registry holds.
  struct OfferedTools {
    std::string mode;
    std::set<std::string, std::less<>> names;
  };
  OfferedTools OfferedToolsFor(const std::string& mode) const;
  // raw_inputs: the inputs as sent, one per call; calls carry what may be
  // kept and shown. Empty: the calls' own inputs.
  std::vector<std::optional<tools::Result>> ExecuteToolBatches(const kit::Context& ctx,
                                                               const std::vector<llm::ToolUseBlock>& calls,
                                                               const OfferedTools& offered, EventSink& sink,
                                                               const std::vector<std::string>& raw_inputs = {});
  void RunOneCall(const kit::Context& ctx, const llm::ToolUseBlock& call, const std::string& raw_input,
                  const OfferedTools& offered, EventSink& sink, std::optional<tools::Result>& slot);
  tools::Result ExecuteTool(const kit::Context& ctx, const llm::ToolUseBlock& call, const std::string& raw_input,
                            const OfferedTools& offered);
  // result with pelmo's own secret values masked in its texts
  // (Options::secret_values): what every call gives back passes here before
  // it is shown, stored or sent.
  tools::Result MaskSecretValues(tools::Result result) const;
  tools::ExecEnv BuildExecEnv();
  // What the one-shot model calls need of this agent, read now.
  OneShotEnv MakeOneShotEnv() const;
  // The one-off background tasks every new agent starts and never awaits.
  void StartBackgroundChores();
  // With a registry and a background driver: one refresh of the running
  // shell jobs on a task of its own (30 s limit).
  void ScheduleStartupBgRefresh();
  // The turn's background news: refreshes running jobs, takes the session's
  // events, prunes old finished jobs (3 kept) and renders the reminder.
  // Empty without a registry or without a background driver.
  std::string ReviewBackgroundTasks(const kit::Context& ctx);
  // The content stored for a result: large text results go to the cold
  // store and a stub naming the entry stays in the history.
  std::vector<llm::ContentBlock> MaybeStubToolResult(const kit::Context& ctx, const std::string& tool_use_id,
                                                     const std::string& tool_name,
                                                     std::vector<llm::ContentBlock> content, bool is_error);
  llm::Message BuildToolResultMessage(const kit::Context& ctx, const std::vector<llm::ToolUseBlock>& calls,
                                      std::vector<std::optional<tools::Result>>& results);

  Options opts_;  // provider, model, mode and agent_id change under mu_
  mutable state::Machine machine_;

  mutable std::mutex mu_;
  std::vector<llm::Message> messages_;
  std::string effort_;
  bool show_tools_ = true;
  bool show_think_ = true;
  std::string user_goal_;
  std::string session_title_;
  // Per-message token estimates of messages_[0..n), valid while
  // history_generation_ is unchanged (bumped by every change but appends).
  mutable std::vector<int64_t> token_estimates_;
  mutable uint64_t estimates_generation_ = 0;
  uint64_t history_generation_ = 0;

  std::string session_id_;
  std::string sub_agent_id_;
  std::string parent_session_id_;
  std::chrono::system_clock::time_point created_at_;

  std::shared_ptr<manifest::Manifest> manifest_;
  std::unique_ptr<pins::Store> pins_;
  std::shared_ptr<coldstore::Store> cold_;
  agentprofile::Profile profile_;  // under mu_
  // Held from copying the session to the end of its save, so that saves
  // reach the store in the order their copies were taken: an older copy can
  // never overwrite a newer one.
  std::mutex persist_mu_;
  std::mutex hold_mu_;
  std::shared_ptr<session::Hold> session_hold_;  // under hold_mu_; let go at Close
  mutable std::mutex save_failure_mu_;
  std::optional<SaveFailure> save_failure_;  // of the latest save
  std::atomic<bool> passed_on_{false};        // PassSessionOn: saves nothing more
  std::atomic<bool> last_save_made_{false};   // SaveForTheLastTime ran
  std::optional<DamagedResume> damaged_;      // set by Resume only

  mutable std::shared_mutex read_files_mu_;
  std::map<std::string, int64_t, std::less<>> read_files_;

  // What ContextBreakdown measured last, with the inputs it measured
  // (reports.cpp): the token encoder is slow next to everything else a
  // report does, and most agents a dashboard shows have not changed since.
  struct BreakdownMemo {
    bool messages_valid = false;
    uint64_t generation = 0;
    size_t size = 0;
    int64_t hard = 0;
    bool echo = false;
    int64_t messages_tokens = 0;
    bool frame_valid = false;
    std::string system, envelope;
    int64_t system_tokens = 0;
    bool tools_valid = false;
    std::string tools_mode;
    int64_t tools_tokens = 0, mcp_tools = 0, mcp_tools_tokens = 0;
    bool skills_valid = false;
    std::string skills_text;
    int64_t skills_tokens = 0;
  };
  mutable std::mutex breakdown_mu_;  // guards breakdown_ only; never held while encoding
  mutable BreakdownMemo breakdown_;

  mutable std::mutex cooldown_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> cooldown_until_;

  std::atomic<bool> running_{false};
  mutable std::mutex current_mu_;
  std::shared_ptr<EventSink> current_out_;
  std::mutex notices_mu_;
  std::vector<Notice> pending_notices_;

  std::atomic<bool> skill_predict_in_flight_{false};
  // Long-term memory (null when off). Destroyed after the tasks that read
  // it; its extractor's worker is stopped by Close or, at the latest, here.
  std::shared_ptr<MemoryWiring> memory_;
  // After-turn work, each on its own bounded queue. Declared after what
  // their jobs read, so they are destroyed (and joined) first.
  TurnIndexer indexer_;
  std::unique_ptr<SerialQueue> predict_queue_;  // only with a skills catalog

  // Context management's settings and run state. Its background work runs
  // on tasks_, which is destroyed (and joined) before it.
  ContextManager context_;

  // Declared last: destroyed first, so its tasks end before anything they
  // might still read.
  BackgroundTasks tasks_;
  // The sub-agent runs (pumps, background runners, promotion waiters). Their
  // children run on its context; destroyed before tasks_.
  std::unique_ptr<SubAgentRunner> sub_runner_;
};

}  // namespace pelmo::agent
