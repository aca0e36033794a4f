#include "pkg/tools/subagent/subagent_tools.h"

#include <fmt/format.h>

#include "pelmo_tools_subagent_resources.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {
namespace {

constexpr std::string_view kHaltedMarker = "[SUBAGENT_HALTED_MAX_STEPS]";
constexpr int64_t kDefaultSteps = 99;
constexpr char kNoTransport[] = "sub-agent spawning is not available in this transport";
constexpr char kNoBackground[] = "run_in_background unavailable in this transport (no bgtask registry)";

std::string_view Trim(std::string_view s) { return textutil::TrimSpace(s); }
bool Blank(std::string_view s) { return Trim(s).empty(); }

// The text after the step-limit marker with its leading line breaks removed,
// or nullopt when text does not begin with the marker.
std::optional<std::string> AfterHaltedMarker(const std::string& text) {
  if (!text.starts_with(kHaltedMarker)) return std::nullopt;
  std::string rest = text.substr(kHaltedMarker.size());
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '\n' || rest[i] == '\r')) ++i;
  return rest.substr(i);
}

}  // namespace

std::vector<std::string> DefaultWorkerTools(const Registry& reg) {
  return reg.NamesWhere([](const ToolFacts& f) { return f.task_worker_default; });
}

const std::vector<std::string>& ExploreTools() {
  static const std::vector<std::string> kTools = {"glob", "grep", "read_file", "view_detail", "search_sessions"};
  return kTools;
}

// ---- task ----

std::string TaskTool::Description() const { return ToolDescription(subagent_res::Resource, "task"); }
std::string TaskTool::InputSchema() const { return ToolInputSchema(subagent_res::Resource, "task"); }

std::pair<std::string, std::string> TaskTool::ResolveModel(std::string_view model) const {
  if (textutil::ToLowerASCII(Trim(model)) == "summary") return {sub_provider_, sub_model_};
  return {"", ""};
}

std::vector<std::string> TaskTool::ResolveAllowedTools(const std::vector<std::string>& tools) const {
  if (tools.empty()) {
    auto reg = tools_.lock();
    return reg ? DefaultWorkerTools(*reg) : std::vector<std::string>{};
  }
  std::vector<std::string> out;
  for (const auto& name : tools) {
    std::string_view t = Trim(name);
    if (t.empty() || t == "task") continue;
    out.emplace_back(t);
  }
  return out;
}

std::string TaskTool::WorkerPrompt(std::string_view prompt) {
  std::string preamble(subagent_res::Resource("prompts/task_preamble.txt"));
  // The file ends with the heading line; exactly one line break follows it.
  while (!preamble.empty() && (preamble.back() == '\n' || preamble.back() == '\r')) preamble.pop_back();
  return preamble + "\n" + std::string(Trim(prompt));
}

errs::Result<Result> TaskTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string description, prompt, model;
  std::vector<std::string> tools;
  int64_t max_steps = 0;
  bool background = false;
  ArgDecoder args(input);
  args.Field("description", &description)
      .Field("prompt", &prompt)
      .Field("model", &model)
      .Field("tools", &tools)
      .Field("max_steps", &max_steps)
      .Field("run_in_background", &background);
  if (!args.ok()) return args.InvalidArgs();
  if (Blank(description)) return ErrorResult("description is required (3-5 word UI label)");
  if (Blank(prompt)) return ErrorResult("prompt is required (the task description the sub-agent will receive)");
  if (!env.sub_agent_spawn) return ErrorResult(kNoTransport);

  SubAgentRequest req;
  req.prompt = WorkerPrompt(prompt);
  req.label = description;
  req.tools = ResolveAllowedTools(tools);
  req.max_steps = max_steps == 0 ? kDefaultSteps : max_steps;
  std::tie(req.provider, req.model) = ResolveModel(model);
  req.kind = "sub-agent";

  if (background) {
    if (!env.sub_agent_spawn_background) return ErrorResult(kNoBackground);
    auto id = env.sub_agent_spawn_background(ctx, req);
    if (!id) return ErrorResult("task background launch failed: " + id.error().Text());
    return TextResult(fmt::format(
        "Started background task: task_id={}\nDescription: {}\n\nWorker runs in parallel. You'll get a notification "
        "when it completes. Query progress / final answer with `bash_background_query(task_id={})`.",
        *id, description, textutil::Quote(*id)));
  }

  SubAgentOutcome out = env.sub_agent_spawn(ctx, req);
  if (out.err) {
    if (!Blank(out.text)) {
      return ErrorResult(fmt::format("task error: {}\n\n[partial output]\n{}", out.err->Text(), out.text));
    }
    return ErrorResult("task error: " + out.err->Text());
  }
  if (Blank(out.text)) return ErrorResult("task returned no output");
  if (auto rest = AfterHaltedMarker(out.text)) {
    return TextResult(
        "[HALTED \xE2\x80\x94 max_steps reached]\nThe task sub-agent hit max_steps before finishing. Partial output "
        "below. Call task again with a narrower prompt OR raise max_steps.\n\n--- progress so far ---\n" +
        *rest);
  }
  return TextResult(std::move(out.text));
}

