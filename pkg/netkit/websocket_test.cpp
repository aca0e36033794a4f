#include "pkg/netkit/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/netkit/server.h"
#include "pkg/netkit/test_client.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::netkit {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testing::RawClient;

// Answers every message with the same message until the connection ends,
// and keeps the error that ended it.
struct EchoServer {
  explicit EchoServer(WebSocketOptions ws_options = {}, ServerOptions options = {}) {
    options.on_connection = [this](const ConnectionEvent& e) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(e);
    };
    Router r;
    r.HandleWebSocket(
        "/ws",
        [this](const Request& req, WebSocket& ws) {
          for (;;) {
            auto msg = ws.Read(req.context);
            if (!msg) {
              std::lock_guard<std::mutex> lock(mu);
              end = msg.error();
              peer_close = ws.PeerClose();
              return;
            }
            auto st = msg->type == MessageType::kText ? ws.SendText(req.context, msg->data)
                                                      : ws.SendBinary(req.context, msg->data);
            if (!st) return;
          }
        },
        ws_options);
    server = std::make_unique<HttpServer>(std::move(r), Admission::Anyone(), std::move(options));
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    EXPECT_TRUE(server->Start());
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws", server->port()); }
  std::optional<errs::Error> End() {
    std::lock_guard<std::mutex> lock(mu);
    return end;
  }

  std::mutex mu;
  std::optional<errs::Error> end;
  std::optional<CloseStatus> peer_close;
  std::vector<ConnectionEvent> events;
  std::unique_ptr<HttpServer> server;
};

std::unique_ptr<WebSocketClient> MustDial(const std::string& url, WebSocketOptions options = {}) {
  auto c = WebSocketClient::Dial(kit::Context(), url, options);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(WsConnection, EchoKeepsTextAndBinaryApart) {
  EchoServer s;
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  const kit::Context ctx;
  ASSERT_TRUE(c->SendText(ctx, "héllo"));
  ASSERT_TRUE(c->SendBinary(ctx, std::string("\0\x01\xff", 3)));
  ASSERT_TRUE(c->SendText(ctx, ""));
  auto a = c->Read(ctx);
  auto b = c->Read(ctx);
  auto e = c->Read(ctx);
  ASSERT_TRUE(a && b && e);
  EXPECT_EQ(a->type, MessageType::kText);
  EXPECT_EQ(a->data, "héllo");
  EXPECT_EQ(b->type, MessageType::kBinary);
  EXPECT_EQ(b->data, std::string("\0\x01\xff", 3));
  EXPECT_EQ(e->data, "");
  EXPECT_EQ(c->RemoteAddress(), fmt::format("127.0.0.1:{}", s.server->port()));
}

TEST(WsConnection, ConcurrentSendsStayWholeAndInOrderPerSender) {
  // The server side sends from several threads at once while its handler reads.
  Router r;
  r.HandleWebSocket("/burst", [](const Request& req, WebSocket& ws) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          if (!ws.SendText(req.context, fmt::format("{}:{}:{}", t, i, std::string(i * 97 % 5000, 'a' + t)))) return;
        }
      });
    }
    for (auto& s : senders) s.join();
    (void)ws.Read(req.context);  // until the client leaves
  });
  EchoServer echo;  // and the client side sends from several threads into the echo
  HttpServer server(std::move(r), Admission::Anyone());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());

  auto check = [](WebSocket& ws, int senders, int each) {
    std::map<int, int> next;
    for (int n = 0; n < senders * each; ++n) {
      auto msg = ws.Read(kit::Context());
      ASSERT_TRUE(msg) << msg.error().Text();
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(msg->data.c_str(), "%d:%d:", &t, &i), 2) << msg->data.substr(0, 40);
      EXPECT_EQ(i, next[t]++) << "sender " << t;
      const std::string tail = msg->data.substr(msg->data.find(':', msg->data.find(':') + 1) + 1);
      EXPECT_EQ(tail, std::string(i * 97 % 5000, 'a' + t));
    }
  };

  auto burst = MustDial(fmt::format("ws://127.0.0.1:{}/burst", server.port()));
  ASSERT_TRUE(burst);
  check(*burst, 4, 100);

  auto c = MustDial(echo.url());
  ASSERT_TRUE(c);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(c->SendText(kit::Context(), fmt::format("{}:{}:{}", t, i, std::string(i * 97 % 5000, 'a' + t))));
      }
    });
  }
  check(*c, 4, 100);
  for (auto& s : senders) s.join();
}

