// The server's half of the opening websocket handshake. Apart from the
// client's half (ws_handshake.cpp): each instantiates its own HTTP reading
// and writing, and together they made one slow file.
#include "pkg/netkit/ws_conn.h"

namespace pelmo::netkit::internal {

errs::Status WsConn::Accept(const http::request<http::string_body>& req) {
  auto self = shared_from_this();
  auto r = Await(
      ws_.get_executor(), [this, &req](auto handler) { ws_.async_accept(req, std::move(handler)); },
      kit::Context(), DeadlineAfter(opts_.handshake_timeout), [self] { self->Drop(); });
  if (r.outcome != Waiter::Outcome::kCompleted) return errs::Fail("handshake timed out");
  if (r.ec) return errs::Fail(r.ec.message());
  return {};
}

}  // namespace pelmo::netkit::internal
