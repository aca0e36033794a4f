#include "pkg/llm/providers/common/http.h"

#include "pkg/textutil/quote.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::providers::common {

namespace {

constexpr size_t kMinSecretBytes = 4;

errs::Kind KindOfStatus(int status, std::string_view body) {
  if (status == 400) {
    const std::string lower = textutil::ToLowerASCII(body);
    if (lower.find("context") != std::string::npos && lower.find("long") != std::string::npos) {
      return errs::Kind::kContextTooLong;
    }
    return errs::Kind::kInvalidInput;
  }
  if (status == 401 || status == 403) return errs::Kind::kAuth;
  if (status == 429) return errs::Kind::kRateLimit;
  if (status < 500) return errs::Kind::kProtocol;
  return errs::Kind::kNetwork;
}

}  // namespace

std::shared_ptr<httpclient::Client> NewHTTPClient(int64_t timeout_seconds) {
  if (timeout_seconds <= 0) timeout_seconds = kDefaultTimeoutSeconds;
  httpclient::ClientOptions options;
  options.total_timeout = std::chrono::seconds(timeout_seconds);
  // A long reply is not an error: the total time-out bounds it.
  options.max_response_bytes = 0;
  options.max_error_body_bytes = kErrorBodyBytes;
  return std::make_shared<httpclient::Client>(std::move(options));
}

std::string Redact(std::string text, std::span<const std::string> secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "[redacted]");
      pos += std::string_view("[redacted]").size();
    }
  }
  return text;
}

errs::Error ClassifyHTTPError(std::string_view op, int status, std::string_view body,
                              std::span<const std::string> secrets) {
  if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
  std::string text = Redact(textutil::ToValidUTF8(textutil::TrimSpace(body), "\uFFFD"), secrets);
  const errs::Kind kind = KindOfStatus(status, text);
  return errs::Error::New(kind, std::string(op), fmt::format("{}: status={} body={}", op, status, text));
}

errs::Error ClassifyHTTPError(std::string_view op, httpclient::ResponseStream& response,
                              std::span<const std::string> secrets) {
  auto body = response.ReadUpTo(kErrorBodyBytes);
  return ClassifyHTTPError(op, response.status(), body ? std::string_view(*body) : std::string_view(), secrets);
}

errs::Result<std::string> EndpointBase(const config::ProviderConfig& cfg, std::string_view default_base,
                                       std::string_view op) {
  std::string base = cfg.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = std::string(default_base);
  if (cfg.api_key.empty()) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, std::string(op),
                                       fmt::format("provider {}: api_key required", textutil::Quote(cfg.name))));
  }
  return base;
}

}  // namespace pelmo::providers::common
