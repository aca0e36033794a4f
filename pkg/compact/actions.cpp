/*
 * Asks a model which blocks of a conversation to drop, keep, pin, unpin or summarize, and turns
 * its reply into a list of actions. Run renders the history as XML, calls the model and passes the
 * reply to ParseActions, which strips a code fence, finds the actions element and tries the strict
 * XML reader first. The pattern-based reader steps in when the closing tag is missing or the
 * strict reader refuses the body. Its actions come out grouped by kind, not in the order of the
 * reply.
 */
#include "pkg/compact/actions.h"

#include <algorithm>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <re2/re2.h>

#include "pelmo_compact_resources.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compact {

namespace {

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The drop, keep, unpin and summary patterns accept just the attributes shown, in that order. The
// pin patterns capture the attribute text whole and leave it to the two attr patterns, so id and
// label may come in either order. The (?s) flag lets the content of a pin run over several lines.
struct Patterns {
  re2::RE2 drop{R"re((?s)<drop\s+id="([^"]+)"\s*/>)re"};
  re2::RE2 keep{R"re((?s)<keep\s+id="([^"]+)"\s*/>)re"};
  re2::RE2 unpin{R"re((?s)<unpin\s+label="([^"]+)"\s*/>)re"};
  re2::RE2 summary_hint{R"re((?s)<summary\s+id="([^"]+)"\s+hint="([^"]*)"\s*/>)re"};
  re2::RE2 summary_id{R"re((?s)<summary\s+id="([^"]+)"\s*/>)re"};
  re2::RE2 pin_self{R"re((?s)<pin\s+([^>]*?)\s*/>)re"};
  re2::RE2 pin_pair{R"re((?s)<pin\s+([^>]*?)>(.*?)</pin>)re"};
  re2::RE2 attr_id{R"re(id="([^"]+)")re"};
  re2::RE2 attr_label{R"re(label="([^"]+)")re"};
};

// Compiled on first use and never freed, so the patterns stay valid even for code that runs during
// exit.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Calls fn(whole match, captures) for every match of re in text.
template <typename Fn>
void ForEachMatch(const re2::RE2& re, std::string_view text, int ncap, Fn fn) {
  // Group 0 is the whole match, hence one more than the captures. The groups point into text and
  // are overwritten by the next match, so fn has to copy what it keeps.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ncap + 1));
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, groups.data(),
                  ncap + 1)) {
    fn(groups);
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // Always moves on by at least one byte, so an empty match can't repeat forever.
    pos = end > pos ? end : pos + 1;
  }
}

// Blanks a match in a working copy of the text it was found in. The copy
// has the text's length (blanking keeps lengths), so the match's own offset
// is the place, with no search from the start for every match.
void Blank(std::string& copy, std::string_view text, std::string_view whole) {
  // Works only when whole is a view into text itself; a copy of the match would make this
  // difference meaningless.
  const auto at = static_cast<size_t>(whole.data() - text.data());
  if (at + whole.size() <= copy.size()) std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), whole.size(), ' ');
}

std::string LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Reads actions strictly. Outside input: a bare "&" or anything pugixml
// refuses is an error, never guessed around.
errs::Result<std::vector<Action>> ParseStrict(std::string_view text) {
  // The escaping function serves as a test here: it changes the text exactly when a bare ampersand
  // is present. pugixml would accept one as plain text, so it has to be caught beforehand.
  if (EscapeBareAmpersands(text) != text) {
    return errs::Fail(errs::Errorf("bare '&' in character data (not a reference)"));
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result res =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!res) {
    return errs::Fail(errs::Errorf("{} at offset {}", res.description(), static_cast<int64_t>(res.offset)));
  }
  pugi::xml_node root = doc.document_element();
  // A namespace prefix on the root or on an action is ignored.
  if (LocalName(root.name()) != "actions") {
    return errs::Fail(errs::Errorf("expected element <actions> but have <{}>", root.name()));
  }
  std::vector<Action> out;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string op = Lower(Trimmed(LocalName(child.name())));
    // Unknown elements are skipped without an error. Names are compared in lower case, so "Drop"
    // counts here, whereas the lenient patterns want lower case.
    if (op != "pin" && op != "drop" && op != "keep" && op != "unpin" && op != "summary") continue;
    std::string chardata;
    // Joins the element's direct text and CDATA pieces; text inside nested elements is left out.
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) chardata += t.value();
    }
    Action a;
    a.op = op;
    // A missing attribute reads as an empty string, so absent and empty can't be told apart
    // afterwards.
    a.block_id = child.attribute("id").value();
    a.pin_label = child.attribute("label").value();
    a.summary_hint = child.attribute("hint").value();
    a.status = child.attribute("status").value();
    a.pin_content = Trimmed(chardata);
    out.push_back(std::move(a));
  }
  return out;
}

// Tells whether the ampersand at amp starts one of the five predefined XML references or a numeric
// one. Only the form of a number is checked, not whether it names a valid character.
bool IsReferenceAt(std::string_view s, size_t amp) {
  // Look for ';' within the next 11 bytes, before any space, '&' or '<'.
  size_t semi = std::string_view::npos;
  for (size_t k = amp + 1; k < s.size() && k <= amp + 11; ++k) {
    const char c = s[k];
    if (c == ';') {
      semi = k;
      break;
    }
    if (c == ' ' || c == '&' || c == '<' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  if (semi == std::string_view::npos) return false;
  const std::string_view ref = s.substr(amp + 1, semi - amp - 1);
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "apos" || ref == "quot") return true;
  if (ref.size() >= 2 && ref[0] == '#') {
    if (ref[1] == 'x' || ref[1] == 'X') {
      if (ref.size() < 3) return false;
      for (size_t k = 2; k < ref.size(); ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(ref[k]))) return false;
      }
      return true;
    }
    for (size_t k = 1; k < ref.size(); ++k) {
      if (ref[k] < '0' || ref[k] > '9') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

const std::string& ClassifierSystemPrompt() {
  static const std::string* s = [] {
    std::string_view t = res::Resource("classifier_system.md");
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    return new std::string(t);
  }();
  return *s;
}

// Running it twice changes nothing more, because the reference it writes is itself recognized by
// IsReferenceAt.
std::string EscapeBareAmpersands(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && !IsReferenceAt(text, i)) {
      out += "&amp;";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Acts only when the trimmed text begins with a fence. The rest of the opening line, such as a
// language name, goes too. A missing closing fence is accepted, as happens when a reply is cut
// short.
std::string StripCodeFence(std::string_view in) {
  std::string t = Trimmed(in);
  if (t.rfind("```", 0) != 0) return t;
  const size_t nl = t.find('\n');
  t = nl == std::string::npos ? t.substr(3) : t.substr(nl + 1);
  t = Trimmed(t);
  const size_t last = t.rfind("```");
  if (last != std::string::npos) t = Trimmed(std::string_view(t).substr(0, last));
  return t;
}

std::string Preview200(std::string_view text) {
  if (text.size() <= 200) return std::string(text);
  return std::string(text.substr(0, 200)) + "...";
}

// An attribute that is absent or empty leaves its string empty, which the callers use to reject a
// pin.
std::pair<std::string, std::string> LenientExtractPinAttrs(std::string_view attrs) {
  std::string id, label;
  re2::RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), P().attr_id, &id);
  re2::RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), P().attr_label, &label);
  return {id, label};
}

std::vector<Action> ParseActionsLenient(std::string_view text) {
  const Patterns& p = P();
  std::vector<Action> out;
  auto str = [](const re2::StringPiece& sp) { return std::string(sp.data(), sp.size()); };
  ForEachMatch(p.drop, text, 1, [&](auto& g) { out.push_back(Action{"drop", str(g[1]), "", "", "", "", ""}); });
  ForEachMatch(p.keep, text, 1, [&](auto& g) { out.push_back(Action{"keep", str(g[1]), "", "", "", "", ""}); });
  ForEachMatch(p.unpin, text, 1, [&](auto& g) { out.push_back(Action{"unpin", "", str(g[1]), "", "", "", ""}); });
  // Matching runs over the unchanged text while the copy is blanked, so the views held by the
  // matcher stay intact.
  std::string a(text);
  ForEachMatch(p.summary_hint, text, 2, [&](auto& g) {
    out.push_back(Action{"summary", str(g[1]), "", "", str(g[2]), "", ""});
    Blank(a, text, std::string_view(g[0].data(), g[0].size()));
  });
  ForEachMatch(p.summary_id, a, 1, [&](auto& g) { out.push_back(Action{"summary", str(g[1]), "", "", "", "", ""}); });
  std::string b(text);
  ForEachMatch(p.pin_pair, text, 2, [&](auto& g) {
    auto [id, label] = LenientExtractPinAttrs(std::string_view(g[1].data(), g[1].size()));
    if (id.empty() && label.empty()) return;
    out.push_back(Action{"pin", id, label, Trimmed(std::string_view(g[2].data(), g[2].size())), "", "", ""});
    Blank(b, text, std::string_view(g[0].data(), g[0].size()));
  });
  // Searches the copy in which accepted pin pairs are blanked, so a self-closing pin quoted inside
  // a pair's content is not taken as an action.
  ForEachMatch(p.pin_self, b, 1, [&](auto& g) {
    auto [id, label] = LenientExtractPinAttrs(std::string_view(g[1].data(), g[1].size()));
    // A self-closing pin has no content and needs a label; a pair is accepted with either an id or
    // a label.
    if (label.empty()) return;
    out.push_back(Action{"pin", id, label, "", "", "", ""});
  });
  return out;
}

bool IsSelfClosedRoot(std::string_view text) {
  constexpr std::string_view kOpen = "<actions";
  if (text.rfind(kOpen, 0) != 0) return false;
  // Track open quotes, so that a ">" inside an attribute value does not end the tag. For a root
  // with note="a>b" followed by " />", the first ">" is skipped, and stepping back over blanks
  // from the last one finds the slash.
  bool sq = false, dq = false;
  for (size_t i = kOpen.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' && !dq) sq = !sq;
    else if (c == '"' && !sq) dq = !dq;
    else if (c == '>' && !sq && !dq) {
      size_t k = i;
      while (k > kOpen.size() && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' ||
                                  text[k - 1] == '\r')) {
        --k;
      }
      return k > kOpen.size() && text[k - 1] == '/';
    }
  }
  return false;
}

errs::Result<std::vector<Action>> ParseActions(std::string_view reply) {
  const std::string t = StripCodeFence(reply);
  const size_t open = t.find("<actions");
  if (open == std::string::npos) {
    return errs::Fail(errs::Errorf("no <actions> element found (response preview: {})", textutil::Quote(Preview200(t))));
  }
  constexpr std::string_view kClose = "</actions>";
  // Takes the last closing tag, so one quoted inside a pin's content does not cut the body short.
  const size_t close = t.rfind(kClose);
  if (close == std::string::npos || close < open) {
    const std::string_view rest = std::string_view(t).substr(open);
    // A self-closed root is a complete answer that asks for nothing, so it gives an empty list and
    // not an error.
    if (IsSelfClosedRoot(rest)) return std::vector<Action>{};
    // Saves the actions that were complete before the reply broke off.
    auto lenient = ParseActionsLenient(rest);
    if (!lenient.empty()) return lenient;
    return errs::Fail(errs::Errorf(
        "missing </actions> close tag (truncated response? raw={}B, no recoverable actions via lenient parser)",
        t.size()));
  }
  const std::string_view body = std::string_view(t).substr(open, close + kClose.size() - open);
  auto strict = ParseStrict(body);
  // An empty list from the strict reader is a success too and does not lead to the lenient one.
  if (strict) return strict;
  auto lenient = ParseActionsLenient(body);
  if (!lenient.empty()) return lenient;
  return errs::Fail(errs::Error::Wrap("xml parse", strict.error()));
}

RunResult Run(const kit::Context& ctx, const LLMCaller& caller, int64_t max_output_tokens,
              const manifest::Persisted* manifest, const std::vector<llm::Message>& messages,
              const RenderSettings& settings) {
  RunResult r;
  if (!caller) {
    r.err = errs::Error::Plain("classifier.Run: LLMCaller is nil");
    return r;
  }
  const std::string xml = RenderXML(manifest, messages, settings);
  CallerReply reply = caller(ctx, ClassifierSystemPrompt(), xml, max_output_tokens < 0 ? 0 : max_output_tokens);
  // Kept before any parsing, so the caller has the raw reply even when Run returns an error.
  r.raw = std::move(reply.text);
  // A call that failed after delivering text may still hold usable actions. At least one is
  // required here, and r.err then stays unset; after a call without an error, an empty list is
  // accepted as well.
  if (reply.err) {
    if (!r.raw.empty()) {
      auto parsed = ParseActions(r.raw);
      if (parsed && !parsed->empty()) {
        r.actions = std::move(*parsed);
        return r;
      }
    }
    r.err = errs::Error::Wrap("classifier llm", *reply.err);
    return r;
  }
  auto parsed = ParseActions(r.raw);
  if (!parsed) {
    r.err = errs::Error::Wrap("classifier parse", parsed.error());
    return r;
  }
  r.actions = std::move(*parsed);
  return r;
}

}  // namespace pelmo::compact
