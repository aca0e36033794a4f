/*
 * Splits a template into literal text and field references, then renders it by walking those nodes
 * in order. Parse scans from one "{{" to the next, trimming blanks beside trim markers, dropping
 * comments and turning away actions other than a single field chain. It stops at the first error,
 * so it never hands out a half-read template. Execute looks up the first name of each chain in the
 * values and uses the line and column kept in the node for its error text. Render does both steps
 * in one call.
 */
#include "pkg/texttemplate/texttemplate.h"

#include <fmt/format.h>

namespace pelmo::texttemplate {
namespace {

// Go's template lexer counts exactly these as white space around trim markers.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and underscore; bytes of multi-byte UTF-8 sequences are
// taken as letters so that a non-ASCII name parses (and is then missing).
bool IsIdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// The size test comes first because compare throws when pos is past the end.
bool StartsWith(std::string_view s, size_t pos, std::string_view prefix) {
  return s.size() >= pos + prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

// "- " after "{{": the left trim marker (the blank may be any white space).
bool LeftTrimAt(std::string_view s, size_t pos) {
  return pos + 1 < s.size() && s[pos] == '-' && IsSpace(s[pos + 1]);
}

// " -}}": the right trim marker with its delimiter.
bool RightTrimDelimAt(std::string_view s, size_t pos) {
  return pos < s.size() && IsSpace(s[pos]) && StartsWith(s, pos + 1, "-}}");
}

}  // namespace

errs::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  int line = 1;
  size_t line_start = 0;
  // Advances the line counter over text[from, to).
  auto count_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  };
  auto fail = [&](int at_line, std::string_view what) {
    return errs::Fail(errs::Errorf("template: {}:{}: {}", t.name_, at_line, what));
  };

  size_t pos = 0;
  bool trim_next_text = false;
  // pos may equal the size, after a final "}}" or for empty text; that pass finds an empty literal
  // and leaves the loop.
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    size_t text_end = open == std::string_view::npos ? text.size() : open;
    std::string_view literal = text.substr(pos, text_end - pos);
    // Lines are counted before trimming, since trimmed newlines still move later error positions.
    count_lines(pos, text_end);
    if (trim_next_text) {
      size_t skip = 0;
      while (skip < literal.size() && IsSpace(literal[skip])) ++skip;
      literal.remove_prefix(skip);
      trim_next_text = false;
    }
    bool left_trim = open != std::string_view::npos && LeftTrimAt(text, open + 2);
    if (left_trim) {
      while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
    }
    if (!literal.empty()) {
      Node n;
      n.text = std::string(literal);
      t.nodes_.push_back(std::move(n));
    }
    if (open == std::string_view::npos) break;

    const int action_line = line;
    const int action_col = static_cast<int>(open - line_start);
    // In "a {{- .X -}} b" open is 2 and p starts at 6, on the dot; the literals become "a" and
    // "b", so X=1 renders as "a1b".
    size_t p = open + 2 + (left_trim ? 2 : 0);
    if (StartsWith(text, p, "/*")) {
      size_t close = text.find("*/", p + 2);
      if (close == std::string_view::npos) return fail(action_line, "unclosed comment");
      count_lines(open, close + 2);
      p = close + 2;
      if (RightTrimDelimAt(text, p)) {
        count_lines(p, p + 1);
        trim_next_text = true;
        pos = p + 4;
      } else if (StartsWith(text, p, "}}")) {
        pos = p + 2;
      } else {
        return fail(line, "comment ends before closing delimiter");
      }
      continue;
    }

    Node field;
    field.is_field = true;
    field.line = action_line;
    field.col = action_col;
    bool closed = false;
    while (p < text.size()) {
      size_t ws = p;
      while (p < text.size() && IsSpace(text[p])) ++p;
      count_lines(ws, p);
      // The marker needs a blank before it, so "{{.X-}}" does not trim: it ends in the unexpected
      // "-" error below.
      if (p > ws && StartsWith(text, p, "-}}")) {
        trim_next_text = true;
        pos = p + 3;
        closed = true;
        break;
      }
      if (StartsWith(text, p, "}}")) {
        pos = p + 2;
        closed = true;
        break;
      }
      if (p >= text.size()) break;
      // A token: only one field chain is ours, right after the delimiter's blanks.
      if (!field.chain.empty() || text[p] != '.' || p + 1 >= text.size() || !IsIdentChar(text[p + 1]) ||
          (text[p + 1] >= '0' && text[p + 1] <= '9')) {
        // Distinguish an action that never closes from one we do not support.
        size_t end = text.find("}}", p);
        if (end == std::string_view::npos) return fail(action_line, "unclosed action");
        // A doubled brace in the format prints one brace, so the message shows the action as
        // written, such as {{if .X}}.
        return fail(action_line, fmt::format("unsupported action {{{{{}}}}} (only field values such as {{{{.Name}}}})",
                                             text.substr(open + 2, end - open - 2)));
      }
      while (p < text.size() && text[p] == '.' && p + 1 < text.size() && IsIdentChar(text[p + 1])) {
        size_t s = ++p;
        while (p < text.size() && IsIdentChar(text[p])) ++p;
        field.chain.emplace_back(text.substr(s, p - s));
      }
      // A chain must be followed by a blank or "}}"; "{{.A.}}" stops at its second dot and fails
      // here.
      if (p < text.size() && !IsSpace(text[p]) && !StartsWith(text, p, "}}")) {
        size_t end = text.find("}}", p);
        if (end == std::string_view::npos) return fail(action_line, "unclosed action");
        return fail(action_line, fmt::format("unexpected {:?} in field action", text.substr(p, 1)));
      }
    }
    if (!closed) return fail(action_line, "unclosed action");
    // Blank actions such as "{{ }}" close properly but leave no chain.
    if (field.chain.empty()) return fail(action_line, "missing value for command");
    t.nodes_.push_back(std::move(field));
  }
  return t;
}

errs::Result<std::string> Template::Execute(const Values& values) const {
  std::string out;
  for (const Node& n : nodes_) {
    if (!n.is_field) {
      out += n.text;
      continue;
    }
    auto it = values.find(n.chain.front());
    if (it == values.end()) {
      // Go evaluates later fields of a missing entry to nothing as well.
      out += kNoValue;
      continue;
    }
    // Values are strings and have no fields, so {{.Name.First}} fails once Name is found, while a
    // missing Name has already given kNoValue above.
    if (n.chain.size() > 1) {
      std::string path;
      for (const auto& c : n.chain) path += "." + c;
      return errs::Fail(errs::Errorf("template: {}:{}:{}: executing \"{}\" at <{}>: can't evaluate field {} in type string",
                                     name_, n.line, n.col, name_, path, n.chain[1]));
    }
    // The value goes in as it is and is not scanned again, so a "{{" inside it stays text.
    out += it->second;
  }
  return out;
}

errs::Result<std::string> Render(std::string name, std::string_view text, const Values& values) {
  auto t = Template::Parse(std::move(name), text);
  if (!t) return errs::Fail(t.error());
  return t->Execute(values);
}

}  // namespace pelmo::texttemplate
