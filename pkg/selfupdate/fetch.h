// Opening an update address: the manifest and the package both go through
// here, so the address policy (CheckAddress) holds for every hop. Redirects
// are followed here rather than by the HTTP client, so a hop the policy
// refuses is never connected to. Internal to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errs/errs.h"
#include "pkg/httpclient/client.h"
#include "pkg/kit/context.h"

namespace pelmo::selfupdate::detail {

// At most this many redirects are followed.
inline constexpr int kMaxRedirects = 5;

// GETs url (after CheckAddress) within total, following up to kMaxRedirects
// redirects whose targets pass CheckAddress too. Gives the final response,
// whatever its status; its body reads stop with kResponseTooLarge past
// max_bytes. Errors: the policy's refusal as it is, a transport failure as
// the client gives it, "too many redirects".
errs::Result<std::unique_ptr<httpclient::ResponseStream>> OpenChecked(const kit::Context& ctx, const std::string& url,
                                                                      std::chrono::milliseconds total,
                                                                      int64_t max_bytes);

// Location resolved against base: an absolute address as it is, "//host/p"
// with base's scheme, "/p" on base's origin, anything else beside base's
// last path element.
std::string ResolveLocation(const std::string& base, const std::string& location);

}  // namespace pelmo::selfupdate::detail
