#include "pkg/httpclient/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include "pkg/httpclient/sse.h"
#include "pkg/httpclient/test_server.h"
#include "pkg/httpclient/test_transport.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::ChunkedHead;
using testing::LastChunk;
using testing::TestConn;
using testing::TestServer;

// Serves every request of a connection with the same canned bytes.
TestServer::Handler Always(std::string response) {
  return [response](TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(response)) return;
    }
  };
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(42);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class HttpCancel : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpCancel);
class HttpDo : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpDo);
class HttpErrors : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpErrors);
class HttpLimits : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpLimits);
class HttpRedirect : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpRedirect);
class HttpRequest : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpRequest);
class HttpResponseStream : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpResponseStream);
class HttpStream : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpStream);
class HttpTimeout : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpTimeout);
class HttpPeerCheck : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(HttpPeerCheck);

TEST_P(HttpDo, StatusHeadersAndBodyBothWays) {
  TestServer server(Always(testing::Response(
      201, {{"X-Multi", "a"}, {"x-multi", "b"}, {"Content-Type", "text/plain"}, {"X-Pad", "  v  "}}, "hello")));
  Client client(Options());
  Request req;
  req.method = "POST";
  req.url = server.URL("/v1/x?q=1");
  req.headers = {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  req.body = "{\"a\":1}";
  auto resp = client.Do(kit::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->headers.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->headers.Get("x-pad"), "v");
  EXPECT_EQ(resp->url, req.url);
  EXPECT_FALSE(resp->body_truncated);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x?q=1");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].headers.Get("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].headers.Get("content-type"), "application/json");
  EXPECT_TRUE(seen[0].headers.Has("X-Empty"));
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "pelmo/0.1");
  // libcurl would otherwise wait for "100 Continue" on larger bodies.
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

TEST_P(HttpDo, MethodsAndBodiesAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    std::string want_length;  // "" when no Content-Length may be sent
  } cases[] = {
      {"GET", "", ""},
      {"DELETE", "", ""},
      {"OPTIONS", "", ""},
      {"POST", "", "0"},
      {"PUT", "data", "4"},
      {"PATCH", "{}", "2"},
      {"DELETE", "why", "3"},
      {"HEAD", "", ""},
  };
  TestServer server(Always(testing::Response(200, {}, "")));
  Client client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request req;
    req.method = c.method;
    req.url = server.URL("/m");
    req.body = c.body;
    auto resp = client.Do(kit::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.Get("Content-Length"), c.want_length);
    // No form-urlencoded default sneaks in for a body without a type.
    EXPECT_FALSE(seen.headers.Has("Content-Type"));
  }
}

// A shared body is sent as it is and held by the exchange, not copied: the
// stream keeps the caller's string alive until it ends. A request may not
// carry both kinds of body.
TEST_P(HttpDo, SharedBodyIsSentWithoutACopy) {
  TestServer server(Always(testing::Response(200, {}, "fine")));
  Client client(Options());
  auto body = std::make_shared<const std::string>(Pattern(3 << 20));
  Request req;
  req.method = "PUT";
  req.url = server.URL("/shared");
  req.shared_body = body;
  {
    auto stream = client.Open(kit::Context::Background(), req);
    ASSERT_TRUE(stream) << stream.error().Text();
    req.shared_body.reset();
    EXPECT_EQ(body.use_count(), 2) << "the exchange holds the caller's body itself";
    auto rest = (*stream)->ReadAll();
    ASSERT_TRUE(rest) << rest.error().Text();
    EXPECT_EQ(*rest, "fine");
  }
  EXPECT_EQ(body.use_count(), 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_TRUE(seen[0].body == *body);
  EXPECT_EQ(seen[0].headers.Get("Content-Length"), std::to_string(body->size()));

  Request both;
  both.method = "POST";
  both.url = server.URL("/both");
  both.body = "x";
  both.shared_body = body;
  auto refused = client.Do(kit::Context::Background(), both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errs::KindOf(refused.error()), errs::Kind::kInvalidInput);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(HttpDo, ErrorStatusesAreResponsesWithHeadersAndBoundedBody) {
  const std::string big(100000, 'e');
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/429") c.Send(testing::Response(429, {{"Retry-After", "7"}}, "slow down"));
      if (r->target == "/500") c.Send(testing::Response(500, {}, big));
      if (r->target == "/404") c.Send(testing::Response(404, {}, "nope"));
    }
  });
  ClientOptions opts = Options();
  opts.max_error_body_bytes = 1024;
  Client client(opts);
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool truncated;
  } cases[] = {
      {"/429", 429, "slow down", false},
      {"/500", 500, big.substr(0, 1024), true},
      {"/404", 404, "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL(c.path)});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->body_truncated, c.truncated);
  }
  auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL("/429")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("retry-after"), "7");
}

