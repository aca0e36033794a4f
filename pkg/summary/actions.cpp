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
#include "pkg/textutil/duration.h"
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

// Where a step stopped reading and why: "... [stopped at byte B of S, in
// line N (one step reads at most M bytes): <next>]".
std::string StopNote(const Reader& r, const ScanEnd& end, std::string_view next) {
  const std::string why = end.why == ScanEnd::Why::kTime
                              ? "one step reads for at most " + textutil::FormatDuration(r.limits.step_time)
                              : fmt::format("one step reads at most {} bytes", r.limits.step_bytes);
  const std::string line = end.at.line > 0 ? fmt::format(", in line {}", end.at.line) : "";
  return fmt::format("... [stopped at byte {} of {}{} ({}): {}]", end.at.offset, r.content.Size(), line, why, next);
}

ActionOutput ReadLines(const kit::Context& ctx, Reader& r, int64_t start, int64_t end) {
  if (start <= 0) start = 1;
  if (end < start) return Text(fmt::format("ERROR: end ({}) must be >= start ({})", end, start));
  Builder b;
  bool shown = false;
  const ScanRange range{r.index.Before(start), start, 0};
  auto scanned = ForEachLine(ctx, r.content, range, r.limits.step_bytes, r.limits.step_time, r.clock, &r.index,
                             [&](const Line& line) {
                               if (line.number > end) return false;
                               shown = true;
                               b.Add(fmt::format("L{}: ", line.number));
                               b.Add(line.text, line.length);
                               b.Add("\n");
                               return true;
                             });
  if (!scanned) return Text("ERROR: " + scanned.error().Text());
  const ScanEnd& e = *scanned;
  if (!shown && e.stopped()) {
    // The index keeps where this step stopped: the same request goes on
    // from there.
    std::string note = StopNote(r, e, "read_lines again goes on from there; peek reads any byte offset");
    return Text(fmt::format("[line {} not {}]\n{}", start, e.at.line < start ? "reached" : "read", note));
  }
  if (!shown) return Text(fmt::format("ERROR: start={} but file only has {} lines", start, e.at.line));
  // Every numbered line ends in one line feed and no line text holds one, so
  // removing the trailing line feeds of the output removes exactly one.
  if (b.out.total > 0) {
    if (static_cast<int64_t>(b.out.kept.size()) == b.out.total) b.out.kept.pop_back();
    --b.out.total;
  }
  // A stop in a line past the range cut nothing that was asked for.
  if (e.stopped() && e.at.line <= end) {
    b.out.stop = e.at.line_start
                     ? StopNote(r, e, fmt::format("the rest was not read; read_lines from line {} goes on", e.at.line))
                     : StopNote(r, e, fmt::format("line {} goes on past it; peek from byte {} shows more of it, "
                                                  "read_lines from line {} goes on after it",
                                                  e.at.line, e.at.offset, e.at.line + 1));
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

// How far below a search's offset a mark may lie for its hits to carry
// line numbers: counting the lines in between costs that many bytes. Farther
// on, hits are shown by their byte offset instead.
constexpr int64_t kLineNumberReach = int64_t{1} << 20;

ActionOutput Grep(const kit::Context& ctx, Reader& r, const std::string& pattern, int64_t offset) {
  if (textutil::TrimSpace(pattern).empty()) return Text("ERROR: pattern required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re("(?i)" + pattern, opts);
  if (!re.ok()) return Text("ERROR: invalid regex: " + re.error());
  const int64_t size = r.content.Size();
  if (offset < 0) offset = 0;
  if (offset > 0 && offset >= size) {
    return Text(fmt::format("ERROR: offset={} but file is only {} bytes", offset, size));
  }
  Mark from = r.index.AtOrBefore(offset);
  if (offset - from.offset > kLineNumberReach) from = Mark{offset, 0, false};
  Builder b;
  int hits = 0;
  // A line longer than kLineKeep is matched on its kept head.
  auto scanned = ForEachLine(ctx, r.content, ScanRange{from, 1, offset}, r.limits.step_bytes, r.limits.step_time,
                             r.clock, &r.index, [&](const Line& line) {
                               if (!RE2::PartialMatch(line.text, re)) return true;
                               if (hits > 0) b.Add("\n");
                               b.Add(line.number > 0 ? fmt::format("L{}: ", line.number)
                                                     : fmt::format("byte {}: ", line.offset));
                               b.Add(line.text, line.length);
                               if (++hits == kGrepMaxHits) {
                                 b.Add(fmt::format("\n... [truncated at {} hits, narrow your pattern for more]",
                                                   kGrepMaxHits));
                                 return false;
                               }
                               return true;
                             });
  if (!scanned) return Text("ERROR: " + scanned.error().Text());
  ActionOutput out = hits == 0 ? Text("(no matches)") : std::move(b.out);
  if (scanned->stopped()) {
    out.stop = StopNote(r, *scanned,
                        fmt::format("the rest was not searched; grep with \"offset\":{} goes on", scanned->at.offset));
  }
  return out;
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

ActionOutput ExecuteAction(const kit::Context& ctx, Reader& reader, const Action& a,
                           std::map<std::string, std::string>& notes) {
  if (a.action == "read_lines") return ReadLines(ctx, reader, a.start, a.end);
  if (a.action == "peek") return Peek(reader.content, a.offset, a.length);
  if (a.action == "grep") return Grep(ctx, reader, a.pattern, a.offset);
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
  std::string shown = out.total <= kActionOutputCut
                          ? out.kept
                          : textutil::SafeCut(out.kept, static_cast<size_t>(kActionOutputCut)) +
                                fmt::format("\n... [truncated, {} bytes total]", out.total);
  if (!out.stop.empty()) shown += "\n" + out.stop;
  return shown;
}

}  // namespace pelmo::summary::detail
