#include "pkg/llm/providers/anthropic/anthropic.h"

#include <utility>

#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/sse.h"

namespace pelmo::providers::anthropic {

errs::Result<llm::Stream> Client::ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) {
  auto body = BuildRequestBody(ctx, req);
  if (!body) return errs::Fail(std::move(body.error()));
  auto decoder = std::make_shared<StreamDecoder>(secrets());
  return PostStream(ctx, req, "/v1/messages", {{"x-api-key", api_key()}, {"anthropic-version", kAPIVersion}},
                    std::move(*body), kOp,
                    [decoder](std::string_view data, const common::Emit& emit) { return decoder->Handle(data, emit); },
                    [decoder] { return decoder->End(); });
}

errs::Result<std::shared_ptr<Client>> NewWithRetry(config::ProviderConfig cfg, common::RetryOptions retry) {
  return common::NewFromConfig<Client>(std::move(cfg), kDefaultBaseURL, "anthropic.New", std::move(retry));
}

errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg) {
  auto c = NewWithRetry(std::move(cfg), {});
  if (!c) return errs::Fail(std::move(c.error()));
  return std::shared_ptr<llm::Client>(std::move(*c));
}

}  // namespace pelmo::providers::anthropic
