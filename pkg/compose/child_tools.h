// The tools of a sub-agent's session: the names its request asks for, taken
// from the parent's registry (hidden ones included, disabled ones not),
// never "task", plus "view_detail"; a terminal sub-agent's commands and
// files guarded against switching SSH host key checking off; and "scratch",
// when asked for, over the child's own pins.
#pragma once

#include <memory>
#include <string>

#include "pkg/tools/registry.h"
#include "pkg/tools/tool.h"

namespace pelmo::pins {
class Store;
}

namespace pelmo::compose {

// The tool as the terminal sub-agent gets it: a call that would switch SSH
// host key checking off (a command, a file's content) is refused, and so is
// a "yes" typed at ssh's unknown-host-key question unless task (the
// sub-agent's prompt) names the fingerprint ssh shows. Everything the tool
// declares (safety, listing, input masking) is kept.
std::shared_ptr<tools::Tool> GuardTerminalSubAgentTool(std::shared_ptr<tools::Tool> tool, std::string task);

// The child's registry for req from the parent's; sets want_scratch when the
// request names "scratch" (added by AddScratchTool once the child exists).
std::shared_ptr<tools::Registry> SubAgentTools(const tools::Registry& parent, const tools::SubAgentRequest& req,
                                               bool& want_scratch);

// Registers "scratch" over the child's pins. The registry belongs to the
// child, so the store outlives every call.
void AddScratchTool(tools::Registry& reg, pins::Store& pins);

}  // namespace pelmo::compose
