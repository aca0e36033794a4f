/*
 * Builds the connection state the vendor providers share and carries their exchanges. Make checks
 * the key and derives two clients from one set of options, one for the API and one for result
 * files. Authorized and PostJSON build requests for the first, which go out through Send; Get
 * takes a bare address and uses the second. Both end in SendOn, which decides by status how much
 * of the body is read.
 */
#include "pkg/llm/media/vendor_http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "pkg/httpclient/address.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::media::internal {

errs::Result<VendorClient> VendorClient::Make(std::string_view vendor, const ProviderCfg& cfg,
                                              std::string_view public_endpoint, int64_t default_seconds) {
  if (Blank(cfg.api_key)) return errs::Fail(std::string(vendor) + ": api_key required");
  VendorClient c;
  c.api_key = cfg.api_key;
  c.base_url = cfg.base_url;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  // Tested after the slashes are stripped, so a base of "/" also becomes the public endpoint.
  if (c.base_url.empty()) c.base_url = std::string(public_endpoint);
  httpclient::ClientOptions opts;
  opts.total_timeout = std::chrono::seconds(cfg.timeout_seconds > 0 ? cfg.timeout_seconds : default_seconds);
  // A vendor answer or a result file larger than this is refused rather
  // than held: nothing a media vendor sends legitimately comes near it.
  opts.max_response_bytes = kMaxMediaBody;
  // Result addresses are pre-signed object-store links; a redirect or two
  // is how such stores answer.
  opts.max_redirects = 5;
  c.http = std::make_shared<httpclient::Client>(opts);
  // Set once the API client has been built, so the filter applies to downloads alone and the
  // configured base may be a private address.
  opts.address_filter = httpclient::PublicAddressesOr(c.base_url);
  c.downloads = std::make_shared<httpclient::Client>(std::move(opts));
  return c;
}

httpclient::Request VendorClient::Authorized(std::string method, std::string_view path) const {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = base_url + std::string(path);
  r.headers.Set("Authorization", "Bearer " + api_key);
  return r;
}

httpclient::Request VendorClient::PostJSON(std::string_view path, std::string body) const {
  httpclient::Request r = Authorized("POST", path);
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string VendorClient::Quote(std::string_view body) const {
  std::string text(body);
  // A vendor that rejects a key may echo it back; the error text reaches
  // logs and the model, so the key never travels with it.
  const std::string_view key = textutil::TrimSpace(api_key);
  // The length test also keeps an empty key out of find, which would match at every position and
  // never let the loop end.
  if (key.size() >= 4) {
    // The search goes on 10 bytes later, the length of "[redacted]", so a key that occurs inside
    // that marker, such as "redacted", is not replaced again without end.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 10)) {
      text.replace(at, key.size(), "[redacted]");
    }
  }
  // Cut last: cutting first could split a key at the limit and leave a piece that the search above
  // does not match.
  return TruncateBody(text);
}

namespace {

errs::Result<httpclient::Response> SendOn(const kit::Context& ctx, const httpclient::Client& http,
                                          const httpclient::Request& req) {
  constexpr size_t kErrorBodyBytes = 64 << 10;
  auto stream = http.Open(ctx, req);
  if (!stream) return errs::Fail(stream.error());
  httpclient::ResponseStream& s = **stream;
  httpclient::Response resp;
  resp.status = s.status();
  resp.headers = s.headers();
  resp.url = s.url();
  if (!Is2xx(resp.status)) {
    auto body = s.ReadUpTo(kErrorBodyBytes);
    if (!body) return errs::Fail(body.error());
    resp.body = std::move(*body);
    return resp;
  }
  const long long announced = std::atoll(resp.headers.Get("Content-Length").c_str());
  // The length is the sender's word, so memory is set aside only up to the cap; text that is not a
  // number gives 0 and the body simply grows.
  if (announced > 0 && announced <= kMaxMediaBody) resp.body.reserve(static_cast<size_t>(announced));
  for (;;) {
    auto chunk = s.Next();
    if (!chunk) return errs::Fail(chunk.error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) return resp;
    resp.body.append(*chunk);
  }
}

}  // namespace

errs::Result<httpclient::Response> Send(const kit::Context& ctx, const VendorClient& c,
                                        const httpclient::Request& req) {
  return SendOn(ctx, *c.http, req);
}

errs::Result<Download> Get(const kit::Context& ctx, const VendorClient& c, const std::string& url) {
  httpclient::Request r;
  r.method = "GET";
  r.url = url;
  auto resp = SendOn(ctx, *c.downloads, r);
  if (!resp) return errs::Fail(resp.error());
  return Download{resp->status, std::move(resp->body)};
}

std::string OrDefault(std::string_view value, std::string_view fallback) {
  std::string_view t = textutil::TrimSpace(value);
  return std::string(t.empty() ? fallback : t);
}

std::string LowerTrim(std::string_view value) {
  std::string out(textutil::TrimSpace(value));
  // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool Blank(std::string_view value) { return textutil::TrimSpace(value).empty(); }
bool Is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace pelmo::media::internal
