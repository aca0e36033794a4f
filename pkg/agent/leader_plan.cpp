/*
 * Turns a leader model's reply into a Plan, forgiving the usual slips of model-written XML.
 * ParsePlan peels off a code fence and surrounding prose, escapes stray ampersands, cuts the text
 * after the first complete element and only then hands it to pugixml. It then sorts the root's
 * child elements into one list per kind, so order is kept within a kind but not between kinds.
 * References stay plain text at this stage; ResolveRef and SplitRuns turn them into task ids
 * later, against the caller's anchor table. The functions keep no state between calls.
 */
#include "pkg/agent/leader_plan.h"

#include <charconv>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "pkg/textutil/ascii.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

constexpr size_t kPreviewBytes = 200;
// The longest entity name looked at: "&" plus up to ten bytes before ";".
constexpr size_t kEntityWindow = 11;

std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// An empty string is not a number, so "&#;" and "&#x;" do not pass as character references.
bool IsDigits(std::string_view s, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool hexletter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && hexletter)) return false;
  }
  return true;
}

// Where the first element of text ends (one past its last byte), or npos
// when it does not end. The decoder reads only that element: whatever
// follows it, however malformed, is never looked at.
size_t FirstElementEnd(std::string_view text) {
  // Counts open elements: in `<plan><run/></plan>` depth goes to 1 at the start tag, stays there
  // over the empty element and returns to 0 at the end tag, which ends the scan.
  int depth = 0;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::string_view rest = text.substr(i);
    auto skip_to = [&](std::string_view end) {
      const size_t at = text.find(end, i);
      return at == std::string_view::npos ? at : at + end.size();
    };
    // The longer prefixes must be tested before "<!": a comment or CDATA section may hold ">" or
    // whole tags, and these must neither end it early nor change depth.
    if (rest.starts_with("<!--")) {
      i = skip_to("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_to("]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_to("?>");
    } else if (rest.starts_with("<!")) {
      i = skip_to(">");
    } else if (rest.starts_with("</")) {
      i = skip_to(">");
      if (i != std::string_view::npos && --depth <= 0) return i;
    } else {
      // A start tag: its ">" is the first one outside a quoted value.
      char quote = 0;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // The tag never closes, so neither does the element.
      if (j >= text.size()) return std::string_view::npos;
      const bool empty_element = text[j - 1] == '/';
      i = j + 1;
      if (!empty_element) {
        ++depth;
      } else if (depth == 0) {
        return i;
      }
    }
    if (i == std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// The character data of an element (its text and CDATA children), as the
// decoder of a string field reads it.
std::string CharData(const pugi::xml_node& n) {
  // Only direct children count and their pieces are joined: `a<b>c</b>d` reads as "ad".
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The text of the last child element called name (a later one replaces an
// earlier one), trimmed; empty when there is none.
std::string ChildText(const pugi::xml_node& n, const char* name) {
  std::string out;
  for (pugi::xml_node c = n.child(name); c; c = c.next_sibling(name)) out = CharData(c);
  return Trim(out);
}

// pugixml gives an empty string for a missing attribute, so callers cannot tell absent from empty.
std::string Attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).value(); }

WakeupSpec WakeupOf(const pugi::xml_node& n) {
  WakeupSpec w;
  w.on_bg_done = ParseBoolAttr(Attr(n, "on_bg_done"));
  const std::string after = Attr(n, "after");
  // A delay that cannot be parsed is dropped without an error, and the wake-up may still stand on
  // on_bg_done alone.
  if (!after.empty()) {
    if (auto d = textutil::ParseDuration(after)) w.after = *d;
  }
  return w;
}

}  // namespace

// Takes the name without "&" and ";". For numeric references only the digits are checked, not
// whether the code point exists. The hex prefix is tested first because the decimal branch would
// reject its "x".
bool IsKnownEntity(std::string_view name) {
  if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") return true;
  if (name.starts_with("#x") || name.starts_with("#X")) return IsDigits(name.substr(2), true);
  if (name.starts_with("#")) return IsDigits(name.substr(1), false);
  return false;
}

// Keeps references that IsKnownEntity accepts and escapes every other "&", which would otherwise
// reach the parser as malformed input: "a & b &lt; c" becomes "a &amp; b &lt; c", and "&nbsp;"
// becomes "&amp;nbsp;".
std::string EscapeBareAmpersands(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const size_t limit = std::min(text.size(), i + kEntityWindow + 1);
    size_t stop = i + 1;
    while (stop < limit && text[stop] != ';' && text[stop] != '<' && text[stop] != '&' && text[stop] != ' ') ++stop;
    if (stop < limit && text[stop] == ';' && IsKnownEntity(text.substr(i + 1, stop - i - 1))) {
      out.append(text.substr(i, stop - i + 1));
      i = stop + 1;
      continue;
    }
    out += "&amp;";
    // Steps past the "&" only, so the bytes just looked at are scanned again and a second "&"
    // among them gets its own check.
    ++i;
  }
  return out;
}