TEST(WsConnection, OversizedMessageClosesWith1009) {
  EchoServer s;  // the default limit, 32768 bytes
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  const kit::Context ctx;
  ASSERT_TRUE(c->SendText(ctx, std::string(32768, 'x')));
  auto at_limit = c->Read(ctx);
  ASSERT_TRUE(at_limit) << at_limit.error().Text();
  EXPECT_EQ(at_limit->data.size(), 32768u);

  // The server may refuse the frame and close before our write of it has
  // finished; then the write itself reports the closed connection.
  auto sent = c->SendText(ctx, std::string(40000, 'y'));
  if (!sent) {
    EXPECT_TRUE(errs::Is(sent.error(), kConnectionClosed)) << sent.error().Text();
  }
  auto msg = c->Read(ctx);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(errs::Is(msg.error(), kConnectionClosed)) << msg.error().Text();
  if (sent) {
    ASSERT_TRUE(c->PeerClose().has_value()) << msg.error().Text();
    EXPECT_EQ(c->PeerClose()->code, CloseCode::kMessageTooBig);
  }
  EXPECT_FALSE(c->IsOpen());
  auto later = c->SendText(ctx, "more");
  ASSERT_FALSE(later);
  EXPECT_TRUE(errs::Is(later.error(), kConnectionClosed));

  ASSERT_TRUE(Eventually([&] { return s.End().has_value(); }));
  EXPECT_NE(s.End()->Text().find("1009"), std::string::npos) << s.End()->Text();

  // Our own read limit works the same way against a server.
  WebSocketOptions small;
  small.read_limit = 10;
  auto d = MustDial(s.url(), small);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SendText(ctx, std::string(11, 'z')));
  auto echoed = d->Read(ctx);
  ASSERT_FALSE(echoed);
  EXPECT_NE(echoed.error().Text().find("longer than 10 bytes"), std::string::npos) << echoed.error().Text();
}

TEST(WsConnection, ReadDeadlineDropsAQuietPeer) {
  WebSocketOptions opts;
  // Long beside a round trip on a loaded machine; the silence below waits
  // it out.
  opts.read_timeout = 2s;
  EchoServer s(opts);
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  // Messages inside the deadline keep the connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->SendText(kit::Context(), "tick"));
    ASSERT_TRUE(c->Read(kit::Context()));
  }
  // Then silence: the server drops the connection without a close frame.
  auto msg = c->Read(kit::Context());
  ASSERT_FALSE(msg);
  EXPECT_TRUE(errs::Is(msg.error(), kConnectionClosed)) << msg.error().Text();
  EXPECT_FALSE(c->PeerClose().has_value());
  ASSERT_TRUE(Eventually([&] { return s.End().has_value(); }));
  EXPECT_TRUE(errs::Is(*s.End(), errs::kDeadlineExceeded)) << s.End()->Text();
}

TEST(WsConnection, ContextEndsARead) {
  EchoServer s;
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto msg = c->Read(ctx);
  canceller.join();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(errs::Is(msg.error(), errs::kCanceled)) << msg.error().Text();
  EXPECT_FALSE(c->IsOpen());
  // A send whose context has already ended does not touch the connection.
  auto st = c->SendText(ctx, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
}

TEST(WsConnection, CloseEndsAReadOnAnotherThread) {
  // The shape of a client with a reader thread: Close from elsewhere must
  // release the reader with a closed-connection error.
  EchoServer s;
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  auto reader = std::async(std::launch::async, [&] { return c->Read(kit::Context()); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  c->Close();
  auto msg = reader.get();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(errs::Is(msg.error(), kConnectionClosed)) << msg.error().Text();
  ASSERT_TRUE(Eventually([&] { return s.End().has_value(); }));
  std::lock_guard<std::mutex> lock(s.mu);
  ASSERT_TRUE(s.peer_close);
  EXPECT_EQ(s.peer_close->code, CloseCode::kNormal);
}

TEST(WsConnection, AReaderMayDropItsConnectionWhileItsContextIsStillEnding) {
  // The shape of a client whose reader reads under a context that its
  // owner's destructor cancels: the read ends, the reader's side drops the
  // connection (and with it the I/O thread its socket belongs to), and only
  // then does the cancellation finish running and destroying the context's
  // callbacks (a canceller preempted, or busy with other callbacks). What
  // the context still holds then must not be the connection.
  EchoServer s;
  std::unique_ptr<WebSocketClient> c = MustDial(s.url());
  ASSERT_TRUE(c);
  WebSocketClient* raw = c.get();
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, closed = false, dropped = false;
  std::thread reader([&, c = std::move(c), ctx = ctx]() mutable {
    {
      std::lock_guard<std::mutex> lock(mu);
      reading = true;
    }
    cv.notify_all();
    auto msg = c->Read(ctx);
    EXPECT_FALSE(msg);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return closed; });
    c.reset();
    dropped = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  // Ends the read by itself (whichever of the two callbacks runs first) and
  // holds the cancellation open until the reader has let its connection go.
  auto hold = ctx.OnDone([&] {
    raw->Close();
    std::unique_lock<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return dropped; })) << "the reader never let its connection go";
  });
  cancel();
  reader.join();
}