TEST_P(HttpDo, LargeBodiesArriveWhole) {
  const std::string body = Pattern(8 << 20);
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/length") {
        c.Send(testing::Response(200, {}, body));
      } else {
        c.Send(ChunkedHead(200));
        for (size_t i = 0; i < body.size(); i += 100000) c.Send(Chunk(std::string_view(body).substr(i, 100000)));
        c.Send(LastChunk());
      }
    }
  });
  Client client(Options());
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL(path)});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_TRUE(resp->body == body);
  }
}

TEST_P(HttpDo, SequentialRequestsReuseTheConnection) {
  TestServer server(Always(testing::Response(200, {}, "ok")));
  Client client(Options());
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL()});
    ASSERT_TRUE(resp) << resp.error().Text();
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST_P(HttpDo, ManyThreadsShareOneClient) {
  TestServer server([](TestConn& c) {
    while (auto r = c.ReadRequest()) c.Send(testing::Response(200, {}, r->target));
  });
  Client client(Options());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL(path)});
        if (resp && resp->body == path) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_P(HttpDo, CompressedBodyIsDecodedAndTheLimitCountsDecodedBytes) {
  const std::string plain(1 << 20, 'z');
  std::string gz(compressBound(plain.size()) + 64, '\0');
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);

  TestServer server(Always(testing::Response(200, {{"Content-Encoding", "gzip"}}, gz)));
  Client client(Options());
  auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL()});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->body == plain);
  EXPECT_NE(server.requests()[0].headers.Get("Accept-Encoding").find("gzip"), std::string::npos);

  // A small compressed body must not slip a huge one past the limit.
  auto bomb = client.Do(kit::Context::Background(), Request{.url = server.URL(), .max_response_bytes = 4096});
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(errs::Is(bomb.error(), kResponseTooLarge));
}

TEST_P(HttpLimits, MaxResponseBytes) {
  const std::string body(1000, 'b');
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/chunked") {
        c.Send(ChunkedHead(200) + Chunk(body.substr(0, 600)) + Chunk(body.substr(600)) + LastChunk());
      } else {
        c.Send(testing::Response(200, {}, body));
      }
    }
  });
  Client client(Options());
  struct Case {
    const char* path;
    int64_t limit;
    bool ok;
  } cases[] = {
      {"/length", 999, false}, {"/length", 1000, true}, {"/length", 0, true},
      {"/chunked", 999, false}, {"/chunked", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.limit));
    auto resp = client.Do(kit::Context::Background(), Request{.url = server.URL(c.path), .max_response_bytes = c.limit});
    EXPECT_EQ(bool(resp), c.ok);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->body, body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(errs::Is(resp.error(), kResponseTooLarge)) << resp.error().Text();
      EXPECT_EQ(errs::KindOf(resp.error()), errs::Kind::kProtocol);
    }
  }
  // Streaming: the pieces within the limit arrive, then the error.
  std::string got;
  auto st = client.Stream(kit::Context::Background(), Request{.url = server.URL("/chunked"), .max_response_bytes = 700},
                          nullptr, [&](std::string_view piece) {
                            got.append(piece);
                            return true;
                          });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), kResponseTooLarge));
  EXPECT_EQ(got, body.substr(0, 600));
}

