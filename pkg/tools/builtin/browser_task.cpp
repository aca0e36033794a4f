/*
 * Hands a browser job to a sub-agent and turns what comes back into a tool result. Execute checks
 * the arguments, builds the prompt and the tool list, then takes the browser through a shared busy
 * flag before it spawns the sub-agent. The flag is cleared by the deleter of req.hold, so the
 * browser comes free when the last copy of that handle goes. An outcome that starts with the halt
 * marker is returned with advice from DecideHaltContinuation on whether to resume or switch
 * source.
 */
#include "pkg/tools/builtin/browser_task.h"

#include <condition_variable>
#include <mutex>

#include "pelmo_tools_builtin_resources.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/auto_terminal.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {
namespace {

constexpr std::string_view kHaltMarker = kSubAgentHaltedMarker;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The mutex guards only the busy flag and is not held while a sub-agent runs; the flag marks the
// browser as taken. The release may therefore happen on another thread, which holding a std::mutex
// for the whole run would not permit.
struct BrowserTaskTool::BrowserLock {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

BrowserTaskTool::BrowserTaskTool(std::vector<std::string> allowed_ops, std::chrono::milliseconds busy_wait)
    : allowed_ops_(std::move(allowed_ops)), busy_wait_(busy_wait), lock_(std::make_shared<BrowserLock>()) {}
BrowserTaskTool::~BrowserTaskTool() = default;

std::shared_ptr<BrowserTaskTool> NewBrowserTaskTool(std::vector<std::string> allowed_ops) {
  return std::make_shared<BrowserTaskTool>(std::move(allowed_ops));
}

std::string BrowserTaskTool::Description() const { return ToolDescription("browser_task"); }
std::string BrowserTaskTool::InputSchema() const { return ToolInputSchema("browser_task"); }

// Joins the parts in a fixed order: role, resume notice, intent, success criteria, operations,
// guide. A continuation or criteria of whitespace alone counts as absent, and its heading is left
// out too.
std::string BuildBrowserTaskPrompt(const std::string& intent, const std::string& success_criteria,
                                   const std::string& continuation, const std::vector<std::string>& allowed_ops) {
  auto section = [](std::string_view s) {
    std::string out(textutil::TrimSpace(s));
    return out;
  };
  std::string out = section(res::Resource("prompts/browser_task_role.md"));
  if (!textutil::TrimSpace(continuation).empty()) {
    out += "\n\n## ⚠️ 重要：这是一次续跑（resumed run）\n";
    out += "上一次运行达到了步数上限而停止，浏览器仍停留在它停下的页面。不要从头开始：先调用 `browser_snapshot` "
           "确认当前状态，然后继续完成下面的意图。\n\n### 上一次运行的进度摘要\n";
    out += textutil::TrimSpace(continuation);
  }
  out += "\n\n## 任务意图\n";
  out += textutil::TrimSpace(intent);
  if (!textutil::TrimSpace(success_criteria).empty()) {
    out += "\n\n## 完成标准\n";
    out += textutil::TrimSpace(success_criteria);
  }
  out += "\n\n" + section(res::Resource("prompts/browser_task_tools_intro.md")) + "\n\n";
  for (const auto& op : allowed_ops) out += "- " + op + "\n";
  out += section(res::Resource("prompts/browser_task_tools_tail.md"));
  out += "\n\n" + section(res::Resource("prompts/browser_task_guide.md")) + "\n";
  return out;
}

// Picks the advice from one line of the report, compared trimmed and in lower case. "Step
// 1\n[Status: PROGRESS]" gives the progress advice; an empty report, or one without a known
// status, gives the default of continuing once.
std::string DecideHaltContinuation(const std::string& report) {
  std::string examined;
  std::string first;
  for (auto& field : [&] {
         std::vector<std::string_view> lines;
         std::string_view rest(report);
         while (!rest.empty()) {
           const size_t nl = rest.find('\n');
           lines.push_back(rest.substr(0, nl));
           // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off
           // and the last line would repeat forever.
           if (nl == std::string_view::npos) break;
           rest.remove_prefix(nl + 1);
         }
         return lines;
       }()) {
    const std::string line = textutil::ToLower(textutil::TrimSpace(field));
    if (line.empty()) continue;
    if (first.empty()) first = line;
    // A later status line overwrites an earlier one, so a report that says progress and then
    // blocked counts as blocked.
    if (line.rfind("[status", 0) == 0) examined = line;
  }
  // With no line starting with "[status", the first non-empty line is searched, which still finds
  // a marker in its middle, as in "Result [status: blocked]".
  if (examined.empty()) examined = first;
  if (Contains(examined, "[status: blocked]") || Contains(examined, "[status:blocked]") ||
      Contains(examined, "[status: redirected_unrecoverable]") ||
      Contains(examined, "[status:redirected_unrecoverable]")) {
    return "**SUB-AGENT REPORTED A BLOCKER** — switch source. Don't call browser_task again on this goal. Try: "
           "web_fetch on a search engine result page / GitHub / dev forum / API spec page. The browser path is not "
           "going to work on this site for this task.";
  }
  if (!Contains(examined, "[status: progress]") && !Contains(examined, "[status:progress]")) {
    return "DEFAULT ACTION: **continue once** via browser_task(`continuation_context`=<progress summary>, "
           "`intent`=<remaining work>). Only switch source if the progress report below explicitly mentions login "
           "wall / captcha / 403 / verified-you-are-human / site refused to load. Past halts from earlier user "
           "requests DO NOT count — only count halts inside the CURRENT user request.";
  }
  return "**SUB-AGENT MADE REAL PROGRESS** — continue once. Call browser_task again with `continuation_context` "
         "summarising what was accomplished + `intent` focused on the leftover work. The browser is still on the "
         "same page, just resume from there.";
}

errs::Result<Result> BrowserTaskTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string intent, criteria, continuation;
  int64_t max_steps = 0;
  ArgDecoder args(input);
  args.Field("intent", &intent)
      .Field("success_criteria", &criteria)
      .Field("max_steps", &max_steps)
      .Field("continuation_context", &continuation);
  if (!args.ok()) return args.InvalidArgs();
  if (textutil::TrimSpace(intent).empty()) return ErrorResult("intent is required");
  if (!env.sub_agent_spawn) return ErrorResult("sub-agent spawning is not available in this transport");
  if (allowed_ops_.empty()) {
    return ErrorResult("no browser operations are configured — set [browser.operations] in config.toml first");
  }
  SubAgentRequest req;
  // 0 is also the starting value above, so it stands for "not given" and selects the default.
  req.max_steps = max_steps == 0 ? kBrowserTaskDefaultMaxSteps : max_steps;
  req.tools = allowed_ops_;
  for (const char* t : {"read_file", "write_file", "describe_image", "view_detail"}) req.tools.push_back(t);
  req.prompt = BuildBrowserTaskPrompt(intent, criteria, continuation, allowed_ops_);
  req.kind = "browser_task";

