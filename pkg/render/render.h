// The event renderer: turns the event channel of one agent turn into what
// the terminal shows, either as plain text on two writers (answer text on
// Out, everything else on ErrOut) or as DisplayEvents handed to a callback
// (the managed terminal UI). While it reads it gathers what the caller needs
// after the turn (errors, finish reason, a submitted plan, the answer text).
//
// Everything goes to the terminal through termout::TextWriter, so a writer
// on a terminal never passes on the control sequences that model or tool
// text may hold (see pkg/termout/writer.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/agent/event.h"
#include "pkg/llm/types.h"
#include "pkg/termout/writer.h"

namespace pelmo::render {

// The kinds of DisplayEvent, as the managed UI names them.
inline constexpr char kKindAssistant[] = "assistant";
inline constexpr char kKindThinking[] = "thinking";
inline constexpr char kKindToolStart[] = "tool_start";
inline constexpr char kKindToolResult[] = "tool_result";
inline constexpr char kKindUsage[] = "usage";
inline constexpr char kKindError[] = "error";
inline constexpr char kKindWarning[] = "warning";

// What a turn that hit its step limit shows.
inline constexpr char kLoopLimitWarning[] =
    "reached max_loop_steps before model produced a final answer; raise agent.max_loop_steps in config to allow "
    "more tool turns";

// The answer text kept for the caller stops growing once it reaches this.
inline constexpr size_t kFinalTextCap = 65536;

// One renderable event. Fields a kind does not use stay empty.
struct DisplayEvent {
  std::string Kind;
  std::string Text;
  std::string ToolID;
  std::string ToolName;
  std::string ToolArgs;  // the raw JSON arguments
  bool ToolError = false;
  int NestLevel = 0;  // 0 for the main agent, one more per sub-agent level
  std::string SubAgentKind;
  std::optional<llm::Usage> Usage;  // each event its own copy
};

struct StreamOptions {
  std::shared_ptr<termout::TextWriter> Out;     // the answer text
  // Every other line. Thinking is faint where this writer takes colour.
  std::shared_ptr<termout::TextWriter> ErrOut;
  // When set, nothing is written; each visible event is passed here.
  std::function<void(const DisplayEvent&)> Display;
  bool ShowTools = false;  // read only when ShowToolsFn is empty
  bool ShowThink = false;  // read only when ShowThinkFn is empty
  bool VerboseUsage = false;
  // Asked afresh at every event, so a setting changed mid-turn applies at once.
  std::function<bool()> ShowToolsFn;
  std::function<bool()> ShowThinkFn;
  // Out carries the answer alone (one-shot mode, where it is piped on):
  // the agent's notices (a retry, a model switch, a stop) go to ErrOut.
  bool NoticesToErrOut = false;
  // Sees every piece of answer text as it arrives, also past what
  // FinalText keeps (a search for a marker in a long answer).
  std::function<void(std::string_view)> OnAnswerText;
};

struct StreamResult {
  bool HadError = false;
  std::string FinishReason;  // of the last turn_done; empty when none came
  bool PlanSubmitted = false;
  std::string Plan;
  std::string FinalText;
  std::string LastError;  // the text of the last error event; empty when none came
};

// Reads the turn's channel until it is closed (not at turn_done: a state
// event follows it) and renders each event. Runs on the caller's thread;
// the callbacks are called on it, once per event, in order. A notice that
// tells the turn's failure (agent::TellsTurnError) is not shown by itself:
// the error event after it is shown in the notice's words, so a failure is
// told once, as an error.
StreamResult Stream(const agent::EventChannel& events, const StreamOptions& opts);

// text cut to at most limit bytes, never inside a UTF-8 sequence.
std::string SafeCut(std::string_view text, size_t limit);
// Line feeds become blanks; longer than limit: SafeCut plus "...(truncated)".
std::string OneLine(std::string_view text, size_t limit);
// A multi-line tool result: cut to byte_limit (plus "...(truncated)"), at
// most line_limit lines plus "...(N more lines)", lines after the first
// indented by ten blanks.
std::string MultiLine(std::string_view text, size_t line_limit, size_t byte_limit);

}  // namespace pelmo::render
