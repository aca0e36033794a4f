// FakeVendor: a loopback HTTP/1.1 server that stands in for a model vendor
// in tests. It answers requests, in the order they arrive, with replies
// scripted in advance (a status, headers and a body written step by step,
// with pauses, a cut connection or silence), and records every request so a
// test can check what a provider sent.
//
// Plain POSIX sockets, one thread per connection, so a test controls every
// byte and every pause. Listens on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/httpclient/headers.h"

namespace pelmo::providers::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httpclient::Headers headers;
  std::string body;
};

// One scripted answer. A plain value: build it, then FakeVendor::Push it.
class Reply {
 public:
  // A whole response whose body carries a Content-Length.
  static Reply Full(int status, std::string body, std::vector<httpclient::Headers::Field> headers = {});
  // A JSON body ("content-type: application/json").
  static Reply JSON(int status, std::string body, std::vector<httpclient::Headers::Field> headers = {});
  // A streamed response (chunked transfer, "content-type: text/event-stream")
  // whose body the steps below write, each write as one chunk.
  static Reply Stream(int status = 200);
  // Reads the request and never answers: the connection stays open until the
  // client closes it or the server stops.
  static Reply Silent();
  // Reads the request and closes the connection without a word.
  static Reply Drop();

  Reply& Header(std::string name, std::string value);
  // Body bytes as they are.
  Reply& Raw(std::string bytes);
  // A large body shared between replies, written in chunks of chunk_bytes.
  Reply& Shared(std::shared_ptr<const std::string> bytes, size_t chunk_bytes = 64 << 10);
  // "data: <data>\n\n".
  Reply& Data(std::string_view data);
  // "event: <event>\ndata: <data>\n\n".
  Reply& Event(std::string_view event, std::string_view data);
  // An Anthropic event: its JSON "type" names the event.
  Reply& Anthropic(std::string_view json);
  // "data: [DONE]\n\n".
  Reply& Done();
  Reply& Pause(std::chrono::milliseconds d);
  // Closes the connection here, without ending the body.
  Reply& Cut();
  // Sends nothing more and keeps the connection open until the client closes
  // it or the server stops.
  Reply& Hang();

  struct Step {
    enum class Kind { kBytes, kShared, kPause, kCut, kHang };
    Kind kind;
    std::string bytes;
    std::shared_ptr<const std::string> shared;
    size_t chunk_bytes = 0;
    std::chrono::milliseconds pause{0};
  };
  enum class Mode { kFull, kStream, kSilent, kDrop };

  Mode mode() const { return mode_; }
  int status() const { return status_; }
  const std::vector<httpclient::Headers::Field>& headers() const { return headers_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  Mode mode_ = Mode::kFull;
  int status_ = 200;
  std::vector<httpclient::Headers::Field> headers_;
  std::vector<Step> steps_;
};

// Safe for concurrent use. The destructor stops the server: connections still
// open are closed and every thread is joined.
class FakeVendor {
 public:
  FakeVendor();
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string BaseURL() const;
  int port() const { return port_; }

  // Queues the answer to the next request that finds none queued before it.
  // A request that finds the queue empty gets status 418 with the body
  // "fake vendor: no scripted reply".
  void Push(Reply reply);
  // Answers the requests that find no scripted reply left (the reply may
  // depend on the request, e.g. on which session asks). Called on the
  // connection's own thread, possibly for several requests at once.
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder);
  // Replies still queued.
  size_t Pending() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;

  // How many connections the client closed while the server was still
  // writing, pausing, hanging or silent (a client that gave up on a reply).
  int ClientClosed() const;
  // Blocks until ClientClosed() reaches n or the time-out passes; true when reached.
  bool WaitClientClosed(int n, std::chrono::milliseconds timeout) const;
  // Blocks until RequestCount() reaches n or the time-out passes; true when reached.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Conn;
  void AcceptLoop();
  void Serve(int fd);
  Reply Next(const RecordedRequest& req);
  void Record(RecordedRequest req);
  void NoteClientClosed();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::function<Reply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  int client_closed_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace pelmo::providers::testing
