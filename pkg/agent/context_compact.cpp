// Context management, part three: turn compaction. A
// compactor model sees one line per turn and drops, summarises or keeps
// whole turns; beside it the briefer writes the recap and the title. The
// current turn and the most recent finished one are guarded.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/context_manager.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compact/dump.h"
#include "pkg/compact/turns.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

// Runs one compaction pass from copy to commit. The history and manifest are copied under the
// agent lock, two models are asked with no lock held, and the parsed answers are then applied to
// the live history turn by turn. Answers name turns by id, and each edit looks up that turn's
// message indexes afresh, so renumbering by one edit does not mislead the next. A compactor
// failure ends the pass before the history is touched, while a briefer failure is only noted in
// the result. The save comes after the edits and the recap.
constexpr int64_t kRecentBudgetTokens = 25000;

}  // namespace

int64_t ContextManager::ApproxSystemPromptTokens() const {
  // The whole frame every request carries (preamble, skills, envelope with
  // pins and goal, tool schemas), not a guess from pins and recap: on a
  // small window it decides whether the recent turns fit at all.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Zero means no frame has been noted yet, so only then is a preview built. The scope ends
    // before the call into the agent because the agent lock must never be taken while mu_ is held.
    if (last_frame_tokens_ > 0) return last_frame_tokens_;
  }
  const RequestFrame f = agent_.PreviewRequestFrame();
  return EstimateFrameTokens(f.system, f.envelope, f.tools);
}

// Returns false, with the history as it was, when the manifest knows no messages for the turn or
// none of its indexes fall inside the history; the caller counts that as refused.
bool ContextManager::DropTurn(int64_t turn_id) {
  std::lock_guard<std::mutex> lock(agent_.mu_);
  // Read under the agent lock, so the indexes are those of this history.
  const std::vector<int64_t> idx = agent_.manifest_->MessageIndicesForTurn(turn_id);
  if (idx.empty()) return false;
  const std::set<int64_t> gone(idx.begin(), idx.end());
  std::vector<llm::Message> kept;
  std::map<int64_t, int64_t> remap;
  std::set<int64_t> deleted;
  for (size_t i = 0; i < agent_.messages_.size(); ++i) {
    const auto old = static_cast<int64_t>(i);
    if (gone.count(old)) {
      deleted.insert(old);
      continue;
    }
    // Survivors close up over the gaps: with five messages and 1 and 2 removed, remap holds 0->0,
    // 3->1, 4->2. The manifest is brought in step from this map, so each kept message needs its
    // entry.
    remap[old] = static_cast<int64_t>(kept.size());
    kept.push_back(std::move(agent_.messages_[i]));
  }
  if (deleted.empty()) {
    // Indexes beyond the history: nothing to remove, the moved-from
    // messages are put back.
    agent_.messages_ = std::move(kept);
    return false;
  }
  ReplaceAfterDeletionLocked(std::move(kept), deleted, remap);
  return true;
}

// Keeps the turn's first user message and replaces the rest of its messages by one assistant note.
// Returns false without a change when nothing besides that user message could be removed.
bool ContextManager::SummarizeTurnInPlace(int64_t turn_id, const std::string& summary) {
  std::lock_guard<std::mutex> lock(agent_.mu_);
  const std::vector<int64_t> idx = agent_.manifest_->MessageIndicesForTurn(turn_id);
  if (idx.empty()) return false;
  std::vector<llm::Message>& messages = agent_.messages_;
  // Stays -1 when the turn has no user message; no valid index equals it, so the whole turn is
  // then replaced by the note.
  int64_t keep_user = -1;
  for (int64_t i : idx) {
    if (i >= 0 && i < static_cast<int64_t>(messages.size()) && messages[static_cast<size_t>(i)].role == llm::kRoleUser) {
      keep_user = i;
      break;
    }
  }
  std::set<int64_t> removed;
  for (int64_t i : idx) {
    if (i != keep_user && i >= 0 && i < static_cast<int64_t>(agent_.messages_.size())) removed.insert(i);
  }
  if (removed.empty()) return false;
  const int64_t first_removed = *removed.begin();
  llm::Message note{llm::kRoleAssistant,
                    {llm::ContentBlock::OfText(fmt::format("[turn t{} /compact summary]\n{}", turn_id, summary))},
                    false};
  std::vector<llm::Message> out;
  std::map<int64_t, int64_t> remap;
  for (size_t i = 0; i < agent_.messages_.size(); ++i) {
    const auto old = static_cast<int64_t>(i);
    // The note takes the place of the first removed message. For a turn at 4 to 7 whose user
    // message is 4, removed is 5 to 7, the note lands at 5 and old 8 becomes 6. The note has no
    // old index, so it appears in neither removed nor remap.
    if (old == first_removed) out.push_back(note);
    if (removed.count(old)) continue;
    remap[old] = static_cast<int64_t>(out.size());
    out.push_back(std::move(agent_.messages_[i]));
  }
  ReplaceAfterDeletionLocked(std::move(out), removed, remap);
  return true;
}

