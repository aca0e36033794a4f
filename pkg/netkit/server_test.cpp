#include "pkg/netkit/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/netkit/test_client.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::netkit {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::RawClient;
using testing::StatusOf;

// A started server on an ephemeral loopback port.
class Running {
 public:
  explicit Running(Router router, ServerOptions options = {}, Admission admission = Admission::Anyone())
      : server(std::move(router), std::move(admission), std::move(options)) {
    auto port = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().Text();
    EXPECT_TRUE(server.Start());
  }
  int port() { return server.port(); }
  HttpServer server;
};

std::string Get(int port, std::string_view method, std::string_view target, std::string_view extra = "") {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}\r\n", method, target, extra));
  return c.ReadUntilClose();
}

TEST(HttpRouting, Table) {
  Router r;
  r.Handle("GET", "/health", [](const Request&) { return Response::Text(200, "ok"); });
  r.Handle(std::string(kAnyMethod), "/any", [](const Request& q) { return Response::Text(200, "any " + q.method); });
  r.Handle("POST", "/echo", [](const Request& q) {
    return Response::Text(200, q.method + "|" + q.path + "|" + q.query + "|" + q.body);
  });
  r.HandlePrefix("GET", "/static/", [](const Request& q) { return Response::Text(200, "static " + q.path); });
  r.HandlePrefix("GET", "/static/deep/", [](const Request& q) { return Response::Text(200, "deep " + q.path); });
  Running s(std::move(r));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "ok"},
      {"GET", "/health?verbose=1", 200, "ok"},        // the query takes no part in matching
      {"POST", "/health", 405, "method not allowed\n"},
      {"HEAD", "/health", 405, ""},                   // HEAD is a method of its own; no body on HEAD
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/healthz", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"DELETE", "/any", 200, "any DELETE"},
      {"GET", "/static/app.css", 200, "static /static/app.css"},
      {"GET", "/static/deep/x.js", 200, "deep /static/deep/x.js"},  // the longer prefix wins
      {"POST", "/static/app.css", 405, "method not allowed\n"},
      {"GET", "/static", 404, "404 page not found\n"},
      {"POST", "/echo?a=1&b=2", 200, "POST|/echo|a=1&b=2|"},
  };
  for (const auto& c : cases) {
    const std::string raw = Get(s.port(), c.method, c.target);
    EXPECT_EQ(StatusOf(raw), c.status) << c.method << " " << c.target << "\n" << raw;
    EXPECT_EQ(BodyOf(raw), c.body) << c.method << " " << c.target;
  }
  const std::string not_allowed = Get(s.port(), "POST", "/health");
  EXPECT_NE(not_allowed.find("Allow: GET\r\n"), std::string::npos) << not_allowed;
  EXPECT_NE(not_allowed.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST(HttpRouting, BodiesAndPipelinedRequestsOnOneConnection) {
  Router r;
  r.Handle("POST", "/echo", [](const Request& q) { return Response::Text(200, q.body); });
  Running s(std::move(r));
  RawClient c(s.port());
  // Two requests in one write: the second's bytes arrive while the first is
  // served and must not get lost.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nfirst"
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n");
  const std::string raw = c.ReadUntilClose();
  const size_t split = raw.find("HTTP/1.1", 1);
  ASSERT_NE(split, std::string::npos) << raw;
  EXPECT_EQ(BodyOf(raw.substr(0, split)), "first");
  EXPECT_EQ(BodyOf(raw.substr(split)), "second");
  EXPECT_TRUE(c.peer_closed());
}

TEST(HttpTimeouts, SilentClientsAreDisconnectedWithoutAnswer) {
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  ServerOptions opts;
  opts.header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  Running s(std::move(r), opts);

  // A header that never ends.
  RawClient half(s.port());
  half.Send("GET / HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_EQ(half.ReadUntilClose(), "");
  EXPECT_TRUE(half.peer_closed());

  // A connection that never sends anything.
  RawClient mute(s.port());
  EXPECT_EQ(mute.ReadUntilClose(), "");
  EXPECT_TRUE(mute.peer_closed());

  // A kept-alive connection after its answer.
  RawClient idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string raw = idle.ReadUntilClose();
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() == 0; }));
}

