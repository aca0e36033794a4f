// The client's half of the opening websocket handshake.
#include "pkg/netkit/ws_conn.h"

#include <fmt/format.h>

namespace pelmo::netkit::internal {

errs::Status WsConn::Handshake(const kit::Context& ctx, const std::string& host,
                               const std::string& target) {
  // The abort callback handed to Await holds this reference, so Drop has a live connection to act
  // on whenever it runs.
  auto self = shared_from_this();
  websocket::response_type res;
  if (!opts_.handshake_headers.empty()) {
    // Since set replaces a field of the same name, a header listed twice goes out once, with its
    // last value.
    ws_.set_option(websocket::stream_base::decorator([fields = opts_.handshake_headers](websocket::request_type& req) {
      for (const auto& [name, value] : fields) req.set(name, value);
    }));
  }
  auto r = Await(
      ws_.get_executor(),
      [this, &res, &host, &target](auto handler) {
        ws_.async_handshake(res, host, target, std::move(handler));
      },
      ctx, DeadlineAfter(opts_.handshake_timeout), [self] { self->Drop(); });
  // The outcome is looked at before r.ec, so a cancelled or late handshake is reported as such and
  // not as a socket error.
  if (r.outcome == Waiter::Outcome::kCanceled) return errs::Fail(*ctx.Err());
  if (r.outcome == Waiter::Outcome::kDeadline) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kNetwork, "websocket dial",
                                        errs::Error::Of(errs::kDeadlineExceeded), "handshake with " + host));
  }
  // Beast gives this error when the server's answer is not a 101; res holds that answer, so a 403
  // reads "handshake refused with HTTP 403".
  if (r.ec == websocket::error::upgrade_declined) {
    return errs::Fail(errs::Error::New(
        errs::Kind::kNetwork, "websocket dial",
        fmt::format("handshake refused with HTTP {}", static_cast<int>(res.result_int()))));
  }
  if (r.ec) {
    return errs::Fail(
        errs::Error::New(errs::Kind::kNetwork, "websocket dial", "handshake: " + r.ec.message()));
  }
  return {};
}

}  // namespace pelmo::netkit::internal
