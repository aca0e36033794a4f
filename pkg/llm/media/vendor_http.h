// What the media vendors share: one HTTP client per provider, the bearer
// request, capped downloads and error bodies fit to quote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"
#include "pkg/llm/media/media.h"

namespace pelmo::media::internal {

// The connection part of every vendor provider. Immutable after Make.
struct VendorClient {
  // The vendor's API at base_url, the address the user chose.
  std::shared_ptr<httpclient::Client> http;
  // The result files an answer names: any address a vendor (or whoever
  // answers in its name) writes there, so only public peers on every
  // redirect hop, besides base_url's own address and port.
  std::shared_ptr<httpclient::Client> downloads;
  std::string api_key;   // untrimmed, as configured
  std::string base_url;  // no trailing "/"

  // "<vendor>: api_key required" for a blank key; an empty base URL becomes
  // public_endpoint. The time-out is cfg.timeout_seconds, or default_seconds
  // when that is not positive; it bounds each exchange separately.
  static errs::Result<VendorClient> Make(std::string_view vendor, const ProviderCfg& cfg,
                                         std::string_view public_endpoint, int64_t default_seconds);

  // A request to base_url + path with the bearer header.
  httpclient::Request Authorized(std::string method, std::string_view path) const;
  // The same with a JSON body.
  httpclient::Request PostJSON(std::string_view path, std::string body) const;

  // The vendor body quoted in an error: the key blanked out, then cut to
  // 400 bytes (TruncateBody).
  std::string Quote(std::string_view body) const;
};

// What a GET of a vendor's result address gave.
struct Download {
  int status = 0;
  std::string body;
};

// Sends the request through the provider's client and reads the answer: a
// 2xx body whole (room for it taken once when its length is announced, so a
// large image is never copied while it grows), another status's body only up
// to 64 KiB, enough to quote. The error is the transport's.
errs::Result<httpclient::Response> Send(const kit::Context& ctx, const VendorClient& c,
                                        const httpclient::Request& req);

// A GET without the authorization header, through the provider's download
// client (capped at kMaxMediaBody). The error is the transport's; an address
// the policy refuses fails with httpclient::kAddressRefused.
errs::Result<Download> Get(const kit::Context& ctx, const VendorClient& c, const std::string& url);

// The trimmed text, or fallback when it is blank.
std::string OrDefault(std::string_view value, std::string_view fallback);
// Trimmed and lower-cased.
std::string LowerTrim(std::string_view value);
bool Blank(std::string_view value);
bool Is2xx(int status);

}  // namespace pelmo::media::internal