TEST(WsConnection, PingGetsItsPong) {
  EchoServer s;
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 10s);
  EXPECT_TRUE(c->Ping(ctx));
  EXPECT_TRUE(c->Ping(ctx));
  // The connection still carries messages afterwards.
  ASSERT_TRUE(c->SendText(ctx, "after"));
  auto msg = c->Read(ctx);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data, "after");
}

TEST(WsConnection, ServerPingsKeepLivePeersAndDropDeadOnes) {
  WebSocketOptions opts;
  opts.ping_interval = 50ms;
  EchoServer s(opts);

  // Our client answers pings by itself while it waits in Read.
  auto live = MustDial(s.url());
  ASSERT_TRUE(live);
  std::this_thread::sleep_for(400ms);  // several intervals
  ASSERT_TRUE(live->SendText(kit::Context(), "still here"));
  auto msg = live->Read(kit::Context());
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->data, "still here");

  // A raw client that completes the handshake but never answers.
  RawClient dead(s.server->port());
  dead.Send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const std::string raw = dead.ReadUntilClose();
  EXPECT_EQ(testing::StatusOf(raw), 101);
  const std::string frames = raw.substr(raw.find("\r\n\r\n") + 4);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x89) << "first frame is a ping";
  EXPECT_TRUE(dead.peer_closed());
}

TEST(WsConnection, CloseCodesTravelBothWays) {
  std::promise<std::optional<CloseStatus>> server_saw;
  Router r;
  r.HandleWebSocket("/bye", [](const Request&, WebSocket& ws) { ws.Close(4000, "bye now"); });
  r.HandleWebSocket("/wait", [&](const Request& req, WebSocket& ws) {
    (void)ws.Read(req.context);
    server_saw.set_value(ws.PeerClose());
  });
  r.HandleWebSocket("/return", [](const Request&, WebSocket&) {});
  HttpServer server(std::move(r), Admission::Anyone());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());
  const std::string base = fmt::format("ws://127.0.0.1:{}", server.port());

  auto c = MustDial(base + "/bye");
  ASSERT_TRUE(c);
  auto msg = c->Read(kit::Context());
  ASSERT_FALSE(msg);
  ASSERT_TRUE(c->PeerClose());
  EXPECT_EQ(c->PeerClose()->code, 4000);
  EXPECT_EQ(c->PeerClose()->reason, "bye now");
  EXPECT_NE(msg.error().Text().find("4000 (bye now)"), std::string::npos) << msg.error().Text();

  auto d = MustDial(base + "/return");  // a handler that returns closes normally
  ASSERT_TRUE(d);
  (void)d->Read(kit::Context());
  ASSERT_TRUE(d->PeerClose());
  EXPECT_EQ(d->PeerClose()->code, CloseCode::kNormal);

  auto e = MustDial(base + "/wait");
  ASSERT_TRUE(e);
  e->Close(CloseCode::kGoingAway, std::string(300, 'r'));  // the reason is cut to fit a frame
  auto saw = server_saw.get_future().get();
  ASSERT_TRUE(saw);
  EXPECT_EQ(saw->code, CloseCode::kGoingAway);
  EXPECT_EQ(saw->reason.size(), 123u);
  e->Close();  // twice is harmless
  EXPECT_FALSE(e->IsOpen());
}

TEST(WsConnection, CountsAndEventsFollowTheConnection) {
  EchoServer s;
  {
    auto c = MustDial(s.url());
    ASSERT_TRUE(c);
    EXPECT_TRUE(Eventually([&] { return s.server->OpenWebSockets() == 1; }));
    EXPECT_EQ(s.server->OpenConnections(), 1);
  }
  EXPECT_TRUE(Eventually([&] { return s.server->OpenConnections() == 0; }));
  EXPECT_EQ(s.server->OpenWebSockets(), 0);
  std::lock_guard<std::mutex> lock(s.mu);
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].kind, ConnectionEvent::Kind::kOpened);
  EXPECT_EQ(s.events[1].kind, ConnectionEvent::Kind::kUpgraded);
  EXPECT_EQ(s.events[1].open_websockets, 1);
  EXPECT_EQ(s.events[2].kind, ConnectionEvent::Kind::kClosed);
  EXPECT_TRUE(s.events[2].websocket);
  EXPECT_EQ(s.events[2].open_connections, 0);
  EXPECT_EQ(s.events[2].open_websockets, 0);
  // The client said goodbye properly.
  ASSERT_TRUE(s.peer_close);
  EXPECT_EQ(s.peer_close->code, CloseCode::kNormal);
}

