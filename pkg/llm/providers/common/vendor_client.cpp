/*
 * Turns a provider's finished JSON body into one streaming POST. The constructor fixes the name,
 * key, base URL, HTTP client and retry policy; PostStream reads them, adds the per-call path,
 * headers and body, and hands OpenStream a function that builds the request instead of a request.
 * The decode and end callbacks then belong to that one stream.
 */
#include "pkg/llm/providers/common/vendor_client.h"

#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/session.h"

namespace pelmo::providers::common {

VendorClient::VendorClient(std::string name, std::string api_key, std::string base_url, int64_t timeout_seconds,
                           RetryOptions retry)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      http_(NewHTTPClient(timeout_seconds)),
      retry_(std::move(retry)) {
  // Reads the member: the parameter api_key was already moved from in the initializer list.
  retry_.secrets.push_back(api_key_);
}

errs::Result<llm::Stream> VendorClient::PostStream(const kit::Context& ctx, const llm::ChatRequest& req,
                                                   std::string_view path,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   std::string body, std::string_view op, DataFunc decode,
                                                   EndFunc end) const {
  // Built once and shared by every attempt: the body may hold a large input.
  const auto shared_body = std::make_shared<const std::string>(std::move(body));
  // Captures by reference, including path, headers and req, so it may be called only while
  // PostStream is running.
  const RequestBuilder build = [&]() -> errs::Result<httpclient::Request> {
    httpclient::Request r;
    r.method = "POST";
    r.url = base_url_ + std::string(path);
    r.headers.Set("content-type", "application/json");
    for (const auto& [name, value] : headers) r.headers.Set(name, value);
    r.headers.Set("accept", "text/event-stream");
    SetSessionHeaders(r.headers, &req);
    r.shared_body = shared_body;
    return r;
  };
  return OpenStream(ctx, *http_, op, build, retry_, std::move(decode), std::move(end));
}

}  // namespace pelmo::providers::common
