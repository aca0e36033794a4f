/*
 * Renders a conversation as XML text for the classifier, joining two sources: the manifest gives
 * turns, order and times, the messages give the bodies. RenderXML chooses the turns to show,
 * RenderBlock writes one element per block, and BlockBody finds its text through the block's
 * message and block indexes, so both sources must describe the same history. Bodies are clipped
 * before they are escaped; the limit thus counts raw bytes and a cut cannot fall inside an entity.
 */
#include "pkg/compact/render.h"

#include <fmt/format.h>

#include <map>

#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::compact {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string TimeText(manifest::Time t) { return textutil::FormatRFC3339(t, true); }

bool IsSet(manifest::Time t) { return t != manifest::kZeroTime; }

// Length of a valid UTF-8 sequence at s[i] whose character lies in the XML
// character range; 0 when there is none.
size_t ValidXMLChar(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  // Checks the bound before reading, so a sequence cut off at the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // Of the control characters below 0x20, XML allows only tab, line feed and carriage return.
  if (c0 < 0x80) return (c0 >= 0x20 || c0 == 0x9 || c0 == 0xA || c0 == 0xD) ? 1 : 0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // Puts the payload bits together: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    const char32_t r = ((c0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    if (r < 0x800) return 0;                     // overlong
    if (r >= 0xD800 && r <= 0xDFFF) return 0;    // surrogate
    if (r == 0xFFFE || r == 0xFFFF) return 0;    // outside the XML range
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const char32_t r = ((c0 & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                       ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    // Needed on both sides: F0 can start an overlong form, and F4 can reach past the last Unicode
    // code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void RenderBlock(std::string& out, const std::vector<llm::Message>& messages, int64_t clip, const manifest::Block& b) {
  const char* tag = nullptr;
  if (b.kind == manifest::kKindInput) tag = "q";
  else if (b.kind == manifest::kKindReply) tag = "r";
  else if (b.kind == manifest::kKindThink) tag = "think";
  else if (b.kind == manifest::kKindTool) tag = "tool";
  else if (b.kind == manifest::kKindToolResult) tag = "tr";
  // A block of a kind without a tag is left out entirely.
  if (!tag) return;
  BlockBodyText bb = BlockBody(messages, b);
  out += "    <";
  out += tag;
  out += " id=";
  out += textutil::Quote(b.id);
  if (IsSet(b.created_at)) out += " t=" + textutil::Quote(TimeText(b.created_at));
  if (IsSet(b.compressed_at)) out += " compressed_at=" + textutil::Quote(TimeText(b.compressed_at));
  if (b.compress_count > 0) fmt::format_to(std::back_inserter(out), " compress_count=\"{}\"", b.compress_count);
  // Holds finished attributes with their leading blank, already quoted by BlockBody, so it goes in
  // unescaped.
  out += bb.extra;
  out.push_back('>');
  if (clip > 0 && static_cast<int64_t>(bb.body.size()) > clip) {
    AppendEscapedText(out, ClipBody(bb.body, clip));
  } else {
    AppendEscapedText(out, bb.body);
  }
  out += "</";
  out += tag;
  out += ">\n";
}

}  // namespace

// The block's kind in the manifest decides which field is read. Indexes outside the messages, or a
// missing tool payload, give an empty body, and RenderBlock still writes the element.
BlockBodyText BlockBody(const std::vector<llm::Message>& messages, const manifest::Block& b) {
  BlockBodyText r;
  if (b.msg_idx < 0 || b.msg_idx >= static_cast<int64_t>(messages.size())) return r;
  const auto& content = messages[static_cast<size_t>(b.msg_idx)].content;
  if (b.block_idx < 0 || b.block_idx >= static_cast<int64_t>(content.size())) return r;
  const llm::ContentBlock& c = content[static_cast<size_t>(b.block_idx)];
  if (b.kind == manifest::kKindInput || b.kind == manifest::kKindReply) {
    r.body = c.text;
  } else if (b.kind == manifest::kKindThink) {
    r.body = c.thinking;
  } else if (b.kind == manifest::kKindTool) {
    if (c.tool_use) {
      r.body = c.tool_use->input;
      r.extra = " name=" + textutil::Quote(c.tool_use->name);
    }
  } else if (b.kind == manifest::kKindToolResult) {
    if (c.tool_result) {
      for (const auto& part : c.tool_result->content) {
        if (part.type == llm::kBlockText) r.body += part.text;
      }
      r.extra = " for=" + textutil::Quote(c.tool_result->tool_use_id);
    }
  }
  return r;
}

// Keeps about 60% from the start and the rest from the end. With clip 4096 and a body of 10000
// bytes, head is 2457, tail 1639, and the marker reports 5904 bytes. The marker comes on top, so
// the result is longer than clip. Cuts are made by bytes; a character split by one is turned into
// replacement characters by AppendEscapedText.
std::string ClipBody(std::string_view body, int64_t clip) {
  const auto len = static_cast<int64_t>(body.size());
  if (clip <= 0 || len <= clip) return std::string(body);
  const auto head = static_cast<int64_t>(static_cast<double>(clip) * 0.6);
  // Taken by subtraction, so head and tail add up to clip whatever the rounding did.
  const int64_t tail = clip - head;
  std::string out;
  out.reserve(static_cast<size_t>(clip) + 40);
  out.append(body.substr(0, static_cast<size_t>(head)));
  fmt::format_to(std::back_inserter(out), "\n[...truncated {} bytes...]\n", len - clip);
  out.append(body.substr(static_cast<size_t>(len - tail)));
  return out;
}

void AppendEscapedText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go in whole: most of a tool result.
    size_t run = i;
    while (run < s.size()) {
      const auto u = static_cast<unsigned char>(s[run]);
      if (u < 0x20 || u >= 0x7F || u == '&' || u == '<' || u == '>' || u == '"' || u == '\'') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i >= s.size()) break;
    }
    const char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      // White space other than blanks becomes character references, which keeps a body on one line
      // between its tags.
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    const size_t n = ValidXMLChar(s, i);
    if (n == 0) {
      out += kReplacement;
      // Advances by a single byte, so decoding picks up again at the next valid character; each
      // bad byte gives one replacement.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  AppendEscapedText(out, text);
  return out;
}

