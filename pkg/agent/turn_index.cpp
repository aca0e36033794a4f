#include "pkg/agent/turn_index.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/log/log.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionproto/records.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {
constexpr int64_t kKeywordMaxTokens = 50;
}  // namespace

std::string ReplyText(const llm::Message& msg) {
  std::string out;
  for (const auto& b : msg.content) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return std::string(textutil::TrimSpace(out));
}

std::string ReplySnippet(std::string_view reply) {
  if (reply.size() <= kReplySnipBytes) return std::string(reply);
  return textutil::TruncateBytesUTF8(reply, kReplySnipBytes) + "…";
}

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

std::string KeywordQuestion(std::string_view user_text, std::string_view reply_text) {
  // Cut at a character boundary: a broken last character would put invalid
  // UTF-8 into the vendor request.
  return "用户：" + textutil::TruncateBytesUTF8(user_text, kReplySnipBytes) + "\n助理：" +
         textutil::TruncateBytesUTF8(reply_text, kReplySnipBytes);
}

TurnIndexer::TurnIndexer(std::shared_ptr<sessionclient::Client> client, bool single_turn, FailingFn on_failing)
    : client_(std::move(client)), single_turn_(single_turn), on_failing_(std::move(on_failing)) {
  if (client_) queue_ = std::make_unique<SerialQueue>(kIndexQueueCapacity);
}

void TurnIndexer::StartAt(int64_t next_turn) {
  std::lock_guard<std::mutex> lock(mu_);
  next_turn_ = next_turn;
}

void TurnIndexer::ContinueFrom(int64_t next_turn) {
  std::lock_guard<std::mutex> lock(mu_);
  next_turn_ = std::max(next_turn_, next_turn);
}

int64_t TurnIndexer::NextTurn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_turn_;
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
    if (++failures_ < kIndexFailuresTold || told_) return;
    told_ = true;
  }
  lost += KeptTurnsLost(client_.get());
  if (on_failing_) on_failing_(err.Text(), client_->Kept(), lost.refused, lost.dropped);
}

IndexLoss KeptTurnsLost(const sessionclient::Client* client) {
  if (!client) return {};
  const auto given_up = client->Lost();
  return IndexLoss{given_up.refused, given_up.dropped};
}

std::string UnindexedAtExitNote(size_t kept, const IndexLoss& lost, bool session_file) {
  const size_t total = kept + lost.Total();
  if (total == 0) return {};
  std::string why;
  if (lost.Total() > 0) {
    std::vector<std::string> parts;
    if (kept > 0) parts.push_back(fmt::format("{} not delivered", kept));
    if (lost.refused > 0) parts.push_back(fmt::format("{} refused by it", lost.refused));
    if (lost.dropped > 0) parts.push_back(fmt::format("{} dropped unsent", lost.dropped));
    why = fmt::format(" ({})", fmt::join(parts, ", "));
  }
  return fmt::format("\n[history] {} turn(s) never reached the history index (mnemor){}; search_sessions will not find "
                     "them, {}\n",
                     total, why,
                     session_file ? "though the session file keeps them" : "and a one-shot run keeps no session file");
}

size_t TurnIndexer::Pending() const { return queue_ ? queue_->Pending() : 0; }

void TurnIndexer::Close(std::chrono::milliseconds limit) {
  if (queue_) queue_->Close(limit);
}

void TurnIndexer::IndexAsync(std::string session_id, OneShotEnv env, std::string user_text, std::string reply) {
  if (!queue_) return;
  // The number is the turn's from the moment it ended, whatever becomes of
  // its indexing: a rebuilt agent of the same session continues after it
  // at once, and a record sent later never takes another turn's place.
  int64_t turn_idx = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    turn_idx = next_turn_++;
  }
  const bool queued = queue_->Submit([this, turn_idx, session_id, env = std::move(env), user_text = std::move(user_text),
                                      reply = std::move(reply)](const kit::Context& base) {
    auto [ctx, cancel] = kit::WithTimeout(base, kIndexTurnLimit);
    std::vector<std::string> keywords;
    if (!single_turn_ && (!reply.empty() || !user_text.empty())) {
      auto answer = CallSummaryModelLLM(ctx, env, kKeywordSystem, KeywordQuestion(user_text, reply), kKeywordMaxTokens);
      if (answer) keywords = SplitKeywords(*answer);
    }
    sessionproto::TurnRecord rec;
    rec.turn_idx = turn_idx;
    rec.session_id = session_id;
    rec.turn_at = sessionproto::Timestamp::Now();
    rec.user_text = user_text;
    rec.reply_snip = ReplySnippet(reply);
    rec.keywords = std::move(keywords);
    if (auto stored = client_->IndexTurn(ctx, rec); !stored) {
      log::Warn(ctx, "agent.session_index.append_failed", "err", stored.error().Text(), "session_id",
                rec.session_id, "turn_idx", rec.turn_idx, "kept", static_cast<int64_t>(client_->Kept()));
      Failed(stored.error());
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      failures_ = 0;
      told_ = false;
      // The daemon holds later turns of this session than we knew of (the
      // session file lost them): the next turns go after the one it took.
      next_turn_ = std::max(next_turn_, *stored + 1);
    }
    cancel();
  });
  if (!queued) {
    log::Warn(kit::Context::Background(), "agent.session_index.dropped", "session_id", session_id, "reason",
              std::string("index queue full or closed"));
    std::lock_guard<std::mutex> lock(mu_);
    ++lost_.dropped;
  }
}

}  // namespace pelmo::agent
