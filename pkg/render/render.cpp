/*
 * Drains the event channel of a turn through one Renderer, whose switch sends each event on either
 * as a DisplayEvent or as text on the two writers. Two fields link events to each other: mid_line_
 * says whether the answer's last line is still open, and failure_ holds a failure notice until an
 * error event, the turn's end or the close of the channel releases it. Both depend on events being
 * handled in order of arrival. Take must come last, as it releases a notice still held and moves
 * the result out.
 */
#include "pkg/render/render.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "pkg/textutil/utf8.h"

namespace pelmo::render {

namespace {

constexpr char kFaint[] = "\x1b[2m";
constexpr char kReset[] = "\x1b[0m";
constexpr char kPlanPrefix[] = "[plan submitted]\n\n";
constexpr size_t kArgsLimit = 200;
constexpr size_t kResultLines = 6;
constexpr size_t kResultBytes = 240;

// Level 2 gives four blanks and the arrow; level 0 or below gives nothing, so the main agent's
// lines start at the margin.
std::string Indent(int level) {
  if (level <= 0) return {};
  std::string s;
  for (int i = 0; i < level; ++i) s += "  ";
  return s + "↳ ";
}

std::string Label(const agent::Event& ev) {
  if (ev.nest_level <= 0) return "tool";
  return "sub-tool:" + (ev.sub_agent_kind.empty() ? std::string("sub") : ev.sub_agent_kind);
}

class Renderer {
 public:
  explicit Renderer(const StreamOptions& o) : o_(o) {}

  void Handle(const agent::Event& ev) {
    using agent::EventType;
    switch (ev.type) {
      case EventType::kAssistantText:
        // Called here and not in Assistant, because notices pass through Assistant too and would
        // reach the hook as answer text.
        if (o_.OnAnswerText) o_.OnAnswerText(ev.text);
        Assistant(ev.text);
        break;
      case EventType::kNotice:
        // The failure the error event that follows carries: told once, by
        // the error, in this notice's words.
        if (agent::TellsTurnError(ev.notice.code)) {
          // Storing the new notice hands back one still held, so a second failure notice with no
          // error between them pushes the first out as an ordinary notice.
          ShowNotice(std::exchange(failure_, ev.notice));
          break;
        }
        ShowNotice(ev.notice);
        break;
      case EventType::kThinking:
        if (!ShowThink()) break;
        if (o_.Display) {
          Show(kKindThinking, [&](DisplayEvent& d) { d.Text = ev.text; });
        } else if (o_.ErrOut) {
          // Faint where the stream takes colour; the writer knows.
          o_.ErrOut->Style(kFaint);
          o_.ErrOut->WriteStream(ev.text);
          o_.ErrOut->Style(kReset);
        }
        break;
      case EventType::kToolStart:
        if (!ShowTools()) break;
        if (o_.Display) {
          Show(kKindToolStart, [&](DisplayEvent& d) { Tool(d, ev); });
        } else {
          // Close the answer's open line before ErrOut is written; where both streams share a
          // screen, the tool line would otherwise run on behind the answer.
          EndLine();
          Err(fmt::format("\n{}[{}] {} args={}", Indent(ev.nest_level), Label(ev), ev.tool_name,
                          OneLine(ev.tool_args, kArgsLimit)));
          mid_line_ = false;
        }
        break;
      case EventType::kToolResult:
        // The plan is taken before ShowTools is asked, so hiding tool lines does not lose it.
        if (ev.tool_name == "exit_plan_mode" && !ev.tool_error) {
          res_.PlanSubmitted = true;
          std::string_view t = ev.tool_text;
          // sizeof counts the closing NUL, hence the - 1: "[plan submitted]\n\n1. do" loses 18
          // bytes and leaves "1. do". Text without the prefix is kept whole.
          if (t.size() >= sizeof(kPlanPrefix) - 1 && t.starts_with(kPlanPrefix)) t.remove_prefix(sizeof(kPlanPrefix) - 1);
          res_.Plan = std::string(t);
        }
        if (!ShowTools()) break;
        if (o_.Display) {
          Show(kKindToolResult, [&](DisplayEvent& d) {
            Tool(d, ev);
            d.ToolArgs.clear();
            d.Text = ev.tool_text;
            d.ToolError = ev.tool_error;
          });
        } else {
          Err(fmt::format("{}[{}/{}] {}", Indent(ev.nest_level), Label(ev), ev.tool_error ? "ERR" : "ok",
                          MultiLine(ev.tool_text, kResultLines, kResultBytes)));
        }
        break;
      case EventType::kUsage:
        if (!o_.VerboseUsage || !ev.usage) break;
        if (o_.Display) {
          Show(kKindUsage, [&](DisplayEvent& d) { d.Usage = *ev.usage; });
        } else {
          EndLine();
          if (o_.ErrOut) {
            o_.ErrOut->Write(fmt::format("[usage] in={} out={} cache_r={} cache_w={}\n", ev.usage->input_tokens,
                                         ev.usage->output_tokens, ev.usage->cache_read_input,
                                         ev.usage->cache_write_input));
          }
          mid_line_ = false;
        }
        break;
      case EventType::kError: {
        res_.HadError = true;
        res_.LastError = ev.err ? ev.err->Text() : std::string("<nil>");
        const std::string text = failure_ ? agent::TurnErrorText(*failure_) : res_.LastError;
        // Left in place, the notice would be shown a second time at turn_done, as answer text.
        failure_.reset();
        if (o_.Display) {
          Show(kKindError, [&](DisplayEvent& d) { d.Text = text; });
        } else {
          EndLine();
          Err("\n[error] " + text);
          mid_line_ = false;
        }
        break;
      }
      case EventType::kTurnDone:
        // Must come before EndLine: the notice may itself leave the answer's line open.
        ShowNotice(std::exchange(failure_, std::nullopt));
        if (!o_.Display) EndLine();
        res_.FinishReason = std::string(agent::FinishReasonName(ev.finish_reason));
        if (ev.finish_reason == agent::FinishReason::kLoopLimit) {
          if (o_.Display) {
            Show(kKindWarning, [&](DisplayEvent& d) { d.Text = kLoopLimitWarning; });
          } else if (o_.ErrOut) {
            o_.ErrOut->Write(std::string("[warn] ") + kLoopLimitWarning + "\n");
          }
        }
        mid_line_ = false;
        break;
      case EventType::kState:
        break;
    }
  }