// The message indexes in man refer to positions in snapshot, so the two are only meaningful as a
// pair taken at the same moment.
struct ContextManager::CompactInput {
  std::vector<llm::Message> snapshot;
  manifest::Persisted man;
  std::vector<int64_t> turn_ids;
};

// The two outcomes are kept apart because they weigh differently: an error in the compactor's
// reply fails the pass, while brief_err merely leaves the recap as it was.
struct ContextManager::CompactAnswers {
  compact::CallerReply compactor;
  std::string brief_raw;
  std::optional<errs::Error> brief_err;
};

ContextManager::CompactInput ContextManager::SnapshotForCompaction() const {
  CompactInput in;
  {
    // One lock covers both copies; taken separately, a message added in between would put the
    // manifest's indexes out of step with the snapshot. Collecting the ids needs no lock, as it
    // reads the copy.
    std::lock_guard<std::mutex> lock(agent_.mu_);
    in.snapshot = agent_.messages_;
    in.man = agent_.manifest_->Snapshot();
  }
  in.turn_ids = compact::CollectTurnIDs(in.man);
  return in;
}

bool ContextManager::RecentGuardRelaxed(const CompactInput& in) const {
  // Keeping the recent turns whole when they and the prompt alone already
  // fill the budget would make the threshold fire again at once.
  std::vector<int64_t> recent;
  // Walks from the newest id backwards and takes at most two, skipping the current turn: ids 1 to
  // 4 with 4 current give 3 and 2.
  for (auto it = in.turn_ids.rbegin(); it != in.turn_ids.rend() && recent.size() < 2; ++it) {
    if (*it != in.man.current) recent.push_back(*it);
  }
  if (recent.empty()) return false;
  int64_t sum = 0;
  for (int64_t t : recent) {
    for (int64_t i : compact::MessageIndicesForTurn(in.man, t)) {
      if (i >= 0 && i < static_cast<int64_t>(in.snapshot.size())) {
        sum += MessageTokens(in.snapshot[static_cast<size_t>(i)]);
      }
    }
  }
  sum += ApproxSystemPromptTokens();
  // The fixed budget is only a ceiling. A window of 50000 with ratio 0.5 gives 50000 * 0.5 * 0.8 =
  // 20000, which replaces 25000; a window of 200000 at 0.8 gives 128000, so 25000 stays. With no
  // ratio or no known window the ceiling applies.
  int64_t budget = kRecentBudgetTokens;
  const double ratio = agent_.opts_.config->compression.trigger_token_ratio;
  const int64_t window = agent_.ContextWindow();
  if (ratio > 0 && window >= 1) {
    const auto b = static_cast<int64_t>(static_cast<double>(window) * ratio * 0.8);
    if (b >= 1 && b < kRecentBudgetTokens) budget = b;
  }
  return sum >= budget;
}

ContextManager::CompactAnswers ContextManager::AskCompactorAndBriefer(const kit::Context& parent,
                                                                      const std::string& table,
                                                                      const std::string& history, bool relaxed) {
  const int64_t cts = agent_.opts_.config->compression.classifier_timeout_sec;
  // One deadline covers both calls: twice the configured classifier timeout, so 30 becomes 60
  // seconds, or 120 seconds when none is set.
  auto [ctx, cancel] = kit::WithTimeout(parent, cts > 0 ? std::chrono::seconds(2 * cts) : std::chrono::seconds(120));
  CompactAnswers out;
  {
    // The two calls run side by side; neither touches agent state. Both end
    // with ctx, so the wait below is bounded by its time limit.
    kit::TaskGroup briefer(kit::TaskGroup::Options{.limit = 1, .name = "compaction briefer", .starter = {}});
    // The task captures ctx, history and out by reference, so it must be finished before this
    // function returns. It writes only the brief fields while this thread writes only the
    // compactor's, hence no lock on out.
    auto started = briefer.Start([&] {
      auto r = CallSummaryModelLLM(ctx, agent_.MakeOneShotEnv(), compact::BrieferSystemPrompt(), history, 2000);
      if (r) out.brief_raw = std::move(*r);
      else out.brief_err = r.error();
    });
    // Without its thread the brief is missing like one whose call failed.
    if (!started) out.brief_err = started.error();
    out.compactor =
        CallClassifierLLM(ctx, compact::CompactorSystemPrompt(relaxed), "## Turn summary table\n\n" + table, 0);
    briefer.Wait();
  }
  cancel();
  return out;
}

