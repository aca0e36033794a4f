// The texts the sub-agent runner writes (subagent.h).
#include <fmt/format.h>

#include "pkg/agent/subagent.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Counts only the kept text: the "…" that KeepEnd puts before a cut one adds 3 bytes on top.
constexpr size_t kProgressTextBytes = 700;
constexpr size_t kInProgressMax = 350;
// Must stay 3 below kInProgressMax, so that the cut text plus "..." comes to 350 bytes at most.
constexpr size_t kInProgressCut = 347;

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

// The end of s from the first character start at or after max bytes before
// the end, after "…"; s itself when not longer.
std::string KeepEnd(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // With 100 bytes and a max of 80, start is 20; if bytes 20 and 21 are continuation bytes it
  // moves on to 22. The end then keeps 78 bytes and never opens in the middle of a character.
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return "\xE2\x80\xA6" + std::string(s.substr(start));
}

}  // namespace

// Each step truncates and none rounds up, so 9.99s reads "9.9s" and 1h5m30s reads "1h5m0s".
std::string HumanDuration(nanoseconds d) {
  if (d < seconds(1)) {
    d = std::chrono::duration_cast<milliseconds>(d);
  } else if (d < seconds(10)) {
    d = d - d % milliseconds(100);
  } else if (d < hours(1)) {
    d = std::chrono::duration_cast<seconds>(d);
  } else {
    d = std::chrono::duration_cast<minutes>(d);
  }
  return textutil::FormatDuration(d);
}

std::string TailString(std::string_view text, size_t max_bytes) {
  std::string out = KeepEnd(text, max_bytes);
  // Replacing single bytes cannot break UTF-8, because CR and LF never occur inside a multi-byte
  // sequence. A CRLF pair becomes two spaces.
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// lower_only does not lower-case anything: "Fix" becomes "_ix". A caller that wants "fix" has to
// convert first, as BackgroundTaskID does.
std::string SanitizeIdPart(std::string_view text, bool lower_only) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (!lower_only && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      out.push_back(ok ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' for a whole multi-byte character; a stray byte counts alone.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    size_t j = 1;
    while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
    // A sequence cut short is not taken as one character: E2 82 followed by "a" steps one byte at
    // a time and gives "__a", while the complete E2 82 AC gives a single "_".
    if (j != len) j = 1;
    out.push_back('_');
    i += j;
  }
  return out;
}

std::string BackgroundTaskID(std::string_view description, int64_t now_ns) {
  std::string_view desc = Blank(description) ? std::string_view("background sub-agent") : description;
  const size_t space = desc.find(' ');
  // Without a space, find gives npos and substr takes the whole description. "Fix tests" at 17
  // ends as "sub.fix.17", a blank description as "sub.background.17".
  const std::string word = textutil::ToLowerASCII(desc.substr(0, space));
  return SanitizeIdPart(fmt::format("sub.{}.{}", word, now_ns), true);
}

std::string SubAgentIDFromTask(std::string_view task_id, int64_t now_ns) {
  if (task_id.starts_with("sub.")) task_id.remove_prefix(4);
  // Upper-case letters are kept here, unlike in BackgroundTaskID; "sub.fix.17" gives "fix.17".
  std::string id = SanitizeIdPart(task_id, false);
  if (id.empty() || id == "_") id = std::to_string(now_ns);
  return id;
}

std::string SubAgentEffort(std::string_view parent_effort, std::string_view model_arg) {
  // The words are compared exactly, case included. Once a model is named, even an empty or "off"
  // word is passed on unchanged.
  if (Blank(model_arg) && (parent_effort.empty() || parent_effort == "off" || parent_effort == "none")) {
    return "medium";
  }
  return std::string(parent_effort);
}

std::string ProgressBody(const SubAgentProgress& p) {
  std::string header = fmt::format("[running \xC2\xB7 step={}", p.tool_calls);
  if (!p.last_tool.empty()) {
    header += fmt::format(" \xC2\xB7 last_tool={}({})", p.last_tool, p.in_tool ? "in-progress" : "done");
  }
  header += "]";
  // The cut comes before the trim, so whitespace at the end counts towards the 700 bytes. The
  // result needs a named variable because trimmed is a view into it.
  const std::string text = KeepEnd(p.collected, kProgressTextBytes);
  const std::string_view trimmed = textutil::TrimSpace(text);
  if (trimmed.empty()) return header + "\n(sub-agent working \xE2\x80\x94 no assistant text emitted yet)";
  return header + "\n" + std::string(trimmed);
}

std::string FormatSubAgentDone(std::string_view collected, nanoseconds elapsed) {
  return fmt::format("[done \xC2\xB7 elapsed={}]\n\n{}", HumanDuration(elapsed),
                     Blank(collected) ? std::string_view("(sub-agent finished but produced no text)") : collected);
}

std::string FormatSubAgentLoopLimit(std::string_view collected, nanoseconds elapsed) {
  // The marker has to stay first, since it is what the answer is documented to begin with. Unlike
  // the done and canceled texts, blank output gets no substitute note.
  return fmt::format("{}\n[elapsed={}]\n\n{}", kSubAgentHaltedMarker, HumanDuration(elapsed), collected);
}

std::string FormatSubAgentCanceled(std::string_view collected, nanoseconds elapsed, const errs::Error& reason) {
  return fmt::format("[canceled \xC2\xB7 elapsed={} \xC2\xB7 reason: {}]\n\n{}", HumanDuration(elapsed), reason.Text(),
                     Blank(collected) ? std::string_view("(no partial output captured before cancellation)")
                                      : collected);
}

std::string FormatSubAgentInProgress(nanoseconds elapsed, const SubAgentProgress& p, nanoseconds idle,
                                     std::string_view task_id) {
  const std::string_view tool = textutil::TrimSpace(p.last_tool);
  // An empty tool name wins over in_tool, so a child that has not called a tool yet reads "idle".
  const char* state = p.last_tool.empty() ? "idle" : p.in_tool ? "running" : "done";
  // The default 80-byte limit and the flattened line breaks keep the child's text short and on the
  // status line, ahead of the task id and the query hint.
  const std::string tail = TailString(p.collected);
  const std::string last = tail.empty() ? "" : " \xC2\xB7 last=" + std::string(textutil::TrimSpace(tail));
  std::string out = fmt::format(
      "[in-progress \xC2\xB7 elapsed={} \xC2\xB7 step={} \xC2\xB7 tool={} \xC2\xB7 tool_state={} \xC2\xB7 idle={}{} "
      "\xC2\xB7 task_id={}]\nlater: bash_background_query(task_id={})",
      HumanDuration(elapsed), p.tool_calls, tool.empty() ? std::string_view("(initializing)") : tool, state,
      HumanDuration(idle), last, task_id, textutil::Quote(task_id));
  if (out.size() > kInProgressMax) out = textutil::SafeCut(out, kInProgressCut) + "...";
  return out;
}

}  // namespace pelmo::agent
