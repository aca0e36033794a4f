#include "pkg/tools/shell/powershell_tool.h"

#include "pkg/platform/process.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/shell/command_script.h"
#include "pkg/tools/builtin/resources.h"
#include "pelmo_tools_shell_resources.h"

namespace pelmo::tools::builtin {

std::string FindPowerShell() {
  for (const char* name : {"pwsh", "powershell"}) {
    if (auto found = platform::LookPath(name)) return *found;
  }
  return "";
}

bool PowerShellInlineSafe(std::string_view script) {
  if (script.size() > 256) return false;
  size_t double_quotes = 0, single_quotes = 0;
  for (char c : script) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '\n' || c == '\r' || c == '`') return false;
    if (c == '"') ++double_quotes;
    if (c == '\'') ++single_quotes;
  }
  return double_quotes % 2 == 0 && single_quotes % 2 == 0;
}

std::shared_ptr<PowerShellTool> NewPowerShellTool() {
  std::string binary = FindPowerShell();
  if (binary.empty()) return nullptr;
  return std::make_shared<PowerShellTool>(std::move(binary));
}

std::string PowerShellTool::Description() const { return ToolDescription(shell_res::Resource, "powershell"); }
std::string PowerShellTool::InputSchema() const { return ToolInputSchema(shell_res::Resource, "powershell"); }

errs::Result<Result> PowerShellTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string script;
  int64_t timeout_seconds = 0;
  ArgDecoder args(input);
  args.Field("script", &script).Field("timeout_seconds", &timeout_seconds);
  if (!args.ok()) return args.InvalidArgs();
  script = std::string(textutil::TrimSpace(script));
  if (script.empty()) return ErrorResult("script required");

  std::string binary = binary_path_.empty() ? FindPowerShell() : binary_path_;
  if (binary.empty()) return ErrorResult("no pwsh/powershell on PATH");

  ScriptRun run;
  run.tool = "powershell";
  run.cwd = env.cwd;
  run.env = {{"POWERSHELL_TELEMETRY_OPTOUT", "1"}};
  run.timeout = ScriptTimeout(timeout_seconds);
  run.argv = {binary, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};

  std::optional<TempScript> file;
  if (PowerShellInlineSafe(script)) {
    run.argv.push_back("-Command");
    run.argv.push_back(std::string(kPowerShellPreamble) + script);
  } else {
    // The byte-order mark makes Windows PowerShell read the file as UTF-8 too.
    auto created = TempScript::Create("pelmo-ps-", ".ps1", "\xEF\xBB\xBF" + std::string(kPowerShellPreamble) + script);
    if (!created) return ErrorResult(created.error().Text());
    file.emplace(std::move(*created));
    run.argv.push_back("-File");
    run.argv.push_back(file->path());
  }
  return RunScript(ctx, run);
}

}  // namespace pelmo::tools::builtin
