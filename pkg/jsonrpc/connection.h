// A JSON-RPC 2.0 connection over a pair of byte streams (a child's stdin and
// stdout, our own stdin and stdout, a socket): one compact JSON object per
// line, in both directions. Either side may send requests and notifications;
// the connection matches responses to our requests and routes the peer's
// requests and notifications to the handlers of its Router.
//
// Threads and ordering:
// - One reader thread reads lines and routes responses itself, so a handler
//   that calls the peer and waits is answered even while every other
//   handler waits too.
// - Notifications run one at a time, in arrival order, on one dispatch
//   thread; at most max_queued_messages wait for it, beyond which the reader
//   waits (see ConnectionOptions).
// - Requests (policy kThreadPerRequest, the default) each run on a thread of
//   their own, started once every notification received before them has
//   finished; they run concurrently with each other and with later
//   notifications, and their responses go out in finishing order. This keeps
//   a slow request (a prompt turn) from blocking the reading of the messages
//   that must reach it meanwhile (a cancel notification). With policy
//   kInOrder requests run on the dispatch thread in arrival order with the
//   notifications (for peers whose requests are all quick, such as "ping").
// - Every outgoing message is written as one line under one lock, so lines
//   never interleave.
//
// Bounds and bad input: an incoming line longer than max_line_bytes is
// dropped and answered with {-32600, "message too large"} (id null); a line
// that is not one JSON object (bad JSON, a bare value, a batch array) is
// answered with {-32700, "parse error"} (id null); an object with members of
// the wrong type is answered with -32600; a line that is just "\n" is
// skipped; an unterminated last line at the end of input is dropped. None of
// them ends the connection. With answer_bad_lines off they are dropped
// without an answer. With end_on_long_line a line over the limit ends the
// connection instead, as soon as it passes the limit (see below).
//
// End: when the peer closes its end (or reading fails), every waiting Call
// ends at once with kPeerClosed and later Calls fail the same way; after
// Close they end with kConnectionClosed. A line past the limit under
// end_on_long_line ends them (and later Calls, and Wait) with kLineTooLong.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/jsonrpc/message.h"
#include "pkg/jsonrpc/pending.h"
#include "pkg/jsonrpc/router.h"
#include "pkg/kit/context.h"
#include "pkg/platform/fd.h"

namespace pelmo::jsonrpc {

inline constexpr errs::Sentinel kPeerClosed{"jsonrpc: connection closed by peer"};
inline constexpr errs::Sentinel kConnectionClosed{"jsonrpc: connection closed"};
inline constexpr errs::Sentinel kLineTooLong{"jsonrpc: peer sent a line over the size limit"};

enum class RequestPolicy {
  kThreadPerRequest,  // each incoming request on a thread of its own
  kInOrder,           // incoming requests one at a time, in order with notifications
};

struct ConnectionOptions {
  size_t max_line_bytes = size_t{64} << 20;  // longest incoming line, without its "\n"
  RequestPolicy requests = RequestPolicy::kThreadPerRequest;
  // Under kThreadPerRequest, requests beyond this many running at once are
  // answered {-32603, "too many requests in progress"} instead of run.
  size_t max_active_requests = 128;
  // Notifications (and, under kInOrder, requests) waiting for the dispatch
  // thread. At the bound the reader stops reading until the dispatcher takes
  // one: the peer is slowed down through the pipe and nothing is dropped.
  // Responses are read by the same reader, so a notification handler (or an
  // in-order request handler) must not wait for a reply from the peer.
  size_t max_queued_messages = 1024;
  // False: a line that is not a JSON-RPC message (bad JSON, over the size
  // limit, wrong member types) is dropped without an answer. For peers that
  // may write stray text on their output (a child server's log lines), where
  // answering would only feed them more input they don't expect.
  bool answer_bad_lines = true;
  // True: a line that passes max_line_bytes stops the reading there, without
  // waiting for its end, and the connection is over (kLineTooLong). For a
  // peer that is ours to drop (a child server): a line that long is a fault
  // of it, and the rest of that line, which may never end, is not worth
  // reading while our calls wait. False (peers we serve, such as an editor):
  // the line is refused and reading goes on with the next.
  bool end_on_long_line = false;
};

// Call, Request, Notify, Close and Wait are safe for concurrent use from any
// thread, handlers included. Register handlers on router() before Start so
// no early message finds its method missing.
class Connection {
 public:
  // Reads from in and writes to out, owning both. They may be two
  // descriptors of the same socket (dup one).
  Connection(platform::UniqueFd in, platform::UniqueFd out, ConnectionOptions opts = {});
  // Closes, then joins every thread the connection started. Handlers must
  // return once their context ends. REQUIRES: not run on a handler thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Router& router();

  // Starts reading. Call once. When its threads cannot start the
  // connection ends at once, and Wait gives the reason.
  void Start();

  // Sends a request and waits for its response, the end of ctx (its error,
  // deadlines included), the peer closing (kPeerClosed) or Close
  // (kConnectionClosed). A response with an error member fails with a
  // kProtocol error "jsonrpc <code>: <message>"; use Request to see the
  // error object itself. Errors are prefixed "jsonrpc: call <method>".
  errs::Result<nlohmann::json> Call(const kit::Context& ctx, std::string_view method, const nlohmann::json& params);
  // The same with raw JSON params (empty: none), giving the peer's reply as
  // it came. Fails only when no reply came.
  errs::Result<Reply> Request(const kit::Context& ctx, std::string_view method, std::string params);

  // Sends a notification.
  errs::Status Notify(std::string_view method, const nlohmann::json& params);
  errs::Status NotifyRaw(std::string_view method, std::string params);

  // Ends the connection once: stops reading, shuts and closes the writer
  // (a write stuck on a socket peer that stopped reading is woken; one stuck
  // on a pipe ends when the peer exits), cancels the handlers' context and
  // ends waiting Calls with kConnectionClosed. Joins nothing, so handlers
  // may call it.
  void Close();

  // Blocks until reading has stopped or ctx ends. Gives no error when the
  // peer closed or Close was called, the read error when reading failed, the
  // context's error when ctx ended first.
  errs::Status Wait(const kit::Context& ctx);

  // True once reading has stopped (peer closed, read error, Close).
  bool Done() const;

  // Blocks until every message already read has been handled to its end
  // (queued notifications and requests, request handlers in flight) or ctx
  // ends; false when ctx ended first. A peer that sends its last messages and
  // closes its side at once is still answered when the owner drains after
  // Wait and before Close.
  bool Drain(const kit::Context& ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmo::jsonrpc
