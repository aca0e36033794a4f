/*
 * Turns conversation history into numbered turn records and sends them to the history index
 * through a shared client, off the caller's thread of work. The saved-turn functions pair each
 * user input with its last answer and number the pairs. TurnIndexer passes records through one
 * queue and then asks a model for keywords on a second, so a slow model call does not hold up the
 * records. A resumed session's turns wait in a single pending slot that is drained before a new
 * turn is sent. The mutex guards that slot, the loss counts and the failure streak, while the
 * callbacks are called with it released.
 */
#include "pkg/agent/turn_index.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/agent/shaping.h"
#include "pkg/log/log.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionproto/records.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {
constexpr int64_t kKeywordMaxTokens = 50;
}  // namespace

// Text blocks are joined with no separator and other block types are skipped, so a message without
// text gives an empty string.
std::string ReplyText(const llm::Message& msg) {
  std::string out;
  for (const auto& b : msg.content) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return std::string(textutil::TrimSpace(out));
}

// The limit counts bytes, not characters. A cut reply ends in an ellipsis added after the cut, so
// the result can be a few bytes longer than kReplySnipBytes.
std::string ReplySnippet(std::string_view reply) {
  if (reply.size() <= kReplySnipBytes) return std::string(reply);
  return textutil::TruncateBytesUTF8(reply, kReplySnipBytes) + "…";
}

