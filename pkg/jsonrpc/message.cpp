/*
 * Turns one line of text into a message and a message back into one compact JSON object. Decode
 * first has nlohmann check the whole line, then walks the top-level members with an index-based
 * scanner and keeps id, params and result as slices of the original text, so their digits and
 * spacing survive unchanged. The method and the error are parsed into values instead. Encode
 * pastes raw members back verbatim and sends the method and the error message through Dump for
 * quoting.
 */
#include "pkg/jsonrpc/message.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace pelmo::jsonrpc {

using nlohmann::json;

std::string RpcError::Text() const { return fmt::format("jsonrpc {}: {}", code, message); }

errs::Error RpcError::ToError() const { return errs::Error::New(errs::Kind::kProtocol, "", Text()); }

RpcError InternalError(const errs::Error& err) { return RpcError{kInternalError, err.Text(), ""}; }

MessageKind Message::Kind() const {
  // Result and error are not consulted, so an error without an id counts as kEmpty, not as a
  // response.
  if (!method.empty()) return id.empty() ? MessageKind::kNotification : MessageKind::kRequest;
  return id.empty() ? MessageKind::kEmpty : MessageKind::kResponse;
}

// Indent -1 keeps the text on one line. The replace handler writes U+FFFD for invalid UTF-8, where
// nlohmann's default handler would throw.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scanner below runs only over text nlohmann has already accepted as
// JSON, so it only has to find where each top-level member's value starts
// and ends; it never recurses, whatever the nesting.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// i at an opening quote; returns the index just past the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// i at the first character of a value; returns the index just past it.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings are jumped whole so that brackets inside them leave depth alone: {"y":"}"} ends
        // at its last brace.
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // One counter serves both bracket kinds because accepted JSON pairs them correctly. In
        // [1,{"a":2}] depth runs 1, 2, 1, 0.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

errs::Error ParseError(std::string_view why) {
  return errs::Error::New(errs::Kind::kInvalidInput, "", fmt::format("parse error: {}", why));
}
errs::Error InvalidRequest(std::string_view why) {
  return errs::Error::New(errs::Kind::kInvalidInput, "", fmt::format("invalid request: {}", why));
}

errs::Result<RpcError> DecodeError(std::string_view raw) {
  json e = json::parse(raw, nullptr, false);
  if (!e.is_object()) return errs::Fail(InvalidRequest("error is not an object"));
  auto code = e.find("code");
  auto message = e.find("message");
  if (code == e.end() || !code->is_number_integer()) return errs::Fail(InvalidRequest("error code is not an integer"));
  RpcError out;
  out.code = code->get<int>();
  // A missing message is tolerated and stays empty; the code is required.
  if (message != e.end()) {
    if (!message->is_string()) return errs::Fail(InvalidRequest("error message is not a string"));
    out.message = message->get<std::string>();
  }
  // Null data counts as absent. Other data is serialised anew, so unlike params it loses its
  // original spacing.
  if (auto data = e.find("data"); data != e.end() && !data->is_null()) out.data = Dump(*data);
  return out;
}

}  // namespace

errs::Result<Message> Decode(std::string_view line) {
  // The scanner and the unchecked indexing below depend on this: an accepted line holds at least
  // one value, so line[i] exists after the spaces.
  if (!json::accept(line)) return errs::Fail(ParseError("not valid JSON"));
  size_t i = SkipSpace(line, 0);
  if (line[i] != '{') {
    return errs::Fail(ParseError(line[i] == '[' ? "batch arrays are not supported" : "not a JSON object"));
  }
  Message msg;
  i = SkipSpace(line, i + 1);
  while (i < line.size() && line[i] != '}') {
    size_t key_end = SkipString(line, i);
    std::string key = json::parse(line.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(line, key_end);
    i = SkipSpace(line, i + 1);  // past ':'
    size_t value_end = SkipValue(line, i);
    std::string_view raw = line.substr(i, value_end - i);
    if (key == "id") {
      // A null id is stored like a missing one, which makes a message with a method a
      // notification.
      if (raw == "null") {
        msg.id.clear();
      } else if (raw[0] == '"' || raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9')) {
        msg.id = std::string(raw);
      } else {
        return errs::Fail(InvalidRequest("id is neither a number nor a string"));
      }
    } else if (key == "method") {
      if (raw == "null") {
        msg.method.clear();
      } else if (raw[0] != '"') {
        return errs::Fail(InvalidRequest("method is not a string"));
      } else {
        msg.method = json::parse(raw).get<std::string>();
      }
    } else if (key == "params") {
      msg.params = raw == "null" ? "" : std::string(raw);
    } else if (key == "result") {
      // A null result is a real answer ("no value"), unlike a null params.
      msg.result = std::string(raw);
    } else if (key == "error") {
      if (raw != "null") {
        auto err = DecodeError(raw);
        if (!err) return errs::Fail(err.error());
        msg.error = std::move(*err);
      }
    }
    i = SkipSpace(line, value_end);
    if (i < line.size() && line[i] == ',') i = SkipSpace(line, i + 1);
  }
  // A response must say something: a bare {"id":1} answers with null.
  if (msg.Kind() == MessageKind::kResponse && msg.result.empty() && !msg.error) msg.result = "null";
  return msg;
}

std::string Encode(const Message& msg) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!msg.id.empty()) {
    out += R"(,"id":)";
    out += msg.id;
  } else if (msg.error) {
    // An error with no id still gets an explicit null id; other messages simply omit the member.
    out += R"(,"id":null)";
  }
  if (!msg.method.empty()) {
    out += R"(,"method":)";
    out += Dump(json(msg.method));
  }
  if (!msg.params.empty()) {
    out += R"(,"params":)";
    out += msg.params;
  }
  // Error wins over result, so the two are never written together.
  if (msg.error) {
    out += fmt::format(R"(,"error":{{"code":{},"message":{})", msg.error->code, Dump(json(msg.error->message)));
    if (!msg.error->data.empty()) {
      out += R"(,"data":)";
      out += msg.error->data;
    }
    out += '}';
  } else if (!msg.result.empty()) {
    out += R"(,"result":)";
    out += msg.result;
  } else if (!msg.id.empty() && msg.method.empty()) {
    out += R"(,"result":null)";
  }
  out += '}';
  return out;
}

Message MakeRequest(int64_t id, std::string method, std::string params) {
  Message m;
  m.id = std::to_string(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeNotification(std::string method, std::string params) {
  Message m;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeResult(std::string id, std::string result) {
  Message m;
  m.id = std::move(id);
  m.result = result.empty() ? "null" : std::move(result);
  return m;
}

Message MakeErrorResponse(std::string id, RpcError error) {
  Message m;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

std::optional<int64_t> IntId(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Both checks are needed: "1.5" parses as 1 but stops before the end, while a number beyond 64
  // bits sets ec.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace pelmo::jsonrpc