TEST_P(HttpStream, HeadersFirstThenPiecesInOrder) {
  TestServer server([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.Send(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
    for (std::string_view piece : {"one", "two", "three"}) {
      c.Sleep(20ms);
      c.Send(Chunk(piece));
    }
    c.Send(LastChunk());
  });
  Client client(Options());
  std::vector<std::string> calls;
  auto st = client.Stream(
      kit::Context::Background(), Request{.url = server.URL()},
      [&](int status, const Headers& h) {
        calls.push_back(fmt::format("headers {} {}", status, h.Get("content-type")));
        return true;
      },
      [&](std::string_view piece) {
        if (calls.size() == 1 || calls.back().rfind("body ", 0) != 0) calls.push_back("body ");
        calls.back().append(piece);
        return true;
      });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "headers 200 text/event-stream");
  EXPECT_EQ(calls[1], "body onetwothree");
}

TEST_P(HttpStream, CallbacksThatDeclineEndTheExchangeWithoutError) {
  TestServer server([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.Send(ChunkedHead(200) + Chunk("first"));
    c.Sleep(50ms);
    c.Send(Chunk("second") + LastChunk());
  });
  Client client(Options());
  int body_calls = 0;
  auto st = client.Stream(kit::Context::Background(), Request{.url = server.URL()}, nullptr, [&](std::string_view) {
    ++body_calls;
    return false;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(body_calls, 1);

  body_calls = 0;
  st = client.Stream(
      kit::Context::Background(), Request{.url = server.URL()}, [](int, const Headers&) { return false; },
      [&](std::string_view) {
        ++body_calls;
        return true;
      });
  EXPECT_TRUE(st);
  EXPECT_EQ(body_calls, 0);
}

TEST_P(HttpStream, EventStreamSplitAtEveryByteOfTheWire) {
  const std::string events =
      "event: a\r\ndata: x\r\ndata: y\r\n\r\n: keep-alive\n\ndata:{\"k\":\"v\"}\n\nid: 7\ndata: last";
  const std::string wire = Chunk(events.substr(0, 17)) + Chunk(events.substr(17)) + LastChunk();
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      size_t split = std::stoul(r->target.substr(1));
      if (!c.Send(ChunkedHead(200) + wire.substr(0, split))) return;
      c.Sleep(2ms);
      if (!c.Send(wire.substr(split))) return;
    }
  });
  Client client(Options());
  for (size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    auto stream = client.Open(kit::Context::Background(), Request{.url = server.URL(fmt::format("/{}", split))});
    ASSERT_TRUE(stream) << stream.error().Text();
    std::vector<std::string> got;
    auto st = ScanSSE(kit::Context::Background(), **stream, [&](const SSEEvent& e) {
      got.push_back(e.event + "|" + e.data + "|" + e.id);
      return errs::Status{};
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, (std::vector<std::string>{"a|x\ny|", "|{\"k\":\"v\"}|", "|last|7"}));
  }
}

// A server that answers nothing, or only the head and a first piece, then
// waits for the client to go away (and notes that it did).
struct StallingServer {
  bool send_head;
  std::atomic<bool> stalling{false};  // the request was read (and the head sent)
  std::atomic<bool> peer_closed{false};
  TestServer server{[this](TestConn& c) {
    if (!c.ReadRequest()) return;
    if (send_head) c.Send(ChunkedHead(200) + Chunk("partial"));
    stalling = true;
    if (c.WaitPeerClose()) peer_closed = true;
  }};
  explicit StallingServer(bool head) : send_head(head) {}
};

// Runs a request through Open and Next until it fails; the error and the
// time taken. on_piece, when given, hears each piece of body read.
std::pair<errs::Error, kit::Clock::duration> RunUntilFailure(const Client& client, const kit::Context& ctx,
                                                            const Request& req,
                                                            const std::function<void()>& on_piece = {}) {
  auto start = kit::Clock::now();
  auto stream = client.Open(ctx, req);
  if (!stream) return {stream.error(), kit::Clock::now() - start};
  for (;;) {
    auto piece = (*stream)->Next();
    if (!piece) return {piece.error(), kit::Clock::now() - start};
    if (piece->empty()) return {errs::Error::Plain("body ended without error"), kit::Clock::now() - start};
    if (on_piece) on_piece();
  }
}

