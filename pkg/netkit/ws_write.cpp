// The writer of a websocket connection: the queued frames go out one at a
// time, on the strand. Apart from the rest of WsConn so that no one file
// instantiates all of Beast's websocket operations.
#include "pkg/netkit/ws_conn.h"

namespace pelmo::netkit::internal {

void WsConn::WriteNext() {
  if (out_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Outgoing& out = out_.front();
  auto done = [self = shared_from_this()](beast::error_code ec, auto&&...) {
    Outgoing finished = std::move(self->out_.front());
    self->out_.pop_front();
    if (finished.done) finished.done->Complete(ec);
    // A finished close handshake leaves nothing to do on the socket.
    if (finished.kind == Outgoing::Kind::kClose) self->DropOnStrand("connection closed");
    self->WriteNext();
  };
  switch (out.kind) {
    case Outgoing::Kind::kText:
    case Outgoing::Kind::kBinary:
      ws_.text(out.kind == Outgoing::Kind::kText);
      ws_.async_write(asio::buffer(out.data), std::move(done));
      break;
    case Outgoing::Kind::kPing:
      ws_.async_ping({}, std::move(done));
      break;
    case Outgoing::Kind::kClose:
      if (!ws_.is_open()) {
        // The stream ended while the close waited its turn (a close frame
        // from the peer, a failed read); sending one now is not allowed.
        asio::post(ws_.get_executor(), [done = std::move(done)]() mutable { done(beast::error_code()); });
      } else {
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                        std::move(done));
      }
      break;
  }
}

}  // namespace pelmo::netkit::internal
