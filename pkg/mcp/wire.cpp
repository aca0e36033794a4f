/*
 * Turns the JSON text of a tool server into plain records and builds the parameters sent to it.
 * Text from the server goes through one parser that bounds nesting first; the decoders then check
 * shapes and report a failure as a result value or as empty fields. Sending is left to a callback,
 * so ListAllTools and CallToolVia hold the paging, time limit and error wording for whatever
 * transport is used. DecodeTools and EncodeTools also serve the tool cache, so a change to one has
 * to be matched in the other. The functions share no state.
 */
#include "pkg/mcp/wire.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"

namespace pelmo::mcp {

using nlohmann::ordered_json;

namespace {

// A missing member and one of another type both give an empty string. Callers that must tell these
// apart check the type themselves first, as DecodeTools does.
std::string Str(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string DumpCompact(const ordered_json& v) {
  return jsonkit::Dump(v);
}

// Nesting bound for what a server sends: deep enough for any schema, shallow
// enough that a hostile answer cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// A flat scan that needs no recursion itself. Brackets inside strings do not count, so ["[["] has
// depth 1. The 256th open bracket still passes and the 257th fails. Whether brackets match is left
// to the parser.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The flag lasts for one character: after two backslashes it is clear again, so a quote that
      // follows does end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') --depth;
  }
  return false;
}

errs::Result<ordered_json> Parse(std::string_view text) {
  // The scan has to come before parsing, since the parser would otherwise walk the nested text
  // first.
  if (TooDeep(text)) return errs::Fail("JSON nested too deeply");
  auto v = jsonkit::ParseOrDiscarded(text);
  if (v.is_discarded()) return errs::Fail("invalid JSON");
  return v;
}

}  // namespace

// One misshapen entry fails the whole list, while a nameless one is merely skipped. A null list
// counts as empty.
errs::Result<std::vector<Tool>> DecodeTools(const ordered_json& tools) {
  if (tools.is_null()) return std::vector<Tool>{};
  if (!tools.is_array()) return errs::Fail("tools is not an array");
  std::vector<Tool> out;
  for (const auto& t : tools) {
    if (!t.is_object()) return errs::Fail("tool entry is not an object");
    Tool tool;
    auto name = t.find("name");
    // A null name is an error, unlike a null description, which is read as empty.
    if (name != t.end() && !name->is_string()) return errs::Fail("tool name is not a string");
    tool.name = Str(t, "name");
    // This skip comes before the other checks, so a nameless entry with a malformed description
    // does not fail the list.
    if (tool.name.empty()) continue;
    auto desc = t.find("description");
    if (desc != t.end() && !desc->is_string() && !desc->is_null()) return errs::Fail("tool description is not a string");
    tool.description = Str(t, "description");
    auto schema = t.find("inputSchema");
    // The schema is kept as compact JSON text of whatever value was sent. Missing or null leaves
    // it empty, which EncodeTools writes back as null.
    if (schema != t.end() && !schema->is_null()) tool.input_schema = DumpCompact(*schema);
    out.push_back(std::move(tool));
  }
  return out;
}

errs::Result<std::vector<Tool>> DecodeToolsList(std::string_view result) {
  auto doc = Parse(result);
  if (!doc) return errs::Fail(doc.error());
  if (!doc->is_object()) return errs::Fail("result is not an object");
  auto it = doc->find("tools");
  if (it == doc->end()) return std::vector<Tool>{};
  return DecodeTools(*it);
}

// Text that does not parse and a cursor that is not a string also give an empty result, which ends
// the paging in ListAllTools.
std::string NextCursor(std::string_view result) {
  auto doc = Parse(result);
  if (!doc || !doc->is_object()) return {};
  return Str(*doc, "nextCursor");
}

// A failure on a later page discards the pages already gathered. Reaching the page limit is no
// error: the tools found so far are returned.
errs::Result<std::vector<Tool>> ListAllTools(
    std::string_view server, const std::function<errs::Result<std::string>(std::string params)>& call) {
  std::vector<Tool> all;
  std::vector<std::string> cursors;
  std::string params = "{}";
  for (int page = 0; page < 100; ++page) {
    auto r = call(params);
    if (!r) return errs::Fail(r.error());
    auto tools = DecodeToolsList(*r);
    if (!tools) return errs::Fail(errs::Error::Wrap(fmt::format("mcp[{}]: parse tools/list", server), tools.error()));
    all.insert(all.end(), std::make_move_iterator(tools->begin()), std::make_move_iterator(tools->end()));
    std::string next = NextCursor(*r);
    // The page's tools are already added when this is checked. If the cursors run A, B, A, three
    // pages are kept and the loop ends without asking for A again.
    if (next.empty() || std::find(cursors.begin(), cursors.end(), next) != cursors.end()) break;
    cursors.push_back(next);
    ordered_json p = ordered_json::object();
    p["cursor"] = next;
    params = DumpCompact(p);
  }
  return all;
}

