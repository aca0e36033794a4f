// What the HTTP chat providers share about one exchange with a vendor: the
// HTTP client they send through and the mapping of a failed response to an
// error kind.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/llm/providers/common/retry.h"

namespace pelmo::providers::common {

// The total time-out of a provider entry that sets none (or a value <= 0).
inline constexpr int64_t kDefaultTimeoutSeconds = 600;
// Of a failed response only this much body is read into its error.
inline constexpr size_t kErrorBodyBytes = 4096;

// An HTTP client whose total time-out is timeout_seconds (kDefaultTimeoutSeconds
// when <= 0). The time-out covers the whole exchange, reading of a streamed
// reply included; streamed bodies have no size limit otherwise (a reply is
// consumed as it arrives, and the time-out bounds it). Safe for concurrent use.
std::shared_ptr<httpclient::Client> NewHTTPClient(int64_t timeout_seconds);

// The error of a response whose status is outside 200-299, from its status
// and (at most kErrorBodyBytes of) its body:
//   message "<op>: status=<status> body=<body trimmed of white space>"
//   kind    400: context_too_long when the lower-cased body holds both
//                "context" and "long", else invalid_input
//           401, 403: auth; 429: rate_limit; other < 500: protocol;
//           >= 500: network
// The op is the error's op. Every occurrence of a secret (an API key the
// vendor may echo) is replaced by "[redacted]", and invalid UTF-8 by U+FFFD.
errs::Error ClassifyHTTPError(std::string_view op, int status, std::string_view body,
                              std::span<const std::string> secrets = {});

// The same for an open response: reads at most kErrorBodyBytes of its body
// (nothing more, and it does not close it). A body that cannot be read counts
// as empty.
errs::Error ClassifyHTTPError(std::string_view op, httpclient::ResponseStream& response,
                              std::span<const std::string> secrets = {});

// The endpoint a provider entry sends to: its base_url without trailing
// slashes, or default_base when it gives none. An entry without api_key is a
// config error of op "<op>" ("provider %q: api_key required").
errs::Result<std::string> EndpointBase(const config::ProviderConfig& cfg, std::string_view default_base,
                                       std::string_view op);

// A provider client made from its entry: C is built from (name, api_key,
// EndpointBase(cfg, default_base, op), timeout_seconds, retry).
template <typename C>
errs::Result<std::shared_ptr<C>> NewFromConfig(config::ProviderConfig cfg, std::string_view default_base,
                                              std::string_view op, RetryOptions retry) {
  auto base = EndpointBase(cfg, default_base, op);
  if (!base) return errs::Fail(std::move(base.error()));
  return std::make_shared<C>(std::move(cfg.name), std::move(cfg.api_key), std::move(*base), cfg.timeout_seconds,
                             std::move(retry));
}

// text with each secret of at least 4 bytes replaced by "[redacted]".
std::string Redact(std::string text, std::span<const std::string> secrets);

}  // namespace pelmo::providers::common
