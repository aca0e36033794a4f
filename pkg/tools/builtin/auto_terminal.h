// auto: hands a whole terminal job to a sub-agent of the same model that
// drives pseudo-console sessions, bash and the file tools until it can
// report. The tool builds the sub-agent's prompt and calls the spawners of
// ExecEnv; running, limiting and reporting the sub-agent belong to the
// agent core.
//
// An intent may carry credentials for the sub-agent ("password: hunter2").
// MaskInput gives the form of the input that history, the session file, the
// history index, events and logs keep: those secrets replaced by
// ptytools::kMaskedSecret. The sub-agent itself gets the real intent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

inline constexpr int64_t kAutoDefaultMaxSteps = 60;
inline constexpr char kSubAgentHaltedMarker[] = "[SUBAGENT_HALTED_MAX_STEPS]";

// Keeps no state; safe for concurrent use.
class AutoTerminalTool : public Tool, public HasSafety, public InputMasker {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "auto"; }
  Safety GetSafety() const override { return Safety::kMutating; }
  std::optional<std::string> MaskInput(std::string_view input, ExecEnv& env) const override;
};

// The tools the terminal sub-agent is granted, in order.
const std::vector<std::string>& AutoTerminalTools();
// The sub-agent's prompt.
std::string BuildAutoTerminalPrompt(const std::string& intent, const std::string& success_criteria);
// The first six white-space separated words of text, joined by single spaces.
std::string FirstWords(std::string_view text, size_t n = 6);
// text with the credentials it names replaced by the mask: values after
// password, passphrase, token, secret or API-key words (also 密码 and 口令),
// the password of user:password@ and scheme://user:password@, and the
// argument of sshpass -p. Text without such values comes back unchanged.
std::string MaskCredentials(std::string_view text);

}  // namespace pelmo::tools::builtin