// A flood of connections that never speak cannot lock a talking client out:
// at the cap the longest-silent one makes room. Connections that are all busy
// (here websockets) are kept, and a new one is told so at once (503).
TEST(HttpLimits, ConnectionCapMakesRoomByDroppingTheLongestSilent) {
  Router r;
  r.Handle("GET", "/health", [](const Request&) { return Response::Text(200, "ok"); });
  r.HandleWebSocket("/ws", [](const Request& req, WebSocket& ws) {
    while (ws.Read(req.context)) {
    }
  });
  ServerOptions opts;
  opts.max_connections = 4;
  opts.header_timeout = 60s;  // the cap, not the time-out, must make the room
  Running s(std::move(r), opts);

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  EXPECT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() <= 4; }));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(StatusOf(Get(s.port(), "GET", "/health")), 200) << "round " << round;
  }
  // The oldest silent ones were dropped, without an answer.
  EXPECT_EQ(silent.front()->ReadUntilClose(30s), "");
  EXPECT_TRUE(silent.front()->peer_closed());
  EXPECT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() <= 4; }));

  // Four busy connections fill the cap: the silent ones go, and then a new
  // connection is answered 503 at once instead of waiting for a place.
  std::vector<std::unique_ptr<WebSocketClient>> busy;
  for (int i = 0; i < 4; ++i) {
    auto ws = WebSocketClient::Dial(kit::Context(), fmt::format("ws://127.0.0.1:{}/ws", s.port()));
    ASSERT_TRUE(ws) << ws.error().Text();
    busy.push_back(std::move(*ws));
  }
  EXPECT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() == 4; }));
  RawClient late(s.port());
  late.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string busy_answer = late.ReadUntilClose(30s);
  EXPECT_EQ(StatusOf(busy_answer), 503) << busy_answer;
  EXPECT_EQ(BodyOf(busy_answer), "server busy: too many connections\n");
  EXPECT_TRUE(late.peer_closed());
  for (auto& ws : busy) EXPECT_TRUE(ws->IsOpen());

  busy.clear();
  EXPECT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() == 0; }));
  EXPECT_EQ(StatusOf(Get(s.port(), "GET", "/health")), 200);
}

// At the cap, the connection dropped to make room is one still waiting: a
// keep-alive client whose next request has begun is served, never cut off
// after its handler started. Run under ThreadSanitizer, the choice and the
// connections' own moves between waiting and serving meet on every round.
TEST(HttpLimits, MakingRoomNeverCutsOffARequestThatStarted) {
  std::mutex mu;
  std::set<std::string> started;
  Router r;
  r.Handle("GET", "/n", [&](const Request& q) {
    std::lock_guard<std::mutex> lock(mu);
    started.insert(q.query);
    return Response::Text(200, "n=" + q.query);
  });
  ServerOptions opts;
  opts.max_connections = 3;
  opts.header_timeout = 60s;
  Running s(std::move(r), opts);

  // Until the clients were dropped to make room often enough (a hang guard
  // on the number of requests aside).
  constexpr int kClients = 3, kDrops = 40, kMaxRequests = 20000;
  std::atomic<int> cut{0}, dropped{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      auto c = std::make_unique<RawClient>(s.port());
      for (int i = 0; i < kMaxRequests && dropped.load() < kDrops; ++i) {
        const std::string id = fmt::format("{}-{}", k, i);
        const bool sent =
            c->connected() && c->Send(fmt::format("GET /n?{} HTTP/1.1\r\nHost: localhost\r\n\r\n", id));
        const std::string raw = sent ? c->ReadUntil("n=" + id) : std::string();
        if (raw.find("n=" + id) != std::string::npos) {
          c->Take();
          continue;
        }
        // Dropped, or refused as busy: fine while the request never
        // reached its handler.
        {
          std::lock_guard<std::mutex> lock(mu);
          if (started.count(id) != 0) ++cut;
        }
        ++dropped;
        c = std::make_unique<RawClient>(s.port());
      }
    });
  }
  // Newcomers keep the server at its cap, so waiting connections are chosen
  // to make room while the clients above go between requests.
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) Get(s.port(), "GET", fmt::format("/n?churn-{}", i));
  });
  for (auto& t : clients) t.join();
  done = true;
  churn.join();
  EXPECT_EQ(cut.load(), 0) << "a request was cut off after its handler started";
  EXPECT_GE(dropped.load(), kDrops) << "the clients were seldom dropped to make room: the test tried too little";
}

TEST(HttpLimits, BodyAndHeaderSizes) {
  Router r;
  r.Handle("POST", "/echo", [](const Request& q) { return Response::Text(200, q.body); });
  ServerOptions opts;
  opts.body_limit = 100;
  opts.header_limit = 1024;
  Running s(std::move(r), opts);

  const std::string at_limit(100, 'a');
  const std::string over(101, 'b');
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"at the limit", "Content-Length: 100\r\n\r\n" + at_limit, 200},
      {"declared too long", "Content-Length: 101\r\n\r\n" + over, 413},
      {"declared, not yet sent", "Content-Length: 100000\r\n\r\n", 413},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n\r\n65\r\n" + over + "\r\n0\r\n\r\n", 413},
      {"huge header", "X-Big: " + std::string(2000, 'x') + "\r\nContent-Length: 0\r\n\r\n", 431},
      {"garbage length", "Content-Length: ten\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + c.request);
    const std::string raw = client.ReadUntilClose();
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(raw), at_limit);
    }
  }

  // Expect: 100-continue gets its interim answer before the body is sent.
  RawClient cont(s.port());
  cont.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(cont.ReadUntil("\r\n\r\n")), 100);
  cont.Take();
  cont.Send("ok");
  const std::string raw = cont.ReadUntilClose();
  EXPECT_EQ(StatusOf(raw), 200) << raw;
  EXPECT_EQ(BodyOf(raw), "ok");
}

