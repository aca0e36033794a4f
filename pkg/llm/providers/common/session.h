// The request headers that tag a model call with the conversation it belongs
// to, so that a gateway can group (and cache) the calls of one session.
#pragma once

#include "pkg/httpclient/headers.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::common {

inline constexpr char kHeaderPelmoSession[] = "X-Pelmo-Session-Id";
inline constexpr char kHeaderSession[] = "X-Session-Id";

// With a session id, sets kHeaderPelmoSession to the tag
// "[<call kind>.]<session id>[.<sub id>]" and kHeaderSession to the bare
// session id, each replacing an earlier value. Without a request or a session
// id nothing is set.
void SetSessionHeaders(httpclient::Headers& headers, const llm::ChatRequest* req);

}  // namespace pelmo::providers::common
