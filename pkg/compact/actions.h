// The classifier's answer: the action record, the parser that turns a model
// reply into actions (a strict XML reading first, then a lenient
// pattern-based reading for replies that are cut off or not well-formed),
// the built-in instructions, and Run, which renders the conversation, asks
// the model through a caller and parses the reply. Nothing here applies an
// action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/compact/render.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::compact {

struct Action {
  std::string op;            // "drop", "summary", "pin", "unpin" or "keep"
  std::string block_id;      // id attribute
  std::string pin_label;     // label attribute
  std::string pin_content;   // a free-form pin's trimmed text
  std::string summary_hint;  // hint attribute
  std::string rephrased_text;  // never filled by the parser
  std::string status;          // status attribute (strict reading only)
  bool operator==(const Action&) const = default;
};

// (context, system text, user text, maximum output tokens) -> reply. A caller
// may return a non-empty reply together with an error (a reply cut at the
// output limit): give that reply in `partial` of the error result.
struct CallerReply {
  std::string text;
  std::optional<errs::Error> err;
};
using LLMCaller = std::function<CallerReply(const kit::Context&, const std::string&, const std::string&, int64_t)>;

// The classifier's system text.
const std::string& ClassifierSystemPrompt();

// Strict XML first (a bare "&" or any malformed markup fails it), then the
// lenient patterns. Errors:
//   "no <actions> element found (response preview: %q)"
//   "missing </actions> close tag (truncated response? raw=%dB, no recoverable actions via lenient parser)"
//   "xml parse: <reader error>"
errs::Result<std::vector<Action>> ParseActions(std::string_view reply);
std::vector<Action> ParseActionsLenient(std::string_view text);
// id and label values of a pin's attribute text.
std::pair<std::string, std::string> LenientExtractPinAttrs(std::string_view attrs);
// Whether the root element of text (which starts "<actions") is self-closed.
bool IsSelfClosedRoot(std::string_view text);

struct RunResult {
  std::vector<Action> actions;
  std::string raw;
  std::optional<errs::Error> err;
};
// Renders, calls, parses. Errors: "classifier.Run: LLMCaller is nil",
// "classifier llm: <cause>", "classifier parse: <cause>". A reply that came
// with an error still yields its actions when it holds any.
RunResult Run(const kit::Context& ctx, const LLMCaller& caller, int64_t max_output_tokens,
              const manifest::Persisted* manifest, const std::vector<llm::Message>& messages,
              const RenderSettings& settings);

// Replaces every "&" that does not start a character or entity reference
// (amp, lt, gt, apos, quot, &#NN;, &#xHH;) within the next 11 bytes by
// "&amp;". Text without "&" comes back unchanged.
std::string EscapeBareAmpersands(std::string_view text);

// Removes a leading ``` fence line and a trailing ``` fence, trimmed.
std::string StripCodeFence(std::string_view text);
// The first 200 bytes and "..." when longer.
std::string Preview200(std::string_view text);

}  // namespace pelmo::compact
