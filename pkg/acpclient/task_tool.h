// The tool "<server>_task": hands one intent to an external ACP agent
// ([[acp_servers]]) and gives back the agent's reply text. Each call is one
// prompt in a new session of the agent, so the intent must carry everything
// the agent needs; the agent works in the call's cwd (the session's working
// directory by default; a relative cwd is taken from there, since the
// protocol wants absolute paths). The agent's permission requests go to the
// calling session's permission gate (refused without one). Failures are
// error results; text the agent streamed before one follows a
// "[partial output]" line.
//
// Stateless apart from what it was built with; safe for concurrent use (the
// backend serialises its own state).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/acpclient/client.h"
#include "pkg/tools/tool.h"

namespace pelmo::acpclient {

class ACPTaskTool : public tools::Tool {
 public:
  // REQUIRES: backend is not null.
  ACPTaskTool(std::shared_ptr<Backend> backend, std::string name, std::string description);

  std::string Description() const override { return desc_; }
  errs::Result<tools::Result> Execute(const kit::Context& ctx, std::string_view input, tools::ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return name_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::string name_;
  std::string desc_;
};

// The tool named ServerName() + "_task".
std::shared_ptr<ACPTaskTool> NewACPTaskTool(std::shared_ptr<Backend> backend, const std::string& description);
// The tool under a name of its own (used as it is, not trimmed). A blank
// description gives the default one naming the server.
std::shared_ptr<ACPTaskTool> NewACPTaskToolNamed(std::shared_ptr<Backend> backend, std::string name,
                                                 const std::string& description);

}  // namespace pelmo::acpclient