  StreamResult Take() {
    // Covers a channel that closes without turn_done; turn_done has already emptied failure_, so
    // nothing is told twice.
    ShowNotice(std::exchange(failure_, std::nullopt));
    return std::move(res_);
  }

 private:
  // A notice as the agent's own words: where the answer goes, or on the
  // error writer when the answer stream carries the answer alone.
  void ShowNotice(const std::optional<agent::Notice>& notice) {
    if (!notice) return;
    // Display wins over NoticesToErrOut: with a callback set, a notice goes out as an assistant
    // event.
    if (o_.NoticesToErrOut && !o_.Display) {
      Notice(agent::NoticeText(*notice));
      return;
    }
    // A notice reads as part of the answer, where the answer goes.
    Assistant(agent::NoticeText(*notice));
  }

  void Assistant(const std::string& text) {
    if (o_.Display) {
      Show(kKindAssistant, [&](DisplayEvent& d) { d.Text = text; });
    } else {
      if (o_.Out) o_.Out->WriteStream(text);
      mid_line_ = text.empty() || text.back() != '\n';
    }
    // The size is tested before the append, so a piece is kept whole or dropped whole, and the
    // text can end above the cap. With pieces of 10000 bytes the seventh is added at 60000, giving
    // 70000, and the eighth is dropped. Notices count as well.
    if (res_.FinalText.size() < kFinalTextCap) res_.FinalText += text;
  }

  // A notice on the error writer, on lines of its own.
  void Notice(std::string_view text) {
    EndLine();
    mid_line_ = false;
    if (!o_.ErrOut) return;
    const std::string_view trimmed = textutil::TrimSpace(text);
    if (trimmed.empty()) return;
    o_.ErrOut->Write(std::string(trimmed) + "\n");
  }

  // A line on the error writer, then a line break.
  void Err(const std::string& line) {
    if (!o_.ErrOut) return;
    // Text and line break go out in a single Write, so output from another thread cannot land
    // between them.
    o_.ErrOut->Write(line + "\n");
  }

  // Adds a break only when the last answer text left its line open, then clears the flag so that a
  // second call writes nothing.
  void EndLine() {
    if (mid_line_ && o_.Out) o_.Out->EndLine();
    mid_line_ = false;
  }

  bool ShowTools() const { return o_.ShowToolsFn ? o_.ShowToolsFn() : o_.ShowTools; }
  bool ShowThink() const { return o_.ShowThinkFn ? o_.ShowThinkFn() : o_.ShowThink; }

  static void Tool(DisplayEvent& d, const agent::Event& ev) {
    d.ToolID = ev.tool_id;
    d.ToolName = ev.tool_name;
    d.ToolArgs = ev.tool_args;
    d.NestLevel = ev.nest_level;
    d.SubAgentKind = ev.sub_agent_kind;
  }

  // Starts from a fresh DisplayEvent, so fields that fill leaves alone keep their defaults.
  // Callers test o_.Display first, since calling an empty std::function throws.
  template <typename Fill>
  void Show(const char* kind, Fill fill) {
    DisplayEvent d;
    d.Kind = kind;
    fill(d);
    o_.Display(d);
  }

  // Held by reference: the options must outlive the Renderer, which they do for the length of
  // Stream.
  const StreamOptions& o_;
  StreamResult res_;
  bool mid_line_ = false;
  // A notice that tells the turn's failure, held for the error event.
  std::optional<agent::Notice> failure_;
};

}  // namespace

StreamResult Stream(const agent::EventChannel& events, const StreamOptions& opts) {
  Renderer r(opts);
  // A null channel gives a default result, not a crash.
  if (!events) return r.Take();
  for (;;) {
    auto got = events->Recv(kit::Context::Background());
    if (!got.ok()) break;
    r.Handle(*got.value);
  }
  return r.Take();
}

std::string SafeCut(std::string_view text, size_t limit) {
  // Past this test text[cut] is a valid index. For "héllo" and limit 2, byte 2 is the second half
  // of é, so the cut backs up to 1 and "h" is returned.
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back up over continuation bytes to the start of the character the cut
  // would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The marker comes on top of limit, so a shortened result can be up to 14 bytes longer than it.
// Carriage returns stay.
std::string OneLine(std::string_view text, size_t limit) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  if (s.size() > limit) return SafeCut(s, limit) + "...(truncated)";
  return s;
}

std::string MultiLine(std::string_view text, size_t line_limit, size_t byte_limit) {
  std::string s(text);
  // Bytes are cut before lines are counted, so the number of dropped lines below covers only the
  // part kept here.
  if (s.size() > byte_limit) s = SafeCut(s, byte_limit) + "...(truncated)";
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      // Text that ends in a line feed adds an empty last piece, which counts as a line.
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() > line_limit) {
    size_t dropped = lines.size() - line_limit;
    lines.resize(line_limit);
    lines.push_back(fmt::format("...({} more lines)", dropped));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n          ";
    out += lines[i];
  }
  return out;
}

}  // namespace pelmo::render
