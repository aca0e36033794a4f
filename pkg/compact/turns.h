// Turn compaction and the recap briefer, the parts that need no agent: the
// one-line digest of every turn shown to the compactor model, the decoding
// of its reply, the briefer's input and the splitting of its reply into
// recap and title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"

namespace pelmo::compact {

// One compactor decision.
struct TurnAction {
  std::string op;  // "drop_turn", "keep_turn" or "summarize_turn"
  int64_t turn_id = 0;
  std::string summary;  // trimmed; empty for drop and keep
  bool operator==(const TurnAction&) const = default;
};

// The compactor's system text; the relaxed piece is there only when the
// recent-turn guard is relaxed.
std::string CompactorSystemPrompt(bool relaxed);
// The briefer's system text.
const std::string& BrieferSystemPrompt();

// Strict XML (after fencing is stripped), then with bare ampersands escaped,
// then the lenient patterns. Errors: "no <actions> element (response
// preview: %q)", "missing </actions> close tag (truncated response? raw=%dB)",
// "xml parse: <first reader error>".
errs::Result<std::vector<TurnAction>> ParseTurnActions(std::string_view reply);
std::vector<TurnAction> LenientParseTurnActions(std::string_view text);

// What one turn holds.
struct TurnDigest {
  std::string user_text;   // first non-empty text of a user message
  std::string reply_text;  // last non-empty text of an assistant message
  std::vector<std::string> tools;  // names of all tool calls, in order
  int64_t bytes = 0;
};
TurnDigest SummarizeTurn(const std::vector<llm::Message>& messages, const std::vector<int64_t>& indexes);

// Line breaks to spaces, trimmed, cut to max code points with "…".
std::string ClipForLine(std::string_view text, size_t max_chars);
// Trimmed and cut to max code points (no mark).
std::string ClipRunes(std::string_view text, size_t max_chars);

// The manifest's turn ids, in order, each once.
std::vector<int64_t> CollectTurnIDs(const manifest::Persisted& m);
// The message indexes of a turn's blocks, ascending.
std::vector<int64_t> MessageIndicesForTurn(const manifest::Persisted& m, int64_t turn);

// One line per turn: t<id>[ [current]]: user=%q[ → tools[a,b]][ → reply=%q] (turn_bytes=N)
std::string RenderTurnSummaryTable(const manifest::Persisted& m, const std::vector<llm::Message>& messages,
                                   const std::vector<int64_t>& turn_ids, int64_t current_turn);
// The briefer's input: per turn a header line, USER, TOOLS_USED and ASSISTANT_TEXT lines.
std::string RenderHistoryForBriefer(const manifest::Persisted& m, const std::vector<llm::Message>& messages,
                                    const std::vector<int64_t>& turn_ids, int64_t current_turn);

std::string ExtractXMLTag(std::string_view text, std::string_view tag);
std::string StripXMLTag(std::string_view text, std::string_view tag);
struct Topic {
  std::string title;  // may be empty
  std::string recap;
};
Topic ExtractTopic(std::string_view reply, size_t max_chars);

// Bytes of a message: texts, thinking, tool-call inputs, tool-result texts.
int64_t MessageBytes(const llm::Message& m);
int64_t TotalBytes(const std::vector<llm::Message>& messages);

}  // namespace pelmo::compact