ContextManager::TurnCounts ContextManager::ApplyTurnActions(const std::vector<compact::TurnAction>& actions,
                                                            const std::vector<int64_t>& turn_ids, int64_t current,
                                                            bool relaxed) {
  TurnCounts n;
  std::map<int64_t, compact::TurnAction> by_turn;
  // A later action for the same turn overwrites an earlier one, so each turn is acted on and
  // counted at most once.
  for (const auto& a : actions) by_turn[a.turn_id] = a;
  std::map<int64_t, size_t> position;  // 0 = newest
  // With turn ids 1, 2, 3 the positions are 3->0, 2->1, 1->2.
  for (size_t i = 0; i < turn_ids.size(); ++i) position[turn_ids[turn_ids.size() - 1 - i]] = i;
  auto pos = [&](int64_t id) -> size_t {
    auto it = position.find(id);
    // An id the snapshot did not contain counts as newest, which puts it under the guard.
    return it == position.end() ? 0 : it->second;
  };
  for (auto it = by_turn.rbegin(); it != by_turn.rend(); ++it) {
    const compact::TurnAction& a = it->second;
    // The current turn is refused everything but keeping, even when the guard is relaxed.
    if (a.turn_id == current) {
      (a.op == "keep_turn" ? n.kept : n.refused)++;
      continue;
    }
    // Protects the newest turn, and the one before it when the newest is the current one. With
    // turns 1, 2, 3 and 3 current, turn 2 is protected; with no current turn, only 3 is.
    const bool is_protected = pos(a.turn_id) == 0 || (current != 0 && pos(current) == 0 && pos(a.turn_id) == 1);
    if (is_protected && !relaxed) {
      (a.op == "keep_turn" ? n.kept : n.refused)++;
      continue;
    }
    // Relaxing the guard lets a recent turn be summarised, which keeps its user message, but never
    // dropped.
    if (is_protected && a.op == "drop_turn") {
      ++n.refused;
      continue;
    }
    if (a.op == "keep_turn") {
      ++n.kept;
    } else if (a.op == "drop_turn") {
      (DropTurn(a.turn_id) ? n.dropped : n.refused)++;
    } else if (a.op == "summarize_turn") {
      (SummarizeTurnInPlace(a.turn_id, a.summary) ? n.summarized : n.refused)++;
    }
  }
  return n;
}

// A failed or blank answer leaves the previous recap and title in place; brief_bytes is then 0 for
// a blank one.
void ContextManager::StoreBrief(const CompactAnswers& answers, CompactNowResult& res) {
  if (answers.brief_err) {
    res.brief_error = answers.brief_err->Text();
    return;
  }
  const std::string_view trimmed = textutil::TrimSpace(answers.brief_raw);
  res.brief_bytes = static_cast<int64_t>(trimmed.size());
  if (trimmed.empty()) return;
  compact::Topic topic = compact::ExtractTopic(answers.brief_raw, 120);
  {
    std::lock_guard<std::mutex> lock(mu_);
    compact_brief_ = std::move(topic.recap);
  }
  // The recap's lock is already released here: taking the agent lock under mu_ would reverse the
  // lock order. An empty title keeps the session's present one.
  if (!topic.title.empty()) {
    std::lock_guard<std::mutex> lock(agent_.mu_);
    agent_.session_title_ = std::move(topic.title);
  }
}

