// The Messages request body.
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/anthropic/anthropic.h"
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

errs::Result<J> ConvertBlock(const llm::ContentBlock& b) {
  // Keys in the wire order: type, text, thinking, signature, id, name,
  // input, tool_use_id, content, is_error, cache_control, source.
  J out;
  if (b.type == llm::kBlockText) {
    out["type"] = "text";
    if (!b.text.empty()) out["text"] = b.text;
    return out;
  }
  if (b.type == llm::kBlockThinking) {
    // Only signed blocks get here (see Sendable). The vendor checks the
    // text against the signature, so an empty text is still sent as such.
    out["type"] = "thinking";
    out["thinking"] = b.thinking;
    out["signature"] = b.signature;
    return out;
  }
  if (b.type == llm::kBlockImage) {
    J source;
    if (!b.image_data.empty()) {
      source["type"] = "base64";
      source["media_type"] = b.image_media_type.empty() ? std::string("image/png") : b.image_media_type;
      source["data"] = textutil::EncodeBase64(b.image_data);
    } else if (!b.image_url.empty()) {
      source["type"] = "url";
      source["url"] = b.image_url;
    } else {
      return errs::Fail(BlockError("image block has no ImageData or ImageURL"));
    }
    out["type"] = "image";
    out["source"] = std::move(source);
    return out;
  }
  if (b.type == llm::kBlockToolUse) {
    if (!b.tool_use) return errs::Fail(BlockError("tool_use missing"));
    out["type"] = "tool_use";
    if (!b.tool_use->id.empty()) out["id"] = b.tool_use->id;
    if (!b.tool_use->name.empty()) out["name"] = b.tool_use->name;
    out["input"] = ToolInput(b.tool_use->input);
    return out;
  }
  if (b.type == llm::kBlockToolResult) {
    if (!b.tool_result) return errs::Fail(BlockError("tool_result missing"));
    out["type"] = "tool_result";
    if (!b.tool_result->tool_use_id.empty()) out["tool_use_id"] = b.tool_result->tool_use_id;
    if (!b.tool_result->content.empty()) {
      J content = J::array();
      for (const auto& inner : b.tool_result->content) {
        // A tool's output holds text and pictures only; reasoning there has
        // no wire form, signed or not.
        if (inner.type == llm::kBlockThinking) continue;
        auto converted = ConvertBlock(inner);
        if (!converted) return errs::Fail(std::move(converted.error()));
        content.push_back(std::move(*converted));
      }
      out["content"] = std::move(content);
    }
    if (b.tool_result->is_error) out["is_error"] = true;
    return out;
  }
  return errs::Fail(BlockError(fmt::format("unsupported block type {}", textutil::Quote(b.type))));
}

errs::Result<J> ConvertMessage(const llm::Message& m) {
  J content = J::array();
  for (const auto& b : m.content) {
    if (!Sendable(b)) continue;
    auto converted = ConvertBlock(b);
    if (!converted) return errs::Fail(std::move(converted.error()));
    content.push_back(std::move(*converted));
  }
  // The vendor takes no cache marker on reasoning: it goes on the last
  // other block.
  J* marked = nullptr;
  for (auto& block : content) {
    if (block.value("type", std::string()) != "thinking") marked = &block;
  }
  if (m.cache_breakpoint && marked != nullptr) {
    // cache_control goes before source in the wire order of a block.
    J& last = *marked;
    std::optional<J> source;
    if (auto it = last.find("source"); it != last.end()) {
      source = std::move(*it);
      last.erase("source");
    }
    last["cache_control"] = J{{"type", "ephemeral"}};
    if (source) last["source"] = std::move(*source);
  }
  return J{{"role", m.role == llm::kRoleTool ? std::string(llm::kRoleUser) : m.role}, {"content", std::move(content)}};
}

bool OnlyReasoning(const J& content) {
  for (const auto& block : content) {
    if (block.value("type", std::string()) != "thinking") return false;
  }
  return true;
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
  J body;
  body["model"] = req.model;
  if (!req.system.empty()) body["system"] = J::array({J{{"type", "text"}, {"text", req.system}}});
  J messages = J::array();
  for (const auto& m : req.messages) {
    auto converted = ConvertMessage(m);
    if (!converted) return errs::Fail(std::move(converted.error()));
    // A reply that was nothing but reasoning has nothing left to send: the
    // vendor refuses messages with empty content, and drops the reasoning
    // of earlier turns itself, which would leave a signed-only one empty.
    if (!m.content.empty() && OnlyReasoning((*converted)["content"])) continue;
    messages.push_back(std::move(*converted));
  }
  body["messages"] = std::move(messages);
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
    body["tools"] = std::move(tools);
  }
  body["max_tokens"] = req.max_tokens ? *req.max_tokens : kDefaultMaxTokens;
  if (req.temperature) body["temperature"] = common::Float32Value(*req.temperature);
  body["stream"] = true;
  if (!req.stop.empty()) body["stop_sequences"] = req.stop;
  if (req.thinking && req.thinking->enabled) body["thinking"] = Thinking(ctx, *req.thinking);
  return common::Dump(body);
}

}  // namespace pelmo::providers::anthropic