// Only the ASCII comma separates, and blank pieces are dropped: "a, b,,c" gives a, b and c. With a
// trailing comma pos equals answer.size(), which substr still accepts and turns into an empty
// piece; the next step ends the loop.
std::vector<std::string> SplitKeywords(std::string_view answer) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= answer.size()) {
    size_t comma = answer.find(',', pos);
    if (comma == std::string_view::npos) comma = answer.size();
    std::string_view piece = textutil::TrimSpace(answer.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

// Each text has its own limit of kReplySnipBytes, so a long input cannot crowd out the reply.
std::string KeywordQuestion(std::string_view user_text, std::string_view reply_text) {
  // Cut at a character boundary: a broken last character would put invalid
  // UTF-8 into the vendor request.
  return "用户：" + textutil::TruncateBytesUTF8(user_text, kReplySnipBytes) + "\n助理：" +
         textutil::TruncateBytesUTF8(reply_text, kReplySnipBytes);
}

namespace {

// The turns of a history, unnumbered, each with the index of the message
// holding its input.
struct InputTurn {
  size_t msg_idx = 0;
  SavedTurn turn;
};

// Walks the history once, remembering the latest assistant message and attaching it when the next
// input, or the end, closes the turn. With several assistant messages after one input, the last
// one supplies the reply. Assistant messages before the first input are discarded, and an input
// with no answer keeps an empty reply.
std::vector<InputTurn> InputTurns(const std::vector<llm::Message>& messages) {
  std::vector<InputTurn> out;
  const llm::Message* answer = nullptr;
  auto close_turn = [&] {
    if (!out.empty() && answer != nullptr) out.back().turn.reply = ReplyText(*answer);
    answer = nullptr;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const llm::Message& m = messages[i];
    if (m.role == llm::kRoleAssistant) {
      answer = &m;
      continue;
    }
    if (!IsUserInput(m)) continue;
    close_turn();
    // Taking the first block relies on IsUserInput accepting only messages that have one.
    out.push_back(InputTurn{i, SavedTurn{0, m.content.front().text, {}}});
  }
  close_turn();
  return out;
}

}  // namespace

// Numbers the turns from the manifest, matching each input by its message index. The numbers must
// rise strictly; one mismatch rejects the whole history, since records under wrong numbers could
// land on other turns. A history without inputs gives an empty list, which is not the same as
// nullopt.
std::optional<std::vector<SavedTurn>> SavedTurns(const std::vector<llm::Message>& messages,
                                                 const std::vector<manifest::Block>& blocks) {
  std::map<int64_t, int64_t> turn_of;  // message index -> manifest turn
  for (const auto& b : blocks) {
    if (b.kind == manifest::kKindInput) turn_of[b.msg_idx] = b.turn_id;
  }
  std::vector<SavedTurn> out;
  for (auto& in : InputTurns(messages)) {
    auto it = turn_of.find(static_cast<int64_t>(in.msg_idx));
    // An input whose turn the manifest does not name, or numbers out of
    // order: its message indexes are not those of this history.
    if (it == turn_of.end()) return std::nullopt;
    in.turn.turn_idx = IndexNumberOfTurn(it->second);
    if (!out.empty() && in.turn.turn_idx <= out.back().turn_idx) return std::nullopt;
    out.push_back(std::move(in.turn));
  }
  return out;
}

// Numbers the turns backwards from next_turn, so the last one sits just before it: three inputs
// and next_turn 10 give 7, 8 and 9. The base never goes below zero, so three inputs and next_turn
// 2 give 0, 1 and 2.
std::vector<SavedTurn> SavedTurns(const std::vector<llm::Message>& messages, int64_t next_turn) {
  std::vector<SavedTurn> out;
  for (auto& in : InputTurns(messages)) out.push_back(std::move(in.turn));
  const int64_t base = std::max<int64_t>(0, next_turn - static_cast<int64_t>(out.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i].turn_idx = base + static_cast<int64_t>(i);
  return out;
}

TurnIndexer::TurnIndexer(std::shared_ptr<sessionclient::Client> client, bool single_turn, FailingFn on_failing,
                         HeldFn on_held)
    : client_(std::move(client)),
      single_turn_(single_turn),
      on_failing_(std::move(on_failing)),
      on_held_(std::move(on_held)) {
  // Without a client neither queue exists, and the public calls test for that and do nothing. A
  // single-turn run has the record queue but no keyword queue.
  if (!client_) return;
  if (!single_turn_) keywords_ = std::make_unique<SerialQueue>(kIndexQueueCapacity);
  queue_ = std::make_unique<SerialQueue>(kIndexQueueCapacity);
}

IndexLoss TurnIndexer::Lost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

void TurnIndexer::Failed(const errs::Error& err) {
  IndexLoss lost;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept by the client otherwise, and counted there.
    if (errs::Is(err, sessionclient::kRefused)) ++lost_.refused;
    lost = lost_;
    // Counts failures in a row, since SendRecord resets both fields on success. The notice goes
    // out once per streak, when the count reaches kIndexFailuresTold.
    if (++failures_ < kIndexFailuresTold || told_) return;
    told_ = true;
  }
  // The mutex is released by now, so the callback may call Lost() without deadlocking.
  lost += KeptTurnsLost(client_.get());
  if (on_failing_) on_failing_(err.Text(), client_->Kept(), lost.refused, lost.dropped);
}

IndexLoss KeptTurnsLost(const sessionclient::Client* client) {
  if (!client) return {};
  const auto given_up = client->Lost();
  return IndexLoss{given_up.refused, given_up.dropped};
}

KeptTurns KeptTurnsOf(const sessionclient::Client* client) {
  if (!client) return {};
  const size_t unanswered = client->Unanswered();
  return KeptTurns{client->Kept(), unanswered};
}

std::string UnindexedAtExitNote(KeptTurns kept, const IndexLoss& lost, bool session_file) {
  // Unsigned subtraction: unanswered must not exceed total. With total 5, unanswered 2 and one
  // refused turn, 3 are not delivered, the first note reports 4 and the second reports the other
  // 2.
  const size_t not_delivered = kept.total - kept.unanswered;
  const size_t total = not_delivered + lost.Total();
  const std::string kept_where =
      session_file ? "though the session file keeps them" : "and a one-shot run keeps no session file";
  std::string out;
  if (total > 0) {
    std::string why;
    if (lost.Total() > 0) {
      std::vector<std::string> parts;
      if (not_delivered > 0) parts.push_back(fmt::format("{} not delivered", not_delivered));
      if (lost.refused > 0) parts.push_back(fmt::format("{} refused by it", lost.refused));
      if (lost.dropped > 0) parts.push_back(fmt::format("{} dropped unsent", lost.dropped));
      why = fmt::format(" ({})", fmt::join(parts, ", "));
    }
    out += fmt::format(
        "\n[history] {} turn(s) never reached the history index (mnemor){}; search_sessions will not find them, {}\n",
        total, why, kept_where);
  }
  if (kept.unanswered > 0) {
    out += fmt::format(
        "\n[history] {} turn(s) went to the history index (mnemor) but got no answer: a stopped or busy mnemor may "
        "still store them; until it does search_sessions will not find them, {}\n",
        kept.unanswered, kept_where);
  }
  return out;
}

size_t TurnIndexer::Pending() const {
  return (queue_ ? queue_->Pending() : 0) + (keywords_ ? keywords_->Pending() : 0);
}

// The record queue closes first because its jobs submit the keyword jobs. Both share one limit: if
// the first takes 1200 ms of 3000, the second gets 1800, and never less than zero.
void TurnIndexer::Close(std::chrono::milliseconds limit) {
  const auto start = kit::Clock::now();
  if (queue_) queue_->Close(limit);
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::now() - start);
  if (keywords_) keywords_->Close(std::max(std::chrono::milliseconds(0), limit - used));
}

std::optional<int64_t> TurnIndexer::SendRecord(const kit::Context& ctx, sessionproto::TurnRecord& rec) {
  auto stored = client_->IndexTurn(ctx, rec);
  if (!stored) {
    // Counted (and the user's notice queued) before the line is logged: the
    // line then says the failure has been handled whole.
    Failed(stored.error());
    log::Warn(ctx, "agent.session_index.append_failed", "err", stored.error().Text(), "session_id", rec.session_id,
              "turn_idx", rec.turn_idx, "kept", static_cast<int64_t>(client_->Kept()));
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = 0;
    told_ = false;
  }
  // The daemon holds later turns of this session than we knew of (the
  // session file lost them): the next turns go after the one it took.
  if (*stored != rec.turn_idx && on_held_) on_held_(*stored);
  // The caller's record takes the stored number, so the keywords sent later reach the same record.
  rec.turn_idx = *stored;
  return *stored;
}

void TurnIndexer::QueueKeywords(sessionproto::TurnRecord rec, OneShotEnv env, std::string reply) {
  // Nothing to ask about when both texts are empty.
  if (!keywords_ || (reply.empty() && rec.user_text.empty())) return;
  const bool queued = keywords_->Submit([this, rec = std::move(rec), env = std::move(env),
                                         reply = std::move(reply)](const kit::Context& base) mutable {
    auto [ctx, cancel] = kit::WithTimeout(base, kIndexTurnLimit);
    auto answer =
        CallSummaryModelLLM(ctx, env, kKeywordSystem, KeywordQuestion(rec.user_text, reply), kKeywordMaxTokens);
    if (answer) rec.keywords = SplitKeywords(*answer);
    // A failed model call and an answer without keywords end alike: the stored record stays as it
    // is.
    if (rec.keywords.empty()) {
      cancel();
      return;
    }
    // The same session, number and texts: the daemon replaces the stored
    // record, keywords added (or the record still kept for a resend takes
    // them).
    if (auto updated = client_->AddKeywords(ctx, rec); !updated) {
      log::Warn(ctx, "agent.session_index.keywords_failed", "err", updated.error().Text(), "session_id",
                rec.session_id, "turn_idx", rec.turn_idx);
    }
    cancel();
  });
  if (!queued) {
    log::Debug(kit::Context::Background(), "agent.session_index.keywords_dropped", "session_id", rec.session_id,
               "reason", std::string("keyword queue full or closed"));
  }
}

// The turns go into the slot rather than into the job, so a newer call replaces a pending one. The
// submit result can be ignored because each IndexAsync job also drains the slot.
void TurnIndexer::Reconcile(std::string session_id, std::vector<SavedTurn> turns) {
  if (!queue_ || turns.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reconcile_ = PendingReconcile{std::move(session_id), std::move(turns)};
  }
  (void)queue_->Submit([this](const kit::Context& base) {
    auto [ctx, cancel] = kit::WithTimeout(base, kIndexTurnLimit);
    ReconcileNow(ctx);
    cancel();
  });
}

void TurnIndexer::ReconcileNow(const kit::Context& ctx) {
  std::optional<PendingReconcile> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the job out of the slot means a second run finds nothing and returns, so the turns
    // are not sent twice.
    job.swap(reconcile_);
  }
  if (!job) return;
  auto held = client_->IndexedTurns(ctx, job->session_id);
  if (!held) {
    if (errs::Is(held.error(), sessionclient::kRefused)) {
      // A daemon that cannot tell: the turns it lacks stay unknown.
      log::Info(ctx, "agent.session_index.reconcile_skipped", "session_id", job->session_id, "err",
                held.error().Text());
      return;
    }
    log::Warn(ctx, "agent.session_index.reconcile_deferred", "session_id", job->session_id, "err",
              held.error().Text());
    std::lock_guard<std::mutex> lock(mu_);
    // Put back for the next run to retry, unless a newer request has filled the slot meanwhile.
    if (!reconcile_) reconcile_ = std::move(job);
    return;
  }
  const std::set<int64_t> have(held->begin(), held->end());
  int64_t sent = 0;
  for (const auto& t : job->turns) {
    if (have.count(t.turn_idx) > 0) continue;
    sessionproto::TurnRecord rec;
    rec.session_id = job->session_id;
    rec.turn_idx = t.turn_idx;
    // This is the time of sending, not the time the turn took place.
    rec.turn_at = sessionproto::Timestamp::Now();
    rec.user_text = t.user_text;
    rec.reply_snip = ReplySnippet(t.reply);
    // Not stored now, the client keeps it and sends it again.
    if (SendRecord(ctx, rec)) ++sent;
  }
  // The last entry is reported as the latest turn held, which relies on the list being in
  // ascending order.
  if (!held->empty() && on_held_) on_held_(held->back());
  log::Info(ctx, "agent.session_index.reconciled", "session_id", job->session_id, "held",
            static_cast<int64_t>(held->size()), "sent", sent);
}

