// MCPTool: one tool of an MCP tool server, offered to the model as an
// ordinary tool of the session. It carries the server's connection (shared by
// all tools of that server) and the server's description of the tool; a
// call is sent as tools/call with the model's arguments unchanged, and the
// reply's content becomes one text block with the server's error flag.
//
// Names: the model sees "<server>__<tool>". Vendors accept only tool names
// matching ^[a-zA-Z0-9_-]{1,64}$, so a pair that does not fit is cleaned
// (other characters become "_") and cut, and ends in a suffix made from a
// hash of the exact pair: the same server and tool always give the same
// name, and two different pairs do not share one. The call goes to the
// server under the tool's own name, whatever name the model used.
//
// Stateless apart from what it was built with; safe for concurrent use (the
// connection serialises its own writes).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcp/client.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// The schema of a tool the server gave none for: any object.
inline constexpr char kOpenObjectSchema[] = R"({"type":"object","additionalProperties":true})";

// True when vendors accept the name as a tool name.
bool ValidToolName(std::string_view name);

// "<server>__<tool>" when that is a valid tool name; otherwise the cleaned,
// cut pair ending in "_" and 8 hex digits of the SHA-256 of server, a zero
// byte and tool. salt > 0 (used only after a clash) enters the hash too.
std::string MCPToolName(std::string_view server, std::string_view tool, int salt = 0);

class MCPTool : public Tool, public HasSafety {
 public:
  // name: the name offered to the model (see MCPToolName).
  // REQUIRES: client is not null.
  MCPTool(std::shared_ptr<mcp::Client> client, mcp::Tool desc, std::string name);

  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return name_; }
  Safety GetSafety() const override { return Safety::kMutating; }

  // The server's own name of the tool.
  const std::string& RemoteName() const { return desc_.name; }

 private:
  std::shared_ptr<mcp::Client> cli_;
  mcp::Tool desc_;
  std::string name_;
  std::string server_;
};

// The text a reply's content shows as: each block on its own line(s) (text
// as is, other kinds as short placeholders), trailing line breaks removed;
// "(mcp tool returned no content)" when nothing remains.
std::string MCPContentText(const std::vector<mcp::ContentBlock>& content);

}  // namespace pelmo::tools::builtin
