// Turn indexing: the record of one finished turn for the history daemon
// (reply snippet and keyword parsing: pure functions, safe for concurrent
// use), and the TurnIndexer that sends those records off the turn's path.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/oneshot_calls.h"
#include "pkg/errs/errs.h"
#include "pkg/agent/serial_queue.h"
#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"

namespace pelmo::sessionclient {
class Client;
}
namespace pelmo::sessionproto {
struct TurnRecord;
}

namespace pelmo::agent {

// Turns waiting to be indexed beyond this many are dropped (and logged).
inline constexpr size_t kIndexQueueCapacity = 64;
// Time limit of one turn's indexing (keywords and sending).
inline constexpr std::chrono::seconds kIndexTurnLimit{30};

// Bytes of reply text kept in a record, and of each side of the keyword
// question.
inline constexpr size_t kReplySnipBytes = 500;

// The texts of the message's text blocks, concatenated, then trimmed.
std::string ReplyText(const llm::Message& msg);
// The reply when it has at most 500 bytes; else its first bytes up to a
// character boundary at or before byte 500, followed by "…".
std::string ReplySnippet(std::string_view reply);
// The keyword answer split at ASCII commas, pieces trimmed, empty ones
// dropped (duplicates kept).
std::vector<std::string> SplitKeywords(std::string_view answer);
// The keyword question's user text: at most 500 bytes of each side, cut at
// a character boundary.
std::string KeywordQuestion(std::string_view user_text, std::string_view reply_text);

// Consecutive turns whose indexing failed before the user is told.
inline constexpr int kIndexFailuresTold = 2;

// Turns an indexer gave up on: they will never be in the history index.
struct IndexLoss {
  size_t refused = 0;  // the daemon refused them as they are
  size_t dropped = 0;  // never sent: the queue was full or closed
  size_t Total() const { return refused + dropped; }
  IndexLoss& operator+=(const IndexLoss& o) {
    refused += o.refused;
    dropped += o.dropped;
    return *this;
  }
};

// The turns a history client kept for a resend and then gave up on
// (sessionclient::Client::Lost): dropped from its full outbox, or refused
// when resent. None without a client.
IndexLoss KeptTurnsLost(const sessionclient::Client* client);

// Turns a client keeps for a resend (still waiting for it, which ends with
// the process), and how many of them went out to a daemon that never
// answered: that daemon may hold them (it stored them and went, or was
// stopped and stores them once it runs on).
struct KeptTurns {
  size_t total = 0;
  size_t unanswered = 0;  // at most total
  KeptTurns(size_t total = 0, size_t unanswered = 0) : total(total), unanswered(std::min(unanswered, total)) {}
};
// What the client keeps now; none without a client.
KeptTurns KeptTurnsOf(const sessionclient::Client* client);

// What a front end says when it ends with turns that are not in the history
// index: kept (still waiting for a resend, which ends with the process) and
// lost. Empty when there are none. Kept turns that went out unanswered are
// not said to have never reached the index: they have a line of their own
// saying the daemon may still hold them. Lines behind "[history] ", with a
// line break before and after. session_file: the turns are in a session
// file all the same (a one-shot run keeps none).
std::string UnindexedAtExitNote(KeptTurns kept, const IndexLoss& lost, bool session_file = true);

// A turn's number in the history index: its number in the session's
// manifest less one (the index counts from 0, the manifest from 1). The
// manifest numbers every turn the session ever started, and neither
// dropping turns nor undo lowers its count, so no number is given to two
// turns of one session.
inline int64_t IndexNumberOfTurn(int64_t manifest_turn) { return manifest_turn - 1; }
inline int64_t ManifestTurnOfIndex(int64_t turn_idx) { return turn_idx + 1; }

// A turn of a saved session as the history index numbers it.
struct SavedTurn {
  int64_t turn_idx = 0;
  std::string user_text;
  std::string reply;  // the reply text (ReplyText of the turn's last answer)
};

// The turns a saved history holds, oldest first: every user input (a user
// message whose first block is text, other than the cancel marker) opens
// one, and the last assistant message before the next input answers it.
// Each is numbered by the session's manifest: the turn whose input block
// ("q") names its message. Nothing when the manifest does not name the turn
// of every input (a session saved without one, or whose file lost lines).
std::optional<std::vector<SavedTurn>> SavedTurns(const std::vector<llm::Message>& messages,
                                                 const std::vector<manifest::Block>& blocks);
// The same numbered by count, for a history whose manifest cannot say:
// next_turn is the number the session's next turn takes, and the saved ones
// are the turns just before it (a compacted history has lost its oldest
// inputs, not its newest).
std::vector<SavedTurn> SavedTurns(const std::vector<llm::Message>& messages, int64_t next_turn);

// Hands an agent's finished turns to the history daemon, in order, one at a
// time on a bounded queue of its own (kIndexQueueCapacity). A turn's record
// goes at once; its keywords (a question to the summary model) follow as an
// update of the stored record from a second queue, so that a slow summary
// model delays no record. A turn offered while a queue is full is dropped and
// logged: a stalled daemon never holds up a turn nor makes the agent hoard
// turns. A turn the daemon did not get is kept by the client, which sends it
// again once a daemon answers. Safe for concurrent use. Destroying it
// cancels and joins what is still queued.
class TurnIndexer {
 public:
  // Told once when kIndexFailuresTold turns in a row could not be indexed:
  // the last error, the turns the client keeps for a resend, and those that
  // will not be sent again: refused by the daemon (this indexer's, and the
  // client's kept turns refused when resent) and dropped unsent (this
  // indexer's queue full, the client's outbox full). Told again only after
  // a turn went through. Runs on the indexer's thread.
  using FailingFn = std::function<void(const std::string& err, size_t kept, size_t refused, size_t dropped)>;
  // Told, on the indexer's thread, of a turn number the history index holds
  // for the session: one the daemon stored a turn under in place of the
  // number it was sent with (that one holds a turn the session file lost),
  // and the highest of those it holds when a reconcile asks. The session's
  // next turns must be numbered after it.
  using HeldFn = std::function<void(int64_t turn_idx)>;
  // client null: nothing is ever indexed. single_turn: records carry no
  // keywords (a one-shot run makes no extra model call).
  TurnIndexer(std::shared_ptr<sessionclient::Client> client, bool single_turn, FailingFn on_failing = {},
              HeldFn on_held = {});
  TurnIndexer(const TurnIndexer&) = delete;
  TurnIndexer& operator=(const TurnIndexer&) = delete;

