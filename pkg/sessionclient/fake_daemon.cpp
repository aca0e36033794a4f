/*
 * Runs an in-process websocket server on a loopback port that stands in for the session daemon,
 * recording what clients send and answering each frame. Serve reads one connection's frames in a
 * loop, stores them, and asks the installed script for a reaction, falling back to DefaultAnswer
 * when the script gives none. Counters, recorded frames, close statuses and stored turns are
 * shared by the connections under mu_, and cv_ wakes the Wait methods when frames arrive or
 * connections end. Stopping hands the server to Retire, which shuts it down but keeps the object
 * alive.
 */
#include "pkg/sessionclient/fake_daemon.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/httpkit/token.h"
#include "pkg/sessionproto/pidfile.h"

namespace pelmo::sessionclient::testing {

using namespace std::chrono_literals;

// The route handlers capture this, so the object must stay at one address while the server runs.
// If listening or starting fails, server_ is reset and port() reports 0, with no exception thrown
// here.
FakeDaemon::FakeDaemon(FakeDaemonOptions options) : options_(std::move(options)) {
  netkit::Router r;
  r.Handle(std::string(netkit::kAnyMethod), "/health", [this](const netkit::Request&) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    // The router is built before the server that owns it exists, so the handler reaches the server
    // through live_, which is filled in later; until then the count is 0.
    netkit::HttpServer* live = live_.load();
    j["open_conns"] = live != nullptr ? live->OpenWebSockets() : 0;
    j["version"] = "mnemor/1";
    return netkit::Response::Json(200, j.dump() + "\n");
  });
  netkit::WebSocketOptions wo;
  wo.read_timeout = options_.idle_limit;
  r.HandleWebSocket(
      "/ws", [this](const netkit::Request& req, netkit::WebSocket& ws) { Serve(req, ws); }, wo,
      [this](const netkit::Request& req) -> std::optional<netkit::Response> {
        // Returning nullopt lets the request through. An empty configured token turns the check
        // off, so Refused() counts only bearer mismatches.
        if (options_.token.empty()) return std::nullopt;
        const std::string value = req.headers.Get(sessionproto::kAuthHeader);
        if (httpkit::TokenEqual(options_.token, httpkit::TokenFromBearer(value))) return std::nullopt;
        std::lock_guard<std::mutex> lock(mu_);
        ++refused_;
        return netkit::Response::Error(401, "unauthorized");
      });
  server_ = std::make_unique<netkit::HttpServer>(std::move(r), netkit::Admission::Anyone());
  live_ = server_.get();
  // Port 0 makes the system pick a free port, so several daemons can run at once; read the result
  // through port().
  if (!server_->Listen("127.0.0.1:0") || !server_->Start()) {
    live_ = nullptr;
    server_.reset();
  }
}

FakeDaemon::~FakeDaemon() { Stop(); }

// Shutdown gets at most a 100ms deadline and its result is ignored. A null server returns at once,
// so the destructor can follow an explicit Stop().
void Retire(std::unique_ptr<netkit::HttpServer> server) {
  if (!server) return;
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 100ms);
  (void)server->Shutdown(ctx);
  // Kept, not destroyed: ~HttpServer can return while a connection's thread
  // still holds that connection's last reference, which is then released
  // after the server's I/O context is gone (a crash in the websocket
  // stream's destructor).
  static std::mutex stopped_mu;
  // The vector is allocated with new and never deleted, so process exit does not run the server
  // destructors either.
  static auto* stopped = new std::vector<std::unique_ptr<netkit::HttpServer>>;
  std::lock_guard<std::mutex> lock(stopped_mu);
  stopped->push_back(std::move(server));
}

void FakeDaemon::Stop() { Retire(std::move(server_)); }

int FakeDaemon::port() const { return server_ ? server_->port() : 0; }
std::string FakeDaemon::url() const { return fmt::format("ws://127.0.0.1:{}/ws", port()); }

int FakeDaemon::Refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

void FakeDaemon::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

void FakeDaemon::SetIndexed(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  indexed_ = n;
}

std::vector<FakeDaemon::Received> FakeDaemon::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Filters a snapshot from Frames(), so mu_ is not held during the comparison and arrival order is
// kept.
std::vector<FakeDaemon::Received> FakeDaemon::FramesOf(std::string_view type) const {
  std::vector<Received> out;
  for (auto& r : Frames()) {
    if (r.frame.type == type) out.push_back(r);
  }
  return out;
}

int FakeDaemon::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int FakeDaemon::BeforeOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return before_open_;
}

int FakeDaemon::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

std::vector<std::optional<netkit::CloseStatus>> FakeDaemon::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

// The predicate runs with mu_ held, so it must use the vector it is given and not call Frames() or
// other locking accessors. The result is false if it still fails after 20 seconds.
bool FakeDaemon::WaitFrames(const std::function<bool(const std::vector<Received>&)>& pred) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, 20s, [&] { return pred(frames_); });
}

