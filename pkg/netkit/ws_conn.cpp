// The connection behind WebSocket: the read-ahead, the write queue, pings
// and the closing handshake, all on the connection's strand. The opening
// handshake is in ws_accept.cpp and ws_handshake.cpp, the writer in
// ws_write.cpp and the public classes in websocket.cpp,
// so that no one file instantiates all of Beast's websocket operations.
#include "pkg/netkit/ws_conn.h"

#include <algorithm>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <fmt/format.h>

namespace pelmo::netkit {

namespace internal {

namespace {

errs::Error Closed(std::string_view what) {
  return errs::Error::Wrap(fmt::format("websocket: {}", what), errs::Error::Of(kConnectionClosed));
}

// A close frame carries at most 123 bytes of reason; cut at a character
// boundary so the peer still gets valid UTF-8.
std::string CutReason(std::string_view reason) {
  if (reason.size() <= 123) return std::string(reason);
  size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

}  // namespace

WsConn::WsConn(tcp::socket socket, WebSocketOptions options, std::string remote)
    : ws_(std::move(socket)),
      opts_(options),
      remote_(std::move(remote)),
      ping_timer_(ws_.get_executor()),
      close_timer_(ws_.get_executor()) {
  // The size limit is ours (see OnRead): Beast's own ends the connection
  // with the peer's data unread, and the reset that follows can destroy our
  // close frame before the peer reads it.
  ws_.read_message_max(0);
  // Messages go out in pieces (a frame header, fragments of a long message),
  // and with Nagle's algorithm a piece that follows an unacknowledged one
  // waits for the peer's delayed ACK: 40 ms per request/reply exchange.
  beast::error_code nodelay_ec;
  ws_.next_layer().set_option(tcp::no_delay(true), nodelay_ec);
  // Runs on the strand, inside a read.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    ping_unanswered_ = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++pongs_;
    }
    cv_.notify_all();
  });
}

void WsConn::Start() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    self->ReadNext();
    self->ArmPing();
  });
}

void WsConn::ReadNext() {
  reader_paused_ = false;
  // Never more than one byte past the limit, so an oversized message is
  // known as such without being held in memory.
  const std::size_t limit = opts_.read_limit;
  const std::size_t room = limit == 0 ? 0 : limit + 1 - std::min(buffer_.size(), limit);
  ws_.async_read_some(buffer_, room, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void WsConn::OnRead(beast::error_code ec) {
  if (ec) {
    errs::Error err = ReadError(ec);
    DropOnStrand("connection closed");
    {
      std::lock_guard<std::mutex> lock(mu_);
      read_error_ = std::move(err);
    }
    cv_.notify_all();
    return;
  }
  if (opts_.read_limit > 0 && buffer_.size() > opts_.read_limit) {
    RefuseTooBig();
    return;
  }
  if (!ws_.is_message_done()) {
    ReadNext();
    return;
  }
  Message msg;
  msg.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
  msg.data = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // The next read starts when Read takes this message.
  reader_paused_ = true;
  paused_since_ping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_ = std::move(msg);
  }
  cv_.notify_all();
}

// Closes with 1009 the way RFC 6455 wants it: the close frame goes out, the
// rest of the message and whatever follows are read and discarded until the
// peer's own close frame arrives (Beast's close does that while no read of
// ours runs), and only then the connection ends.
void WsConn::RefuseTooBig() {
  buffer_.consume(buffer_.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    read_error_ = Closed(fmt::format("message longer than {} bytes; closed with status {}", opts_.read_limit,
                                     CloseCode::kMessageTooBig));
  }
  cv_.notify_all();
  open_ = false;
  Enqueue(Outgoing{Outgoing::Kind::kClose, "message too big", CloseCode::kMessageTooBig, nullptr});
  close_timer_.expires_after(opts_.close_timeout);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->DropOnStrand("connection closed");
  });
}

errs::Error WsConn::ReadError(beast::error_code ec) {
  // A close frame may have come in before the connection broke (our answer
  // to it failing, say); it still tells why the peer left.
  if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
    const auto& reason = ws_.reason();
    CloseStatus status;
    // A close frame without a status code stands for 1005 (RFC 6455 7.1.5).
    status.code = reason.code == websocket::close_code::none ? CloseCode::kNoStatus : reason.code;
    status.reason = std::string(reason.reason.data(), reason.reason.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      peer_close_ = status;
    }
    return Closed(status.reason.empty()
                      ? fmt::format("peer closed the connection with status {}", status.code)
                      : fmt::format("peer closed the connection with status {} ({})", status.code,
                                    status.reason));
  }
  if (dropped_) return Closed(drop_reason_);
  return Closed("read: " + ec.message());
}

void WsConn::Enqueue(Outgoing out) {
  if (dropped_ || close_sent_ || !ws_.is_open()) {
    if (out.done) out.done->Complete(websocket::error::closed);
    return;
  }
  if (out.kind == Outgoing::Kind::kClose) close_sent_ = true;
  out_.push_back(std::move(out));
  if (!writing_) WriteNext();
}

void WsConn::ArmPing() {
  if (opts_.ping_interval.count() <= 0 || dropped_) return;
  ping_timer_.expires_after(opts_.ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->OnPingTick();
  });
}

