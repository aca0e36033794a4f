// A stand-in for the history daemon in tests: the real HTTP server of
// netkit with mnemor's /health answer and a /ws endpoint that speaks the
// frame protocol, answering from a script the test sets. Used in-process by
// the connection tests and as the program the launcher tests start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/netkit/server.h"
#include "pkg/netkit/websocket.h"
#include "pkg/sessionproto/records.h"

namespace pelmo::sessionclient::testing {

using sessionproto::Frame;

// Shuts a test server down and keeps it until the process exits.
void Retire(std::unique_ptr<netkit::HttpServer> server);

// What the fake does with one received frame.
struct Reaction {
  enum class Kind {
    kAnswer,  // send `frames`, in order
    kDrop,    // end the connection (status 1000) without answering
  };
  Kind kind = Kind::kAnswer;
  std::vector<Frame> frames;  // empty: no answer, the connection stays

  static Reaction Answer(std::vector<Frame> frames) { return {Kind::kAnswer, std::move(frames)}; }
  static Reaction Silent() { return {Kind::kAnswer, {}}; }
  static Reaction Drop() { return {Kind::kDrop, {}}; }
};

// Without a script the fake answers as mnemor does: "open" opens the topic
// ("opened"), "index", "search" and "turns" before that get an error with
// the code "no_topic", "ping" gets "pong", "turns" names the numbers of the
// session's turns the default answers stored.
//
// Gets each decoded frame and the number of its connection (1 for the first
// accepted); nullopt leaves the frame to the default answers.
using Script = std::function<std::optional<Reaction>(const Frame& frame, int conn)>;

struct FakeDaemonOptions {
  // A connection that sends nothing for this long is dropped.
  std::chrono::milliseconds idle_limit{60000};
  std::string base_dir = "/fake/sessions";
  // When set, a websocket handshake without "Authorization: Bearer <token>"
  // is refused with 401, as mnemor does.
  std::string token;
};

class FakeDaemon {
 public:
  struct Received {
    int conn = 0;
    Frame frame;
  };

  explicit FakeDaemon(FakeDaemonOptions options = {});
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/ws

  void SetScript(Script script);
  // Turns in the topic, reported by "opened".
  void SetIndexed(int64_t n);

  // Every decoded frame so far, in arrival order.
  std::vector<Received> Frames() const;
  // Frames of one type.
  std::vector<Received> FramesOf(std::string_view type) const;
  // Websocket connections accepted so far.
  int Connections() const;
  // Handshakes refused for a missing or wrong token.
  int Refused() const;
  // The close frames the client sent, per connection (index conn - 1), once
  // that connection has ended; nullopt for one that ended without.
  std::vector<std::optional<netkit::CloseStatus>> Closes() const;
  // Connections whose handler has ended.
  int Ended() const;
  // Requests the default answers refused with "no topic opened": they
  // reached a connection before its "opened" was sent.
  int BeforeOpen() const;

  // Blocks until pred (called under the fake's lock with the frames so far)
  // holds; a hang guard of 20 s, false when it passed.
  bool WaitFrames(const std::function<bool(const std::vector<Received>&)>& pred) const;
  bool WaitEnded(int n) const;

  // Stops serving: every open connection is dropped.
  void Stop();

 private:
  void Serve(const netkit::Request& req, netkit::WebSocket& ws);
  // REQUIRES: mu_ held.
  Frame DefaultAnswer(const Frame& f, bool opened);

  FakeDaemonOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  int64_t indexed_ = 0;
  std::vector<Received> frames_;
  std::map<std::string, std::set<int64_t>, std::less<>> stored_;  // turn numbers by session
  int connections_ = 0;
  int refused_ = 0;
  int ended_ = 0;
  int before_open_ = 0;
  std::vector<std::optional<netkit::CloseStatus>> closes_;
  std::unique_ptr<netkit::HttpServer> server_;
  // The server as its handlers see it: Stop moves server_ away while a
  // request may still be answered, and a retired server lives on.
  std::atomic<netkit::HttpServer*> live_{nullptr};
};

}  // namespace pelmo::sessionclient::testing
