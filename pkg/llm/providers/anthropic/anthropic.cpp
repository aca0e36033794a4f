#include "pkg/llm/providers/anthropic/anthropic.h"

#include <utility>


#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/session.h"
#include "pkg/llm/providers/common/sse.h"

namespace pelmo::providers::anthropic {

Client::Client(std::string name, std::string api_key, std::string base_url, int64_t timeout_seconds,
               common::RetryOptions retry)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      http_(common::NewHTTPClient(timeout_seconds)),
      retry_(std::move(retry)) {
  retry_.secrets.push_back(api_key_);
}

errs::Result<llm::Stream> Client::ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) {
  auto body = BuildRequestBody(ctx, req);
  if (!body) return errs::Fail(std::move(body.error()));

  const common::RequestBuilder build = [&]() -> errs::Result<httpclient::Request> {
    httpclient::Request r;
    r.method = "POST";
    r.url = base_url_ + "/v1/messages";
    r.headers.Set("content-type", "application/json");
    r.headers.Set("x-api-key", api_key_);
    r.headers.Set("anthropic-version", kAPIVersion);
    r.headers.Set("accept", "text/event-stream");
    common::SetSessionHeaders(r.headers, &req);
    r.body = *body;
    return r;
  };
  // The request is opened under the stream's own context, so dropping the
  // stream also ends the body's read.
  auto [sctx, cancel] = kit::WithCancel(ctx);
  auto response = common::DoWithRetry(sctx, *http_, kOp, build, retry_);
  if (!response) {
    cancel();
    return errs::Fail(std::move(response.error()));
  }

  auto decoder = std::make_shared<StreamDecoder>(retry_.secrets);
  return common::StartDecoding(sctx, cancel, std::move(*response), kOp, [decoder](std::string_view data, const common::Emit& emit) {
    return decoder->Handle(data, emit);
  });
}

errs::Result<std::shared_ptr<Client>> NewWithRetry(config::ProviderConfig cfg, common::RetryOptions retry) {
  auto base = common::EndpointBase(cfg, kDefaultBaseURL, "anthropic.New");
  if (!base) return errs::Fail(std::move(base.error()));
  return std::make_shared<Client>(std::move(cfg.name), std::move(cfg.api_key), std::move(*base), cfg.timeout_seconds,
                                  std::move(retry));
}

errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg) {
  auto c = NewWithRetry(std::move(cfg), {});
  if (!c) return errs::Fail(std::move(c.error()));
  return std::shared_ptr<llm::Client>(std::move(*c));
}

}  // namespace pelmo::providers::anthropic
