// The chat provider for OpenAI-compatible chat completions (provider type
// "openai_chat"): any vendor or gateway that streams /chat/completions. It
// reads the usage and reasoning fields of several vendors' dialects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"
#include "pkg/llm/client.h"
#include "pkg/llm/providers/common/retry.h"
#include "pkg/llm/providers/common/sse.h"
#include "pkg/llm/providers/common/vendor_client.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::openai_chat {

inline constexpr char kType[] = "openai_chat";
// The vendor's public endpoint with its version path: "/chat/completions"
// follows directly.
inline constexpr char kDefaultBaseURL[] = "https://api.openai.com/v1";
inline constexpr char kOp[] = "openai_chat.ChatStream";
inline constexpr char kStreamOp[] = "openai_chat.stream";

// One configured entry. Holds no changing state: safe for concurrent use,
// each ChatStream with its own reader thread and channel.
class Client final : public common::VendorClient {
 public:
  // Use New; this constructor checks nothing.
  using VendorClient::VendorClient;

  // Builds the body (its error is returned as it is, nothing is sent), POSTs
  // it to <base URL>/chat/completions with DoWithRetry (op
  // "openai_chat.ChatStream") and streams the reply into a channel of
  // llm::kStreamCapacity events.
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override;
  std::string Type() const override { return kType; }
};

// The factory registered for "openai_chat". Uses name, base_url (trailing "/"
// removed; kDefaultBaseURL when nothing is left), api_key and
// timeout_seconds. An empty api_key fails: config, op "openai_chat.New",
// "provider %q: api_key required".
errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg);
// New with the retry policy's time sources replaced (tests).
errs::Result<std::shared_ptr<Client>> NewWithRetry(config::ProviderConfig cfg, common::RetryOptions retry);

// The JSON body of a chat-completions request for req. Fails with
// invalid_input for a message of a role other than tool, user, system or
// assistant (op "openai_chat.convertMessage", "unsupported role %q"), and for
// an extra_body holding a number JSON cannot carry (NaN, infinities).
errs::Result<std::string> BuildRequestBody(const llm::ChatRequest& req);

// The reasoning_effort word of a thinking request: raw, else the effort
// level, else by budget (> 15000 "high", > 3000 "medium", > 0 "low"); ""
// when none or when thinking is absent or off.
std::string ReasoningEffort(const std::optional<llm::ThinkingConfig>& thinking);

// Vendor finish reasons to ours: "stop", "length", "tool_calls" and
// "function_call" (-> tool_calls); every other -> error.
llm::FinishReason MapFinish(std::string_view reason);

// Decodes the chunks of one reply; its state is the table of tool-call index
// to the id first seen for it. Not synchronized: one per stream.
class StreamDecoder {
 public:
  // secrets are removed from the vendor's error texts.
  explicit StreamDecoder(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}

  // The data of one event; "[DONE]" is skipped. Data that is not JSON is a
  // protocol error (op "openai_chat.stream", "malformed event data: ...");
  // JSON that does not fit the chunk shape is skipped whole. Fails with
  // emit's error when emit fails.
  errs::Status Handle(std::string_view data, const common::Emit& emit);
  // At the end of the body: a network error (op "openai_chat.stream") unless
  // a finish reason, "[DONE]" or an error arrived, since a reply that
  // simply stops is a cut connection, not a complete answer.
  errs::Status End() const;

 private:
  std::vector<std::string> secrets_;
  std::map<int64_t, std::string> calls_;
  bool ended_ = false;  // a finish reason, "[DONE]" or an error was seen
};

}  // namespace pelmo::providers::openai_chat