// A connection reads ahead of the request it answers only up to the header
// limit. Pipelined heads of every size up to that limit, lying across the
// bound in every way, are still each read whole and answered in order; a
// head past the limit is still told 431, not cut into a bad request.
TEST(HttpLimits, PipelinedHeadsAcrossTheReadAheadBound) {
  Router r;
  r.Handle("POST", "/n", [](const Request& q) { return Response::Text(200, q.headers.Get("X-N") + ":" + q.body); });
  ServerOptions opts;
  opts.header_limit = 1024;
  Running s(std::move(r), opts);

  // A head of the limit's size is always taken, wherever the bound of what
  // was read ahead falls in it.
  const size_t kLargest = 1024;
  // A head of exactly `size` bytes carrying n, with a body of its own.
  auto request = [](int n, size_t size, const std::string& body, bool last) {
    std::string head = fmt::format("POST /n HTTP/1.1\r\nHost: localhost\r\nX-N: {}\r\nContent-Length: {}\r\n{}", n,
                                   body.size(), last ? "Connection: close\r\n" : "");
    const std::string pad_name = "X-Pad: ";
    const size_t fixed = head.size() + pad_name.size() + 4;  // the pad line's CRLF and the blank line
    EXPECT_GE(size, fixed);
    return head + pad_name + std::string(size - fixed, 'p') + "\r\n\r\n" + body;
  };
  std::string all;
  std::string want;
  const int kRequests = 300;
  for (int n = 0; n < kRequests; ++n) {
    // Sizes from small to the very limit, so that the bound falls inside
    // heads, bodies and between requests.
    const size_t size = n % 3 == 0 ? kLargest : 90 + static_cast<size_t>(n * 37) % (kLargest - 90);
    const std::string body = std::string(static_cast<size_t>(n % 7), 'b');
    all += request(n, size, body, n == kRequests - 1);
    want += fmt::format("{}:{}", n, body);
  }
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  // More than the kernel holds for a connection nobody reads: sent beside
  // the reading.
  std::thread writer([&] { c.Send(all); });
  const std::string raw = c.ReadUntilClose(60s);
  writer.join();
  std::string got;
  for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    const size_t next = raw.find("HTTP/1.1 ", at + 1);
    const std::string one = raw.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_EQ(StatusOf(one), 200) << one;
    got += BodyOf(one);
  }
  EXPECT_EQ(got, want);

  // A head far past the limit, behind a request that fits, is refused as
  // too large (not cut into a bad request, nor taken).
  RawClient over(s.port());
  ASSERT_TRUE(over.connected());
  over.Send(request(1, 200, "", false) + request(2, 2 * kLargest, "", true));
  const std::string refused = over.ReadUntilClose();
  const size_t second = refused.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << refused;
  EXPECT_EQ(BodyOf(refused.substr(0, second)), "1:");
  EXPECT_EQ(StatusOf(refused.substr(second)), 431) << refused.substr(second);
}

