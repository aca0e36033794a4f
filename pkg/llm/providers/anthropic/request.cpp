// The Messages request body.
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/common/body_writer.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/log/log.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::providers::anthropic {

namespace {

using J = nlohmann::ordered_json;

errs::Error BlockError(std::string msg) {
  return errs::Error::New(errs::Kind::kInvalidInput, "anthropic.convertBlock", std::move(msg));
}

// A call's arguments as the vendor takes them: an object. Arguments that are
// not JSON (a model that wrote broken JSON) are sent as {} so that the rest
// of the conversation can still be sent.
J ToolInput(const std::string& raw) {
  if (raw.empty()) return J::object();
  auto parsed = common::ParseRaw(raw);
  if (!parsed) return J::object();
  return std::move(*parsed);
}

// The vendor accepts reasoning blocks back only with the signature it gave
// them; unsigned ones (written by another vendor, or stored before
// signatures were kept) are refused ("signature: Field required") and would
// fail every later request of the conversation. Leaving those out is what
// the vendor does itself with the reasoning of earlier turns.
bool Sendable(const llm::ContentBlock& b) { return b.type != llm::kBlockThinking || !b.signature.empty(); }

void WriteCacheControl(common::JsonWriter& w) {
  w.Key("cache_control");
  w.BeginObject();
  w.Key("type");
  w.String("ephemeral");
  w.EndObject();
}

// Writes one block; marked adds the prompt-cache marker. Keys in the wire
// order: type, text, thinking, signature, id, name, input, tool_use_id,
// content, is_error, cache_control, source. A block that cannot be sent
// fails before anything of it is written.
errs::Status WriteBlock(common::JsonWriter& w, const llm::ContentBlock& b, bool marked) {
  if (b.type == llm::kBlockText) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    if (!b.text.empty()) {
      w.Key("text");
      w.String(b.text);
    }
    if (marked) WriteCacheControl(w);
    w.EndObject();
    return {};
  }
  if (b.type == llm::kBlockThinking) {
    // Only signed blocks get here (see Sendable), and a mark never goes on
    // one. The vendor checks the text against the signature, so an empty
    // text is still sent as such.
    w.BeginObject();
    w.Key("type");
    w.String("thinking");
    w.Key("thinking");
    w.String(b.thinking);
    w.Key("signature");
    w.String(b.signature);
    w.EndObject();
    return {};
  }
  if (b.type == llm::kBlockImage) {
    if (b.image_data.empty() && b.image_url.empty()) {
      return errs::Fail(BlockError("image block has no ImageData or ImageURL"));
    }
    w.BeginObject();
    w.Key("type");
    w.String("image");
    if (marked) WriteCacheControl(w);
    w.Key("source");
    w.BeginObject();
    if (!b.image_data.empty()) {
      w.Key("type");
      w.String("base64");
      w.Key("media_type");
      w.String(b.image_media_type.empty() ? std::string_view("image/png") : std::string_view(b.image_media_type));
      w.Key("data");
      w.BeginString();
      w.Base64Piece(b.image_data);
      w.EndString();
    } else {
      w.Key("type");
      w.String("url");
      w.Key("url");
      w.String(b.image_url);
    }
    w.EndObject();
    w.EndObject();
    return {};
  }
  if (b.type == llm::kBlockToolUse) {
    if (!b.tool_use) return errs::Fail(BlockError("tool_use missing"));
    w.BeginObject();
    w.Key("type");
    w.String("tool_use");
    if (!b.tool_use->id.empty()) {
      w.Key("id");
      w.String(b.tool_use->id);
    }
    if (!b.tool_use->name.empty()) {
      w.Key("name");
      w.String(b.tool_use->name);
    }
    w.Key("input");
    w.Value(ToolInput(b.tool_use->input));
    if (marked) WriteCacheControl(w);
    w.EndObject();
    return {};
  }
  if (b.type == llm::kBlockToolResult) {
    if (!b.tool_result) return errs::Fail(BlockError("tool_result missing"));
    w.BeginObject();
    w.Key("type");
    w.String("tool_result");
    if (!b.tool_result->tool_use_id.empty()) {
      w.Key("tool_use_id");
      w.String(b.tool_result->tool_use_id);
    }
    if (!b.tool_result->content.empty()) {
      w.Key("content");
      w.BeginArray();
      for (const auto& inner : b.tool_result->content) {
        // A tool's output holds text and pictures only; reasoning there has
        // no wire form, signed or not.
        if (inner.type == llm::kBlockThinking) continue;
        if (auto st = WriteBlock(w, inner, false); !st) return st;
      }
      w.EndArray();
    }
    if (b.tool_result->is_error) {
      w.Key("is_error");
      w.Bool(true);
    }
    if (marked) WriteCacheControl(w);
    w.EndObject();
    return {};
  }
  return errs::Fail(BlockError(fmt::format("unsupported block type {}", textutil::Quote(b.type))));
}

// A reply that was nothing but reasoning has nothing left to send: the
// vendor refuses messages with empty content, and drops the reasoning of
// earlier turns itself, which would leave a signed-only one empty.
bool OnlyReasoning(const llm::Message& m) {
  if (m.content.empty()) return false;
  for (const auto& b : m.content) {
    if (b.type != llm::kBlockThinking) return false;
  }
  return true;
}

errs::Status WriteMessage(common::JsonWriter& w, const llm::Message& m) {
  // The vendor takes no cache marker on reasoning: it goes on the last
  // other block.
  size_t marked = m.content.size();
  if (m.cache_breakpoint) {
    for (size_t i = 0; i < m.content.size(); ++i) {
      if (m.content[i].type != llm::kBlockThinking) marked = i;
    }
  }
  w.BeginObject();
  w.Key("role");
  w.String(m.role == llm::kRoleTool ? std::string_view(llm::kRoleUser) : std::string_view(m.role));
  w.Key("content");
  w.BeginArray();
  for (size_t i = 0; i < m.content.size(); ++i) {
    const auto& b = m.content[i];
    if (!Sendable(b)) continue;
    if (auto st = WriteBlock(w, b, i == marked); !st) return st;
  }
  w.EndArray();
  w.EndObject();
  return {};
}

// A whole number with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

J Thinking(const kit::Context& ctx, const llm::ThinkingConfig& t) {
  int64_t budget = t.budget_tokens;
  const std::string_view raw = textutil::TrimSpace(t.raw);
  if (!raw.empty()) {
    auto n = ParseInt(raw);
    if (n && *n > 0) {
      budget = *n;
    } else {
      log::Warn(ctx, "anthropic.thinking.raw_unparseable", "raw", raw, "fallback_budget", budget);
    }
  }
  J out{{"type", "enabled"}};
  if (budget != 0) out["budget_tokens"] = budget;
  return out;
}

}  // namespace

