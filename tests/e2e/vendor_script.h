// Scripted model steps for end-to-end tests, written on the two vendor wires
// the loopback fake vendor speaks (OpenAI-compatible and Anthropic).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::e2e {

// One model step: a tool call, or (tool empty) the final text.
struct Step {
  std::string tool;
  std::string args;
  std::string text;
};

inline providers::testing::Reply OpenAIReply(const Step& s, int n) {
  namespace ev = providers::testing::openai_events;
  auto r = providers::testing::Reply::Stream();
  if (s.tool.empty()) {
    r.Data(ev::Content(s.text)).Data(ev::Finish("stop"));
  } else {
    r.Data(ev::ToolCall(0, fmt::format("call_{}", n), s.tool, s.args)).Data(ev::Finish("tool_calls"));
  }
  r.Data(ev::Usage(100, 10)).Done();
  return r;
}

inline providers::testing::Reply AnthropicReply(const Step& s, int n) {
  namespace ev = providers::testing::anthropic_events;
  auto r = providers::testing::Reply::Stream();
  r.Anthropic(ev::MessageStart(100, 1));
  if (s.tool.empty()) {
    r.Anthropic(ev::BlockStart(0, "text")).Anthropic(ev::TextDelta(0, s.text)).Anthropic(ev::BlockStop(0));
    r.Anthropic(ev::MessageDelta("end_turn", 10));
  } else {
    r.Anthropic(ev::ToolUseStart(0, fmt::format("toolu_{}", n), s.tool))
        .Anthropic(ev::InputJSONDelta(0, s.args))
        .Anthropic(ev::BlockStop(0));
    r.Anthropic(ev::MessageDelta("tool_use", 10));
  }
  r.Anthropic(ev::MessageStop());
  return r;
}

// A vendor wire: the provider type of config.toml, what follows the fake's
// address in base_url, and how a step is written.
struct Wire {
  const char* name;
  const char* type;
  const char* path_suffix;
  providers::testing::Reply (*reply)(const Step&, int);
};

inline void PrintTo(const Wire& w, std::ostream* os) { *os << w.name; }

inline const Wire kOpenAIWire{"openai", "openai_chat", "/v1", &OpenAIReply};
inline const Wire kAnthropicWire{"anthropic", "anthropic", "", &AnthropicReply};

// After every turn the agent asks the summary model for the turn's keywords
// and the next turn's skills. Tests that script the conversation's vendor
// give the summary model a fake vendor of its own, so those questions never
// take the conversation's scripted replies or change its request count.
// The TOML to append to a config (after its [[providers]] entries), and the
// replies to queue on that vendor (each answers "NONE").
inline std::string SummaryVendorToml(const providers::testing::FakeVendor& v, std::string_view type = "openai_chat",
                                     std::string_view path_suffix = "/v1") {
  return fmt::format(
      "\n[summary_model]\nprovider = \"summ\"\nmodel = \"model-s\"\n\n"
      "[[providers]]\nname = \"summ\"\ntype = \"{}\"\nbase_url = \"{}{}\"\napi_key = \"sk-test\"\n"
      "models = [\"model-s\"]\n",
      type, v.BaseURL(), path_suffix);
}
// The usual config.toml of a test of the real programs, in home's .pelmo:
// one OpenAI-compatible vendor as the default (no fallback models: the
// built-in ones are on the network) and a summary vendor of its own.
inline void WriteOneVendorConfig(const std::filesystem::path& home, const providers::testing::FakeVendor& vendor,
                                 const providers::testing::FakeVendor& summary) {
  std::filesystem::create_directories(home / ".pelmo");
  std::ofstream(home / ".pelmo" / "config.toml") << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
      "models = [\"model-x\"]\n{}",
      vendor.BaseURL(), SummaryVendorToml(summary));
}

// The summary model's side questions after each turn (keywords, the next
// turn's skills), answered "NONE" for as long as the vendor lives.
inline void AnswerSideQuestions(providers::testing::FakeVendor& v) {
  v.SetResponder([](const providers::testing::RecordedRequest&) { return OpenAIReply(Step{"", "", "NONE"}, 0); });
}

template <typename MakeReply>
void FeedSummaryVendor(providers::testing::FakeVendor& v, MakeReply make, int n = 64) {
  for (int i = 0; i < n; ++i) v.Push(make(Step{"", "", "NONE"}, 9000 + i));
}

}  // namespace pelmo::e2e
