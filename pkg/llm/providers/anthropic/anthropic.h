// The chat provider for the Anthropic Messages API (provider type
// "anthropic"): turns a ChatRequest into a streamed /v1/messages request,
// sends it with the shared retry policy and turns the vendor's event stream
// into StreamEvents.
#pragma once

#include <cstdint>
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

namespace pelmo::providers::anthropic {

inline constexpr char kType[] = "anthropic";
// The vendor's public endpoint; the path is added per request.
inline constexpr char kDefaultBaseURL[] = "https://api.anthropic.com";
inline constexpr char kAPIVersion[] = "2023-06-01";
// max_tokens of a request that sets none.
inline constexpr int64_t kDefaultMaxTokens = 32000;
inline constexpr char kOp[] = "anthropic.ChatStream";
inline constexpr char kStreamOp[] = "anthropic.stream";

// One configured Anthropic entry. Holds no changing state: safe for
// concurrent use, each ChatStream with its own reader thread and channel.
class Client final : public common::VendorClient {
 public:
  // Use New; this constructor checks nothing.
  using VendorClient::VendorClient;

  // Builds the body (its error is returned as it is, nothing is sent), POSTs
  // it to <base URL>/v1/messages with DoWithRetry (op "anthropic.ChatStream")
  // and streams the reply into a channel of llm::kStreamCapacity events.
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override;
  std::string Type() const override { return kType; }
};

// The factory registered for "anthropic". Uses name, base_url (trailing "/"
// removed; kDefaultBaseURL when nothing is left), api_key and
// timeout_seconds. An empty api_key fails: config, op "anthropic.New",
// "provider %q: api_key required".
errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg);
// New with the retry policy's time sources replaced (tests).
errs::Result<std::shared_ptr<Client>> NewWithRetry(config::ProviderConfig cfg, common::RetryOptions retry);

// The JSON body of a Messages request for req. Thinking blocks are left out:
// the vendor takes them back only with their signatures, which the stored
// conversation does not keep. Fails with invalid_input (op
// "anthropic.convertBlock") for a block it cannot send: an image with neither
// bytes nor URL, a tool_use or tool_result block without its record, or a
// block of another type. ctx only carries the trace of the warning logged for
// an unusable thinking "raw" value.
errs::Result<std::string> BuildRequestBody(const kit::Context& ctx, const llm::ChatRequest& req);

// Anthropic stop reasons to ours: "tool_use" -> tool_calls, "max_tokens" ->
// length, every other -> stop.
llm::FinishReason MapFinish(std::string_view stop_reason);

// Decodes the events of one reply; its state is the tool call being
// streamed. Not synchronized: one per stream.
class StreamDecoder {
 public:
  // secrets are removed from the vendor's error texts.
  explicit StreamDecoder(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}

  // The data of one event. Data that is not JSON is a protocol error (op
  // "anthropic.stream", "malformed event data: ..."); JSON of an unknown
  // shape is skipped. Fails with emit's error when emit fails.
  errs::Status Handle(std::string_view data, const common::Emit& emit);
  // At the end of the body: a network error (op "anthropic.stream") unless
  // message_stop or an error event arrived, since a reply that simply stops
  // is a cut connection, not a complete answer.
  errs::Status End() const;

 private:
  std::vector<std::string> secrets_;
  std::string tool_id_;
  std::string tool_name_;
  bool ended_ = false;  // message_stop or an error event was seen
};

}  // namespace pelmo::providers::anthropic