std::string RenderXML(const manifest::Manifest* m, const std::vector<llm::Message>& messages,
                      const RenderSettings& s) {
  if (!m) return "<conversation/>\n";
  // The whole rendering works from one snapshot, which must live until the call below returns.
  const manifest::Persisted snap = m->Snapshot();
  return RenderXML(&snap, messages, s);
}

std::string RenderXML(const manifest::Persisted* m, const std::vector<llm::Message>& messages,
                      const RenderSettings& s) {
  if (!m) return "<conversation/>\n";
  std::string out;
  out.reserve(1 << 16);
  if (s.current_turn > 0) {
    out += "<conversation current_turn=" + textutil::Quote(fmt::format("t{}", s.current_turn)) + ">\n";
  } else {
    out += "<conversation>\n";
  }
  // Blocks grouped by turn, keeping manifest order.
  std::map<int64_t, std::vector<const manifest::Block*>> by_turn;
  // Holds pointers into m->blocks, so the manifest must not change while rendering. Blocks whose
  // turn id is not among the turns are never written.
  for (const auto& b : m->blocks) by_turn[b.turn_id].push_back(&b);

  const auto& turns = m->turns;
  const auto n = static_cast<int64_t>(turns.size());
  std::vector<size_t> window;
  const int64_t mt = s.max_turns;
  // A limit of 0 or less, or one that covers all turns, shows them all without an elided note.
  if (mt > 0 && mt < n) {
    if (!s.from_earliest) {
      for (int64_t i = n - mt; i < n; ++i) window.push_back(static_cast<size_t>(i));
      fmt::format_to(std::back_inserter(out),
                     "  <elided count={} reason=\"older turns trimmed to fit classifier window\"/>\n",
                     textutil::Quote(std::to_string(n - mt)));
    } else {
      // The early window starts at the first turn that still has an uncompressed block, so that
      // turns already dealt with do not fill it.
      int64_t start = -1;
      for (int64_t i = 0; i < n && start < 0; ++i) {
        auto it = by_turn.find(turns[static_cast<size_t>(i)].id);
        if (it == by_turn.end()) continue;
        for (const auto* b : it->second) {
          if (b->compressed_at == manifest::kZeroTime) {
            start = i;
            break;
          }
        }
      }
      if (start < 0) start = 0;
      // Moves the start back so the window stays full: with 50 turns, a limit of 15 and a start of
      // 40, it becomes 35. If no uncompressed block was found, the start is 0.
      if (start > n - mt) start = n - mt;
      if (start < 0) start = 0;
      for (int64_t i = start; i < start + mt; ++i) window.push_back(static_cast<size_t>(i));
      if (s.current_turn != 0) {
        int64_t cur = -1;
        for (int64_t i = 0; i < n; ++i) {
          if (turns[static_cast<size_t>(i)].id == s.current_turn) {
            cur = i;
            break;
          }
        }
        // A current turn outside the window takes the last place, so the size stays mt and the
        // elided count stays right. With 100 turns, a limit of 30, start 20 and the current turn
        // at index 99, the window holds 20 to 48 and 99.
        if (cur >= 0 && (cur < start || cur >= start + mt)) {
          window.resize(static_cast<size_t>(mt - 1));
          window.push_back(static_cast<size_t>(cur));
        }
      }
      fmt::format_to(std::back_inserter(out),
                     "  <elided count={} reason=\"sliding earliest-N batch; classifier working on uncompressed-block "
                     "region (start=t{})\"/>\n",
                     textutil::Quote(std::to_string(n - mt)), turns[window.front()].id);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) window.push_back(static_cast<size_t>(i));
  }

  // The window holds positions in turns, not turn ids; the two need not agree.
  for (size_t idx : window) {
    const manifest::Turn& t = turns[idx];
    fmt::format_to(std::back_inserter(out), "  <turn id=\"t{}\" frozen=\"{}\"", t.id, t.frozen ? "true" : "false");
    if (IsSet(t.started_at)) out += " started=" + textutil::Quote(TimeText(t.started_at));
    if (t.id == s.current_turn) out += " current=\"true\"";
    out += ">\n";
    if (auto it = by_turn.find(t.id); it != by_turn.end()) {
      for (const auto* b : it->second) RenderBlock(out, messages, s.body_clip, *b);
    }
    out += "  </turn>\n";
  }
  out += "</conversation>\n";
  return out;
}

}  // namespace pelmo::compact