TEST_P(HttpCancel, EndingTheContextReturnsPromptlyWhileTheServerStalls) {
  struct Case {
    const char* name;
    bool head;      // the server sends the head and a first piece first
    bool deadline;  // the context ends by its deadline rather than by cancel
  } cases[] = {
      {"cancel before head", false, false},
      {"cancel mid body", true, false},
      {"deadline before head", false, true},
      {"deadline mid body", true, true},
  };
  Client client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer stalling(c.head);
    // Only the context can end the request: the server never answers in full
    // and the request's own limit is far off.
    Request req{.url = stalling.server.URL(), .total_timeout = 120s};
    kit::Context ctx;
    kit::CancelFunc cancel;
    std::thread canceller;
    std::atomic<bool> got_piece{false};
    if (c.deadline) {
      std::tie(ctx, cancel) = kit::WithTimeout(kit::Context::Background(), 300ms);
    } else {
      std::tie(ctx, cancel) = kit::WithCancel(kit::Context::Background());
      // Cancelled once the request stalls where the row says: waiting for
      // the head, or inside the body after its first piece.
      canceller = std::thread([&, cancel = cancel] {
        testkit::Eventually([&] { return stalling.stalling.load() && (!c.head || got_piece.load()); }, 60s);
        cancel();
      });
    }
    auto [err, took] = RunUntilFailure(client, ctx, req, [&] { got_piece = true; });
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(errs::Is(err, c.deadline ? errs::kDeadlineExceeded : errs::kCanceled)) << err.Text();
    EXPECT_FALSE(errs::Is(err, kTimedOut)) << "ended by the request's own limit: " << err.Text();
    EXPECT_LT(took, *req.total_timeout / 2) << "the end of the context was not noticed";
    if (!c.deadline) {
      EXPECT_EQ(got_piece.load(), c.head) << "the body's first piece is read before the cancel";
    }
    // The connection is given up, not left open until the time-out.
    EXPECT_TRUE(testkit::Eventually([&] { return stalling.peer_closed.load(); }, 60s));
  }
}

TEST_P(HttpCancel, AnEndedContextSendsNothing) {
  TestServer server(Always(testing::Response(200, {}, "ok")));
  Client client(Options());
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  auto resp = client.Do(ctx, Request{.url = server.URL()});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), errs::kCanceled));
  EXPECT_EQ(server.accepted(), 0);
}

TEST_P(HttpCancel, ReadsAfterTheContextEndedFailEvenWithBytesBuffered) {
  TestServer server([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.Send(ChunkedHead(200) + Chunk("buffered"));
    c.WaitPeerClose();
  });
  Client client(Options());
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto stream = client.Open(ctx, Request{.url = server.URL()});
  ASSERT_TRUE(stream) << stream.error().Text();
  cancel();
  auto piece = (*stream)->Next();
  ASSERT_FALSE(piece);
  EXPECT_TRUE(errs::Is(piece.error(), errs::kCanceled));
}

TEST_P(HttpTimeout, TotalTimeOutIsANetworkErrorOfItsOwn) {
  Client client(Options());
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "mid body" : "before head");
    StallingServer stalling(head);
    auto [err, took] = RunUntilFailure(client, kit::Context::Background(),
                                       Request{.url = stalling.server.URL(), .total_timeout = 300ms});
    EXPECT_TRUE(errs::Is(err, kTimedOut)) << err.Text();
    EXPECT_EQ(errs::KindOf(err), errs::Kind::kNetwork);
    EXPECT_FALSE(errs::Is(err, errs::kDeadlineExceeded));
    EXPECT_FALSE(errs::Is(err, errs::kCanceled));
  }
  // The client's default applies when the request sets none.
  ClientOptions opts = Options();
  opts.total_timeout = 300ms;
  Client bounded(opts);
  StallingServer stalling(false);
  auto [err, took] = RunUntilFailure(bounded, kit::Context::Background(), Request{.url = stalling.server.URL()});
  EXPECT_TRUE(errs::Is(err, kTimedOut)) << err.Text();
}

