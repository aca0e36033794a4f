/*
 * Turns one configured server entry into the record the MCP clients work from, and tells which
 * transport it selects. IsHTTP trims and folds case itself, so it also holds for a spec filled in
 * by hand.
 */
#include "pkg/mcp/server_entry.h"

#include "pkg/config/config.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::mcp {

bool ServerSpec::IsHTTP() const { return textutil::EqualFoldASCII(textutil::TrimSpace(type), "http"); }

ServerSpec ServerSpec::FromConfig(const config::MCPServerConfig& entry) {
  ServerSpec spec;
  spec.name = entry.name;
  spec.command = entry.command;
  spec.args = entry.args;
  spec.env = entry.env;
  spec.disabled = entry.disabled;
  spec.type = textutil::ToLowerASCII(textutil::TrimSpace(entry.type));
  spec.url = std::string(textutil::TrimSpace(entry.url));
  spec.headers = entry.headers;
  spec.timeout_seconds = entry.timeout_seconds;
  return spec;
}

}  // namespace pelmo::mcp