TEST(WsConnection, ShutdownSaysGoingAway) {
  EchoServer s;
  auto c = MustDial(s.url());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 20s);
  auto st = s.server->Shutdown(ctx);
  EXPECT_TRUE(st) << st.error().Text();
  auto msg = c->Read(kit::Context());
  ASSERT_FALSE(msg);
  ASSERT_TRUE(c->PeerClose());
  EXPECT_EQ(c->PeerClose()->code, CloseCode::kGoingAway);
}

TEST(WsConnection, DialFailures) {
  EchoServer s;
  auto closed_port = [] {
    auto l = Listener::Bind("127.0.0.1:0");
    return l ? l->port() : 1;
  }();  // bound, then let go: nothing listens there now
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {fmt::format("ws://127.0.0.1:{}/ws", closed_port), "connect 127.0.0.1:"},
      {fmt::format("ws://127.0.0.1:{}/nope", s.server->port()), "handshake refused with HTTP 404"},
      {"http://127.0.0.1/ws", "only ws://"},
      {"wss://127.0.0.1/ws", "only ws://"},
      {"ws://127.0.0.1:x/ws", "bad port"},
      // Too large for any integer type: refused, never thrown.
      {"ws://127.0.0.1:99999999999999999999/ws", "bad port 99999999999999999999"},
      // Out of range: refused rather than cut to 4464.
      {"ws://127.0.0.1:70000/ws", "bad port 70000"},
      {"ws://127.0.0.1:65536/ws", "bad port 65536"},
      {"ws://127.0.0.1:0/ws", "bad port 0"},
      {"ws://127.0.0.1:/ws", "bad port"},
      {"ws://127.0.0.1:+80/ws", "bad port"},
      {"ws://[::1]:123456/ws", "bad port 123456"},
  };
  for (const auto& c : cases) {
    auto d = WebSocketClient::Dial(kit::Context(), c.url);
    ASSERT_FALSE(d) << c.url;
    EXPECT_TRUE(errs::Is(d.error(), errs::Kind::kNetwork)) << d.error().Text();
    EXPECT_NE(d.error().Text().find(c.want), std::string::npos) << d.error().Text();
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  cancel();
  auto d = WebSocketClient::Dial(ctx, s.url());
  ASSERT_FALSE(d);
  EXPECT_TRUE(errs::Is(d.error(), errs::kCanceled));

  // A server that accepts the connection but never answers the handshake.
  auto mute = Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(mute);
  WebSocketOptions quick;
  quick.handshake_timeout = 200ms;
  auto late = WebSocketClient::Dial(kit::Context(), fmt::format("ws://{}/ws", mute->address()), quick);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errs::Is(late.error(), errs::kDeadlineExceeded)) << late.error().Text();
}

// The check before the handshake sees the request's headers, and its answer
// goes out instead of the 101: a refused client never gets a websocket.
TEST(WsConnection, UpgradeCheckRefusesBeforeTheHandshake) {
  std::atomic<int> served{0};
  Router r;
  r.HandleWebSocket(
      "/ws", [&](const Request&, WebSocket&) { ++served; }, {},
      [](const Request& req) -> std::optional<Response> {
        if (req.headers.Get("X-Key") == "open sesame") return std::nullopt;
        if (req.headers.Has("X-Key")) return Response::Error(403, "forbidden");
        return Response::Error(401, "unauthorized");
      });
  HttpServer server(std::move(r), Admission::Anyone());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.Start());
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", server.port());

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "" for an accepted handshake
  } cases[] = {
      {{}, "handshake refused with HTTP 401"},
      {{{"X-Key", "wrong"}}, "handshake refused with HTTP 403"},
      {{{"X-Key", "open sesame"}}, ""},
  };
  for (const auto& c : cases) {
    WebSocketOptions o;
    o.handshake_headers = c.headers;
    auto d = WebSocketClient::Dial(kit::Context(), url, o);
    if (c.want.empty()) {
      ASSERT_TRUE(d) << d.error().Text();
    } else {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().Text().find(c.want), std::string::npos) << d.error().Text();
    }
  }
  EXPECT_TRUE(Eventually([&] { return served.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server.OpenWebSockets() == 0; }));
}

}  // namespace
}  // namespace pelmo::netkit
