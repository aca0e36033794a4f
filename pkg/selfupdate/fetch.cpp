/*
 * Opens an update address and walks its redirects in a loop. OpenChecked checks the current
 * address, sends one request with the client's own redirects off, and hands the response back
 * unless it redirects; otherwise ResolveLocation turns the Location header into the next address,
 * with the one just fetched as base.
 */
#include "pkg/selfupdate/fetch.h"

#include "pkg/selfupdate/manifest.h"

namespace pelmo::selfupdate::detail {

std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  // The colon is kept: "//cdn/p" on an https base gives "https:" + "//cdn/p".
  if (location.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
  const size_t path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (!location.empty() && location.front() == '/') return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

errs::Result<std::unique_ptr<httpclient::ResponseStream>> OpenChecked(const kit::Context& ctx, const std::string& url,
                                                                      std::chrono::milliseconds total,
                                                                      int64_t max_bytes) {
  static const httpclient::Client client;
  const auto deadline = std::chrono::steady_clock::now() + total;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    if (auto ok = CheckAddress(at); !ok) return errs::Fail(ok.error());
    httpclient::Request req;
    req.url = at;
    req.max_redirects = 0;
    req.max_response_bytes = max_bytes;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All hops share one deadline, so a chain of slow redirects cannot stretch the total; a spent
    // deadline still yields a positive timeout.
    req.total_timeout = std::max(left, std::chrono::milliseconds(1));
    auto stream = client.Open(ctx, req);
    if (!stream) return stream;
    const int status = (*stream)->status();
    const std::string location = (*stream)->headers().Get("Location");
    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    if (!redirect || location.empty()) return stream;
    // hop counts from 0, so five redirects are followed and a sixth is an error.
    if (hop >= kMaxRedirects) return errs::Fail(errs::Error::Of(httpclient::kTooManyRedirects));
    at = ResolveLocation(at, location);
  }
}

}  // namespace pelmo::selfupdate::detail