void TurnIndexer::IndexAsync(std::string session_id, int64_t turn_idx, OneShotEnv env, std::string user_text,
                             std::string reply) {
  if (!queue_) return;
  // session_id is copied, not moved, because the warning below still needs it if the queue refuses
  // the job.
  const bool queued = queue_->Submit([this, turn_idx, session_id, env = std::move(env), user_text = std::move(user_text),
                                      reply = std::move(reply)](const kit::Context& base) mutable {
    // One time limit covers both the pending reconcile and this turn's record; the keyword job
    // gets its own.
    auto [ctx, cancel] = kit::WithTimeout(base, kIndexTurnLimit);
    // The turns a resumed session's file holds go before this one.
    ReconcileNow(ctx);
    sessionproto::TurnRecord rec;
    rec.turn_idx = turn_idx;
    rec.session_id = session_id;
    rec.turn_at = sessionproto::Timestamp::Now();
    rec.user_text = std::move(user_text);
    rec.reply_snip = ReplySnippet(reply);
    // The record goes first and alone: the keyword question may take as
    // long as its limit, and a process ended meanwhile would lose the turn.
    // A record the client keeps for a resend gets its keywords there.
    (void)SendRecord(ctx, rec);
    QueueKeywords(std::move(rec), std::move(env), std::move(reply));
    cancel();
  });
  if (!queued) {
    log::Warn(kit::Context::Background(), "agent.session_index.dropped", "session_id", session_id, "reason",
              std::string("index queue full or closed"));
    // A turn that was never queued did not reach the client, so it has to be counted here.
    std::lock_guard<std::mutex> lock(mu_);
    ++lost_.dropped;
  }
}

}  // namespace pelmo::agent
