// Package summary answers one question (an "intent") about one text that may
// be far larger than a model prompt, through a single model-call hook.
// Content of up to kDirectLimit bytes is sent whole in one call (the direct
// pass). Larger content is explored by a bounded loop: the model sees head,
// middle and tail samples and asks for one JSON action per round (read a
// line range, read a byte range, search with a regular expression, keep and
// recall short notes) until it gives a final answer; after kMaxRounds it is
// made to answer from what it has seen.
//
// Content is read through summary::Content in bounded pieces, so a file of
// gigabytes never sits in memory, and every cut the summarizer makes lies on
// a UTF-8 character boundary. Each step reads within ScanLimits: the line
// count of the first message, a read of lines and a search stop at their
// limits and say where, so a call costs about what it shows the model,
// whatever the size of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/summary/content.h"

namespace pelmo::summary {

inline constexpr int64_t kDirectLimit = 102400;     // largest content of the direct pass
inline constexpr int kMaxRounds = 10;               // action rounds of the loop
inline constexpr int64_t kRoundMaxTokens = 800;     // output limit of one action round
inline constexpr int64_t kSampleBytes = 30720;      // head, middle and tail samples
inline constexpr int64_t kActionOutputCut = 8192;   // action results are cut here
inline constexpr int kGrepMaxHits = 30;

// The model call: (context, system text, user text, maximum output tokens)
// gives the reply text.
using LLMFunc = std::function<errs::Result<std::string>(const kit::Context&, const std::string& system,
                                                        const std::string& user, int64_t max_tokens)>;

struct Result {
  std::string text;
  std::string strategy;  // "direct" or "subagent"
  int iterations = 0;    // 1 for the direct pass; the final round, or 10 when forced
  bool forced = false;   // the loop used every round and the answer was synthesized
};

// Keeps nothing but the hook and its settings; safe for concurrent use when
// the hook is.
class Summarizer {
 public:
  // Scans are timed by clock's steady time (the real clock when null; the
  // Env must outlive the Summarizer).
  explicit Summarizer(LLMFunc llm, ScanLimits limits = {}, platform::Env* clock = nullptr)
      : llm_(std::move(llm)), limits_(limits), clock_(clock) {}

  // Answers intent about content. path_label is shown to the model only (may
  // be empty); max_tokens bounds the direct pass and the forced synthesis
  // (900 when 0 or less); budget_tokens is the reply size the direct pass
  // asks for (max_tokens when 0 or less).
  errs::Result<Result> Summarize(const kit::Context& ctx, const Content& content, const std::string& path_label,
                                 const std::string& intent, int64_t max_tokens, int64_t budget_tokens) const;
  // The same over a text in memory.
  errs::Result<Result> Summarize(const kit::Context& ctx, std::string_view content, const std::string& path_label,
                                 const std::string& intent, int64_t max_tokens, int64_t budget_tokens) const;

 private:
  LLMFunc llm_;
  ScanLimits limits_;
  platform::Env* clock_;
};

// The pieces of the loop, exposed for their tests.
namespace detail {

// One decoded model action; absent numbers are 0 and absent texts empty.
struct Action {
  std::string action;
  int64_t start = 0, end = 0, offset = 0, length = 0;
  std::string pattern, name, text;
};
errs::Result<Action> ParseAction(std::string_view reply);

struct Samples {
  std::string head, middle, tail;
};
errs::Result<Samples> SampleHeadMidTail(const Content& content);

// What the actions of one loop read: the content, how far one step reads,
// the clock that times it, and the marks earlier steps left so that a later
// one starts near its target. Belongs to one loop.
struct Reader {
  const Content& content;
  ScanLimits limits;
  platform::Env& clock;
  LineIndex index;
};

// Runs one non-final action; the output may be longer than the cut (the
// loop cuts it with Truncate). Bounded in memory whatever the content size,
// and in bytes read and time by the reader's limits.
struct ActionOutput {
  std::string kept;   // the output, or its first bytes when it is long
  int64_t total = 0;  // the output's full length in bytes
  // When a limit stopped the reading: where, and how to go on; shown after
  // the output, never cut.
  std::string stop;
};
ActionOutput ExecuteAction(const kit::Context& ctx, Reader& reader, const Action& action,
                           std::map<std::string, std::string>& notes);
// The output as the model sees it: cut on a character boundary at
// kActionOutputCut with the "... [truncated, N bytes total]" notice, then
// the stop note.
std::string Truncate(const ActionOutput& out);

std::string BuildDirectUser(std::string_view content, const std::string& path_label, const std::string& intent);

}  // namespace detail
}  // namespace pelmo::summary
