// The loop's action box: parsing a model reply into one action and running
// it against the content in bounded memory.
#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/jsonkit/reader.h"
#include "pkg/summary/summarizer.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::summary::detail {
namespace {

using nlohmann::json;

// Bytes an output keeps beyond the cut, so that the cut can step back to a
// character boundary.
constexpr int64_t kKeep = kActionOutputCut + 8;

// An output that keeps its first kKeep bytes and counts the rest.
struct Builder {
  ActionOutput out;
  void Add(std::string_view s) { Add(s, static_cast<int64_t>(s.size())); }
  // s is the kept head of a piece whose full length is length.
  void Add(std::string_view s, int64_t length) {
    const int64_t room = kKeep - static_cast<int64_t>(out.kept.size());
    if (room > 0) out.kept.append(s.substr(0, static_cast<size_t>(std::min<int64_t>(room, s.size()))));
    out.total += length;
  }
};

ActionOutput Text(std::string s) {
  ActionOutput out;
  out.total = static_cast<int64_t>(s.size());
  out.kept = std::move(s);
  return out;
}

// Decodes one JSON object into an Action with Go's rules for a struct: keys
// the action does not know are ignored, null leaves the zero value, a value
// of the wrong type fails.
bool DecodeAction(std::string_view text, Action* out) {
  json doc = jsonkit::ParseOrDiscarded<json>(text);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  Action a;
  if (doc.is_object()) {
    for (auto& [key, value] : doc.items()) {
      if (value.is_null()) continue;
      std::string* s = key == "action" ? &a.action : key == "pattern" ? &a.pattern : key == "name" ? &a.name
                     : key == "text" ? &a.text : nullptr;
      int64_t* n = key == "start" ? &a.start : key == "end" ? &a.end : key == "offset" ? &a.offset
                 : key == "length" ? &a.length : nullptr;
      if (s) {
        if (!value.is_string()) return false;
        *s = value.get<std::string>();
      } else if (n) {
        if (!value.is_number_integer()) return false;
        *n = value.get<int64_t>();
      }
    }
  }
  *out = std::move(a);
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

ActionOutput ReadLines(const kit::Context& ctx, const Content& content, int64_t start, int64_t end) {
  if (start <= 0) start = 1;
  if (end < start) return Text(fmt::format("ERROR: end ({}) must be >= start ({})", end, start));
  Builder b;
  int64_t pieces = 0;
  auto scanned = ForEachLine(ctx, content, [&](const Line& line) {
    pieces = line.number;
    if (line.number > end) return false;
    if (line.number >= start) {
      const std::string head = fmt::format("L{}: ", line.number);
      b.Add(head);
      b.Add(line.text, line.length);
      b.Add("\n");
    }
    return true;
  });
  if (!scanned) return Text("ERROR: " + scanned.error().Text());
  if (pieces < start) return Text(fmt::format("ERROR: start={} but file only has {} lines", start, pieces));
  // Every numbered line ends in one line feed and no line text holds one, so
  // removing the trailing line feeds of the output removes exactly one.
  if (b.out.total > 0) {
    if (static_cast<int64_t>(b.out.kept.size()) == b.out.total) b.out.kept.pop_back();
    --b.out.total;
  }
  return b.out;
}

ActionOutput Peek(const Content& content, int64_t offset, int64_t length) {
  if (length <= 0) return Text("ERROR: length must be > 0");
  if (offset < 0) offset = 0;
  const int64_t size = content.Size();
  if (offset >= size) return Text(fmt::format("ERROR: offset={} but file is only {} bytes", offset, size));
  const int64_t n = std::min(length, size - offset);
  // Four bytes beyond what is kept show whether the end falls inside a
  // character.
  auto buf = content.ReadAt(offset, std::min(n, kKeep) + 4);
  if (!buf) return Text("ERROR: " + buf.error().Text());
  std::string_view view(*buf);
  // A range that starts inside a character starts at the next one.
  size_t skip = 0;
  while (skip < 3 && skip < view.size() && textutil::IsContinuationByte(static_cast<unsigned char>(view[skip]))) ++skip;
  ActionOutput out;
  if (n <= kKeep) {
    const size_t end = std::max(skip, textutil::SafeCutPoint(view, static_cast<size_t>(n)));
    out.kept = std::string(view.substr(skip, end - skip));
    out.total = static_cast<int64_t>(out.kept.size());
  } else {
    out.kept = std::string(view.substr(skip, static_cast<size_t>(kKeep) - skip));
    out.total = n - static_cast<int64_t>(skip);
  }
  return out;
}

ActionOutput Grep(const kit::Context& ctx, const Content& content, const std::string& pattern) {
  if (textutil::TrimSpace(pattern).empty()) return Text("ERROR: pattern required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re("(?i)" + pattern, opts);
  if (!re.ok()) return Text("ERROR: invalid regex: " + re.error());
  Builder b;
  int hits = 0;
  // A line longer than kLineKeep is matched on its kept head.
  auto scanned = ForEachLine(ctx, content, [&](const Line& line) {
    if (!RE2::PartialMatch(line.text, re)) return true;
    if (hits > 0) b.Add("\n");
    b.Add(fmt::format("L{}: ", line.number));
    b.Add(line.text, line.length);
    if (++hits == kGrepMaxHits) {
      b.Add(fmt::format("\n... [truncated at {} hits, narrow your pattern for more]", kGrepMaxHits));
      return false;
    }
    return true;
  });
  if (!scanned) return Text("ERROR: " + scanned.error().Text());
  if (hits == 0) return Text("(no matches)");
  return b.out;
}

std::string JoinKeys(const std::map<std::string, std::string>& notes) {
  if (notes.empty()) return "(none)";
  std::string out;
  for (const auto& [name, _] : notes) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

errs::Result<Action> ParseAction(std::string_view reply) {
  std::string_view s = textutil::TrimSpace(reply);
  if (s.empty()) return errs::Fail("empty response");
  if (HasPrefix(s, "```")) {
    if (HasPrefix(s, "```json")) s.remove_prefix(7);
    if (HasPrefix(s, "```")) s.remove_prefix(3);
    if (HasSuffix(s, "```")) s.remove_suffix(3);
    s = textutil::TrimSpace(s);
  }
  Action a;
  if (DecodeAction(s, &a) && !a.action.empty()) return a;
  const size_t first = s.find('{');
  const size_t last = s.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    if (DecodeAction(s.substr(first, last - first + 1), &a) && !a.action.empty()) return a;
  }
  std::string shown = s.size() > 200 ? textutil::SafeCut(s, 200) + "..." : std::string(s);
  return errs::Fail(fmt::format("no valid JSON tool action found in {}", textutil::Quote(shown)));
}

ActionOutput ExecuteAction(const kit::Context& ctx, const Content& content, const Action& a,
                           std::map<std::string, std::string>& notes) {
  if (a.action == "read_lines") return ReadLines(ctx, content, a.start, a.end);
  if (a.action == "peek") return Peek(content, a.offset, a.length);
  if (a.action == "grep") return Grep(ctx, content, a.pattern);
  if (a.action == "temp_write") {
    if (a.name.empty()) return Text("ERROR: temp_write requires non-empty \"name\"");
    notes[a.name] = a.text;
    return Text(fmt::format("OK: saved note {} ({} bytes)", textutil::Quote(a.name), a.text.size()));
  }
  if (a.action == "temp_read") {
    auto it = notes.find(a.name);
    if (it == notes.end()) {
      return Text(fmt::format("ERROR: no note named {} (saved notes: {})", textutil::Quote(a.name), JoinKeys(notes)));
    }
    return Text(it->second);
  }
  if (a.action == "temp_list") {
    if (notes.empty()) return Text("(no notes saved yet)");
    std::string out;
    for (const auto& [name, text] : notes) {
      if (!out.empty()) out += "\n";
      out += fmt::format("- {} ({} bytes)", name, text.size());
    }
    return Text(std::move(out));
  }
  return Text(fmt::format(
      "ERROR: unknown action {}. Valid: read_lines, peek, grep, temp_write, temp_read, temp_list, final.",
      textutil::Quote(a.action)));
}

std::string Truncate(const ActionOutput& out) {
  if (out.total <= kActionOutputCut) return out.kept;
  return textutil::SafeCut(out.kept, static_cast<size_t>(kActionOutputCut)) +
         fmt::format("\n... [truncated, {} bytes total]", out.total);
}

}  // namespace pelmo::summary::detail