// Anything else, including an empty or missing attribute, counts as false.
bool ParseBoolAttr(std::string_view text) {
  const std::string v = textutil::ToLowerASCII(textutil::TrimSpace(text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Anchors are looked up with their "#" included. The bool tells failure apart from a real id,
// since the number is 0 whenever it is false.
std::pair<int64_t, bool> ResolveRef(std::string_view ref, const AnchorTable& anchors) {
  const std::string_view r = textutil::TrimSpace(ref);
  if (r.empty()) return {0, false};
  if (r.front() == '#') {
    auto it = anchors.find(r);
    if (it == anchors.end()) return {0, false};
    return {it->second, true};
  }
  std::string_view digits = r;
  // from_chars takes no leading "+", so one is removed here; the digit check then keeps "+-5" from
  // being read as -5.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return {0, false};
  }
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  // Rejects trailing characters ("12a") as well as values too large for int64_t.
  if (ec != std::errc() || p != end) return {0, false};
  return {v, true};
}

// First holds the foreground ids, second the background ones, both in plan order with duplicates
// kept. A run whose reference does not resolve is left out silently, so anchors must be bound
// before this is called.
std::pair<std::vector<int64_t>, std::vector<int64_t>> SplitRuns(const std::vector<RunAction>& runs,
                                                                const AnchorTable& anchors) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  for (const auto& r : runs) {
    auto [id, ok] = ResolveRef(r.ref, anchors);
    if (!ok) continue;
    (r.background ? out.second : out.first).push_back(id);
  }
  return out;
}

errs::Result<Plan> ParsePlan(std::string_view reply) {
  std::string text = Trim(reply);
  if (text.starts_with("```")) {
    const size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : Trim(std::string_view(text).substr(nl + 1));
    const size_t fence = text.rfind("```");
    if (fence != std::string::npos) text = Trim(std::string_view(text).substr(0, fence));
  }
  const size_t start = text.find("<plan");
  if (start == std::string::npos) {
    std::string preview = text.size() > kPreviewBytes ? text.substr(0, kPreviewBytes) + "..." : text;
    return errs::Fail(fmt::format("no <plan> element found (preview: {})", textutil::Quote(preview)));
  }
  // Searches from the end because "</plan>" may also occur inside a comment or CDATA; taking too
  // much is harmless, as FirstElementEnd trims it below. The position check rejects a close tag
  // that stands before the opening one, which would make the length below wrap around.
  const size_t close = text.rfind("</plan>");
  if (close == std::string::npos || close + 7 <= start + 5) return errs::Fail("missing </plan> close tag");

  std::string xml = EscapeBareAmpersands(std::string_view(text).substr(start, close + 7 - start));
  const size_t end = FirstElementEnd(xml);
  if (end != std::string::npos) xml.resize(end);
  pugi::xml_document doc;
  // No attribute white-space conversion: attribute values are read exactly
  // as written (an "after" with a space in it is unreadable, not trimmed).
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    return errs::Fail(fmt::format("xml parse: {} at byte {}", parsed.description(), parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  // The search for "<plan" also matches longer names such as `<planner>`, which are turned away
  // here.
  if (std::string_view(root.name()) != "plan") {
    return errs::Fail(fmt::format("xml parse: expected element type <plan> but have <{}>", root.name()));
  }

  Plan plan;
  // Elements of an unknown kind are passed over without an error.
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    const std::string_view kind = n.name();
    if (kind == "add") {
      AddAction a;
      a.anchor = Trim(Attr(n, "id"));
      a.parent_ref = Trim(Attr(n, "parent"));
      a.name = ChildText(n, "name");
      a.description = ChildText(n, "description");
      a.purpose = ChildText(n, "purpose");
      a.deliverable = ChildText(n, "deliverable");
      a.context = ChildText(n, "context");
      const std::string deps = Attr(n, "depends_on");
      // A non-empty attribute wins over the child element.
      a.depends_on = deps.empty() ? ChildText(n, "depends_on") : Trim(deps);
      a.status = Trim(Attr(n, "status"));
      plan.adds.push_back(std::move(a));
    } else if (kind == "update") {
      UpdateAction u;
      u.ref = Trim(Attr(n, "id"));
      u.name = ChildText(n, "name");
      u.description = ChildText(n, "description");
      u.purpose = ChildText(n, "purpose");
      u.deliverable = ChildText(n, "deliverable");
      u.context = ChildText(n, "context");
      plan.updates.push_back(std::move(u));
    } else if (kind == "cancel" || kind == "skip") {
      IdReasonAction a;
      a.ref = Trim(Attr(n, "id"));
      a.reason = Attr(n, "reason");
      if (a.reason.empty()) a.reason = Trim(CharData(n));
      (kind == "cancel" ? plan.cancels : plan.skips).push_back(std::move(a));
    } else if (kind == "mark") {
      plan.marks.push_back({Trim(Attr(n, "id")), Trim(Attr(n, "status")), Trim(Attr(n, "note"))});
    } else if (kind == "run") {
      plan.runs.push_back({Trim(Attr(n, "id")), ParseBoolAttr(Attr(n, "background"))});
    } else if (kind == "wakeup") {
      WakeupSpec w = WakeupOf(n);
      // A wake-up with neither a positive delay nor on_bg_done has nothing to trigger it.
      if (w.after.count() > 0 || w.on_bg_done) plan.wakeups.push_back(w);
    } else if (kind == "done") {
      // A later `<done>` replaces an earlier one.
      plan.done = Trim(CharData(n));
    }
  }
  return plan;
}

}  // namespace pelmo::agent