// ---- explore ----

std::string ExploreTool::Description() const { return ToolDescription(subagent_res::Resource, "explore"); }
std::string ExploreTool::InputSchema() const { return ToolInputSchema(subagent_res::Resource, "explore"); }

std::pair<std::string, std::string> ExploreTool::ResolveModel(std::string_view model) const {
  if (textutil::ToLowerASCII(Trim(model)) == "main") return {"", ""};
  return {sub_provider_, sub_model_};
}

std::string BuildExplorePrompt(std::string_view intent, std::string_view focus_paths, std::string_view cwd) {
  auto text = [](const char* name) { return std::string(Trim(subagent_res::Resource(name))); };
  std::string out = text("prompts/explore_intro.txt") + "\n\n";
  out += "## 任务问题\n" + std::string(Trim(intent)) + "\n\n";
  if (!Blank(focus_paths)) {
    out += "## 重点路径\n" + text("prompts/explore_focus.txt") + "\n" + std::string(Trim(focus_paths)) + "\n\n";
  }
  if (!Blank(cwd)) out += "## 工作目录\n" + std::string(Trim(cwd)) + "\n\n";
  out += text("prompts/explore_tools_rules.txt") + "\n";
  return out;
}

errs::Result<Result> ExploreTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string description, intent, focus_paths, model;
  int64_t max_steps = 0;
  bool background = false;
  ArgDecoder args(input);
  args.Field("description", &description)
      .Field("intent", &intent)
      .Field("focus_paths", &focus_paths)
      .Field("max_steps", &max_steps)
      .Field("model", &model)
      .Field("run_in_background", &background);
  if (!args.ok()) return args.InvalidArgs();
  if (Blank(description)) {
    return ErrorResult("description is required (a 3-5 word label so the user sees what this exploration is for)");
  }
  if (Blank(intent)) return ErrorResult("intent is required");
  if (!env.sub_agent_spawn) return ErrorResult(kNoTransport);

  SubAgentRequest req;
  req.prompt = BuildExplorePrompt(intent, focus_paths, env.cwd);
  req.label = description;
  req.tools = ExploreTools();
  req.max_steps = max_steps == 0 ? kDefaultSteps : max_steps;
  std::tie(req.provider, req.model) = ResolveModel(model);
  req.kind = "explore";

  if (background) {
    if (!env.sub_agent_spawn_background) return ErrorResult(kNoBackground);
    auto id = env.sub_agent_spawn_background(ctx, req);
    if (!id) return ErrorResult("explore background launch failed: " + id.error().Text());
    return TextResult(fmt::format(
        "Started background explore: task_id={}\nDescription: {}\n\nThis sub-agent runs in parallel. You can "
        "continue with other work; the bgtask system will notify you on a future turn when it completes. To check "
        "progress or get the final answer, call `bash_background_query(task_id={})`.",
        *id, description, textutil::Quote(*id)));
  }

  SubAgentOutcome out = env.sub_agent_spawn(ctx, req);
  if (out.err) {
    if (!Blank(out.text)) {
      return ErrorResult(
          fmt::format("explore sub-agent error: {}\n\n[partial findings]\n{}", out.err->Text(), out.text));
    }
    return ErrorResult("explore sub-agent error: " + out.err->Text());
  }
  if (Blank(out.text)) return ErrorResult("explore sub-agent returned no findings");
  if (auto rest = AfterHaltedMarker(out.text)) {
    return TextResult(
        "[HALTED \xE2\x80\x94 max_steps reached]\nThe explore sub-agent hit max_steps before fully covering the "
        "request. Partial findings below. If incomplete, call explore again with a NARROWER intent (one subsystem at "
        "a time) \xE2\x80\x94 there's no continuation/resume for explore, each call starts fresh.\n\n--- findings so "
        "far ---\n" +
        *rest);
  }
  return TextResult(std::move(out.text));
}

std::shared_ptr<TaskTool> NewTaskTool(std::string sub_provider, std::string sub_model,
                                      std::weak_ptr<const Registry> tools) {
  return std::make_shared<TaskTool>(std::move(sub_provider), std::move(sub_model), std::move(tools));
}

std::shared_ptr<ExploreTool> NewExploreTool(std::string sub_provider, std::string sub_model) {
  return std::make_shared<ExploreTool>(std::move(sub_provider), std::move(sub_model));
}

}  // namespace pelmo::tools::builtin
