// Shaping of the history copy sent with each model request. Every function
// takes a list and returns the shaped list; none changes the stored history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llm/types.h"

namespace pelmo::agent {

// The note a cancelled turn leaves in the history.
inline constexpr char kCancelMarker[] =
    "[CANCELED] 用户中断了你上一条回复（Ctrl+C / 客户端取消）。等待用户补充或调整方向。";
// The result inserted for a call whose result was never recorded.
inline constexpr char kInterruptedResult[] =
    "[tool call interrupted: no result was recorded — agent likely disconnected or restarted before this call "
    "completed]";
// The mark of a clipped old tool input; a call that copies it is refused.
inline constexpr char kHistoryStubMark[] = "__HISTORY_STUB_DO_NOT_COPY__";

// A user message with a text block beginning "[CANCELED]".
bool IsCancelMarker(const llm::Message& m);
// A user message that is an input of the user's: its first block is text
// and not the cancel marker (tool results and the marker open no turn).
bool IsUserInput(const llm::Message& m);

// Drops all but the newest keep cancel markers (keep < 0 counts as 0).
std::vector<llm::Message> PruneStaleCancelMarkers(std::vector<llm::Message> msgs, int keep);

// Keeps the n-th user message from the end and everything after it (n <= 0:
// no window; fewer user messages: nothing dropped).
std::vector<llm::Message> ApplyHardWindow(std::vector<llm::Message> msgs, int64_t n);

// Before the n-th user message from the end: assistant messages lose their
// thinking blocks; one left empty is dropped.
std::vector<llm::Message> StripHistoricalThinking(std::vector<llm::Message> msgs, int n);

// Before the n-th user message from the end: tool inputs longer than limit
// bytes are replaced by a placeholder naming their size.
std::vector<llm::Message> ClipHistoricalToolUseArgs(std::vector<llm::Message> msgs, int n, size_t limit);

// Every user message but the last loses the "[scheduled fire · task=…"
// header of its first text block (up to the first blank line).
std::vector<llm::Message> StripStaleFireHeaders(std::vector<llm::Message> msgs);

// Every call answered exactly once in the tool messages right after its
// assistant message; results without their call dropped; missing results
// filled with an error result.
std::vector<llm::Message> RepairToolCallSequence(std::vector<llm::Message> msgs);

// The last user message gets a leading text block with the envelope.
std::vector<llm::Message> InjectTurnEnvelopeIntoLastUser(std::vector<llm::Message> msgs, const std::string& envelope);

// "[took 532ms]", "[took 1.5s]", "[took 2m5s]".
std::string FormatDurationMs(int64_t ms);
// The blocks with FormatDurationMs(ms) and a space in front of the first text.
std::vector<llm::ContentBlock> PrependDurationToFirstText(std::vector<llm::ContentBlock> blocks, int64_t ms);

// A call input that is a copied history placeholder.
bool IsHistoryStubInput(std::string_view input);

}  // namespace pelmo::agent
