// What an ACP client is told about a session's settings and how a change a
// client asks for is checked before it reaches the agent: the four modes, the
// three configuration options (model, mode, reasoning effort), the model
// reference shown for a provider and model, the announced slash commands, and
// the decision of a model change. Pure functions over the configuration; the
// server applies their answers to the session's agent.
//
// Thread safety: every function is safe for concurrent use (the
// configuration is only read).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"

namespace pelmo::config {
struct Config;
}

namespace pelmo::acp {

// Permission modes of a session record (see the permission gate).
inline constexpr char kPermDefault[] = "default";
inline constexpr char kPermBypass[] = "bypass";

// The protocol's SessionModeState: {"currentModeId", "availableModes"} with
// the four modes of AvailableModes() (core.h).
nlohmann::json ModesState(std::string_view current_mode);

// The mode a client is shown: the agent's mode, except "primary" reads
// "primary-bypass" while the permission mode is "bypass".
std::string DisplayedMode(std::string_view agent_mode, std::string_view perm_mode);

// How a provider and model pair is named to the client: the visible entry of
// that model with the same provider, else the first visible entry of that
// model, else "provider/model" (or the model alone without a provider).
std::string DisplayModelRef(const config::Config& cfg, std::string_view provider, std::string_view model);

// The three options "model", "mode", "reasoning_effort" (the protocol's
// select options; the model choices are read afresh from cfg).
nlohmann::json BuildConfigOptions(const config::Config& cfg, std::string_view model_ref,
                                          std::string_view displayed_mode, std::string_view effort);

// Named levels (any letter case, no surrounding blanks ignored except by the
// trim), "raw:<x>" with a non-blank x, or a whole number of at least 1.
bool ValidEffortLevel(std::string_view text);

// "invalid reasoning_effort ..." for a text ValidEffortLevel refuses.
std::string InvalidEffortMessage(std::string_view text);

// What a mode request asks of the session.
struct ModeChange {
  std::string agent_mode;  // "primary", "worker" or "plan"
  std::string perm_mode;   // kPermDefault, kPermBypass, or empty: leave as it is
};
// "primary-bypass" -> primary + bypass; "primary" -> primary + default;
// "worker" and "plan" leave the permission mode. Anything else fails with
// "unsupported mode %q (use primary | primary-bypass | worker | plan)".
errs::Result<ModeChange> ResolveModeChange(std::string_view mode_id);

// The decision of a model change requested as text ("provider/model",
// "model", "anything:model").
struct ModelChange {
  std::string provider;  // empty: SetModel(model) alone
  std::string model;
  bool unchanged = false;  // the agent already uses this pair: do nothing
};
// current_provider/current_model: what the agent uses now. Errors carry the
// texts the client is shown ("model value required", "provider %q does not
// serve model %q", "no model matches %q", "ambiguous model %q (matches %d): ...").
errs::Result<ModelChange> ResolveModelChange(const config::Config& cfg, std::string_view text,
                                             std::string_view current_provider, std::string_view current_model);

struct AvailableCommand {
  std::string name;  // without its "/"
  std::string description;
};
// The 23 commands the slash table announces to ACP clients, in their fixed
// order.
std::vector<AvailableCommand> AvailableCommandList();
// As the protocol's AvailableCommand array.
nlohmann::json AvailableCommandsJSON();

}  // namespace pelmo::acp