TEST(HttpLoopbackGuard, HostAndOriginTable) {
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  r.HandleWebSocket("/ws", [](const Request&, WebSocket&) {});
  Running s(std::move(r));

  struct Case {
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    int want;            // for a plain GET; an upgrade wants 101 instead of 200
  } cases[] = {
      {"127.0.0.1:8080", nullptr, 200},
      {"localhost", nullptr, 200},
      {"[::1]:9", nullptr, 200},
      {"evil.com", nullptr, 403},
      {"127.0.0.1.evil.com", nullptr, 403},
      {"localhost", "http://evil.com", 403},
      {"localhost", "http://localhost:3000", 200},
      {"localhost", "null", 403},
      {"evil.com", "http://localhost:3000", 403},
      {nullptr, nullptr, 400},  // HTTP/1.1 requires Host
  };
  for (const auto& c : cases) {
    std::string headers;
    if (c.host) headers += fmt::format("Host: {}\r\n", c.host);
    if (c.origin) headers += fmt::format("Origin: {}\r\n", c.origin);
    const std::string where = fmt::format("host={} origin={}", c.host ? c.host : "-", c.origin ? c.origin : "-");

    RawClient plain(s.port());
    plain.Send("GET / HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    const std::string raw = plain.ReadUntilClose();
    EXPECT_EQ(StatusOf(raw), c.want) << where << "\n" << raw;
    if (c.want == 403) {
      EXPECT_NE(BodyOf(raw).find("forbidden"), std::string::npos) << raw;
    }

    RawClient upgrade(s.port());
    upgrade.Send("GET /ws HTTP/1.1\r\n" + headers +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string ws = upgrade.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusOf(ws), c.want == 200 ? 101 : c.want) << "upgrade " << where << "\n" << ws;
  }

  // Two Host headers could tell the guard one thing and a proxy another.
  RawClient twice(s.port());
  twice.Send("GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(twice.ReadUntilClose()), 400);

  // HTTP/1.0 may leave Host out, but then there is nothing to check: a
  // rebinding page's request must not pass for want of a header.
  for (const char* target : {"/", "/ws"}) {
    RawClient old(s.port());
    old.Send(fmt::format("GET {} HTTP/1.0\r\n\r\n", target));
    EXPECT_EQ(StatusOf(old.ReadUntilClose()), 400) << target;
  }
}

TEST(HttpLoopbackGuard, SwitchedOffOnlyByOption) {
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  ServerOptions opts;
  opts.check_host = false;
  opts.check_origin = false;
  Running s(std::move(r), opts);
  RawClient c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: evil.com\r\nOrigin: http://evil.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(c.ReadUntilClose()), 200);
  // Where Host is not checked, HTTP/1.0 may leave it out.
  RawClient old(s.port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusOf(old.ReadUntilClose()), 200);
}

// A server's admission check sees each request's head before its body is
// read: a client without the token is answered at once, whatever body it
// announces (or withholds), and never holds a place that a client with the
// token needs.
TEST(HttpAdmission, RefusedHeadsNeverWaitForTheirBodies) {
  std::atomic<int> handled{0};
  Router r;
  r.Handle("POST", "/run", [&](const Request& q) {
    ++handled;
    return Response::Text(200, "ran " + q.body);
  });
  r.Handle("GET", "/health", [](const Request&) { return Response::Text(200, "ok"); });
  ServerOptions opts;
  opts.max_connections = 4;
  opts.header_timeout = 60s;
  opts.body_timeout = 60s;  // a withheld body must not be what frees a place
  // How often the check ran: a client owing its body waits until the
  // check has seen its head, so a server that read bodies first would hang
  // that client here instead of answering it.
  std::atomic<int> checks{0};
  auto admission = Admission::By([&](const Request& head) -> std::optional<Response> {
    ++checks;
    if (head.headers.Get("Authorization") == "Bearer t") return std::nullopt;
    return Response::Error(401, "unauthorized");
  });
  Running s(std::move(r), opts, std::move(admission));

  struct Case {
    std::string name;
    std::string request;  // after the request line and Host
    std::string late;     // sent only once the check has seen the head
    int status;
    std::string body;
  } cases[] = {
      {"no token, body withheld", "Content-Length: 10\r\n\r\n", "", 401, "unauthorized\n"},
      {"no token, body too large", "Content-Length: 999999999\r\n\r\n", "", 401, "unauthorized\n"},
      {"no token, asks to continue", "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", "", 401,
       "unauthorized\n"},
      {"wrong token, chunked", "Authorization: Bearer x\r\nTransfer-Encoding: chunked\r\n\r\n", "", 401,
       "unauthorized\n"},
      {"token, body after the check", "Authorization: Bearer t\r\nContent-Length: 2\r\n\r\n", "hi", 200,
       "ran hi"},
  };
  for (const auto& c : cases) {
    const int before = checks.load();
    RawClient client(s.port());
    client.Send("POST /run HTTP/1.1\r\nHost: localhost\r\n" + c.request);
    if (!c.late.empty()) {
      ASSERT_TRUE(testkit::Eventually([&] { return checks.load() > before; }, 30s))
          << c.name << ": the check waited for the body";
      client.Send(c.late);
    }
    // A refusal comes while the client still owes its body.
    const std::string raw = client.ReadUntil("\n", 30s);
    const std::string whole = client.ReadWhile([&](const std::string& got) { return BodyOf(got) == c.body; }, 30s);
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw;
    EXPECT_EQ(BodyOf(whole), c.body) << c.name;
  }
  EXPECT_EQ(handled.load(), 1);

  // Twice the cap of clients that announce a body and never send it: each
  // is refused at its head, so a client with the token still gets in.
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->Send("POST /run HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
  }
  RawClient ok(s.port());
  ok.Send("GET /health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer t\r\nConnection: close\r\n\r\n");
  const std::string answer = ok.ReadUntilClose();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  // Each of them was refused, or dropped unanswered to make room.
  for (auto& c : flood) {
    const std::string raw = c->ReadUntilClose();
    EXPECT_TRUE(c->peer_closed());
    if (!raw.empty()) {
      EXPECT_EQ(StatusOf(raw), 401) << raw;
    }
  }
}

// The cap a server gets without naming one leaves the process's other
// descriptors free at every open-file limit, and stays within what threads
// can carry.
TEST(HttpLimits, DefaultCapFollowsTheOpenFileLimit) {
  struct Case {
    uint64_t soft_limit;
    int64_t cap;
    const char* fault;
  } cases[] = {
      {0, kMinConnections, "a limit below the reserve still serves someone"},
      {64, kMinConnections, "the reserve alone"},
      {256, 48, "(256 - 64) / 4"},
      {1024, 240, "the usual soft limit: three quarters stay with the process"},
      {4160, kMaxConnections, "(4160 - 64) / 4 = 1024"},
      {1 << 20, kMaxConnections, "a raised limit does not mean a thread per descriptor"},
      {UINT64_MAX, kMaxConnections, "no limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCapForLimit(c.soft_limit), c.cap) << c.soft_limit << ": " << c.fault;
  }

  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  Running unnamed(std::move(r));
  EXPECT_EQ(unnamed.server.max_connections(), ConnectionCapForLimit(lim.rlim_cur)) << "a server without a named cap";
  EXPECT_EQ(DefaultConnectionCap(), ConnectionCapForLimit(lim.rlim_cur));
}

// At the cap, a connection whose request was refused (it is only being
// closed) makes room before a client that has yet to speak: that one may be
// the owner whose head is on its way.
TEST(HttpLimits, RefusedConnectionsMakeRoomBeforeSilentOnes) {
  Router r;
  r.Handle("GET", "/health", [](const Request&) { return Response::Text(200, "ok"); });
  ServerOptions opts;
  opts.max_connections = 4;
  opts.header_timeout = 60s;
  std::atomic<int> refused{0};
  auto admission = Admission::By([&](const Request& head) -> std::optional<Response> {
    if (head.headers.Get("Authorization") == "Bearer t") return std::nullopt;
    ++refused;
    return Response::Error(401, "unauthorized");
  });
  Running s(std::move(r), opts, std::move(admission));

  // Two silent connections first (the longest waiting), then two refused
  // ones that hold their connections open after the answer.
  std::vector<std::unique_ptr<RawClient>> silent, held;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() == 2; }));
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    held.back()->Send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
    // Up to the end of the server's sending: it stops sending once it
    // counts the connection as only closing, and the answer alone can reach
    // the client before that.
    EXPECT_EQ(StatusOf(held.back()->ReadUntilClose(30s)), 401);
    ASSERT_TRUE(held.back()->peer_closed());
  }
  ASSERT_EQ(refused.load(), 2);

  for (int round = 0; round < 2; ++round) {
    RawClient owner(s.port());
    owner.Send("GET /health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(owner.ReadUntilClose(30s)), 200) << "round " << round;
    // The owner's own connection is gone before the next one comes: on a
    // loaded machine it could still count, and with the refused ones gone
    // by then a silent one would rightly make room for the next owner.
    ASSERT_TRUE(testkit::Eventually([&] { return s.server.OpenConnections() <= 3; })) << "round " << round;
  }
  // The refused ones went (by eviction or at the end of their lingering);
  // the silent ones are still there.
  for (auto& c : held) {
    c->ReadUntilClose(30s);
    EXPECT_TRUE(c->peer_closed());
  }
  for (auto& c : silent) {
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a silent connection was dropped while refused ones were there";
  }
}