TEST_P(HttpErrors, ConnectionRefusedIsDistinctAndKeepsSecretsOut) {
  Client client(Options());
  Request req;
  req.url = fmt::format("http://user:pw-secret@127.0.0.1:{}/v1?key=sk-query-secret", testing::ClosedPort());
  req.headers = {{"Authorization", "Bearer sk-header-secret"}, {"x-api-key", "sk-key-secret"}};
  auto resp = client.Do(kit::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), kConnectRefused)) << resp.error().Text();
  EXPECT_EQ(errs::KindOf(resp.error()), errs::Kind::kNetwork);
  EXPECT_TRUE(errs::IsRetryable(resp.error()));
  const std::string text = resp.error().Text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("GET http://127.0.0.1:"), std::string::npos) << text;
}

TEST_P(HttpErrors, ACutConnectionFailsAfterTheBytesBeforeTheCut) {
  struct Case {
    const char* name;
    std::function<void(TestConn&)> serve;
    std::string want_prefix;
  } cases[] = {
      {"short of its Content-Length",
       [](TestConn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"); }, "0123456789"},
      {"chunked without its last chunk",
       [](TestConn& c) { c.Send(ChunkedHead(200) + Chunk("0123456789")); }, "0123456789"},
      {"reset mid body",
       [](TestConn& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.Sleep(50ms);
         c.Reset();
       },
       ""},
      {"closed without an answer", [](TestConn&) {}, ""},
  };
  Client client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConn& conn) {
      if (conn.ReadRequest()) c.serve(conn);
    });
    std::string got;
    auto st = client.Stream(kit::Context::Background(), Request{.url = server.URL()}, nullptr,
                            [&](std::string_view piece) {
                              got.append(piece);
                              return true;
                            });
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::Is(st.error(), kConnectionReset)) << st.error().Text();
    EXPECT_EQ(errs::KindOf(st.error()), errs::Kind::kNetwork);
    if (!c.want_prefix.empty()) {
      EXPECT_EQ(got, c.want_prefix);
    }
  }
}

