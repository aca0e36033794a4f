// JSON-RPC 2.0 message records and their line codec, shared by every
// JSON-RPC speaker (the ACP server, the MCP clients over stdio and HTTP).
//
// In memory a message keeps its JSON members as raw JSON texts: the id is
// echoed to the peer exactly as it came, and params/results are parsed only
// by whoever needs them. Encoding writes one compact JSON object with its
// members in the order jsonrpc, id, method, params, result, error and no
// line break; framing is the caller's business (Connection adds "\n").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"

namespace pelmo::jsonrpc {

// Error codes of the JSON-RPC 2.0 standard.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error member of a response.
struct RpcError {
  int code = kInternalError;
  std::string message;
  std::string data;  // raw JSON; empty when absent

  // "jsonrpc <code>: <message>"
  std::string Text() const;
  // A protocol-kind errs::Error carrying Text().
  errs::Error ToError() const;
};

// {-32603, err.Text()}: how a handler's failure is reported to the peer.
RpcError InternalError(const errs::Error& err);

// What a decoded message is, from its method and id alone.
enum class MessageKind {
  kRequest,       // method and id: gets exactly one response
  kNotification,  // method, no id (or a null id): never answered
  kResponse,      // id, no method: answers one of our requests
  kEmpty,         // neither: ignored
};

struct Message {
  std::string id;      // raw JSON ("7", "\"a-1\""); empty when absent or null
  std::string method;  // empty when absent
  std::string params;  // raw JSON; empty when absent
  std::string result;  // raw JSON; empty when absent
  std::optional<RpcError> error;

  MessageKind Kind() const;
};

// Decodes one line (one JSON object). A line that is not a JSON object (bad
// JSON, a bare value, a batch array) fails with a kInvalidInput error whose
// text starts with "parse error"; an object whose members have the wrong
// types (a non-string method, an id that is neither number nor string, an
// error that is not {code, message}) fails with a kInvalidInput error whose
// text starts with "invalid request". Surrounding white space (a CR before
// the line feed) is allowed. Nesting is bounded, so hostile input cannot
// exhaust the stack.
errs::Result<Message> Decode(std::string_view line);

// The compact JSON text of the message with "jsonrpc":"2.0" first. The raw
// members are written as they are. REQUIRES: raw members are valid JSON.
std::string Encode(const Message& msg);

// Builders of the four shapes. id and params/result are raw JSON texts.
Message MakeRequest(int64_t id, std::string method, std::string params);
Message MakeNotification(std::string method, std::string params);
Message MakeResult(std::string id, std::string result);
// An error response; an empty id is written as null (the peer's message had
// no usable id, as after a parse error).
Message MakeErrorResponse(std::string id, RpcError error);

// The id as a 64-bit integer when it is one ("12"), else nullopt (a string
// id, a fraction, out of range, absent). Our own requests use integer ids.
std::optional<int64_t> IntId(std::string_view raw_id);

// The compact JSON text of a value (invalid UTF-8 replaced, never throws).
std::string Dump(const nlohmann::json& value);

}  // namespace pelmo::jsonrpc
