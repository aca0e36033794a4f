// Internal to netkit: the state of one websocket connection behind the
// public WebSocket handle. Everything that touches the stream runs on its
// strand; callers block in the public methods.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/kit/wait_state.h"
#include "pkg/netkit/asio_bridge.h"
#include "pkg/netkit/websocket.h"

namespace pelmo::netkit::internal {

namespace http = beast::http;
namespace websocket = beast::websocket;

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // REQUIRES: the socket's executor is a strand.
  WsConn(tcp::socket socket, WebSocketOptions options, std::string remote);

  // The server's half of the opening handshake, answering req.
  errs::Status Accept(const http::request<http::string_body>& req);
  // The client's half: asks host for target.
  errs::Status Handshake(const kit::Context& ctx, const std::string& host, const std::string& target);
  // Starts the read-ahead and the pings; call once after the handshake.
  void Start();

  errs::Result<Message> Read(const kit::Context& ctx);
  errs::Status Send(const kit::Context& ctx, MessageType type, std::string_view data);
  errs::Status Ping(const kit::Context& ctx);
  void Close(int code, std::string_view reason);
  // Queues a close frame without waiting for anything; sends fail from now on.
  // Returns what Close waits for, or null when the connection had ended.
  std::shared_ptr<Waiter> StartClose(int code, std::string_view reason);
  // Closes the socket without a close frame; why becomes the text of later
  // read errors. Safe from any thread.
  void Drop(std::string why = "connection dropped");

  bool IsOpen() const { return open_.load(); }
  std::optional<CloseStatus> PeerClose() const;
  const std::string& remote() const { return remote_; }

 private:
  struct Outgoing {
    enum class Kind { kText, kBinary, kPing, kClose } kind;
    std::string data;
    int code = 0;
    std::shared_ptr<Waiter> done;  // may be null (our own pings)
  };

  // Strand only.
  void ReadNext();
  void OnRead(beast::error_code ec);
  void RefuseTooBig();
  void Enqueue(Outgoing out);
  void WriteNext();
  void ArmPing();
  void OnPingTick();
  void DropOnStrand(const std::string& why);
  errs::Error ReadError(beast::error_code ec);

  // Queues a frame and waits until it has been written.
  errs::Status Write(const kit::Context& ctx, Outgoing out, Clock::time_point deadline);

  // No permessage-deflate: never offered nor accepted, and leaving it out
  // spares every user of this header the compile of Beast's zlib.
  websocket::stream<tcp::socket, /*deflateSupported=*/false> ws_;
  const WebSocketOptions opts_;
  const std::string remote_;
  std::atomic<bool> open_{true};

  // Strand only.
  beast::flat_buffer buffer_;
  std::deque<Outgoing> out_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool dropped_ = false;
  std::string drop_reason_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;  // bounds a close we started on our own
  bool ping_unanswered_ = false;
  bool reader_paused_ = false;     // a read message waits for Read
  bool paused_since_ping_ = false;

  // Shared between the strand and callers. A caller's wait is woken by the
  // end of its context through a callback that holds only this, never the
  // connection: the context may destroy its callbacks on another thread
  // after the caller has returned and dropped the connection, and the last
  // reference to a connection must not outlive the I/O context its socket
  // belongs to.
  using Sync = kit::WaitState;
  const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  std::optional<Message> inbox_;
  std::optional<errs::Error> read_error_;  // set once the read-ahead stopped for good
  std::optional<CloseStatus> peer_close_;
  uint64_t pongs_ = 0;

  std::mutex read_mu_;  // one Read at a time
};

}  // namespace pelmo::netkit::internal