TEST_P(HttpRequest, MalformedRequestsFailBeforeAnythingIsSent) {
  TestServer server(Always(testing::Response(200, {}, "")));
  const std::string url = server.URL();
  struct Case {
    const char* name;
    Request req;
  } cases[] = {
      {"line break in a value", Request{.url = url, .headers = {{"Authorization", "sk-secret\r\nX-Evil: 1"}}}},
      {"bare LF in a value", Request{.url = url, .headers = {{"X-A", "sk-secret\nX-Evil: 1"}}}},
      {"space in a name", Request{.url = url, .headers = {{"X Evil", "v"}}}},
      {"empty name", Request{.url = url, .headers = {{"", "v"}}}},
      {"empty URL", Request{}},
      {"other scheme", Request{.url = "file:///etc/passwd"}},
      {"control in URL", Request{.url = url + "x\r\nHost: evil"}},
      {"bad method", Request{.method = "GE T", .url = url}},
      {"body and form", Request{.method = "POST", .url = url, .body = "b", .form = {{.name = "f", .data = "d"}}}},
      {"line break in a part name", Request{.method = "POST", .url = url, .form = {{.name = "f\r\nX: y"}}}},
  };
  Client client(Options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Do(kit::Context::Background(), c.req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(errs::KindOf(resp.error()), errs::Kind::kInvalidInput) << resp.error().Text();
    EXPECT_EQ(resp.error().Text().find("secret"), std::string::npos) << resp.error().Text();
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_P(HttpRequest, MultipartFormCarriesFieldsAndFiles) {
  TestServer server(Always(testing::Response(200, {}, "")));
  Client client(Options());
  const std::string png("\x89PNG\r\n\x1a\n\0\0bytes", 15);
  Request req{.method = "POST", .url = server.URL("/upload")};
  req.form = {{.name = "purpose", .data = "vision"},
              {.name = "file", .data = png, .filename = "a.png", .content_type = "image/png"},
              {.name = "blob", .data = "raw", .filename = "b.bin"}};
  auto resp = client.Do(kit::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.headers.Get("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string& body = seen.body;
  for (const std::string& want :
       {std::string("Content-Disposition: form-data; name=\"purpose\"\r\n\r\nvision\r\n"),
        std::string("Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n") +
            png + "\r\n",
        std::string("Content-Disposition: form-data; name=\"blob\"; filename=\"b.bin\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\nraw\r\n")}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
}

TEST_P(HttpRedirect, FollowsLikeABrowserAndKeepsCredentialsAtHome) {
  TestServer other([](TestConn& c) {
    while (auto r = c.ReadRequest()) c.Send(testing::Response(200, {}, "other"));
  });
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      const std::string& t = r->target;
      if (t == "/302") c.Send(testing::Response(302, {{"Location", "/final"}}, "moved"));
      if (t == "/307") c.Send(testing::Response(307, {{"Location", "/final"}}, ""));
      if (t == "/away") c.Send(testing::Response(302, {{"Location", other.URL("/landed")}}, ""));
      if (t == "/loop") c.Send(testing::Response(302, {{"Location", "/loop"}}, ""));
      if (t == "/final") c.Send(testing::Response(200, {}, "final"));
    }
  });
  Client client(Options());
  auto post = [&](const std::string& url) {
    return Request{.method = "POST",
                   .url = url,
                   .headers = {{"Authorization", "Bearer sk"}, {"x-api-key", "k"}, {"Content-Type", "text/plain"},
                               {"X-Trace", "t"}},
                   .body = "payload"};
  };

  auto r302 = client.Do(kit::Context::Background(), post(server.URL("/302")));
  ASSERT_TRUE(r302) << r302.error().Text();
  EXPECT_EQ(r302->body, "final");
  EXPECT_EQ(r302->url, server.URL("/final"));
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_FALSE(seen.headers.Has("Content-Type"));
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer sk");

  auto r307 = client.Do(kit::Context::Background(), post(server.URL("/307")));
  ASSERT_TRUE(r307) << r307.error().Text();
  seen = server.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "payload");

  auto away = client.Do(kit::Context::Background(), post(server.URL("/away")));
  ASSERT_TRUE(away) << away.error().Text();
  EXPECT_EQ(away->body, "other");
  auto landed = other.requests().back();
  EXPECT_FALSE(landed.headers.Has("Authorization"));
  EXPECT_FALSE(landed.headers.Has("x-api-key"));
  EXPECT_EQ(landed.headers.Get("X-Trace"), "t");

  auto unfollowed = client.Do(kit::Context::Background(), Request{.url = server.URL("/302"), .max_redirects = 0});
  ASSERT_TRUE(unfollowed) << unfollowed.error().Text();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->headers.Get("Location"), "/final");

  auto loop = client.Do(kit::Context::Background(), Request{.url = server.URL("/loop"), .max_redirects = 3});
  ASSERT_FALSE(loop);
  EXPECT_TRUE(errs::Is(loop.error(), kTooManyRedirects)) << loop.error().Text();
}

TEST_P(HttpResponseStream, ReadUpToLeavesTheRestUnread) {
  TestServer server(Always(testing::Response(200, {}, "0123456789")));
  Client client(Options());
  auto stream = client.Open(kit::Context::Background(), Request{.url = server.URL()});
  ASSERT_TRUE(stream) << stream.error().Text();
  auto head = (*stream)->ReadUpTo(4);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "0123");
  auto rest = (*stream)->ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "456789");
  auto end = (*stream)->Next();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}


