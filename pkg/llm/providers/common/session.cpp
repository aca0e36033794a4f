/*
 * Puts a dotted tag, built from whichever parts the request has, beside the bare session id: kind
 * "main", session "abc" and sub id "s1" give "main.abc.s1".
 */
#include "pkg/llm/providers/common/session.h"

namespace pelmo::providers::common {

void SetSessionHeaders(httpclient::Headers& headers, const llm::ChatRequest* req) {
  if (req == nullptr || req->session_id.empty()) return;
  std::string tag;
  if (!req->call_kind.empty()) {
    tag += req->call_kind;
    tag += '.';
  }
  tag += req->session_id;
  if (!req->sub_id.empty()) {
    tag += '.';
    tag += req->sub_id;
  }
  headers.Set(kHeaderPelmoSession, tag);
  headers.Set(kHeaderSession, req->session_id);
}

}  // namespace pelmo::providers::common
