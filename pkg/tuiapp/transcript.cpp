/*
 * Turns back-end text, prompts and display events into the one string the viewport draws. Incoming
 * text is cleaned, painted line by line, put under a section header where one is due, and appended
 * through AppendOutput, which also trims the front and raises the revision. section_ and
 * last_tool_id_ carry over between calls and decide whether a chunk continues a block or needs a
 * gap. SetWelcome writes at the front instead, over the first welcome_size_ bytes, until
 * AppendUser ends that.
 */
#include "pkg/tuiapp/transcript.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/tui/prompt.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tuiapp/cells.h"

namespace pelmo::tuiapp {

namespace {

constexpr char kUserHeader[] = "› 你";
constexpr char kSystemHeader[] = "◇ 系统";
constexpr char kLogHeader[] = "· 调试日志";
constexpr char kErrorHeader[] = "✖ 错误";
constexpr char kWarningHeader[] = "⚠ 警告";
constexpr char kThinkingHeader[] = "✦ 思考";
constexpr char kAssistantHeader[] = "◆ 回答";

// The furthest back an escape sequence that straddles a cut can start; our
// own sequences are a few bytes, and foreign ones never reach the text.
constexpr size_t kEscapeLookBack = 256;

std::string Indent(int level) { return std::string(static_cast<size_t>(std::max(level, 0)) * 2, ' '); }

// The search goes on behind the inserted text, so a replacement may contain what it replaces, as
// when "\n" becomes "\n    ". from must not be empty: an empty match is found at every position
// and the loop would not finish.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string TerminalSafeText(std::string_view text) { return tui::TerminalSafeText(text); }

// Bytes are cut before lines are counted, so the number of left-out lines covers what survived the
// byte cut, not the whole input.
std::string CompactToolText(std::string_view text, int max_lines, size_t max_bytes) {
  std::string s(textutil::TrimSpace(text));
  if (s.empty()) return s;
  if (s.size() > max_bytes) {
    s.resize(textutil::SafeCutPoint(s, max_bytes));
    s += "…";
  }
  std::vector<std::string_view> lines;
  std::string_view rest(s);
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (max_lines < 0) max_lines = 0;
  std::string out;
  size_t keep = std::min(lines.size(), static_cast<size_t>(max_lines));
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  if (lines.size() > keep) {
    if (keep > 0) out += '\n';
    out += fmt::format("… 另有 {} 行", lines.size() - keep);
  }
  return out;
}

repl::SessionInfo MergeSessionInfo(const repl::SessionInfo& cur, const repl::SessionInfo& in) {
  repl::SessionInfo m = cur;
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  take(m.Provider, in.Provider);
  take(m.Model, in.Model);
  take(m.Mode, in.Mode);
  take(m.SessionID, in.SessionID);
  take(m.AgentID, in.AgentID);
  take(m.Cwd, in.Cwd);
  take(m.Version, in.Version);
  if (in.ContextWindowTokens > 0) {
    m.ContextWindowTokens = in.ContextWindowTokens;
    m.ContextUsedTokens = std::max<int64_t>(in.ContextUsedTokens, 0);
  }
  return m;
}

// Each line is painted on its own: the viewport draws lines one by one, and
// a style must neither leak into the lines below nor be lost on them.
std::string Transcript::Style(std::string_view params, std::string_view text) const {
  if (no_color_) return std::string(text);
  std::string out;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out += Paint(params, line, false);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Takes text as it is, so callers clean and paint it first. An empty text leaves the revision
// alone, and a cut made by Cap counts as part of the same change.
void Transcript::AppendOutput(std::string_view text) {
  if (text.empty()) return;
  text_.append(text);
  Cap();
  ++revision_;
}

// Keeps about the last kTranscriptKeep bytes, from a line start when the
// kept part has one. A cut inside a line never splits a character or one of
// our escape sequences, and the live welcome box stays in front: it is
// re-rendered in place by its recorded size, which a cut through it would
// turn into a cut through the text after it.
void Transcript::Cap() {
  // Cutting from 4194304 down to 3145728 bytes leaves 1048576 bytes of room, so small appends
  // cause the copy below about once in a megabyte.
  if (text_.size() <= kTranscriptCap) return;
  size_t front = welcome_live_ ? std::min(welcome_size_, text_.size()) : 0;
  // Without a box, 4194305 bytes put the cut at 1048577; the max keeps it behind a live box.
  size_t cut = std::max(text_.size() - kTranscriptKeep, front);
  size_t nl = text_.find('\n', cut);
  if (nl != std::string::npos) {
    cut = nl + 1;
  } else {
    while (cut < text_.size() && textutil::IsContinuationByte(static_cast<unsigned char>(text_[cut]))) ++cut;
    size_t from = cut > kEscapeLookBack ? cut - kEscapeLookBack : 0;
    // Finds the last escape byte before the cut. A 7-byte sequence at 100 with the cut at 103
    // moves the cut to 107; one that ends at or before the cut changes nothing.
    size_t esc = text_.rfind('\x1b', cut == 0 ? 0 : cut - 1);
    if (esc != std::string::npos && esc >= from && esc < cut) {
      size_t end = esc + EscapeLength(text_, esc);
      if (end > cut) cut = end;
    }
  }
  std::string next;
  next.reserve(front + sizeof kTranscriptCutNotice + text_.size() - cut);
  next.append(text_, 0, front);
  next += kTranscriptCutNotice;
  next.append(text_, cut, std::string::npos);
  text_ = std::move(next);
}

// Adds the line feeds that are missing: two after "a", one after "a\n", none after "a\n\n".
void Transcript::EnsureBlockGap() {
  if (text_.empty()) return;
  if (text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\n\n") == 0) return;
  AppendOutput(text_.back() == '\n' ? "\n" : "\n\n");
}

void Transcript::StartSection(std::string_view name, std::string_view header) {
  EnsureBlockGap();
  AppendOutput(std::string(header) + "\n");
  section_ = std::string(name);
  last_tool_id_.clear();
}

// The box is released before the append, so a cut triggered by it may drop the box like other
// text. Clearing the section makes the next chunk open with a header even when it is of the same
// kind as before the prompt.
void Transcript::AppendUser(std::string_view text) {
  welcome_live_ = false;
  EnsureBlockGap();
  AppendOutput(Style("1;36", kUserHeader) + "\n" + TerminalSafeText(text) + "\n");
  section_.clear();
}

void Transcript::AppendGeneric(OutputKind kind, std::string_view text) {
  if (text.empty()) return;
  std::string safe = TerminalSafeText(text);
  std::string_view name;
  std::string header, body;
  if (kind == OutputKind::kLog) {
    name = "log";
    header = Style("2", kLogHeader);
    body = Style("2", safe);
  } else {
    name = "system";
    header = Style("1;33", kSystemHeader);
    body = ProgramText(safe);
    // ProgramText gives nothing while it holds a possible fence or has just dropped one; returning
    // here avoids a header with no text below it.
    if (body.empty()) return;
  }
  if (section_ != name) StartSection(name, header);
  AppendOutput(body);
}

namespace {

constexpr std::string_view kFence = "```";

// A line of its own that opens or closes a fenced block ("```", "```text").
bool IsFenceLine(std::string_view line) {
  return textutil::TrimSpace(line).substr(0, kFence.size()) == kFence;
}

}  // namespace

// Joins the held start with the new piece and walks it line by line. The state follows the
// writer's own stream, so log lines or answers shown in between do not disturb it. With the pieces
// "`" and "``\nline", the first is held and gives nothing, the second completes the fence, turns
// code on and gives "  line".
std::string Transcript::ProgramText(std::string_view safe) {
  std::string text = std::move(fence_held_);
  fence_held_.clear();
  text.append(safe);
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (program_line_start_) {
      if (nl == std::string_view::npos) {
        // The start of a line that may yet be a fence: wait for the rest.
        const std::string_view head = textutil::TrimSpace(line);
        // A head of fewer than three characters is held if it begins a fence, which includes a
        // head of blanks alone; a longer one is held if it starts with the fence, since its tag
        // may go on in the next piece.
        if (head.size() < kFence.size() ? kFence.substr(0, head.size()) == head : IsFenceLine(line)) {
          fence_held_ = std::string(line);
          break;
        }
      } else if (IsFenceLine(line)) {
        in_code_ = !in_code_;
        rest.remove_prefix(nl + 1);
        continue;
      }
    }
    // Indented at the line's start and not per piece, so a code line that arrives in two parts is
    // indented once.
    if (in_code_ && program_line_start_) out += "  ";
    out += in_code_ ? Style("36", line) : std::string(line);
    if (nl == std::string_view::npos) {
      program_line_start_ = false;
      break;
    }
    out += '\n';
    program_line_start_ = true;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> Transcript::AppendDisplay(const render::DisplayEvent& ev) {
  const std::string& kind = ev.Kind;
  if (kind == render::kKindError) {
    // Starts a section even right after another error, so two in a row both get a header.
    StartSection("error", Style("1;31", kErrorHeader));
    AppendOutput(TerminalSafeText(ev.Text) + "\n");
    return "发生错误";
  }
  if (kind == render::kKindUsage) {
    if (!ev.Usage) return std::nullopt;
    const auto& u = *ev.Usage;
    EnsureBlockGap();
    std::string line = fmt::format("· 用量  输入 {} · 输出 {}", u.input_tokens, u.output_tokens);
    if (u.thinking_tokens > 0) line += fmt::format(" · 思考 {}", u.thinking_tokens);
    if (u.cache_read_input > 0 || u.cache_write_input > 0) {
      line += fmt::format(" · 缓存读/写 {}/{}", u.cache_read_input, u.cache_write_input);
    }
    AppendOutput(Style("2", line) + "\n");
    section_ = "usage";
    return std::nullopt;
  }
  if (kind == render::kKindWarning) {
    StartSection("warning", Style("1;33", kWarningHeader));
    AppendOutput(TerminalSafeText(ev.Text) + "\n");
    return std::nullopt;
  }
  if (kind == render::kKindThinking || kind == render::kKindAssistant) {
    std::string safe = TerminalSafeText(ev.Text);
    // A chunk that held nothing but escapes must not open a section.
    if (safe.empty()) return std::nullopt;
    bool thinking = kind == render::kKindThinking;
    if (section_ != kind) {
      StartSection(kind, thinking ? Style("2;35", kThinkingHeader) : Style("1;32", kAssistantHeader));
    }
    AppendOutput(thinking ? Style("2", safe) : safe);
    return std::string(thinking ? "思考中" : "正在回答");
  }
  std::string indent = Indent(ev.NestLevel);
  std::string name(textutil::TrimSpace(TerminalSafeText(ev.ToolName)));
  if (name.empty()) name = "unknown";
  if (kind == render::kKindToolStart) {
    EnsureBlockGap();
    std::string line;
    if (ev.NestLevel >= 1) {
      std::string sub(textutil::TrimSpace(TerminalSafeText(ev.SubAgentKind)));
      line = "↳ " + (sub.empty() ? std::string("子代理") : sub) + " · " + name;
    } else {
      line = "● 工具 · " + name;
    }
    std::string out = indent + Style("1;36", line) + "\n";
    std::string args(textutil::TrimSpace(TerminalSafeText(ev.ToolArgs)));
    if (!args.empty() && args != "{}") out += indent + "  " + Style("2", render::OneLine(args, 320)) + "\n";
    AppendOutput(out);
    section_ = render::kKindToolStart;
    last_tool_id_ = ev.ToolID;
    return "运行工具 · " + name;
  }
  if (kind == render::kKindToolResult) {
    if (section_ == render::kKindToolStart) {
      // A result sits right under its call unless both ids are known and differ. After another
      // kind of section, or another result, it gets a gap.
      if (!last_tool_id_.empty() && !ev.ToolID.empty() && last_tool_id_ != ev.ToolID) EnsureBlockGap();
    } else {
      EnsureBlockGap();
    }
    std::string out =
        indent + "  " + (ev.ToolError ? Style("1;31", "⎿ 失败") : Style("32", "⎿ 完成")) + "\n";
    std::string body = CompactToolText(TerminalSafeText(ev.Text), 5, 600);
    if (!body.empty()) {
      std::string bi = indent + "    ";
      // The indent goes in before painting, at the front and after each line feed; at nest level 2
      // that is 4 + 4 = 8 spaces.
      out += Style("2", bi + ReplaceAll(body, "\n", "\n" + bi)) + "\n";
    }
    AppendOutput(out);
    section_ = render::kKindToolResult;
    last_tool_id_ = ev.ToolID;
    return std::string(ev.ToolError ? "工具执行失败" : "处理工具结果");
  }
  return std::nullopt;
}

void Transcript::SetWelcome(std::string_view box) {
  if (!welcome_live_) return;
  // Relies on Cap keeping the box whole at the front. With a size of 0 there is no box to remove.
  if (welcome_size_ > 0 && text_.size() >= welcome_size_) text_.erase(0, welcome_size_);
  text_.insert(0, box);
  // Cap and the next refresh find the box by this size, so it must match what was inserted.
  welcome_size_ = box.size();
  ++revision_;
}

}  // namespace pelmo::tuiapp