// How many whole 200 answers with body `body` (of a /small route) got holds.
int Answers(const std::string& got, std::string_view body) {
  const std::string whole = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  int n = 0;
  for (size_t at = got.find(whole); at != std::string::npos; at = got.find(whole, at + 1)) ++n;
  return got.rfind("HTTP/1.1 200 ", 0) == 0 ? n : 0;
}

// A server with a token and paths open to everyone: each of its routes
// under /open/ and under /mine/ (the token's), counting the handlers of its
// long answers and long polls that began and ended, apart for the owner's
// requests (those with the token, on either side) and strangers'.
struct OwnedServer {
  static constexpr std::string_view kToken = "Authorization: Bearer t\r\n";

  explicit OwnedServer(ServerOptions opts) {
    Router r;
    auto count_of = [this](const Request& q) -> Count& { return q.headers.Has("Authorization") ? mine : open; };
    for (std::string side : {"open", "mine"}) {
      // As much as the client takes: a client that never reads holds the
      // answer's write until something ends it.
      r.Handle("GET", "/" + side + "/big", [count_of](const Request& q, ResponseWriter& w) {
        Count& count = count_of(q);
        ++count.began;
        const std::string piece(64 << 10, 'x');
        for (int i = 0; i < (1 << 14) && w.Write(piece); ++i) {
        }
        ++count.ended;
      });
      // A long poll: answers once its context ends.
      r.Handle("GET", "/" + side + "/wait", [count_of](const Request& q) {
        Count& count = count_of(q);
        ++count.began;
        q.context.WaitFor(60s);
        ++count.ended;
        return Response::Text(200, "waited");
      });
      r.Handle("GET", "/" + side + "/small", [side](const Request&) { return Response::Text(200, side); });
      r.HandleWebSocket("/" + side + "/ws", [](const Request& req, WebSocket& ws) {
        while (ws.Read(req.context)) {
        }
      });
    }
    auto admission = Admission::By([](const Request& head) -> std::optional<Response> {
                       if (head.headers.Get("Authorization") == "Bearer t") return std::nullopt;
                       return Response::Error(401, "unauthorized");
                     }).OpenWhere([](const Request& head) { return head.path.rfind("/open/", 0) == 0; },
                                  [](const Request& head) { return head.headers.Get("Authorization") == "Bearer t"; });
    running = std::make_unique<Running>(std::move(r), std::move(opts), std::move(admission));
  }
  int port() { return running->port(); }

  // Sends "GET <target>" with extra header lines and returns the client,
  // which reads nothing yet.
  std::unique_ptr<RawClient> Ask(std::string_view target, std::string_view extra = "") {
    auto c = std::make_unique<RawClient>(port());
    EXPECT_TRUE(c->connected());
    c->Send(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra));
    return c;
  }

  struct Count {
    std::atomic<int> began{0}, ended{0};
  };
  Count open;  // strangers' requests
  Count mine;  // the owner's
  std::unique_ptr<Running> running;
};

// Who a request passes as decides what it may hold: a stranger (let in
// without the token on an open path) gets its answers and keeps its
// connection alive, but never a websocket, which would hold its place for
// as long as it likes.
TEST(HttpAdmission, StrangersGetAnswersButNoWebSocket) {
  OwnedServer s({});
  constexpr std::string_view kUpgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    const char* target;
    std::string extra;
    int status;
  } cases[] = {
      {"stranger on an open path", "/open/small", "", 200},
      {"stranger owing a body on an open path", "/open/small", "Content-Length: 5\r\n", 413},
      {"stranger on the owner's path", "/mine/small", "", 401},
      {"owner on the owner's path", "/mine/small", std::string(OwnedServer::kToken), 200},
      {"stranger's websocket on an open path", "/open/ws", std::string(kUpgrade), 403},
      {"owner's websocket", "/mine/ws", std::string(kUpgrade) + std::string(OwnedServer::kToken), 101},
  };
  for (const auto& c : cases) {
    auto client = s.Ask(c.target, c.extra);
    EXPECT_EQ(StatusOf(client->ReadUntil("\r\n\r\n", 30s)), c.status) << c.name;
  }

  RawClient kept(s.port());
  const std::string ask = "GET /open/small HTTP/1.1\r\nHost: localhost\r\n\r\n";
  kept.Send(ask + ask);
  const std::string both = kept.ReadWhile([](const std::string& got) { return Answers(got, "open") == 2; }, 30s);
  EXPECT_EQ(Answers(both, "open"), 2) << both;
  EXPECT_FALSE(kept.peer_closed()) << "a stranger's kept-alive connection was closed:\n" << both;
}