bool FakeDaemon::WaitEnded(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, 20s, [&] { return ended_ >= n; });
}

// The caller must hold mu_, since indexed_ and stored_ are used here. The no-topic check comes
// first, so an index, search or turns frame sent before open gets an error and stores nothing.
Frame FakeDaemon::DefaultAnswer(const Frame& f, bool opened) {
  Frame a;
  a.id = f.id;
  if ((f.type == sessionproto::kFrameIndex || f.type == sessionproto::kFrameSearch ||
       f.type == sessionproto::kFrameTurns) &&
      !opened) {
    a.type = sessionproto::kFrameError;
    a.msg = fmt::format("{}: no topic opened (call open first)", f.type);
    a.code = sessionproto::kErrorNoTopic;
  } else if (f.type == sessionproto::kFrameOpen) {
    a.type = sessionproto::kFrameOpened;
    a.topic_id = f.topic_id;
    a.indexed = indexed_;
  } else if (f.type == sessionproto::kFramePing) {
    a.type = sessionproto::kFramePong;
    a.id.clear();
  } else if (f.type == sessionproto::kFrameIndex) {
    a.type = sessionproto::kFrameIndexed;
    a.ok = true;
    // stored_ belongs to the daemon, not the connection, so turns indexed on one connection are
    // reported as held on a later one. A frame without a turn is still answered ok.
    if (f.turn) stored_[f.turn->session_id].insert(f.turn->turn_idx);
  } else if (f.type == sessionproto::kFrameTurns) {
    a.type = sessionproto::kFrameTurnsHeld;
    a.session_id = f.session_id;
    if (auto it = stored_.find(f.session_id); it != stored_.end()) a.held.assign(it->second.begin(), it->second.end());
  } else if (f.type == sessionproto::kFrameSearch) {
    a.type = sessionproto::kFrameSearchResult;
    sessionproto::SearchResult r;
    r.total = 0;
    r.page = 1;
    r.pages = 1;
    a.result = r;
  } else {
    a.type = sessionproto::kFrameError;
    a.msg = fmt::format("unknown message type: {}", f.type);
    a.code = sessionproto::kErrorRefused;
  }
  return a;
}

void FakeDaemon::Serve(const netkit::Request& req, netkit::WebSocket& ws) {
  int conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = ++connections_;
    // Each connection owns slot conn - 1: the third one gets conn 3 and slot 2, which stays empty
    // until that connection finishes.
    closes_.resize(connections_);
  }
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The status is written under the same lock as the increment, so once WaitEnded(n) succeeds,
      // n connections have their entries in Closes() filled in.
      closes_[conn - 1] = ws.PeerClose();
      ++ended_;
    }
    cv_.notify_all();
  };
  bool opened = false;
  for (;;) {
    auto msg = ws.Read(req.context);
    if (!msg) break;
    if (msg->type != netkit::MessageType::kText) continue;
    auto frame = sessionproto::DecodeFrame(msg->data);
    // A text message that fails to decode gets an error reply without an id, is not added to
    // frames_, and leaves the connection open.
    if (!frame) {
      Frame e;
      e.type = sessionproto::kFrameError;
      e.msg = "bad json: " + frame.error().Text();
      (void)ws.SendText(req.context, sessionproto::EncodeFrame(e));
      continue;
    }
    std::optional<Reaction> reaction;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back({conn, *frame});
      // Copying the script lets it run without mu_, so it may call the daemon's accessors.
      // SetScript therefore affects later frames, not one already being handled.
      script = script_;
    }
    cv_.notify_all();
    if (script) reaction = script(*frame, conn);
    if (!reaction) {
      std::lock_guard<std::mutex> lock(mu_);
      reaction = Reaction::Answer({DefaultAnswer(*frame, opened)});
      // Only default answers count here; a no-topic error produced by a script leaves BeforeOpen()
      // unchanged.
      if (reaction->frames[0].code == sessionproto::kErrorNoTopic) ++before_open_;
    }
    for (const Frame& f : reaction->frames) {
      // An opened frame from a script also marks the connection as open, so later default answers
      // accept index, search and turns.
      if (f.type == sessionproto::kFrameOpened) opened = true;
    }
    // A drop leaves the read loop before the send loop, so frames attached to the reaction are not
    // sent.
    if (reaction->kind == Reaction::Kind::kDrop) break;
    for (const Frame& f : reaction->frames) {
      // A failed send abandons the remaining frames of this reaction only; the outer loop then
      // goes back to Read, which ends the connection when it fails.
      if (!ws.SendText(req.context, sessionproto::EncodeFrame(f))) break;
    }
  }
  // The handler's return closes the connection with status 1000.
  finish();
}

}  // namespace pelmo::sessionclient::testing
