// What both MCP transports share: the record of one configured tool server
// (ServerSpec, one [[mcp_servers]] entry), the tool list a server offers and
// the result of one tool call. Plain copyable values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelmo::config {
struct MCPServerConfig;
}

namespace pelmo::mcp {

struct ServerSpec {
  // Prefix of the agent's tool names, first part of the cache file name and
  // the name in every error text.
  std::string name;
  std::string command;  // executable of a child-process server
  std::vector<std::string> args;
  // Added to the child's environment, replacing inherited variables of the
  // same name. Values are secrets: they never reach a log record or an error.
  std::map<std::string, std::string> env;
  bool disabled = false;
  std::string type;  // "" or "stdio": child process; "http": HTTP endpoint
  std::string url;   // endpoint of an HTTP server
  // Added to every request to an HTTP server (after the built-in ones, so a
  // configured header replaces one of ours). Values are secrets, as env.
  std::map<std::string, std::string> headers;
  int64_t timeout_seconds = 0;  // limit of one tool call; 0 or less: 60 s

  // True when type, trimmed, is "http" in any letter case.
  bool IsHTTP() const;

  // The server entry of one [[mcp_servers]] table: type trimmed and
  // lower-cased, url trimmed, everything else as configured.
  static ServerSpec FromConfig(const config::MCPServerConfig& entry);
};

// One remote tool as the server lists it.
struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON as received; empty when the server gave none

  bool operator==(const Tool&) const = default;
};

// One content item of a tool result. Keys the server sends beyond these are
// ignored.
//
//   type "text":           text
//   type "image"/"audio":  mime_type, data (base64 as sent)
//   type "resource":       an embedded resource: uri, mime_type; text is the
//                          resource's text, or its uri when it carries a
//                          binary blob instead (the blob, base64, in data)
//   type "resource_link":  uri, name, mime_type; text is the uri
//   any other type:        whatever of the members above it carries
//
// So a caller that shows only `text` shows something useful for every kind
// that has a textual form.
struct ContentBlock {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string data;
  std::string uri;
  std::string name;

  bool operator==(const ContentBlock&) const = default;
};

// The result of one tool call. is_error is the server's own flag: the tool
// ran and reported a failure; transport and protocol failures are errors of
// the call instead.
struct CallResult {
  std::vector<ContentBlock> content;
  bool is_error = false;
};

}  // namespace pelmo::mcp