// A house full of strangers being answered (a long poll, answers never
// read, each holding a write) never turns the owner away: at the cap a
// stranger's connection makes room even while its request is being served,
// which ends, and the owner's own long answer, unread as well, keeps its
// place, on its own path or on an open one it asks with the token. (Kept
// busy until the write time-out, the strangers' places made the owner wait
// for 503s; an owner asking an open path was taken for a stranger and its
// answer cut off first.)
TEST(HttpLimits, StrangersBeingAnsweredMakeRoomForTheOwner) {
  for (const char* owners : {"/mine/big", "/open/big"}) {
    SCOPED_TRACE(owners);
    ServerOptions opts;
    opts.max_connections = 4;
    opts.header_timeout = 60s;
    opts.write_timeout = 60s;
    opts.stranger_write_timeout = 60s;  // the cap, not the time-out, must make the room
    OwnedServer s(opts);

    auto owner_stream = s.Ask(owners, OwnedServer::kToken);
    ASSERT_TRUE(testkit::Eventually([&] { return s.mine.began.load() == 1; }, 30s));
    // The longest served stranger, so the first to go: a long poll.
    std::vector<std::unique_ptr<RawClient>> strangers;
    strangers.push_back(s.Ask("/open/wait"));
    ASSERT_TRUE(testkit::Eventually([&] { return s.open.began.load() == 1; }, 30s));
    for (int i = 0; i < 2; ++i) strangers.push_back(s.Ask("/open/big"));
    ASSERT_TRUE(testkit::Eventually([&] { return s.open.began.load() == 3; }, 30s));
    // The house is full: one more stranger takes the place of the poll, whose
    // handler is told that nobody waits for it any more.
    strangers.push_back(s.Ask("/open/big"));
    EXPECT_TRUE(testkit::Eventually([&] { return s.open.began.load() == 4 && s.open.ended.load() == 1; }, 30s))
        << "began " << s.open.began.load() << ", ended " << s.open.ended.load();

    // The owner, twice on one kept-alive connection.
    RawClient owner(s.port());
    const std::string ask = fmt::format("GET /mine/small HTTP/1.1\r\nHost: localhost\r\n{}\r\n", OwnedServer::kToken);
    owner.Send(ask + ask);
    const std::string answers = owner.ReadWhile([](const std::string& got) { return Answers(got, "mine") == 2; }, 30s);
    EXPECT_EQ(Answers(answers, "mine"), 2) << answers;

    // The owner's unread answer was never the one to go.
    EXPECT_EQ(s.mine.ended.load(), 0);
    const std::string head = owner_stream->ReadUntil("xxxx", 30s);
    EXPECT_EQ(StatusOf(head), 200) << head.substr(0, 200);
    EXPECT_FALSE(owner_stream->peer_closed());
  }
}

// A stranger that never reads its answer holds the answer's thread only
// for the stranger's write time-out; the owner's unread answers wait for
// the full write time-out, on an open path too when it asks with the token.
TEST(HttpLimits, OnlyAStrangersUnreadAnswerEndsAtTheShortDeadline) {
  ServerOptions opts;
  opts.write_timeout = 60s;
  opts.stranger_write_timeout = 100ms;
  OwnedServer s(opts);
  auto owner = s.Ask("/mine/big", OwnedServer::kToken);
  auto owner_open = s.Ask("/open/big", OwnedServer::kToken);
  ASSERT_TRUE(testkit::Eventually([&] { return s.mine.began.load() == 2; }, 30s));
  auto stranger = s.Ask("/open/big");
  EXPECT_TRUE(testkit::Eventually([&] { return s.open.ended.load() == 1; }, 30s))
      << "the stranger's unread answer still held its thread";
  EXPECT_EQ(s.mine.ended.load(), 0) << "an owner's answer ended at the stranger's time-out";
}

