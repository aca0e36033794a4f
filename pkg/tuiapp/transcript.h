// The transcript of the managed UI: one growing text (our colour escapes
// included) of the welcome box, the user's prompts, the agent's answers,
// thinking, tool calls and results, usage lines, warnings, errors and what
// the back end writes. Text is only appended, grouped into sections that
// each open with a one-line header; it is capped so that memory and the
// viewport's work stay bounded however long a session runs.
//
// Not safe for concurrent use: the UI's update loop owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/render/render.h"
#include "pkg/repl/repl.h"

namespace pelmo::tuiapp {

// Above kTranscriptCap bytes the text is cut to about its last
// kTranscriptKeep bytes, behind kTranscriptCutNotice.
inline constexpr size_t kTranscriptCap = 4194304;
inline constexpr size_t kTranscriptKeep = 3145728;
inline constexpr char kTranscriptCutNotice[] = "… 较早的输出已从视图中省略 …\n";

// Kind of an outputMsg: what the back end wrote, or a console log line.
enum class OutputKind : uint8_t { kProgram = 0, kLog = 1 };

// Text from the back end, cleaned for the screen: escape sequences (CSI,
// OSC, DCS, APC, ...) removed, CR LF and lone CR turned into LF, every
// control character of U+0000..U+00FF except TAB and LF dropped, and the
// bidirectional formatting characters shown escaped ("\u202e").
std::string TerminalSafeText(std::string_view text);

// The shortened body of a tool result: trimmed, cut to max_bytes on a
// character boundary (plus "…"), at most max_lines lines plus a line that
// counts the rest.
std::string CompactToolText(std::string_view text, int max_lines, size_t max_bytes);

// Non-empty incoming text fields win; the token figures change together and
// only when the incoming context window is known (above 0).
repl::SessionInfo MergeSessionInfo(const repl::SessionInfo& current, const repl::SessionInfo& incoming);

class Transcript {
 public:
  explicit Transcript(bool no_color) : no_color_(no_color) {}

  const std::string& Text() const { return text_; }
  // Grows by one at every change; a viewport showing the text compares it.
  uint64_t Revision() const { return revision_; }
  const std::string& Section() const { return section_; }
  // The next answer or thinking chunk opens its own section.
  void EndSection() { section_.clear(); }
  bool WelcomeLive() const { return welcome_live_; }

  // Raw text, already styled.
  void AppendOutput(std::string_view text);
  // Makes the text end in one blank line (nothing for an empty text).
  void EnsureBlockGap();
  void StartSection(std::string_view name, std::string_view header);
  // A submitted prompt as shown (paste placeholders not expanded). Ends the
  // live welcome box: it stays as last drawn.
  void AppendUser(std::string_view text);
  void AppendGeneric(OutputKind kind, std::string_view text);
  // One visible event of a turn; gives the status text the event sets, if any.
  std::optional<std::string> AppendDisplay(const render::DisplayEvent& ev);
  // Replaces the welcome box at the front while it is live; nothing after it.
  void SetWelcome(std::string_view box);

 private:
  std::string Style(std::string_view params, std::string_view text) const;
  // What the back end wrote, with its fenced blocks (a slash command's
  // reply) shown as code: the ``` lines left out, the lines between them
  // indented and styled. A line that may still turn out to be a fence is
  // held until its end arrives.
  std::string ProgramText(std::string_view safe);
  void Cap();

  bool no_color_;
  std::string text_;
  std::string section_;
  std::string last_tool_id_;
  bool welcome_live_ = true;
  size_t welcome_size_ = 0;
  uint64_t revision_ = 0;
  // The back end's text: inside a fenced block, at the start of a line, and
  // the start of a line that may be a fence, held for its end.
  bool in_code_ = false;
  bool program_line_start_ = true;
  std::string fence_held_;
};

}  // namespace pelmo::tuiapp