TEST_P(HttpResponseStream, EveryFramingOfTheBodyEndsWhereTheServerMeantIt) {
  struct Case {
    const char* name;
    std::string method;
    std::string wire;  // what the server answers
    int status;
    std::string body;
    std::string trailer_header;  // a header the answer must carry
  } cases[] = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"chunked with a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: h\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Tail: t\r\n\r\n",
       200, "abcde", "X-Head"},
      {"until the connection closes", "GET", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end", ""},
      {"interim answers first", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       "X-Final"},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, "", ""},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      {"folded header", "GET", "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nContent-Length: 1\r\n\r\nx", 200, "x",
       "X-Folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](TestConn& conn) {
      if (conn.ReadRequest()) conn.Send(c.wire);
    });
    Client client(Options());
    auto resp = client.Do(kit::Context::Background(), Request{.method = c.method, .url = server.URL()});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    if (!c.trailer_header.empty()) {
      EXPECT_TRUE(resp->headers.Has(c.trailer_header));
    }
    EXPECT_FALSE(resp->headers.Has("X-Tail"));
    EXPECT_FALSE(resp->headers.Has("Link"));
  }
}

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_P(HttpRequest, AProxyInTheEnvironmentIsUsedForEveryHostButLoopback) {
  TestServer proxy(Always(testing::Response(200, {}, "via proxy")));
  TestServer direct(Always(testing::Response(200, {}, "direct")));
  ScopedEnv env("http_proxy", proxy.URL());
  Client client(Options());
  // 127.0.0.2 is not in the loopback names that always go direct.
  const std::string far = fmt::format("http://127.0.0.2:{}/p?q=1", testing::ClosedPort());
  auto via = client.Do(kit::Context::Background(), Request{.url = far});
  ASSERT_TRUE(via) << via.error().Text();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, far);

  auto near = client.Do(kit::Context::Background(), Request{.url = direct.URL()});
  ASSERT_TRUE(near) << near.error().Text();
  EXPECT_EQ(near->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}
// The peer port of a connected socket.
int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// The check sees every connection a request goes out on, connected, before
// its first byte, and a refusal sends nothing at all.
TEST_P(HttpPeerCheck, EveryConnectionIsCheckedBeforeItsFirstByte) {
  TestServer server([](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      c.Send(r->target == "/302" ? testing::Response(302, {{"Location", "/final"}}, "")
                                 : testing::Response(200, {}, "ok"));
    }
  });
  Client client(Options());
  std::vector<int> checked;  // the peer port of each connection checked
  bool pass = true;
  auto request = [&](const std::string& path) {
    return Request{.url = server.URL(path),
                   .headers = {{"Authorization", "Bearer sk-secret"}},
                   .verify_peer = [&](int fd) -> errs::Status {
                     checked.push_back(PeerPort(fd));
                     if (!pass) return errs::Fail("port 1 is held by uid 65534, not by us");
                     return {};
                   }};
  };

  pass = false;
  auto refused = client.Do(kit::Context::Background(), request("/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::Is(refused.error(), kPeerRefused)) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("held by uid 65534"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("sk-secret"), std::string::npos);
  EXPECT_TRUE(server.requests().empty()) << "a refused connection carried a request";
  EXPECT_EQ(checked, std::vector<int>{server.port()});

  // Passing: sent, and again on a reused connection and on a redirect's hop.
  pass = true;
  checked.clear();
  for (const char* path : {"/", "/", "/302"}) {
    auto resp = client.Do(kit::Context::Background(), request(path));
    ASSERT_TRUE(resp) << path << ": " << resp.error().Text();
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(checked, std::vector<int>(4, server.port())) << "each request and each hop checks its connection";
  EXPECT_EQ(server.requests().size(), 4u);

  // Refused on a connection the last request left idle: nothing goes out.
  pass = false;
  auto later = client.Do(kit::Context::Background(), request("/"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(errs::Is(later.error(), kPeerRefused)) << later.error().Text();
  EXPECT_EQ(server.requests().size(), 4u);
}

// A proxy would be the peer checked, not the service: a checked request
// goes direct whatever the environment says.
TEST_P(HttpPeerCheck, ACheckedRequestNeverTakesAProxy) {
  TestServer proxy(Always(testing::Response(200, {}, "via proxy")));
  ScopedEnv env("http_proxy", proxy.URL());
  Client client(Options());
  int checks = 0;
  auto resp = client.Do(kit::Context::Background(),
                        Request{.url = fmt::format("http://127.0.0.2:{}/", testing::ClosedPort()),
                                .verify_peer = [&](int) -> errs::Status {
                                  ++checks;
                                  return {};
                                }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), kConnectRefused)) << resp.error().Text();
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace pelmo::httpclient
