#include "pkg/tools/builtin/auto_terminal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pelmo_tools_builtin_resources.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::builtin {
namespace {

constexpr std::string_view kMask = "********";

// Words that follow "password" in a sentence about where a password is kept
// ("the password is in $DB_PW"); they are not the secret.
bool IsFillerWord(std::string_view w) {
  static const char* const kWords[] = {"in", "from", "at", "the", "is", "of", "stored", "via", "for", "and",
                                       "or", "to", "as", "with", "file", "env", "variable", "prompt", "(or"};
  const std::string lower = textutil::ToLower(w);
  for (const char* k : kWords) {
    if (lower == k) return true;
  }
  return false;
}

// Replaces group 2 of every match of re (group 1 and 3 kept), except values
// that filler words make plain prose.
std::string MaskGroup(std::string_view text, const RE2& re, bool skip_filler) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, re.NumberOfCapturingGroups() + 1)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    std::string_view value(groups[2].data(), groups[2].size());
    out.append(text.substr(pos, start - pos));
    if (value.empty() || (skip_filler && IsFillerWord(value))) {
      out.append(text.substr(start, end - start));
    } else {
      out.append(groups[1].data(), groups[1].size());
      out.append(kMask);
      if (re.NumberOfCapturingGroups() >= 3) out.append(groups[3].data(), groups[3].size());
    }
    if (end == start) {  // never loop on an empty match
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

const std::vector<std::string>& AutoTerminalTools() {
  static const std::vector<std::string> kTools = {"pty_open", "pty_send",       "pty_read", "pty_list",  "pty_close",
                                                  "pty_set_prompt", "bash", "read_file", "write_file"};
  return kTools;
}

std::string FirstWords(std::string_view text, size_t n) {
  const auto fields = textutil::Fields(text);
  std::string out;
  for (size_t i = 0; i < fields.size() && i < n; ++i) {
    if (i) out += " ";
    out += fields[i];
  }
  return out;
}

std::string BuildAutoTerminalPrompt(const std::string& intent, const std::string& success_criteria) {
  std::string out(res::Resource("prompts/auto_preamble.md"));
  out += intent;
  out += "\n";
  if (!textutil::TrimSpace(success_criteria).empty()) {
    out += "\n## Success criteria\n";
    out += success_criteria;
    out += "\n";
  }
  out += res::Resource("prompts/auto_instructions.md");
  return out;
}

std::string MaskCredentials(std::string_view text) {
  // Compiled once; RE2 objects are safe for concurrent use.
  static const RE2 kKeyword(
      "(?i)((?:password|passwd|passphrase|pwd|secret|token|api[_-]?key|密码|口令)(?:\\s+is)?\\s*[:=：]?\\s*)"
      "(\"[^\"]*\"|'[^']*'|[^\\s,;，；。\"']+)()");
  static const RE2 kURL("([a-zA-Z][a-zA-Z0-9+.-]*://[^/\\s:@]+:)([^@\\s/]+)(@)");
  static const RE2 kUserPass("((?:^|[\\s(\"'])[A-Za-z0-9._-]+:)([^@\\s:/]+)(@[A-Za-z0-9.-]+)");
  static const RE2 kSSHPass("(sshpass\\s+-p\\s*)(\"[^\"]*\"|'[^']*'|\\S+)()");
  std::string out = MaskGroup(text, kSSHPass, false);
  out = MaskGroup(out, kURL, false);
  out = MaskGroup(out, kUserPass, false);
  out = MaskGroup(out, kKeyword, true);
  return out;
}

std::string AutoTerminalTool::Description() const { return ToolDescription("auto"); }
std::string AutoTerminalTool::InputSchema() const { return ToolInputSchema("auto"); }

std::optional<std::string> AutoTerminalTool::MaskInput(std::string_view input, ExecEnv&) const {
  nlohmann::json doc = jsonkit::ParseOrDiscarded<nlohmann::json>(input);
  if (doc.is_discarded() || !doc.is_object()) {
    // An input that does not decode is still kept only in masked form.
    std::string masked = MaskCredentials(input);
    if (masked == input) return std::nullopt;
    return masked;
  }
  bool changed = false;
  for (const char* key : {"intent", "success_criteria"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    std::string masked = MaskCredentials(text);
    if (masked != text) {
      *it = std::move(masked);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return jsonkit::Dump(doc);
}

errs::Result<Result> AutoTerminalTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string intent, criteria;
  int64_t max_steps = 0;
  bool background = false;
  ArgDecoder args(input);
  args.Field("intent", &intent)
      .Field("success_criteria", &criteria)
      .Field("max_steps", &max_steps)
      .Field("run_in_background", &background);
  if (!args.ok()) return args.InvalidArgs();
  if (textutil::TrimSpace(intent).empty()) {
    return ErrorResult(
        "intent required — describe the terminal task, with host/credentials/paths the isolated sub-agent needs");
  }
  SubAgentRequest req;
  req.prompt = BuildAutoTerminalPrompt(intent, criteria);
  req.tools = AutoTerminalTools();
  req.max_steps = max_steps <= 0 ? kAutoDefaultMaxSteps : max_steps;
  req.kind = "auto";
  if (background) {
    if (!env.sub_agent_spawn_background) return ErrorResult("background terminal tasks unavailable in this context");
    // The label is shown in task lists and logs: no credentials in it.
    req.label = FirstWords(MaskCredentials(intent));
    auto id = env.sub_agent_spawn_background(ctx, req);
    if (!id) return ErrorResult("auto (background) error: " + id.error().Text());
    return TextResult(fmt::format(
        "Delegated to an isolated terminal SUB-AGENT (running in background): task_id={}\nIt is now doing the work "
        "FOR YOU — driving its own PTY sessions. You won't see its keystrokes; watch it with "
        "bash_background_query(task_id={}, wait_seconds=N), which returns its latest thinking/output. Don't kill it "
        "because it's opaque — poll first and let it finish; only kill if it's clearly stuck or wrong.",
        *id, textutil::Quote(*id)));
  }
  if (!env.sub_agent_spawn) return ErrorResult("terminal sub-agent unavailable in this context");
  auto outcome = env.sub_agent_spawn(ctx, req);
  // A cancelled run ends here too; its partial report is not shown.
  if (outcome.err) return ErrorResult("auto error: " + outcome.err->Text());
  std::string text = std::move(outcome.text);
  if (text.find(kSubAgentHaltedMarker) != std::string::npos) {
    text +=
        "\n\n[note] The terminal sub-agent hit its step limit before finishing. If the work isn't done, call auto "
        "again with a tighter intent + what's already been achieved, or raise max_steps.";
  }
  return TextResult(std::move(text));
}

}  // namespace pelmo::tools::builtin
