// The provider type "openai_responses": a configuration may name it and
// loads, but the responses-style wire protocol is not spoken yet, so every
// call through it fails.
#pragma once

#include <memory>
#include <string>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/llm/client.h"

namespace pelmo::providers::openai_responses {

inline constexpr char kType[] = "openai_responses";

// Stateless; safe for concurrent use.
class Client final : public llm::Client {
 public:
  explicit Client(std::string name) : name_(std::move(name)) {}

  // Always fails at once, with no channel: internal, op
  // "openai_responses.ChatStream", "openai_responses provider not yet
  // implemented (stub)".
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return kType; }

 private:
  std::string name_;
};

// The factory registered for "openai_responses": never fails, keeps the name.
errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg);

}  // namespace pelmo::providers::openai_responses