  // Two sub-agents clicking in one browser would each see pages the other
  // changed under them: wait for the browser, giving up with the context.
  // The runner keeps req.hold, and with it the browser, until the sub-agent's
  // turn has ended, wherever it runs by then.
  {
    std::unique_lock lk(lock_->mu);
    const auto give_up = std::chrono::steady_clock::now() + busy_wait_;
    // The flag is tested before the deadline, so a free browser is taken even with a wait of zero.
    // Cancellation is checked ahead of the time limit on each pass.
    while (lock_->busy) {
      if (auto err = ctx.Err()) return ErrorResult("browser sub-agent error: " + err->Text());
      if (std::chrono::steady_clock::now() >= give_up) return ErrorResult(kBrowserBusyText);
      // Nothing here ties ctx to the condition variable, so the wait is cut into slices of 100 ms
      // to notice a cancellation or the deadline soon after it happens.
      lock_->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    // Set under the same lock that saw it false, so two waiting calls cannot both take the
    // browser.
    lock_->busy = true;
  }
  // A shared_ptr runs its deleter even for a null pointer, so this handle owns no object and
  // serves only to release the browser. It captures lock_ by value, which keeps the lock alive if
  // the tool is destroyed first.
  req.hold = std::shared_ptr<void>(static_cast<void*>(nullptr), [lock = lock_](void*) {
    {
      std::lock_guard lk(lock->mu);
      lock->busy = false;
    }
    lock->cv.notify_all();
  });
  auto outcome = env.sub_agent_spawn(ctx, req);
  // Drops this call's own copy now; otherwise req would keep the browser taken until the function
  // returns.
  req.hold.reset();

  if (outcome.err) {
    if (!textutil::TrimSpace(outcome.text).empty()) {
      return ErrorResult("browser sub-agent error: " + outcome.err->Text() + "\n\n[partial output]\n" + outcome.text);
    }
    return ErrorResult("browser sub-agent error: " + outcome.err->Text());
  }
  const std::string& text = outcome.text;
  if (textutil::TrimSpace(text).empty()) return ErrorResult("browser sub-agent returned no output");
  if (text.rfind(kHaltMarker, 0) == 0) {
    std::string rest = text.substr(kHaltMarker.size());
    // Strips only the newlines after the marker: "\n\nabc" becomes "abc", and a rest made of
    // newlines alone becomes empty.
    rest.erase(0, rest.find_first_not_of('\n') == std::string::npos ? rest.size() : rest.find_first_not_of('\n'));
    return TextResult(
        "[HALTED — max_steps reached]\nSub-agent hit the step cap. Browser session is still alive on the page where it "
        "stopped.\n\n" +
        DecideHaltContinuation(rest) + "\n\n--- sub-agent progress report ---\n" + rest);
  }
  return TextResult(text);
}

}  // namespace pelmo::tools::builtin
