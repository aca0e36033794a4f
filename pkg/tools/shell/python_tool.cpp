#include "pkg/tools/shell/python_tool.h"

#include "pkg/platform/process.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/shell/command_script.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_shell_resources.h"

namespace pelmo::tools::builtin {

std::string FindPython() {
  for (const char* name : {"python3", "python"}) {
    if (auto found = platform::LookPath(name)) return *found;
  }
  return "python3";
}

std::string PythonTool::Description() const { return ToolDescription(shell_res::Resource, "python"); }
std::string PythonTool::InputSchema() const { return ToolInputSchema(shell_res::Resource, "python"); }

errs::Result<Result> PythonTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string code;
  int64_t timeout_seconds = 0;
  ArgDecoder args(input);
  args.Field("code", &code).Field("timeout_seconds", &timeout_seconds);
  if (!args.ok()) return args.InvalidArgs();
  code = std::string(textutil::TrimSpace(code));
  if (code.empty()) return ErrorResult("code required");

  auto file = TempScript::Create("pelmo-python-", ".py", code);
  if (!file) return ErrorResult(file.error().Text());

  ScriptRun run;
  run.tool = "python";
  run.argv = {FindPython(), file->path()};
  run.cwd = env.cwd;
  run.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  run.timeout = ScriptTimeout(timeout_seconds);
  return RunScript(ctx, run);
}

}  // namespace pelmo::tools::builtin