// A connection the owner keeps alive between its requests outlasts a house
// that fills again and again with connections that may be strangers': those
// that were let in as strangers' and those that never said anything go
// first, however long the owner's has been idle. (Its last request taken
// for a stranger's, or its waiting counted with the silent ones', it was
// the first to go.)
TEST(HttpLimits, TheOwnersKeptAliveConnectionOutlastsAFullHouse) {
  struct Row {
    const char* flood;
    std::string ask;  // what each flooding connection sends; empty: nothing
  } rows[] = {
      {"strangers' unread answers", "GET /open/big HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"silent connections", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flood);
    ServerOptions opts;
    opts.max_connections = 4;
    opts.header_timeout = 60s;
    opts.idle_timeout = 60s;
    OwnedServer s(opts);

    // On an open path, with the token, as pelmo asks mnemor's health.
    RawClient owner(s.port());
    const std::string ask = fmt::format("GET /open/small HTTP/1.1\r\nHost: localhost\r\n{}\r\n", OwnedServer::kToken);
    owner.Send(ask);
    ASSERT_EQ(Answers(owner.ReadWhile([](const std::string& got) { return Answers(got, "open") == 1; }, 30s), "open"),
              1);

    // Twice as many as the places left: each after the first three takes
    // the place of one before it.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 6; ++i) {
      flood.push_back(std::make_unique<RawClient>(s.port()));
      ASSERT_TRUE(flood.back()->connected());
      if (!row.ask.empty()) flood.back()->Send(row.ask);
      // In turn: each one is in the house before the next comes.
      if (row.ask.empty()) {
        ASSERT_TRUE(testkit::Eventually([&] { return s.running->server.OpenConnections() >= std::min(i + 2, 4); }, 30s));
      } else {
        ASSERT_TRUE(testkit::Eventually([&] { return s.open.began.load() == i + 1; }, 30s));
      }
    }
    // The three that came first made room for the three after them.
    for (int i = 0; i < 3; ++i) {
      flood[static_cast<size_t>(i)]->ReadUntilClose(30s);
      EXPECT_TRUE(flood[static_cast<size_t>(i)]->peer_closed()) << "flooding connection " << i;
    }

    owner.Send(ask);
    const std::string again =
        owner.ReadWhile([](const std::string& got) { return Answers(got, "open") == 2; }, 30s);
    EXPECT_EQ(Answers(again, "open"), 2) << again;
    EXPECT_FALSE(owner.peer_closed()) << "the owner's kept-alive connection went to make room";
  }
}

// A server without a token states so, and may still refuse every request
// that would make it wait for a body: such a request is answered at its head.
TEST(HttpAdmission, AnyoneWithoutBodyRefusesBodiesAtTheHead) {
  Router r;
  r.HandlePrefix("GET", "/pages/", [](const Request& q) { return Response::Text(200, "page " + q.path); });
  ServerOptions opts;
  opts.header_timeout = 60s;
  opts.body_timeout = 60s;  // a withheld body must never be waited for
  Running s(std::move(r), opts, Admission::AnyoneWithoutBody());
  struct Case {
    const char* name;
    const char* extra;  // header lines after Host; the body is never sent
    int status;
  } cases[] = {
      {"plain GET", "", 200},
      {"empty body announced", "Content-Length: 0\r\n", 200},
      {"body withheld", "Content-Length: 10\r\n", 413},
      {"large body announced", "Content-Length: 999999999\r\n", 413},
      {"chunked body withheld", "Transfer-Encoding: chunked\r\n", 413},
  };
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.Send(fmt::format("GET /pages/a HTTP/1.1\r\nHost: localhost\r\n{}\r\n", c.extra));
    const std::string raw = client.ReadUntil("\r\n\r\n", 30s);
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw;
  }
}

TEST(HttpLoopbackGuard, AServersOwnHostTestReplacesTheLoopbackOne) {
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  ServerOptions opts;
  opts.host_allowed = [](std::string_view host) { return host == "10.1.2.3:8080"; };
  Running s(std::move(r), opts);
  struct Case {
    const char* host;
    const char* origin;
    int want;
  } cases[] = {
      {"10.1.2.3:8080", nullptr, 200},
      {"localhost", nullptr, 403},  // loopback alone no longer passes
      {"10.1.2.3:8080", "http://evil.com", 403},  // the Origin test stays
  };
  for (const auto& c : cases) {
    RawClient q(s.port());
    q.Send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", c.host,
                       c.origin ? fmt::format("Origin: {}\r\n", c.origin) : std::string()));
    EXPECT_EQ(StatusOf(q.ReadUntilClose()), c.want) << c.host;
  }
}

TEST(HttpStreaming, ServerSentEventsArriveAsTheyAreWritten) {
  std::promise<void> go_on;
  auto go_on_signal = go_on.get_future().share();
  Router r;
  r.Handle("POST", "/run", [&](const Request&, ResponseWriter& w) {
    Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    ASSERT_TRUE(w.Start(200, h));
    ASSERT_TRUE(w.WriteEvent("text", R"({"text":"a"})"));
    go_on_signal.wait();  // the client must see the first event before the handler ends
    ASSERT_TRUE(w.WriteEvent("done", "line1\nline2\r\nline3"));
    ASSERT_TRUE(w.WriteEvent("", "no name"));
  });
  Running s(std::move(r));

  RawClient c(s.port());
  c.Send("POST /run HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string first = c.ReadUntil("\n\n");
  EXPECT_EQ(StatusOf(first), 200);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
  EXPECT_NE(first.find("event: text\ndata: {\"text\":\"a\"}\n\n"), std::string::npos) << first;
  go_on.set_value();
  const std::string raw = c.ReadUntilClose();
  EXPECT_EQ(BodyOf(raw),
            "event: text\ndata: {\"text\":\"a\"}\n\n"
            "event: done\ndata: line1\ndata: line2\ndata: line3\n\n"
            "data: no name\n\n");
  // The stream ended properly: the last chunk came before the close.
  EXPECT_NE(raw.rfind("0\r\n\r\n"), std::string::npos);
}

TEST(HttpStreaming, ClientGoingAwayEndsTheRequestContext) {
  std::promise<std::optional<errs::Error>> ended;
  std::promise<bool> later_write_failed;
  Router r;
  r.Handle("GET", "/stream", [&](const Request& q, ResponseWriter& w) {
    (void)w.Write("hello");
    q.context.WaitFor(20s);
    ended.set_value(q.context.Err());
    // Writing into a connection whose client left fails, sooner or later.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !w.Write(std::string(4096, 'x'));
    later_write_failed.set_value(failed);
  });
  Running s(std::move(r));
  {
    RawClient c(s.port());
    c.Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.ReadUntil("hello");
  }
  auto err = ended.get_future().get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errs::Is(*err, errs::kCanceled)) << err->Text();
  EXPECT_TRUE(later_write_failed.get_future().get());
}

