/*
 * Answers an intent about a text with one model call when the text is small, or with a bounded
 * conversation when it is large; the size alone picks the path. In the long path the first message
 * carries samples and a line count. Each later reply is parsed as an action, run, cut and appended
 * to a transcript that is sent again in full on the next round. Unusable replies go back to the
 * model as error text and cost it a round, while a failed model call ends the run. The reader and
 * the notes belong to one run.
 */
#include "pkg/summary/summarizer.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmo_summary_resources.h"
#include "pkg/platform/env.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::summary {
namespace {

namespace res = pelmo::summary::res;

constexpr int64_t kDefaultMaxTokens = 900;
// Half of kSampleBytes: the middle window reaches this far to each side of the midpoint, so it is
// 30,720 bytes wide like the other two samples.
constexpr int64_t kHalfMiddle = 15360;
constexpr int64_t kSnapWindow = 200;
constexpr char kDefaultIntent[] = "Provide a comprehensive overview of the content.";

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends. from must not be empty, since it would match at every
// position.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string DirectSystem(const std::string& intent, int64_t budget) {
  std::string text(res::Resource("prompts/direct_system.txt"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The budget first: a quoted intent may itself hold "{budget}".
  text = ReplaceAll(std::move(text), "{budget}", std::to_string(budget));
  return ReplaceAll(std::move(text), "{intent}", textutil::Quote(intent));
}

// The intent goes in unquoted, directly behind the template. The template's trailing line feeds
// are stripped first so that the intent continues its last line.
std::string LoopSystem(const std::string& intent) {
  std::string text(res::Resource("prompts/loop_system.txt"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + intent;
}

// Reads [from, to) of the content and cuts it to whole lines near its
// edges: it ends before its last line feed when that lies within the last
// 200 bytes (snapEnd) and starts after its first line feed when that lies
// within the first 200 bytes (snapStart). An edge that no line feed moves is
// put on a character boundary instead.
errs::Result<std::string> Window(const Content& content, int64_t from, int64_t to, bool snap_end, bool snap_start) {
  const int64_t size = content.Size();
  from = std::max<int64_t>(from, 0);
  to = std::min(to, size);
  // Covers an empty content and a range that lies past the end, and keeps the conversion to size_t
  // below from wrapping.
  if (to <= from) return std::string();
  // Four bytes past the end show whether the end falls inside a character.
  auto buf = content.ReadAt(from, to - from + 4);
  if (!buf) return tl::unexpected(buf.error());
  const size_t n = static_cast<size_t>(to - from);
  std::string_view all(*buf);
  std::string_view w = all.substr(0, n);
  size_t end = n;
  bool end_moved = false;
  if (snap_end) {
    const size_t nl = w.rfind('\n');
    // With n = 30720 a line feed at 30600 lies past 30520 and ends the window there, while one at
    // 30400 is ignored. A line feed at index 0 is ignored too, since ending there would leave
    // nothing.
    if (nl != std::string_view::npos && nl > 0 && static_cast<int64_t>(nl) > static_cast<int64_t>(n) - kSnapWindow) {
      end = nl;
      end_moved = true;
    }
  }
  if (!end_moved) end = textutil::SafeCutPoint(all, n);
  w = all.substr(0, end);
  size_t start = 0;
  bool start_moved = false;
  if (snap_start) {
    // w is already cut at its end, so the line feed that ended the window cannot be taken for its
    // start as well.
    const size_t nl = w.find('\n');
    if (nl != std::string_view::npos && static_cast<int64_t>(nl) < kSnapWindow) {
      start = nl + 1;
      start_moved = true;
    }
  }
  // A window from byte 0 has no character before it to split. Elsewhere at most three bytes are
  // skipped, because a UTF-8 character has at most three continuation bytes.
  if (!start_moved && from > 0) {
    while (start < 3 && start < w.size() && textutil::IsContinuationByte(static_cast<unsigned char>(w[start]))) ++start;
  }
  return std::string(w.substr(start));
}

struct Entry {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;
};

// The hook takes one user text per call, so the whole history is laid out again each time, oldest
// entry first. The closing label is added for the forced synthesis too.
std::string Render(const std::vector<Entry>& transcript) {
  std::string out;
  for (const auto& e : transcript) {
    if (e.role == "user") out += "[USER]\n";
    else if (e.role == "assistant") out += "[YOU PREVIOUSLY REPLIED]\n";
    else if (e.role == "tool") out += "[TOOL RESULT]\n";
    out += e.text;
    out += "\n\n";
  }
  out += "[YOUR NEXT TOOL ACTION]\n";
  return out;
}

void AppendFenced(std::string& out, std::string_view title, std::string_view body) {
  out += title;
  out += "\n```\n";
  out += body;
  out += "\n```\n\n";
}

// Makes at most kMaxRounds + 1 model calls. The line count shares reader.index with the actions,
// so the marks it leaves already serve the first of them.
errs::Result<Result> Loop(const kit::Context& ctx, const LLMFunc& llm, detail::Reader& reader,
                          const std::string& path_label, const std::string& intent, int64_t max_tokens) {
  const Content& content = reader.content;
  auto samples = detail::SampleHeadMidTail(content);
  if (!samples) return tl::unexpected(samples.error());
  // Counted only as far as is cheap: past that the count is a lower bound,
  // and says where it was made.
  auto lines = CountLines(ctx, content, reader.limits.count_bytes, reader.limits.step_time, reader.clock,
                          &reader.index);
  if (!lines) return tl::unexpected(lines.error());
  const std::string system = LoopSystem(intent);

  std::string first;
  if (!path_label.empty()) first += "File: " + path_label + "\n";
  if (lines->complete) {
    first += fmt::format("Total size: {} bytes, {} lines\n\n", content.Size(), lines->lines);
  } else {
    first += fmt::format("Total size: {} bytes, at least {} lines (counted in the first {} bytes)\n\n",
                         content.Size(), lines->lines, lines->counted);
  }
  AppendFenced(first, "HEAD sample (first ~30 KB):", samples->head);
  if (!samples->middle.empty()) AppendFenced(first, "MIDDLE sample (~30 KB from the middle of the file):", samples->middle);
  if (!samples->tail.empty()) AppendFenced(first, "TAIL sample (last ~30 KB):", samples->tail);
  first += "Intent: " + intent + "\n\nDecide your first tool action. Reply with the JSON object only.";

  std::vector<Entry> transcript{{"user", std::move(first)}};
  std::map<std::string, std::string> notes;
  for (int round = 1; round <= kMaxRounds; ++round) {
    auto reply = llm(ctx, system, Render(transcript), kRoundMaxTokens);
    // A failed model call is not retried. The error names the round it happened in, as in
    // "subagent iter 3: vendor down".
    if (!reply) return errs::Fail(errs::Error::Wrap(fmt::format("subagent iter {}", round), reply.error()));
    transcript.push_back({"assistant", *reply});
    auto action = detail::ParseAction(*reply);
    // The bad reply is already in the transcript, and the parse error follows it, so the next call
    // shows the model both what it said and what was wrong.
    if (!action) {
      transcript.push_back({"tool", "ERROR: could not parse your response as a tool action: " + action.error().Text() +
                                        "\nReply with ONE JSON object: {\"action\":\"<name>\", ...}.\n"
                                        "Valid actions: read_lines, peek, grep, temp_write, temp_read, temp_list, final."});
      continue;
    }
    if (action->action == "final") {
      std::string text(textutil::TrimSpace(action->text));
      if (!text.empty()) return Result{std::move(text), "subagent", round, false};
      transcript.push_back(
          {"tool", "ERROR: final action requires non-empty \"text\". Try again, or call more tools first."});
      continue;
    }
    // The result is cut before it is stored, because every later call sends it again.
    transcript.push_back({"tool", detail::Truncate(detail::ExecuteAction(ctx, reader, *action, notes))});
  }
  transcript.push_back({"user",
                        "You've used your tool-call budget. Synthesize the FINAL answer now from the transcript "
                        "above. Reply with the answer text directly (no JSON wrapper)."});
  // Only this call runs under the caller's max_tokens; the rounds before it used kRoundMaxTokens.
  // A blank reply is accepted here and gives an empty text with forced set.
  auto reply = llm(ctx, system, Render(transcript), max_tokens);
  if (!reply) return errs::Fail(errs::Error::Wrap("subagent forced synthesis", reply.error()));
  return Result{std::string(textutil::TrimSpace(*reply)), "subagent", kMaxRounds, true};
}

}  // namespace

namespace detail {

errs::Result<Samples> SampleHeadMidTail(const Content& content) {
  const int64_t size = content.Size();
  Samples s;
  if (size <= kSampleBytes) {
    auto all = content.ReadAt(0, size);
    if (!all) return tl::unexpected(all.error());
    s.head = std::move(*all);
    return s;
  }
  auto head = Window(content, 0, kSampleBytes, /*snap_end=*/true, /*snap_start=*/false);
  if (!head) return tl::unexpected(head.error());
  s.head = std::move(*head);
  const int64_t half = size / 2;
  // The middle is taken only when it touches neither neighbour. For 102401 bytes half is 51200 and
  // the window [35840, 66560) lies just clear of the tail's start at 71681; for 70000 bytes it
  // would begin at 19640, inside the head, and is left out.
  if (half - kHalfMiddle > kSampleBytes && size - kSampleBytes > half + kHalfMiddle) {
    auto mid = Window(content, half - kHalfMiddle, half + kHalfMiddle, true, true);
    if (!mid) return tl::unexpected(mid.error());
    s.middle = std::move(*mid);
  }
  // Up to 61,440 bytes a full tail would overlap the head, so there is none.
  if (size > 2 * kSampleBytes) {
    auto tail = Window(content, size - kSampleBytes, size, false, true);
    if (!tail) return tl::unexpected(tail.error());
    s.tail = std::move(*tail);
  }
  return s;
}

std::string BuildDirectUser(std::string_view content, const std::string& path_label, const std::string& intent) {
  std::string out;
  if (!path_label.empty()) out += "File: " + path_label + "\n";
  out += fmt::format("Size: {} bytes\n\n", content.size());
  out += "Content:\n```\n";
  out += content;
  // The closing fence needs a line of its own; a text that already ends in a line feed gets no
  // second one. The empty check must come first, as back() on an empty view is undefined.
  if (content.empty() || content.back() != '\n') out += "\n";
  out += "```\n\nIntent: " + intent + "\n\nRespond directly to the intent.";
  return out;
}

}  // namespace detail

errs::Result<Result> Summarizer::Summarize(const kit::Context& ctx, const Content& content,
                                           const std::string& path_label, const std::string& intent_in,
                                           int64_t max_tokens, int64_t budget_tokens) const {
  if (!llm_) return errs::Fail("summarizer: LLMFunc not set");
  std::string intent(textutil::TrimSpace(intent_in));
  if (intent.empty()) intent = kDefaultIntent;
  if (max_tokens <= 0) max_tokens = kDefaultMaxTokens;
  // Must follow the default above: with both arguments 0 the budget becomes 900 as well, not 0.
  if (budget_tokens <= 0) budget_tokens = max_tokens;
  if (content.Size() > kDirectLimit) {
    // A new reader for each call, with an empty index, keeps concurrent calls from sharing marks.
    detail::Reader reader{content, limits_, clock_ != nullptr ? *clock_ : platform::RealEnv(), {}};
    return Loop(ctx, llm_, reader, path_label, intent, max_tokens);
  }

  auto text = content.ReadAt(0, content.Size());
  if (!text) return tl::unexpected(text.error());
  auto reply = llm_(ctx, DirectSystem(intent, budget_tokens), detail::BuildDirectUser(*text, path_label, intent),
                    max_tokens);
  // Passed on as it is, without the "subagent" prefix that the loop puts on its errors.
  if (!reply) return tl::unexpected(reply.error());
  return Result{std::move(*reply), "direct", 1, false};
}

errs::Result<Result> Summarizer::Summarize(const kit::Context& ctx, std::string_view content,
                                           const std::string& path_label, const std::string& intent,
                                           int64_t max_tokens, int64_t budget_tokens) const {
  // The text is copied into a Content of its own, which lives until the call below returns.
  auto c = StringContent(std::string(content));
  return Summarize(ctx, *c, path_label, intent, max_tokens, budget_tokens);
}

}  // namespace pelmo::summary
