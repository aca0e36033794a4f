/*
 * Prepares what the compactor and briefer models read and decodes what they answer. On the way
 * out, a turn's id is mapped to message indexes through the manifest's blocks, SummarizeTurn
 * condenses those messages, and the two renderers print the digest as text. On the way back,
 * ParseTurnActions tries ever more tolerant readings of the compactor's reply, and ExtractTopic
 * splits the briefer's reply into title and recap. The only state kept between calls is the
 * compiled patterns and the briefer prompt, both built on first use.
 */
#include "pkg/compact/turns.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "pelmo_compact_resources.h"
#include "pkg/compact/actions.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compact {

namespace {

// Trailing newlines go, so that pieces joined with a single "\n" have no blank line between them.
std::string Res(std::string_view name) {
  std::string_view t = res::Resource(name);
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return std::string(t);
}

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Decimal digits only; anything else gives 0.
int64_t AtoiSafe(std::string_view s) {
  // 18 digits stay below the int64_t limit of about 9.2e18, so the loop cannot overflow. 0 serves
  // as the failure value because callers accept only ids above 0.
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// (?s) lets a summary run over several lines, and the non-greedy body ends at the first close tag.
// The "t" before the number is optional, but ids must be in double quotes.
struct TurnPatterns {
  re2::RE2 drop{R"re((?s)<drop_turn\s+id="t?([0-9]+)"\s*/>)re"};
  re2::RE2 keep{R"re((?s)<keep_turn\s+id="t?([0-9]+)"\s*/>)re"};
  re2::RE2 summarize{R"re((?s)<summarize_turn\s+id="t?([0-9]+)"\s*>(.*?)</summarize_turn>)re"};
};
// Compiled once and never deleted, so the patterns stay valid even while other statics are
// destroyed at exit.
const TurnPatterns& TP() {
  static const TurnPatterns* p = new TurnPatterns();
  return *p;
}

// Reads well-formed XML and keeps the actions in document order. Unknown elements and unusable ids
// are skipped, not reported, so one odd element does not cost the rest of the reply.
errs::Result<std::vector<TurnAction>> DecodeStrict(std::string_view text) {
  pugi::xml_document doc;
  const auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) return errs::Fail(errs::Errorf("{} at offset {}", res.description(), static_cast<int64_t>(res.offset)));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "actions") {
    return errs::Fail(errs::Errorf("expected element <actions> but have <{}>", root.name()));
  }
  std::vector<TurnAction> out;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string op = textutil::ToLower(textutil::TrimSpace(c.name()));
    if (op != "drop_turn" && op != "keep_turn" && op != "summarize_turn") continue;
    std::string id = Trimmed(c.attribute("id").value());
    // "t12" and "12" both give 12; a missing attribute reads as empty, becomes 0 and is skipped
    // below.
    if (!id.empty() && id[0] == 't') id.erase(0, 1);
    const int64_t n = AtoiSafe(id);
    if (n <= 0) continue;
    // The text can come in several pieces, split by CDATA sections or child elements. The direct
    // pieces are joined; text inside a child element is left out.
    std::string chardata;
    for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) chardata += t.value();
    }
    out.push_back(TurnAction{op, n, Trimmed(chardata)});
  }
  return out;
}

// Asks the escaping function itself, so the test and the repair cannot disagree on which
// ampersands are bare.
bool HasBareAmpersand(std::string_view text) { return EscapeBareAmpersands(text) != text; }

}  // namespace

std::string CompactorSystemPrompt(bool relaxed) {
  std::string s = Res("compactor_head.md");
  if (relaxed) s += "\n" + Res("compactor_relaxed.md");
  s += "\n" + Res("compactor_tail.md");
  return s;
}

const std::string& BrieferSystemPrompt() {
  static const std::string* s = new std::string(Res("briefer_system.md"));
  return *s;
}

// Each pattern scans the whole text from the start, so the result is grouped as drops, keeps, then
// summaries, not in reply order: keep t2 followed by drop t1 gives drop 1, keep 2. A turn named
// twice appears twice. References such as &amp; stay undecoded in summaries.
std::vector<TurnAction> LenientParseTurnActions(std::string_view text) {
  std::vector<TurnAction> out;
  re2::StringPiece in(text.data(), text.size());
  std::string num, body;
  {
    re2::StringPiece cur = in;
    while (re2::RE2::FindAndConsume(&cur, TP().drop, &num)) {
      if (int64_t n = AtoiSafe(num); n > 0) out.push_back({"drop_turn", n, ""});
    }
  }
  {
    re2::StringPiece cur = in;
    while (re2::RE2::FindAndConsume(&cur, TP().keep, &num)) {
      if (int64_t n = AtoiSafe(num); n > 0) out.push_back({"keep_turn", n, ""});
    }
  }
  {
    re2::StringPiece cur = in;
    while (re2::RE2::FindAndConsume(&cur, TP().summarize, &num, &body)) {
      if (int64_t n = AtoiSafe(num); n > 0) out.push_back({"summarize_turn", n, Trimmed(body)});
    }
  }
  return out;
}