  // Turns given up on so far.
  IndexLoss Lost() const;
  // Queues the record of one turn, numbered turn_idx (IndexNumberOfTurn);
  // never blocks. env is what the keyword call needs; reply is the turn's
  // final text.
  void IndexAsync(std::string session_id, int64_t turn_idx, OneShotEnv env, std::string user_text,
                  std::string reply);
  // Sends, before any turn queued after it, the turns of a resumed session
  // (as SavedTurns gives them) that the history index lacks: a turn whose
  // record never reached the daemon (the process ended first) is not lost
  // for good. The daemon is asked which numbers it holds for the session;
  // while it cannot be asked, it is asked again before the next turn's
  // record. A daemon too old to answer (it refuses the question) is left as
  // it is. Never blocks.
  void Reconcile(std::string session_id, std::vector<SavedTurn> turns);
  // Gives queued turns up to limit to reach the daemon (their keywords what
  // is left of it), then drops the rest, as it does every later turn.
  void Close(std::chrono::milliseconds limit);
  // Turns queued or being indexed, keyword updates included.
  size_t Pending() const;

 private:
  struct PendingReconcile {
    std::string session_id;
    std::vector<SavedTurn> turns;
  };

  void Failed(const errs::Error& err);
  // Sends the record (without keywords); gives the number it was stored
  // under, or nothing.
  std::optional<int64_t> SendRecord(const kit::Context& ctx, sessionproto::TurnRecord& rec);
  // Queues the keyword question for a stored record.
  void QueueKeywords(sessionproto::TurnRecord rec, OneShotEnv env, std::string reply);
  // Runs the reconcile that is waiting, if any.
  void ReconcileNow(const kit::Context& ctx);

  const std::shared_ptr<sessionclient::Client> client_;
  const bool single_turn_;
  const FailingFn on_failing_;
  const HeldFn on_held_;
  mutable std::mutex mu_;
  int failures_ = 0;       // under mu_: turns in a row not indexed
  bool told_ = false;      // under mu_: the user was told of them
  IndexLoss lost_;         // under mu_
  std::optional<PendingReconcile> reconcile_;  // under mu_: still to be done
  // Declared last: destroyed (and joined) before what their jobs read. The
  // records go first: a record's job queues its keyword update.
  std::unique_ptr<SerialQueue> keywords_;  // keyword updates; only with a client, not for a single turn
  std::unique_ptr<SerialQueue> queue_;     // records; only with a client
};

inline constexpr char kKeywordSystem[] =
    "从以下对话中提取 3-6 个关键词（名词、概念、行动词）。中英文均可。用逗号分隔，不要其他内容。";

}  // namespace pelmo::agent