ordered_json EncodeTools(const std::vector<Tool>& tools) {
  ordered_json arr = ordered_json::array();
  for (const auto& t : tools) {
    ordered_json o = ordered_json::object();
    o["name"] = t.name;
    o["description"] = t.description;
    if (t.input_schema.empty()) {
      o["inputSchema"] = nullptr;
    } else {
      // The schema text is parsed so that it nests as JSON instead of being stored as a quoted
      // string. Text that does not parse becomes null, and the tool itself is kept.
      auto schema = jsonkit::ParseOrDiscarded(t.input_schema);
      o["inputSchema"] = schema.is_discarded() ? ordered_json(nullptr) : std::move(schema);
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

// Absent content gives a result without blocks. The shapes of isError, content and its items are
// checked strictly, but a block member of the wrong type just reads as empty.
errs::Result<CallResult> DecodeCallResult(std::string_view result) {
  auto doc = Parse(result);
  if (!doc) return errs::Fail(doc.error());
  if (!doc->is_object()) return errs::Fail("result is not an object");
  CallResult out;
  if (auto e = doc->find("isError"); e != doc->end() && !e->is_null()) {
    if (!e->is_boolean()) return errs::Fail("isError is not a boolean");
    out.is_error = e->get<bool>();
  }
  auto content = doc->find("content");
  if (content == doc->end() || content->is_null()) return out;
  if (!content->is_array()) return errs::Fail("content is not an array");
  for (const auto& item : *content) {
    if (!item.is_object()) return errs::Fail("content item is not an object");
    ContentBlock b;
    b.type = Str(item, "type");
    b.text = Str(item, "text");
    b.mime_type = Str(item, "mimeType");
    b.data = Str(item, "data");
    b.uri = Str(item, "uri");
    b.name = Str(item, "name");
    if (b.type == "resource") {
      // An embedded resource carries its body in "resource": text, or a
      // base64 blob; the caller gets the text, else at least the URI.
      if (auto r = item.find("resource"); r != item.end() && r->is_object()) {
        // Values on the item itself win; the nested ones only fill gaps.
        if (b.uri.empty()) b.uri = Str(*r, "uri");
        if (b.mime_type.empty()) b.mime_type = Str(*r, "mimeType");
        if (b.text.empty()) b.text = Str(*r, "text");
        if (b.data.empty()) b.data = Str(*r, "blob");
      }
      // This runs after the nested fields are merged, so a URI found only there can stand in. A
      // resource with uri "x:1" and just a blob gets the text "x:1" and keeps the blob in data.
      if (b.text.empty()) b.text = b.uri;
    } else if (b.type == "resource_link") {
      if (b.text.empty()) b.text = b.uri;
    }
    out.content.push_back(std::move(b));
  }
  return out;
}

std::string InitializeParams(std::string_view protocol_version) {
  ordered_json p = ordered_json::object();
  p["capabilities"] = ordered_json::object();
  p["capabilities"]["tools"] = ordered_json::object();
  p["clientInfo"] = ordered_json::object();
  p["clientInfo"]["name"] = "pelmo";
  p["clientInfo"]["version"] = "0.1";
  p["protocolVersion"] = protocol_version;
  return DumpCompact(p);
}

// Has no failure path: an answer that cannot be decoded gives the server version "/", and one with
// only the name "fs" gives "fs/".
InitializeInfo DecodeInitialize(std::string_view result) {
  InitializeInfo info;
  std::string name, version;
  auto doc = Parse(result);
  if (doc && doc->is_object()) {
    info.protocol_version = Str(*doc, "protocolVersion");
    if (auto s = doc->find("serverInfo"); s != doc->end() && s->is_object()) {
      name = Str(*s, "name");
      version = Str(*s, "version");
    }
  }
  info.server_version = name + "/" + version;
  return info;
}

errs::Result<std::string> ToolCallParams(std::string_view tool_name, std::string_view arguments) {
  std::string args(arguments);
  if (args.find_first_not_of(" \t\r\n") == std::string::npos) args = "{}";
  // Parsing the arguments and dumping them again, instead of pasting the text in, keeps a broken
  // fragment from changing the structure around it. Any JSON value is accepted, not just an
  // object.
  auto parsed = Parse(args);
  if (!parsed) return errs::Fail(errs::Errorf("arguments: {}", parsed.error().Text()));
  ordered_json p = ordered_json::object();
  p["arguments"] = std::move(*parsed);
  p["name"] = tool_name;
  return DumpCompact(p);
}

errs::Result<CallResult> CallToolVia(
    const kit::Context& ctx, const ServerSpec& spec, std::string_view tool_name, std::string_view arguments,
    const std::function<errs::Result<std::string>(const kit::Context& call_ctx, std::string params)>& call) {
  // The arguments are checked before the time limit starts, so malformed ones fail without a
  // request being sent.
  auto params = ToolCallParams(tool_name, arguments);
  if (!params) return errs::Fail(errs::Error::Wrap(fmt::format("mcp[{}]: tools/call", spec.name), params.error()));
  const auto limit = spec.timeout_seconds > 0 ? std::chrono::seconds(spec.timeout_seconds) : std::chrono::seconds(60);
  auto [call_ctx, cancel] = kit::WithTimeout(ctx, limit);
  auto result = call(call_ctx, std::move(*params));
  // The timed context is needed only for the request, so it is cancelled before decoding, whether
  // the call succeeded or not.
  cancel();
  if (!result) return errs::Fail(result.error());
  auto decoded = DecodeCallResult(*result);
  if (!decoded) return errs::Fail(errs::Error::Wrap(fmt::format("mcp[{}]: parse tools/call", spec.name), decoded.error()));
  // A tool that reports isError still comes back as a successful result with is_error set; a
  // failure here means that the request or its decoding went wrong.
  return decoded;
}

}  // namespace pelmo::mcp