errs::Result<std::vector<TurnAction>> ParseTurnActions(std::string_view reply) {
  const std::string t = StripCodeFence(reply);
  // From the first opening to the last closing tag, so prose around the element is ignored.
  const size_t open = t.find("<actions");
  if (open == std::string::npos) {
    return errs::Fail(errs::Errorf("no <actions> element (response preview: {})", textutil::Quote(Preview200(t))));
  }
  constexpr std::string_view kClose = "</actions>";
  const size_t close = t.rfind(kClose);
  if (close == std::string::npos || close < open) {
    // "<actions/>" is a complete answer (nothing to do), not a cut one.
    if (IsSelfClosedRoot(std::string_view(t).substr(open))) return std::vector<TurnAction>{};
    // A reply cut off midway still yields the actions that were complete before the cut; a summary
    // without its close tag does not match.
    auto lenient = LenientParseTurnActions(std::string_view(t).substr(open));
    if (!lenient.empty()) return lenient;
    return errs::Fail(errs::Errorf("missing </actions> close tag (truncated response? raw={}B)", t.size()));
  }
  const std::string body = t.substr(open, close + kClose.size() - open);
  // A bare "&" is refused by the strict reading (pugixml would pass it
  // through), so the escaped retry below is what reads it.
  errs::Result<std::vector<TurnAction>> first =
      HasBareAmpersand(body) ? errs::Result<std::vector<TurnAction>>(
                                   errs::Fail(errs::Errorf("bare '&' in character data (not a reference)")))
                             : DecodeStrict(body);
  // An empty list is a success here too: a readable <actions> without usable entries means nothing
  // to do.
  if (first) return first;
  const std::string escaped = EscapeBareAmpersands(body);
  // If escaping changed nothing, a second strict reading would fail in the same way.
  if (escaped != body) {
    auto second = DecodeStrict(escaped);
    if (second) return second;
  }
  auto lenient = LenientParseTurnActions(body);
  if (!lenient.empty()) return lenient;
  // Reports the first failure, which concerns the reply as the model wrote it and not the escaped
  // copy.
  return errs::Fail(errs::Error::Wrap("xml parse", first.error()));
}

// Counts bytes, not characters or tokens, so "é" in UTF-8 adds 2. Tool names are not counted.
int64_t MessageBytes(const llm::Message& m) {
  int64_t n = 0;
  for (const auto& b : m.content) {
    n += static_cast<int64_t>(b.text.size() + b.thinking.size());
    if (b.tool_use) n += static_cast<int64_t>(b.tool_use->input.size());
    if (b.tool_result) {
      for (const auto& c : b.tool_result->content) n += static_cast<int64_t>(c.text.size());
    }
  }
  return n;
}

int64_t TotalBytes(const std::vector<llm::Message>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += MessageBytes(m);
  return n;
}

// Expects ascending indexes, as MessageIndicesForTurn gives them, since "first" and "last" follow
// the order of the list. Each message is read and counted whole, even if some of its blocks belong
// to another turn.
TurnDigest SummarizeTurn(const std::vector<llm::Message>& messages, const std::vector<int64_t>& indexes) {
  TurnDigest d;
  for (int64_t i : indexes) {
    // An index the history does not have is passed over, so a manifest that does not match the
    // history gives a smaller digest, not a failure.
    if (i < 0 || i >= static_cast<int64_t>(messages.size())) continue;
    const llm::Message& m = messages[static_cast<size_t>(i)];
    d.bytes += MessageBytes(m);
    for (const auto& b : m.content) {
      if (m.role == llm::kRoleUser && d.user_text.empty() && b.type == llm::kBlockText && !b.text.empty()) {
        d.user_text = b.text;
      }
      if (m.role == llm::kRoleAssistant) {
        // Overwritten by each later text, so the last one stays, while user_text above is set only
        // while still empty.
        if (b.type == llm::kBlockText && !b.text.empty()) d.reply_text = b.text;
        if (b.tool_use) d.tools.push_back(b.tool_use->name);
      }
    }
  }
  return d;
}

std::string ClipRunes(std::string_view text, size_t max_chars) {
  std::string_view t = textutil::TrimSpace(text);
  size_t i = 0, n = 0;
  while (i < t.size() && n < max_chars) {
    // Steps by whole code points, so a cut never splits a UTF-8 character; the minimum of 1
    // guarantees that the loop advances.
    i += std::max<size_t>(1, textutil::DecodeRune(t.substr(i)).width);
    ++n;
  }
  return std::string(t.substr(0, i));
}

