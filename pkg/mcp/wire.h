// The MCP records as they travel (package-internal): tool lists, tool
// results and the handshake, decoded once at the edge into the plain
// records of server_entry.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/mcp/server_entry.h"

namespace pelmo::mcp {

// The protocol versions we ask for; the server's answer is accepted as it is.
inline constexpr char kStdioProtocolVersion[] = "2024-11-05";
inline constexpr char kHTTPProtocolVersion[] = "2025-06-18";

// Tools of a "tools" array. Entries without a name are dropped (no agent tool
// could be named after them). Fails on a value of the wrong shape.
errs::Result<std::vector<Tool>> DecodeTools(const nlohmann::ordered_json& tools);
// The "tools" array of a tools/list result (raw JSON).
errs::Result<std::vector<Tool>> DecodeToolsList(std::string_view result);
// Its "nextCursor"; empty on the last page.
std::string NextCursor(std::string_view result);

// Every page of a server's tool list: call sends one tools/list request with
// the given params (compact JSON) and gives its raw result. Follows
// nextCursor for at most 100 pages and stops at a cursor seen before. Errors
// of call come back unchanged; an undecodable page gives
// "mcp[<server>]: parse tools/list: <cause>".
errs::Result<std::vector<Tool>> ListAllTools(
    std::string_view server, const std::function<errs::Result<std::string>(std::string params)>& call);
nlohmann::ordered_json EncodeTools(const std::vector<Tool>& tools);

// A tools/call result (raw JSON).
errs::Result<CallResult> DecodeCallResult(std::string_view result);

// The params of "initialize" (compact JSON).
std::string InitializeParams(std::string_view protocol_version);

// What the initialize answer tells: "<name>/<version>" and the protocol
// version; both empty parts when the answer cannot be decoded.
struct InitializeInfo {
  std::string server_version;  // "name/version"
  std::string protocol_version;
};
InitializeInfo DecodeInitialize(std::string_view result);

// The params of "tools/call": {"arguments": <raw>, "name": <name>}. Empty
// arguments become {}; arguments that are not one JSON value fail.
errs::Result<std::string> ToolCallParams(std::string_view tool_name, std::string_view arguments);

// One tools/call, whatever carries it: call sends the request with the given
// params under a context bounded by the entry's timeout_seconds (0 or less:
// 60 s) within ctx, and gives its raw result. Errors of call come back
// unchanged; arguments that are not JSON give "mcp[<server>]: tools/call:
// <cause>", an undecodable result "mcp[<server>]: parse tools/call: <cause>".
errs::Result<CallResult> CallToolVia(
    const kit::Context& ctx, const ServerSpec& spec, std::string_view tool_name, std::string_view arguments,
    const std::function<errs::Result<std::string>(const kit::Context& call_ctx, std::string params)>& call);

}  // namespace pelmo::mcp
