#include "pkg/compose/child_tools.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/pins/pins.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/pin_slots.h"
#include "pkg/tools/builtin/plan_tools.h"

namespace pelmo::compose {
namespace {

constexpr char kTaskToolName[] = "task";
constexpr char kViewDetailName[] = "view_detail";
constexpr char kScratchName[] = "scratch";

// The terminal sub-agent logs into hosts for the user without the user
// watching each step. pty_open and pty_send already refuse to switch SSH
// host key checking off; the same must hold for its one-shot commands and
// the files it writes (an ssh config with "StrictHostKeyChecking no"), or an
// unknown key would be accepted blind through bash instead.
constexpr char kTerminalSubAgentKind[] = "auto";
constexpr const char* kHostKeyGuarded[] = {"bash", "write_file", "pty_send"};

// The first string value anywhere in the input that switches host key
// checking off, or empty. Input that is not JSON is looked at whole.
// A command that changes known_hosts trusts (or forgets) host keys without
// ssh ever asking: "ssh-keyscan h >> ~/.ssh/known_hosts", "ssh-keygen -R h",
// a redirect, tee, sed -i, rm, mv or cp onto the file. Reading it, or
// comparing fingerprints with ssh-keyscan | ssh-keygen -lf -, stays allowed.
std::string KnownHostsEdit(std::string_view text) {
  const size_t at = text.find("known_hosts");
  if (at == std::string_view::npos) return "";
  if (text.find("ssh-keygen -R") != std::string_view::npos) return "ssh-keygen -R";
  for (std::string_view writer : {">", "tee ", "sed -i", "rm ", "mv ", "cp ", "dd "}) {
    const size_t w = text.find(writer);
    if (w != std::string_view::npos && w < at) return "writes known_hosts";
  }
  return "";
}

std::string HostKeyBypassIn(std::string_view text) {
  if (auto bad = ptytools::HostKeyCheckBypass(text); !bad.empty()) return bad;
  return KnownHostsEdit(text);
}

std::string FindHostKeyBypass(const nlohmann::json& v) {
  if (v.is_string()) return HostKeyBypassIn(v.get_ref<const std::string&>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto bad = FindHostKeyBypass(item); !bad.empty()) return bad;
    }
  }
  return "";
}

// The fingerprint ssh shows in the host key question at the end of a
// session's output ("SHA256:..." or "MD5:..."), or empty when the session is
// not asking that question.
std::string PendingHostKeyFingerprint(const tools::ExecEnv& env, const std::string& session_id) {
  if (!env.pty_sessions_get || textutil::TrimSpace(session_id).empty()) return "";
  auto manager = env.pty_sessions_get();
  if (!manager) return "";
  auto session = manager->Get(session_id);
  if (!session || (*session)->owner() != env.session_id) return "";
  const std::string tail = (*session)->ReadTail(12);
  const std::string lower = textutil::ToLowerASCII(tail);
  if (lower.find("continue connecting") == std::string::npos) return "";
  for (const char* scheme : {"SHA256:", "MD5:"}) {
    const size_t at = tail.rfind(scheme);
    if (at == std::string::npos) continue;
    size_t end = at + std::string_view(scheme).size();
    while (end < tail.size() && (std::isalnum(static_cast<unsigned char>(tail[end])) || tail[end] == '+' ||
                                 tail[end] == '/' || tail[end] == ':')) {
      ++end;
    }
    return tail.substr(at, end - at);
  }
  return "?";
}