std::string ClipForLine(std::string_view text, size_t max_chars) {
  std::string s(text);
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string t = Trimmed(s);
  if (textutil::RuneCount(t) <= max_chars) return t;
  // The mark comes on top of the limit: "abcd" cut to 3 becomes "abc…", four code points.
  return ClipRunes(t, max_chars) + "…";
}

std::vector<int64_t> CollectTurnIDs(const manifest::Persisted& m) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& t : m.turns) {
    if (seen.insert(t.id).second) ids.push_back(t.id);
  }
  return ids;
}

// The set sorts the indexes and drops repeats. Without that, a message with three blocks in the
// turn would be listed three times and its bytes counted three times.
std::vector<int64_t> MessageIndicesForTurn(const manifest::Persisted& m, int64_t turn) {
  std::set<int64_t> idx;
  for (const auto& b : m.blocks) {
    if (b.turn_id == turn) idx.insert(b.msg_idx);
  }
  return {idx.begin(), idx.end()};
}

std::string RenderTurnSummaryTable(const manifest::Persisted& m, const std::vector<llm::Message>& messages,
                                   const std::vector<int64_t>& turn_ids, int64_t current_turn) {
  std::string out;
  for (int64_t id : turn_ids) {
    const TurnDigest d = SummarizeTurn(messages, MessageIndicesForTurn(m, id));
    // Clipped before quoting, so escapes added by the quoting neither use up the 80 characters nor
    // get cut in half. The user part is printed even when empty; tools and reply are left out
    // then.
    fmt::format_to(std::back_inserter(out), "t{}{}: user={}", id, id == current_turn ? " [current]" : "",
                   textutil::Quote(ClipForLine(d.user_text, 80)));
    if (!d.tools.empty()) fmt::format_to(std::back_inserter(out), " → tools[{}]", fmt::join(d.tools, ","));
    if (!d.reply_text.empty()) {
      fmt::format_to(std::back_inserter(out), " → reply={}", textutil::Quote(ClipForLine(d.reply_text, 120)));
    }
    fmt::format_to(std::back_inserter(out), " (turn_bytes={})\n", d.bytes);
  }
  return out;
}

// Uses the same digest as the table with longer limits and no quoting. ClipForLine removes the
// line breaks, so text from a message cannot start a line of its own that looks like a label or
// turn header.
std::string RenderHistoryForBriefer(const manifest::Persisted& m, const std::vector<llm::Message>& messages,
                                    const std::vector<int64_t>& turn_ids, int64_t current_turn) {
  std::string out;
  for (int64_t id : turn_ids) {
    const TurnDigest d = SummarizeTurn(messages, MessageIndicesForTurn(m, id));
    fmt::format_to(std::back_inserter(out), "--- turn t{}{} ---\n", id,
                   id == current_turn ? " [current — still active]" : "");
    if (!d.user_text.empty()) out += "USER: " + ClipForLine(d.user_text, 400) + "\n";
    if (!d.tools.empty()) fmt::format_to(std::back_inserter(out), "TOOLS_USED: {}\n", fmt::join(d.tools, ", "));
    if (!d.reply_text.empty()) out += "ASSISTANT_TEXT: " + ClipForLine(d.reply_text, 600) + "\n";
  }
  return out;
}

// Matches the bare tag only, without attributes, and takes the first close tag after it. A missing
// tag and an empty element both give an empty string.
std::string ExtractXMLTag(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  const size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return Trimmed(text.substr(a + open.size(), b - a - open.size()));
}

// Removes every occurrence; each round shortens the text, so the loop ends. With tag "x",
// "a<x>b</x>c" becomes "ac".
std::string StripXMLTag(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::string s(text);
  for (;;) {
    const size_t a = s.find(open);
    if (a == std::string::npos) return s;
    const size_t b = s.find(close, a + open.size());
    if (b != std::string::npos) {
      s.erase(a, b + close.size() - a);
      continue;
    }
    // Without a close tag, only the rest of that line goes and its line break stays, so the text
    // below survives.
    const size_t nl = s.find('\n', a);
    if (nl != std::string::npos) {
      s.erase(a, nl - a);
      continue;
    }
    // On the last line there is nothing below to keep: everything from the tag on goes, with the
    // blanks before it.
    s.resize(a);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
  }
}

// The title falls back to the description when the name is empty or unclosed. Both elements are
// taken out of the recap either way, so a broken tag may give no title but does not show up in the
// recap.
Topic ExtractTopic(std::string_view reply, size_t max_chars) {
  const std::string name = ExtractXMLTag(reply, "topic_name");
  const std::string desc = ExtractXMLTag(reply, "topic_desc");
  Topic t;
  t.recap = Trimmed(StripXMLTag(StripXMLTag(reply, "topic_name"), "topic_desc"));
  if (!name.empty()) t.title = ClipRunes(name, max_chars);
  else if (!desc.empty()) t.title = ClipRunes(desc, max_chars);
  return t;
}

}  // namespace pelmo::compact
