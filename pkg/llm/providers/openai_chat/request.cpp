// The chat-completions request body.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/common/wire.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"

namespace pelmo::providers::openai_chat {

namespace {

using J = nlohmann::ordered_json;

std::string JoinTexts(const std::vector<llm::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return out;
}

// A data: URL for the picture's bytes, else its address; "" when it has neither.
std::string ImageBlockToURL(const llm::ContentBlock& b) {
  if (!b.image_data.empty()) {
    return "data:" + (b.image_media_type.empty() ? std::string("image/png") : b.image_media_type) + ";base64," +
           textutil::EncodeBase64(b.image_data);
  }
  return b.image_url;
}

errs::Status ConvertMessage(const llm::Message& m, J& out) {
  if (m.role == llm::kRoleTool) {
    for (const auto& b : m.content) {
      if (b.type != llm::kBlockToolResult || !b.tool_result) continue;
      out.push_back(J{{"role", "tool"},
                      {"content", JoinTexts(b.tool_result->content)},
                      {"tool_call_id", b.tool_result->tool_use_id}});
    }
    return {};
  }
  if (m.role == llm::kRoleUser || m.role == llm::kRoleSystem) {
    const bool has_image =
        std::any_of(m.content.begin(), m.content.end(), [](const auto& b) { return b.type == llm::kBlockImage; });
    J msg{{"role", m.role}};
    if (has_image) {
      J parts = J::array();
      for (const auto& b : m.content) {
        if (b.type == llm::kBlockText && !b.text.empty()) {
          parts.push_back(J{{"type", "text"}, {"text", b.text}});
        } else if (b.type == llm::kBlockImage) {
          std::string url = ImageBlockToURL(b);
          if (!url.empty()) parts.push_back(J{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
        }
      }
      msg["content"] = std::move(parts);
    } else {
      msg["content"] = JoinTexts(m.content);
    }
    out.push_back(std::move(msg));
    return {};
  }
  if (m.role == llm::kRoleAssistant) {
    J msg{{"role", "assistant"}, {"content", JoinTexts(m.content)}};
    J calls = J::array();
    std::string reasoning;
    for (const auto& b : m.content) {
      if (b.type == llm::kBlockThinking) reasoning += b.thinking;
      if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
      calls.push_back(J{{"id", b.tool_use->id},
                        {"type", "function"},
                        {"function",
                         {{"name", b.tool_use->name},
                          {"arguments", b.tool_use->input.empty() ? std::string("{}") : b.tool_use->input}}}});
    }
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    if (!reasoning.empty()) msg["reasoning_content"] = std::move(reasoning);
    out.push_back(std::move(msg));
    return {};
  }
  return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.convertMessage",
                                     fmt::format("unsupported role {}", textutil::Quote(m.role))));
}

}  // namespace

std::string ReasoningEffort(const std::optional<llm::ThinkingConfig>& thinking) {
  if (!thinking || !thinking->enabled) return {};
  if (!thinking->raw.empty()) return thinking->raw;
  if (!thinking->effort_level.empty()) return thinking->effort_level;
  if (thinking->budget_tokens > 15000) return "high";
  if (thinking->budget_tokens > 3000) return "medium";
  if (thinking->budget_tokens > 0) return "low";
  return {};
}

errs::Result<std::string> BuildRequestBody(const llm::ChatRequest& req) {
  J body;
  body["model"] = req.model;
  J messages = J::array();
  if (!req.system.empty()) messages.push_back(J{{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) {
    if (auto st = ConvertMessage(m, messages); !st) return errs::Fail(std::move(st.error()));
  }
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    J tools = J::array();
    for (const auto& t : req.tools) {
      J parameters = J{{"type", "object"}};
      if (!t.input_schema.empty()) {
        auto schema = common::ParseRaw(t.input_schema);
        if (!schema) {
          return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.buildWireRequest",
                                             fmt::format("tool {}: input schema is not JSON", textutil::Quote(t.name))));
        }
        parameters = std::move(*schema);
      }
      tools.push_back(J{{"type", "function"},
                        {"function", {{"name", t.name}, {"description", t.description}, {"parameters", parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (req.temperature) body["temperature"] = common::Float32Value(*req.temperature);
  if (req.max_tokens) body["max_tokens"] = *req.max_tokens;
  body["stream"] = true;
  if (!req.stop.empty()) body["stop"] = req.stop;
  body["stream_options"] = J{{"include_usage", true}};
  if (std::string effort = ReasoningEffort(req.thinking); !effort.empty()) body["reasoning_effort"] = std::move(effort);
  if (!req.user_id.empty()) body["user_id"] = req.user_id;

  const nlohmann::json& extra = req.extra_body.value();
  const bool thinking_off = req.thinking && !req.thinking->enabled && !extra.contains("thinking");
  if (extra.empty() && !thinking_off) return common::Dump(body);
  if (common::HasNonFinite(extra)) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "openai_chat.buildWireRequest",
                                       "extra_body holds a number JSON cannot carry (NaN or infinity)"));
  }
  // Extra keys replace the request's own (model and messages included); new
  // ones follow in the table's order.
  for (const auto& [key, value] : extra.items()) body[key] = J(value);
  if (thinking_off) body["thinking"] = J{{"type", "disabled"}};
  return common::Dump(body);
}

}  // namespace pelmo::providers::openai_chat
