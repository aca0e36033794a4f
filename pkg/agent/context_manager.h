// ContextManager: an agent's context management. It keeps the history
// within the model's window: the forced light compaction before a request,
// the block classifier and the turn compaction (after a turn, or on
// /classify and /compact), the auto-compaction threshold with its back-off,
// the hard recent-turns window and the recap the briefer writes.
//
// One per agent, owned by it and living exactly as long as it. It owns the
// settings and the run state of context management; the history, manifest,
// pins and cold store it edits stay the agent's, changed under the agent
// lock. Background work runs on the agent's task group, which the agent
// destroys (and so joins) before this object.
//
// Safe for concurrent use. Lock order: the agent lock, then this object's
// own lock; this object never takes the agent lock while it holds its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/agent/context_mgmt.h"
#include "pkg/compact/actions.h"
#include "pkg/compact/loop.h"
#include "pkg/compact/threshold.h"
#include "pkg/compact/turns.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"

namespace pelmo::agent {

class Agent;

class ContextManager {
 public:
  // keep_recent_turns: the configured hard window as the agent stores it.
  ContextManager(Agent& agent, int64_t keep_recent_turns);
  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  // ---- Commands (the agent's public methods of the same names) ----
  errs::Result<ClassifyNowResult> ClassifyNow(const kit::Context& ctx);
  errs::Result<CompactNowResult> CompactNow(const kit::Context& ctx);
  errs::Result<compact::AutoCompactSpec> SetAutoCompact(std::string_view spec);
  AutoCompactStatus GetAutoCompactStatus() const;
  int64_t SetKeepRecentTurns(int64_t n);
  std::string CompactBrief() const;
  // The hard recent-turns window in force; 0 = off.
  int64_t HardRecentTurns() const;

  // ---- What a session save writes and a resume restores ----
  struct Saved {
    std::string compact_brief;
    std::string auto_compact_spec;
    int64_t keep_recent_turns = 0;
  };
  Saved ForSave() const;
  // A keep_recent_turns of 0 keeps the configured window. The threshold is
  // resolved against window; one that no longer parses leaves
  // auto-compaction off.
  void Restore(Saved saved, int64_t window);

  // ---- The turn's hooks ----
  // Forced light compaction before a request of the tool loop. frame_tokens:
  // what the request carries besides the history (system prompt, envelope,
  // tool schemas), counted against the window with the history.
  void MaybeForceCompactAtThreshold(const kit::Context& ctx, int64_t frame_tokens);
  // Notes the frame of a request about to be sent; its size reported by the
  // provider is still to come.
  void NoteRequestFrame(int64_t frame_tokens);
  void NoteInputTokens(int64_t n);
  // The end-of-turn triggers: classifier, then auto-compaction.
  void TriggerClassifierIfReady();
  void TriggerAutoCompactIfReady();

 private:
  // ---- Forced light compaction (context_auto.cpp) ----
  // Light compression of the stored history in place; false when it changed
  // nothing.
  bool LightCompactInPlace(int64_t byte_limit, int64_t recent);
  // Estimated tokens of the messages the next request carries (the shaped
  // history, without the envelope).
  int64_t EstimateRequestMessageTokens() const;
  // The size of the last request: the provider's count when it reported
  // one for that request, else the estimate of the frame and the history.
  int64_t LastRequestTokens() const;
  // An automatic compaction whose compactor answer could not be read leaves
  // the history growing: said once to the user when nothing else bounds it.
  void NoticeUnboundedGrowthOnce(const errs::Error& err);