class HostKeyGuardTool final : public tools::Tool,
                               public tools::HasSafety,
                               public tools::HiddenTool,
                               public tools::InputMasker,
                               public tools::ChangesFiles,
                               public tools::NamesDestination {
 public:
  HostKeyGuardTool(std::shared_ptr<tools::Tool> inner, std::string task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  std::string Description() const override { return inner_->Description(); }
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view input, tools::ExecEnv& env) override {
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    std::string bad = parsed.is_discarded() ? HostKeyBypassIn(input) : FindHostKeyBypass(parsed);
    if (bad.empty() && parsed.is_object() && parsed.contains("path") && parsed["path"].is_string() &&
        parsed["path"].get_ref<const std::string&>().ends_with("known_hosts") && inner_->Name() == "write_file") {
      bad = "writes known_hosts";
    }
    if (!bad.empty()) {
      return tools::ErrorResult(fmt::format(
          "refused: this switches SSH host key checking off ({}). An unknown host key is confirmed by its "
          "fingerprint, not skipped: open the login with pty_open without that option and compare the fingerprint "
          "ssh shows with the one the task gives; without one, report the fingerprint and stop.",
          bad));
    }
    if (auto refusal = RefuseBlindTrust(parsed, env)) return *refusal;
    return inner_->Execute(ctx, input, env);
  }
  std::string InputSchema() const override { return inner_->InputSchema(); }
  std::vector<std::string> Modes() const override { return inner_->Modes(); }
  std::string Name() const override { return inner_->Name(); }
  tools::ToolFacts Facts() const override { return inner_->Facts(); }
  tools::Safety GetSafety() const override { return tools::SafetyOf(inner_.get()); }
  tools::Safety SafetyForInput(std::string_view input) const override {
    return tools::SafetyOfCall(inner_.get(), input);
  }
  bool HiddenInListing() const override {
    const auto* hidden = dynamic_cast<const tools::HiddenTool*>(inner_.get());
    return hidden && hidden->HiddenInListing();
  }
  std::optional<std::string> MaskInput(std::string_view input, tools::ExecEnv& env) const override {
    const auto* masker = dynamic_cast<const tools::InputMasker*>(inner_.get());
    return masker ? masker->MaskInput(input, env) : std::nullopt;
  }
  // A permission gate asks the inner tool's question: the files behind its
  // links, the place it writes.
  std::vector<tools::LinkedTarget> LinkedTargets(std::string_view input, const std::string& cwd) const override {
    const auto* files = dynamic_cast<const tools::ChangesFiles*>(inner_.get());
    return files ? files->LinkedTargets(input, cwd) : std::vector<tools::LinkedTarget>{};
  }
  std::optional<tools::CallDestination> DestinationOf(std::string_view input) const override {
    const auto* named = dynamic_cast<const tools::NamesDestination*>(inner_.get());
    return named ? named->DestinationOf(input) : std::nullopt;
  }

 private:
  // An answer to ssh's question about an unknown host key other than "no"
  // trusts that key for good ("yes", or the fingerprint copied from the
  // screen, which ssh then finds equal); it is allowed only when the task
  // names the fingerprint ssh shows.
  std::optional<tools::Result> RefuseBlindTrust(const nlohmann::json& args, const tools::ExecEnv& env) const {
    if (inner_->Name() != "pty_send" || !args.is_object()) return std::nullopt;
    const auto input = args.find("input");
    const auto id = args.find("session_id");
    if (input == args.end() || !input->is_string() || id == args.end() || !id->is_string()) return std::nullopt;
    const std::string answer = textutil::ToLowerASCII(textutil::TrimSpace(input->get_ref<const std::string&>()));
    if (answer == "no" || answer == "n") return std::nullopt;
    const std::string fp = PendingHostKeyFingerprint(env, id->get_ref<const std::string&>());
    if (fp.empty()) return std::nullopt;
    const size_t colon = fp.find(':');
    if (fp != "?" && colon != std::string::npos && colon + 1 < fp.size() &&
        task_.find(fp.substr(colon + 1)) != std::string::npos) {
      return std::nullopt;
    }
    return tools::ErrorResult(fmt::format(
        "refused: ssh asks to trust an unknown host key, and the task gives no fingerprint that matches the one it "
        "shows ({}). Answer no, then return \"MISSING: verified host key fingerprint for <host> (ssh showed {})\".",
        fp, fp));
  }

  std::shared_ptr<tools::Tool> inner_;
  std::string task_;  // the sub-agent's prompt, where a trusted fingerprint is named
};

bool HostKeyGuarded(const std::string& kind, const std::string& name) {
  if (kind != kTerminalSubAgentKind) return false;
  for (const char* g : kHostKeyGuarded) {
    if (name == g) return true;
  }
  return false;
}


}  // namespace

std::shared_ptr<tools::Tool> GuardTerminalSubAgentTool(std::shared_ptr<tools::Tool> tool, std::string task) {
  return std::make_shared<HostKeyGuardTool>(std::move(tool), std::move(task));
}

std::shared_ptr<tools::Registry> SubAgentTools(const tools::Registry& parent, const tools::SubAgentRequest& req,
                                               bool& want_scratch) {
  // Only the names asked for, looked up in the parent's registry (hidden
  // tools included, disabled ones not); never the worker tool itself, so a
  // child cannot start children of its own that way.
  auto reg = std::make_shared<tools::Registry>();
  want_scratch = false;
  for (const auto& name : req.tools) {
    if (name == kScratchName) want_scratch = true;
    if (name == kTaskToolName) continue;
    if (reg->Get(name)) continue;
    auto tool = parent.Get(name);
    if (!tool) continue;
    if (HostKeyGuarded(req.kind, name)) tool = GuardTerminalSubAgentTool(std::move(tool), req.prompt);
    reg->Register(std::move(tool));
  }
  if (!reg->Get(kViewDetailName)) {
    if (auto vd = parent.Get(kViewDetailName)) reg->Register(std::move(vd));
  }
  return reg;
}

void AddScratchTool(tools::Registry& reg, pins::Store& pins) {
  // A non-owning handle: the store belongs to the child, whose registry this is.
  std::shared_ptr<pins::Store> handle(&pins, [](pins::Store*) {});
  reg.Register(tools::builtin::NewScratchTool(tools::builtin::PinSlotsOf(std::move(handle))));
}

}  // namespace pelmo::compose