errs::Result<CompactNowResult> ContextManager::CompactNow(const kit::Context& parent) {
  if (!agent_.manifest_) return errs::Fail(errs::Errorf("agent or manifest not initialized"));
  bool idle = false;
  // Admits one pass at a time; a second caller gets an error at once instead of waiting.
  if (!compact_in_flight_.compare_exchange_strong(idle, true)) {
    return errs::Fail(errs::Errorf("another /compact pass is already running — try again in a few seconds"));
  }
  // Resets the flag on every way out from here on, early returns and failures included; otherwise
  // one failed pass would block all later ones.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{compact_in_flight_};
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  CompactNowResult res;
  CompactInput in = SnapshotForCompaction();
  res.messages_before = static_cast<int64_t>(in.snapshot.size());
  res.bytes_before = compact::TotalBytes(in.snapshot);
  // Without turns there is nothing to ask about, so the pass succeeds with equal before and after
  // figures and calls no model.
  if (in.turn_ids.empty()) {
    res.messages_after = res.messages_before;
    res.bytes_after = res.bytes_before;
    res.duration_ms = elapsed().count();
    return res;
  }
  const int64_t current = in.man.current;
  const bool relaxed = RecentGuardRelaxed(in);
  res.recent_relaxed = relaxed;
  const std::string table = compact::RenderTurnSummaryTable(in.man, in.snapshot, in.turn_ids, current);
  const std::string history = compact::RenderHistoryForBriefer(in.man, in.snapshot, in.turn_ids, current);
  const CompactAnswers answers = AskCompactorAndBriefer(parent, table, history, relaxed);

  const std::string sid = agent_.SessionID();
  // Dumps go to the session's project state folder, beside its logs.
  const std::string& state_dir = agent_.opts_.project_dir;
  // What both dumps show of the run: the table the models saw and their raw answers.
  auto dump_input = [&] {
    compact::CompactDumpInput d;
    d.session_id = sid;
    d.duration = elapsed();
    d.turn_table = table;
    d.compactor_raw = answers.compactor.text;
    d.briefer_raw = answers.brief_raw;
    return d;
  };
  // Used only before any action is applied, so the history stays unchanged and a brief that did
  // arrive is not stored. The result of writing the dump is ignored, so the caller sees the
  // compactor's error.
  auto failure = [&](const errs::Error& err, std::string_view prefix) -> errs::Result<CompactNowResult> {
    if (!state_dir.empty()) {
      compact::CompactDumpInput d = dump_input();
      d.compactor_error = err.Text();
      d.briefer_error = answers.brief_err ? answers.brief_err->Text() : "";
      (void)compact::WriteDump(state_dir, compact::DumpKind::kCompactFailed, sid,
                               compact::CompactFailureDumpText(compact::Clock::now(), d));
    }
    return errs::Fail(errs::Error::Wrap(std::string(prefix), err));
  };
  if (answers.compactor.err) return failure(*answers.compactor.err, "compactor failed");
  auto actions = compact::ParseTurnActions(answers.compactor.text);
  if (!actions) return failure(actions.error(), "compactor parse");

  // Rendered now because the next step releases the snapshot, a full copy of the history, and the
  // live messages are about to change.
  const std::string before_rendered = compact::RenderMessagesForDump(in.snapshot);
  in.snapshot.clear();

  const TurnCounts n = ApplyTurnActions(*actions, in.turn_ids, current, relaxed);
  // Counts the turns in the snapshot, whereas the four counters below count actions. A turn the
  // compactor did not mention is in none of them, so five turns with three actions can add up to
  // three.
  res.turns_total = static_cast<int64_t>(in.turn_ids.size());
  res.turns_dropped = n.dropped;
  res.turns_summarized = n.summarized;
  res.turns_kept = n.kept;
  res.turns_refused = n.refused;
  StoreBrief(answers, res);
  if (agent_.opts_.bg_tasks) (void)agent_.opts_.bg_tasks->PruneCompletedForSession(sid, 10);
  std::string after_rendered;
  {
    // Measured on the live history, not derived from the snapshot, so messages added while the
    // models were answering are included. The lock is released before the session is saved.
    std::lock_guard<std::mutex> lock(agent_.mu_);
    res.messages_after = static_cast<int64_t>(agent_.messages_.size());
    res.bytes_after = compact::TotalBytes(agent_.messages_);
    after_rendered = compact::RenderMessagesForDump(agent_.messages_);
  }
  agent_.PersistSession();
  res.duration_ms = elapsed().count();
  if (!state_dir.empty()) {
    compact::CompactDumpInput d = dump_input();
    d.briefer_error = res.brief_error;
    d.before_rendered = before_rendered;
    d.after_rendered = after_rendered;
    d.dropped = n.dropped;
    d.summarized = n.summarized;
    d.kept = n.kept;
    d.refused = n.refused;
    d.relaxed = relaxed;
    d.bytes_before = res.bytes_before;
    d.bytes_after = res.bytes_after;
    d.messages_before = res.messages_before;
    d.messages_after = res.messages_after;
    auto path = compact::WriteDump(state_dir, compact::DumpKind::kCompact, sid,
                                   compact::CompactSuccessDumpText(compact::Clock::now(), d));
    // By now the compaction is applied and saved, so a dump that cannot be written is only logged
    // and dump_path stays unset.
    if (!path) {
      log::Warn(parent, "agent.compact.dump_failed", "err", path.error().Text());
    } else {
      log::Info(parent, "agent.compact.dump_written", "path", *path);
      res.dump_path = *path;
    }
  }
  return res;
}

}  // namespace pelmo::agent
