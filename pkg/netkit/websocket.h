// Websocket connections, server side (handed to a route's handler) and
// client side (WebSocketClient::Dial), with one interface for both.
//
// Every blocking call takes a context; the connection's options add their
// own time limits (read_timeout, write_timeout). A read or a write that runs
// out of time, or whose context ends, drops the connection: a message cannot
// be abandoned half-way and the stream still be used. So every failed Read
// or Send leaves the connection closed, except a call whose context had
// already ended when it began.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::netkit {

namespace internal {
class WsConn;
}

// Is(err, kConnectionClosed) holds for the failures of a connection that has
// ended: closed by the peer, by us, on a protocol error or a broken network.
inline constexpr errs::Sentinel kConnectionClosed{"connection closed"};

// The close status codes of RFC 6455 that this system sends or checks.
struct CloseCode {
  static constexpr int kNormal = 1000;
  static constexpr int kGoingAway = 1001;
  static constexpr int kProtocolError = 1002;
  static constexpr int kNoStatus = 1005;
  static constexpr int kAbnormal = 1006;
  static constexpr int kPolicyViolation = 1008;
  static constexpr int kMessageTooBig = 1009;
  static constexpr int kInternalError = 1011;
};

struct CloseStatus {
  int code = 0;
  std::string reason;
};

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

struct WebSocketOptions {
  // The longest message read; a longer one closes the connection with 1009
  // ("message too big") and fails the read. Zero: no limit.
  std::size_t read_limit = 32768;
  // How long a Read waits for the next data message (pings and pongs do not
  // count); zero: no limit of its own.
  std::chrono::milliseconds read_timeout{0};
  // How long a Send or Ping may take, counted from its call.
  std::chrono::milliseconds write_timeout{10000};
  // When above zero, a ping is sent at this interval, and a peer that has not
  // answered one ping by the time the next is due is dropped.
  std::chrono::milliseconds ping_interval{0};
  // The opening handshake (dial and HTTP upgrade).
  std::chrono::milliseconds handshake_timeout{5000};
  // How long Close waits for the peer to answer the close frame.
  std::chrono::milliseconds close_timeout{3000};
  // Client side only: extra fields of the opening handshake's request
  // (credentials, say), as name and value.
  std::vector<std::pair<std::string, std::string>> handshake_headers;
  // Client side only: called with the connected socket's descriptor before
  // anything is written to it (the handshake may carry credentials, which
  // must reach nobody but the intended peer). An error ends the dial with
  // "verify <host:port>: <error>".
  std::function<errs::Status(int fd)> verify_peer;
};

// One websocket connection. Safe for concurrent use: any number of threads
// may send at once (messages go out whole, one after another, in the order
// their Send calls began), while one thread at a time reads.
//
// Incoming messages are read ahead one at a time, so pings are answered and
// close frames noticed while no Read is waiting; a peer that sends faster
// than Read is called waits for us.
class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<internal::WsConn> conn);
  // Closes with status 1000 when still open (waiting up to close_timeout).
  // REQUIRES: no call on it is in progress on another thread (Close first,
  // which ends a Read elsewhere, and join the reader).
  virtual ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message. Fails with kConnectionClosed once the
  // connection has ended, with the context's error when ctx ends first, and
  // with errs::kDeadlineExceeded when read_timeout passes first (the last two
  // drop the connection). Concurrent calls wait for each other.
  errs::Result<Message> Read(const kit::Context& ctx);

  // Sends one message and waits until it has gone out.
  errs::Status SendText(const kit::Context& ctx, std::string_view text);
  errs::Status SendBinary(const kit::Context& ctx, std::string_view data);

  // Sends a ping and waits for its pong. A time-out here leaves the
  // connection open. Pongs are seen only while the read-ahead runs (no read
  // message is waiting for Read).
  errs::Status Ping(const kit::Context& ctx);

  // Sends a close frame (after the messages already queued), waits up to
  // close_timeout for the peer's answer, and drops the connection. Does
  // nothing when the connection has already ended. The reason is cut to the
  // 123 bytes a close frame can carry.
  void Close(int code = CloseCode::kNormal, std::string_view reason = {});

  // False once the connection has ended or Close was called.
  bool IsOpen() const;
  // The close frame the peer sent, once one arrived.
  std::optional<CloseStatus> PeerClose() const;
  // The peer's address: "127.0.0.1:40312".
  std::string RemoteAddress() const;

 protected:
  // Ends the connection and lets go of it (the subclass's destructor needs it
  // gone before its I/O thread is).
  void Release();

 private:
  std::shared_ptr<internal::WsConn> conn_;
};

// The client side: a connection dialled to a websocket server, with a small
// I/O thread of its own.
class WebSocketClient final : public WebSocket {
 public:
  // Dials "ws://host:port/path" (plain ws only) and completes the opening
  // handshake within options.handshake_timeout and ctx. No Origin header is
  // sent. Errors are records of kind network ("websocket dial" operation),
  // or the context's error when ctx ended; a server that refuses the upgrade
  // gives "... handshake refused with HTTP <status>".
  static errs::Result<std::unique_ptr<WebSocketClient>> Dial(const kit::Context& ctx,
                                                             std::string_view url,
                                                             WebSocketOptions options = {});
  ~WebSocketClient() override;

  struct IoThread;
  WebSocketClient(std::shared_ptr<internal::WsConn> conn, std::unique_ptr<IoThread> io);

 private:
  std::unique_ptr<IoThread> io_;
};

}  // namespace pelmo::netkit
