// The notices a turn and the agent's background jobs send the user: a code
// and its arguments travel in the event; every front end turns them into
// text with NoticeText, so each text is written in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmo::agent {

// Every notice the agent sends. The comment lists the arguments, in order.
enum class NoticeCode {
  kProviderUnavailable,  // provider name, lookup error: the turn ends
  kModelCallFailed,      // last error: no model of the fallback chain opened a stream
  kStreamBroken,         // target key, error: the stream broke and may not be retried
  kStreamRetry,          // target key, wait in whole seconds: a broken stream is reopened
  kModelFallback,        // failed key, short error, next key: the next model is tried
  kThinkingOnlyRetry,    // (none): a thinking-only reply is asked for again
  kThinkingOnlyAgain,    // (none): the retry was thinking-only too
  kRepeatLoop,           // tool name, repeat limit: the repeat detector ended the turn
  kLoopLimit,            // step limit: the step limit ended the turn
  kCanceled,             // what stopped the turn (StopCauseName; empty: the user)
  kPanic,                // the fault as text: the turn's task failed unexpectedly
  kClassifierFailure,    // error text, dump path (may be empty): background classifier failed
  kUnboundedGrowth,      // error text: automatic compaction cannot read its model's answer
  kHistoryIndexFailing,  // error text, turns kept, refused, dropped: turns keep failing to reach the history index
  kProfileRefused,       // the warning: a project's agent profile named models it may not
  kPassedOver,           // the warning: a file for the prompt (instructions, a persona) that was not taken
  kModelKeyRefused,      // provider, last error: the provider refused its key; no model opened a stream
  kModelHostUnresolved,  // provider, last error: the provider's host name does not resolve; no model opened a stream
};

// "provider_unavailable", "model_call_failed", ...: for logs and tests.
std::string_view NoticeCodeName(NoticeCode code);

struct Notice {
  NoticeCode code = NoticeCode::kCanceled;
  std::vector<std::string> args;
};

// The text shown for a notice. A missing argument reads as empty.
std::string NoticeText(const Notice& notice);

// True for the notices a turn sends right before its error event, whose
// text tells that same failure (a provider that cannot be loaded, a model
// call that failed, a stream that broke, a fault in the turn). A front end
// that shows the error shows it once: the notice's text as the error.
bool TellsTurnError(NoticeCode code);

// The failure a notice of TellsTurnError tells, for a front end to show as
// the turn's error under its own label: NoticeText without the blank lines
// around it and without its leading tag ("[diagnostic] ").
std::string TurnErrorText(const Notice& notice);

}  // namespace pelmo::agent
