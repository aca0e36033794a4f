/*
 * Answers an intent about one file by passing its masked content to summary::Summarizer, which
 * reaches the model through a hook taken from the ExecEnv. Execute runs its checks in a fixed
 * order: arguments, opening, file size, masking, token limits, hook. The model is asked only once
 * all of them pass, and notes on how the answer was reached are appended to its text.
 */
#include "pkg/tools/builtin/summarize_file.h"

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/summary/content.h"
#include "pkg/summary/summarizer.h"
#include "pkg/textutil/quote.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/builtin/model_view.h"

namespace pelmo::tools::builtin {

std::string SummarizeFileTool::Description() const { return ToolDescription("summarize_file"); }
std::string SummarizeFileTool::InputSchema() const { return ToolInputSchema("summarize_file"); }

// The first failing check decides the message: a missing file asked for with
// max_output_tokens=5000 reports the read failure, not the token cap.
errs::Result<Result> SummarizeFileTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string path, intent;
  int64_t max_output = 0;
  ArgDecoder args(input);
  args.Field("path", &path).Field("intent", &intent).Field("max_output_tokens", &max_output);
  if (!args.ok()) return args.InvalidArgs();
  if (path.empty()) return ErrorResult("path required");
  if (intent.empty()) return ErrorResult("intent required");
  auto abs = ResolvePath(env.cwd, path);
  if (!abs) return ErrorResult(abs.error().Text());
  // Opened, not read: the summarizer reads samples and ranges of it. A
  // file that says it is empty may be a pseudo-file: that one is read whole
  // here, within the limits, or refused.
  platform::FileInfo info;
  // info is needed after the call too: its size tells a pseudo-file when opening fails, and its
  // device and inode tell ModelView which file this is.
  auto content = summary::OpenFileContent(*abs, &info, env_, limits_);
  if (!content) {
    // A stated size of 0 together with "too large" means the content ran past the limits although
    // the file claimed to be empty; only then is read_file suggested.
    if (info.size == 0 && errs::Is(content.error(), platform::kFileTooLarge)) {
      return ErrorResult("read: " + content.error().Text() +
                         "; summarize_file takes such a file (a pseudo-file) only whole: page through it with "
                         "read_file");
    }
    return ErrorResult("read: " + content.error().Text());
  }
  // Uses the size alone and comes before masking, so an oversized file is refused without its
  // content being read. Exactly 4 GiB still passes.
  if ((*content)->Size() > kSummarizeMaxFileBytes) {
    return ErrorResult("read: " + platform::FileTooLarge(*abs, (*content)->Size(), kSummarizeMaxFileBytes).Text());
  }
  // What the summary model is shown of the file: pelmo's secrets masked.
  auto shown = ModelView(env).Content(std::move(*content), info.dev, info.ino, *abs);
  if (!shown) return ErrorResult("read: " + shown.error().Text());
  *content = std::move(*shown);
  // Taken after the masked content has replaced the original, so the small-file rule measures what
  // the model would be shown.
  const int64_t size = (*content)->Size();

  // An explicit 0 counts as absent and becomes 600. A negative value is kept and passes both
  // limits below.
  const int64_t answer = max_output == 0 ? kSummarizeDefaultTokens : max_output;
  // Tested before the small-file rule, so a 100-byte file with 2000 tokens gets this message. 1000
  // is accepted, 1001 is not.
  if (answer > kSummarizeHardCap) {
    return ErrorResult(fmt::format(
        "summarize_file refused: max_output_tokens={} exceeds hard cap {}. Decode is per-token serial — long answers "
        "cost real seconds (each extra 100 tokens ≈ 3 s). If you need more output, split the intent into multiple "
        "narrower calls (e.g. 'list all errors' → 'list error types' then per-type 'show 3 examples').",
        answer, kSummarizeHardCap));
  }
  // The default of 600 is itself above the 500 allowed here, so a file of 20480 bytes needs an
  // explicit smaller limit, while one of 20481 bytes is accepted with the default.
  if (size <= kSummarizeSmallFile && answer > kSummarizeSmallFileMaxTokens) {
    return ErrorResult(fmt::format(
        "summarize_file refused: {} is only {} bytes (≤ {} KB). The main model can read it directly via "
        "read_file(path={}) faster than the small summary model can respond. summarize_file is intended for files > "
        "20 KB — for small files, only call it when you need a one-line / single-fact answer (max_output_tokens ≤ "
        "{}). Your max_output_tokens={} suggests a longer extraction; do that in the main model.",
        textutil::Quote(path), size, kSummarizeSmallFile / 1024, textutil::Quote(path), kSummarizeSmallFileMaxTokens,
        answer));
  }
  CompletionFunc hook = env.summary_model_llm ? env.summary_model_llm : env.sub_agent_llm;
  if (!hook) return ErrorResult("summarize_file: no LLM hook configured (SummaryModelLLM or SubAgentLLM required)");

  // Adapts the summarizer's separate arguments to the single CompletionRequest the hook takes.
  summary::Summarizer summarizer(
      [hook](const kit::Context& c, const std::string& system, const std::string& user, int64_t max_tokens) {
        CompletionRequest req;
        req.system = system;
        req.user = user;
        req.max_tokens = max_tokens;
        return hook(c, req);
      },
      limits_, &env_);
  // The model's token limit is one and a half times the answer size: 600 gives 900, 1000 gives
  // 1500. Multiplying first keeps the integer division from losing more than a fraction. The path
  // is passed as the caller wrote it, not as resolved.
  auto r = summarizer.Summarize(ctx, **content, path, intent, answer * 3 / 2, answer);
  if (!r) return ErrorResult("summarize: " + r.error().Text());
  std::string text = r->text;
  if (r->strategy == "subagent") text += fmt::format("\n\n_[via sub-agent loop, {} iterations]_", r->iterations);
  // Follows the sub-agent label, so a forced answer from the loop carries both; it is still
  // returned as a normal result, not an error.
  if (r->forced) {
    text += fmt::format(
        "\n\n[NOTICE TO CALLER] The sub-agent reached its maximum iteration budget ({} tool calls) before producing a "
        "final answer. The summary above was synthesized from a partial exploration transcript and MAY BE "
        "INCOMPLETE. If the result doesn't fully answer your intent, call summarize_file again with a NARROWER intent "
        "(e.g. focus on one specific aspect) or pre-narrow the input (point at a smaller file / a subset of the "
        "content).",
        r->iterations);
  }
  return TextResult(std::move(text));
}

}  // namespace pelmo::tools::builtin