  // ---- The block classifier (context_classifier.cpp) ----
  compact::LoopResult RunClassifierLoop(const kit::Context& ctx, std::string_view mode);
  void FinishClassifierRun(const compact::LoopResult& r, std::string_view mode, std::chrono::milliseconds took,
                           std::string* dump_path);
  compact::CallerReply CallClassifierLLM(const kit::Context& ctx, const std::string& system, const std::string& user,
                                         int64_t max_tokens);
  std::pair<std::string, std::string> ClassifierModelSelection() const;
  compact::ApplySummary ApplyClassifierActions(const std::vector<compact::Action>& actions);
  bool DropBlock(const manifest::Block& b);
  void PrunePairedToolUseInput(const std::string& tool_use_id);
  bool KickSummary(const std::string& hint, const manifest::Block& b);
  bool HasUncompressedNonCurrentBlocks() const;
  // Conversation size and assistant-message count, read under the agent lock.
  std::pair<int64_t, int64_t> HistorySizeAndAssistants() const;

  // ---- Turn compaction (context_compact.cpp) ----
  // What one compaction reads, copied under the agent lock.
  struct CompactInput;
  // What the two models answered.
  struct CompactAnswers;
  struct TurnCounts {
    int64_t dropped = 0, summarized = 0, kept = 0, refused = 0;
  };
  CompactInput SnapshotForCompaction() const;
  // The recent-turn guard is relaxed when the two most recent finished
  // turns and the prompt alone already fill the budget.
  bool RecentGuardRelaxed(const CompactInput& in) const;
  // Runs the compactor and the briefer side by side.
  CompactAnswers AskCompactorAndBriefer(const kit::Context& parent, const std::string& table,
                                        const std::string& history, bool relaxed);
  // Applies the latest action per turn, newest turn first, refusing what the
  // guard protects.
  TurnCounts ApplyTurnActions(const std::vector<compact::TurnAction>& actions, const std::vector<int64_t>& turn_ids,
                              int64_t current, bool relaxed);
  // Keeps the briefer's recap (and title); notes its outcome in res.
  void StoreBrief(const CompactAnswers& answers, CompactNowResult& res);
  bool DropTurn(int64_t turn_id);
  bool SummarizeTurnInPlace(int64_t turn_id, const std::string& summary);
  // What a request carries besides the history: the last turn's frame, or
  // the preview before any turn.
  int64_t ApproxSystemPromptTokens() const;
  // REQUIRES: the agent lock held. Replaces the history by `kept` (old
  // index -> new index in remap) and brings the manifest in step.
  void ReplaceAfterDeletionLocked(std::vector<llm::Message> kept, const std::set<int64_t>& deleted,
                                  const std::map<int64_t, int64_t>& remap);

  Agent& agent_;

  // Guards everything below but the flags.
  mutable std::mutex mu_;
  std::string compact_brief_;
  int64_t keep_recent_turns_ = 0;
  int64_t last_input_tokens_ = 0;
  // The frame of the last request built (system prompt, envelope, tool
  // schemas), and whether the provider reported a size for that request.
  int64_t last_frame_tokens_ = 0;
  bool last_request_reported_ = false;
  bool unbounded_growth_noticed_ = false;
  std::string auto_compact_spec_;
  int64_t auto_compact_tokens_ = 0;  // derived from auto_compact_spec_
  // The conversation size and assistant-message count at the last
  // classification that moved them.
  int64_t classify_baseline_bytes_ = 0;
  int64_t classify_baseline_subturns_ = 0;
  // A background job that keeps failing waits 1, 2, 4, ... (at most 32)
  // finished turns before it calls its model again.
  int64_t classify_fail_streak_ = 0;
  int64_t classify_skip_turns_ = 0;
  int64_t autocompact_fail_streak_ = 0;
  int64_t autocompact_skip_turns_ = 0;
  // Token estimate left by a forced compaction that could not get under its
  // threshold; the next one waits until the history has grown past it.
  // -1 = none.
  int64_t forced_floor_tokens_ = -1;
  // The last forced compaction left the request above the window.
  bool forced_over_window_ = false;

  std::atomic<bool> auto_compact_in_flight_{false};
  std::atomic<bool> compact_in_flight_{false};
  std::atomic<bool> classify_in_flight_{false};
};

}  // namespace pelmo::agent