errs::Result<std::string> BuildRequestBody(const kit::Context& ctx, const llm::ChatRequest& req) {
  // The messages (which may hold a large input) go from the history
  // straight into the body; the small parts around them are trees.
  std::string out;
  out.reserve(common::BodyBytesHint(req));
  common::JsonWriter w(out);
  w.BeginObject();
  w.Key("model");
  w.String(req.model);
  if (!req.system.empty()) {
    w.Key("system");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(req.system);
    w.EndObject();
    w.EndArray();
  }
  w.Key("messages");
  w.BeginArray();
  for (const auto& m : req.messages) {
    if (OnlyReasoning(m)) continue;
    if (auto st = WriteMessage(w, m); !st) return errs::Fail(std::move(st.error()));
  }
  w.EndArray();
  if (!req.tools.empty()) {
    J tools = J::array();
    for (const auto& t : req.tools) {
      J tool{{"name", t.name}, {"description", t.description}};
      if (t.input_schema.empty()) {
        // The vendor requires a schema; a tool without one takes no arguments.
        tool["input_schema"] = J{{"type", "object"}};
      } else {
        auto schema = common::ParseRaw(t.input_schema);
        if (!schema) {
          return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "anthropic.buildWireRequest",
                                             fmt::format("tool {}: input schema is not JSON", textutil::Quote(t.name))));
        }
        tool["input_schema"] = std::move(*schema);
      }
      tools.push_back(std::move(tool));
    }
    w.Key("tools");
    w.Value(tools);
  }
  w.Key("max_tokens");
  w.Int(req.max_tokens ? *req.max_tokens : kDefaultMaxTokens);
  if (req.temperature) {
    w.Key("temperature");
    w.Value(common::Float32Value(*req.temperature));
  }
  w.Key("stream");
  w.Bool(true);
  if (!req.stop.empty()) {
    w.Key("stop_sequences");
    w.Value(J(req.stop));
  }
  if (req.thinking && req.thinking->enabled) {
    w.Key("thinking");
    w.Value(Thinking(ctx, *req.thinking));
  }
  w.EndObject();
  return out;
}

}  // namespace pelmo::providers::anthropic