TEST(HttpStreaming, HandlerErrorsAndMissingAnswers) {
  Router r;
  r.Handle("GET", "/throws", [](const Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  r.Handle("GET", "/silent", [](const Request&, ResponseWriter&) {});
  r.Handle("GET", "/twice", [](const Request&, ResponseWriter& w) {
    ASSERT_TRUE(w.Respond(Response::Text(200, "one")));
    EXPECT_FALSE(w.Respond(Response::Text(200, "two")));
    EXPECT_FALSE(w.Write("three"));
  });
  r.Handle("GET", "/cut", [](const Request&, ResponseWriter& w) {
    (void)w.Write("partial");
    throw std::runtime_error("mid-stream");
  });
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.emplace_back(line);
  };
  Running s(std::move(r), opts);

  std::string raw = Get(s.port(), "GET", "/throws");
  EXPECT_EQ(StatusOf(raw), 500);
  EXPECT_EQ(BodyOf(raw), "internal server error\n");
  EXPECT_EQ(StatusOf(Get(s.port(), "GET", "/silent")), 500);
  raw = Get(s.port(), "GET", "/twice");
  EXPECT_EQ(BodyOf(raw), "one");
  // A stream cut by a failure must not end with the last chunk, or the
  // client would take the truncated body for complete.
  raw = Get(s.port(), "GET", "/cut");
  EXPECT_NE(raw.find("partial"), std::string::npos);
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos) << logged[0];
}

TEST(HttpShutdown, WaitsForRequestsInFlightAndClosesIdleConnections) {
  std::promise<void> entered, release;
  auto release_signal = release.get_future().share();
  Router r;
  r.Handle("GET", "/slow", [&](const Request&) {
    entered.set_value();
    release_signal.wait();
    return Response::Text(200, "finished");
  });
  r.Handle("GET", "/fast", [](const Request&) { return Response::Text(200, "fast"); });
  Running s(std::move(r));

  RawClient idle(s.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n");
  idle.ReadUntil("fast");
  RawClient busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 30s);
    return s.server.Shutdown(ctx);
  });
  // The idle connection goes at once, new ones are refused...
  idle.ReadUntilClose();
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_TRUE(testkit::Eventually([&] { return !RawClient(s.port()).connected(); }));
  // ...while the request in flight holds the shutdown up.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  release.set_value();
  const std::string raw = busy.ReadUntilClose();
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_EQ(BodyOf(raw), "finished");
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  auto st = shutdown.get();
  EXPECT_TRUE(st) << st.error().Text();
}

TEST(HttpShutdown, DeadlineCancelsHandlersThatDoNotFinish) {
  std::promise<void> entered;
  std::promise<std::optional<errs::Error>> seen;
  Router r;
  r.Handle("GET", "/stuck", [&](const Request& q) {
    entered.set_value();
    q.context.WaitFor(60s);
    seen.set_value(q.context.Err());
    return Response::Text(200, "late");
  });
  Running s(std::move(r));
  RawClient c(s.port());
  c.Send("GET /stuck HTTP/1.1\r\nHost: localhost\r\n\r\n");
  entered.get_future().wait();

  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 100ms);
  auto st = s.server.Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "shutdown: context deadline exceeded");
  auto err = seen.get_future().get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errs::Is(*err, errs::kCanceled));
  c.ReadUntilClose();
  EXPECT_TRUE(c.peer_closed());
}

TEST(HttpServerLifecycle, ServeBlocksUntilShutdownAndTakesABoundListener) {
  auto listener = ListenFirstFree("127.0.0.1", 20000 + (getpid() % 20000), 16);
  ASSERT_TRUE(listener) << listener.error().Text();
  const int want = listener->port();
  Router r;
  r.Handle("GET", "/", [](const Request&) { return Response::Text(200, "hi"); });
  HttpServer server(std::move(r), Admission::Anyone());
  EXPECT_FALSE(server.Serve());  // nothing to serve on yet
  auto port = server.Listen(std::move(*listener));
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, want);
  EXPECT_FALSE(server.Listen("127.0.0.1:0"));  // one listener per server

  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  EXPECT_EQ(StatusOf(Get(want, "GET", "/")), 200);
  EXPECT_TRUE(server.Shutdown(kit::Context()));
  auto st = serving.get();
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace pelmo::netkit