void WsConn::OnPingTick() {
  if (dropped_ || !ws_.is_open()) return;
  // While a read message waits for Read no pong can be seen, so only an
  // interval spent reading counts against the peer.
  if (ping_unanswered_ && !paused_since_ping_) {
    DropOnStrand("peer did not answer a ping");
    return;
  }
  ping_unanswered_ = true;
  paused_since_ping_ = reader_paused_;
  Enqueue(Outgoing{Outgoing::Kind::kPing, {}, 0, nullptr});
  ArmPing();
}

void WsConn::Drop(std::string why) {
  open_ = false;
  asio::post(ws_.get_executor(), [self = shared_from_this(), why = std::move(why)] { self->DropOnStrand(why); });
}

void WsConn::DropOnStrand(const std::string& why) {
  open_ = false;
  if (dropped_) return;
  dropped_ = true;
  drop_reason_ = why;
  ping_timer_.cancel();
  close_timer_.cancel();
  beast::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
}

errs::Result<Message> WsConn::Read(const kit::Context& ctx) {
  std::lock_guard<std::mutex> one_reader(read_mu_);
  const Clock::time_point deadline = DeadlineAfter(opts_.read_timeout);
  auto wake = kit::WakeOnDone(ctx, sync_);
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return inbox_.has_value() || read_error_.has_value() || ctx.Done(); };
  bool in_time = true;
  if (deadline == kNoDeadline) {
    cv_.wait(lock, ready);
  } else {
    in_time = cv_.wait_until(lock, deadline, ready);
  }
  if (inbox_) {
    Message msg = std::move(*inbox_);
    inbox_.reset();
    lock.unlock();
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
    return msg;
  }
  if (read_error_) return errs::Fail(*read_error_);
  lock.unlock();
  if (in_time) {
    Drop("read canceled");
    return errs::Fail(errs::Error::Wrap("websocket: read", ctx.Err().value_or(errs::Error::Of(errs::kCanceled))));
  }
  Drop("read deadline passed");
  return errs::Fail(errs::Error::Wrap("websocket: read", errs::Error::Of(errs::kDeadlineExceeded)));
}

errs::Status WsConn::Write(const kit::Context& ctx, Outgoing out, Clock::time_point deadline) {
  if (auto err = ctx.Err()) return errs::Fail(errs::Error::Wrap("websocket: write", *err));
  if (!open_) return errs::Fail(Closed("connection closed"));
  auto waiter = std::make_shared<Waiter>();
  out.done = waiter;
  asio::post(ws_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
    self->Enqueue(std::move(out));
  });
  const auto outcome = waiter->Wait(ctx, deadline);
  if (outcome != Waiter::Outcome::kCompleted) {
    // The frame may be half sent; the stream cannot carry on after it.
    Drop(outcome == Waiter::Outcome::kDeadline ? "write deadline passed" : "write canceled");
    return errs::Fail(errs::Error::Wrap(
        "websocket: write", outcome == Waiter::Outcome::kDeadline ? errs::Error::Of(errs::kDeadlineExceeded)
                                                                   : ctx.Err().value_or(errs::Error::Of(errs::kCanceled))));
  }
  if (auto ec = waiter->ec()) {
    if (ec == websocket::error::closed) return errs::Fail(Closed("connection closed"));
    return errs::Fail(Closed("write: " + ec.message()));
  }
  return {};
}

errs::Status WsConn::Send(const kit::Context& ctx, MessageType type, std::string_view data) {
  Outgoing out{type == MessageType::kText ? Outgoing::Kind::kText : Outgoing::Kind::kBinary,
               std::string(data), 0, nullptr};
  return Write(ctx, std::move(out), DeadlineAfter(opts_.write_timeout));
}

errs::Status WsConn::Ping(const kit::Context& ctx) {
  const Clock::time_point deadline = DeadlineAfter(opts_.write_timeout);
  uint64_t before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = pongs_;
  }
  if (auto st = Write(ctx, Outgoing{Outgoing::Kind::kPing, {}, 0, nullptr}, deadline); !st) return st;
  auto wake = kit::WakeOnDone(ctx, sync_);
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return pongs_ > before || read_error_.has_value() || ctx.Done(); };
  bool in_time = true;
  if (deadline == kNoDeadline) {
    cv_.wait(lock, ready);
  } else {
    in_time = cv_.wait_until(lock, deadline, ready);
  }
  if (pongs_ > before) return {};
  if (read_error_) return errs::Fail(*read_error_);
  return errs::Fail(errs::Error::Wrap(
      "websocket: ping", in_time ? ctx.Err().value_or(errs::Error::Of(errs::kCanceled))
                                 : errs::Error::Of(errs::kDeadlineExceeded)));
}

std::shared_ptr<Waiter> WsConn::StartClose(int code, std::string_view reason) {
  if (!open_.exchange(false)) return nullptr;
  auto waiter = std::make_shared<Waiter>();
  Outgoing out{Outgoing::Kind::kClose, CutReason(reason), code, waiter};
  asio::post(ws_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
    self->Enqueue(std::move(out));
  });
  return waiter;
}

void WsConn::Close(int code, std::string_view reason) {
  if (auto waiter = StartClose(code, reason)) {
    // The close completes once the peer has answered and gone.
    waiter->Wait(kit::Context(), DeadlineAfter(opts_.close_timeout));
  }
  Drop("connection closed");
}

std::optional<CloseStatus> WsConn::PeerClose() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_close_;
}

}  // namespace internal

}  // namespace pelmo::netkit
