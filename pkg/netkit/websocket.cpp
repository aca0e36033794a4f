#include "pkg/netkit/websocket.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/kit/taskgroup.h"
#include "pkg/netkit/ws_conn.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::netkit {

WebSocket::WebSocket(std::shared_ptr<internal::WsConn> conn) : conn_(std::move(conn)) {}

WebSocket::~WebSocket() { Release(); }

// Runs twice for a client: once from its own destructor and again from the base destructor, where
// the null check makes it a no-op. The forwarding methods use conn_ unchecked, so none may be
// called afterwards.
void WebSocket::Release() {
  if (!conn_) return;
  conn_->Close(CloseCode::kNormal, {});
  conn_.reset();
}

errs::Result<Message> WebSocket::Read(const kit::Context& ctx) { return conn_->Read(ctx); }

errs::Status WebSocket::SendText(const kit::Context& ctx, std::string_view text) {
  return conn_->Send(ctx, MessageType::kText, text);
}

errs::Status WebSocket::SendBinary(const kit::Context& ctx, std::string_view data) {
  return conn_->Send(ctx, MessageType::kBinary, data);
}

errs::Status WebSocket::Ping(const kit::Context& ctx) { return conn_->Ping(ctx); }

void WebSocket::Close(int code, std::string_view reason) { conn_->Close(code, reason); }

bool WebSocket::IsOpen() const { return conn_->IsOpen(); }

std::optional<CloseStatus> WebSocket::PeerClose() const { return conn_->PeerClose(); }

std::string WebSocket::RemoteAddress() const { return conn_->remote(); }

// The client's I/O runs on a thread of its own: a client lives inside
// programs (pelmo) that have no server and its pool.
struct WebSocketClient::IoThread {
  internal::asio::io_context io{1};
  // Keeps io.run() from returning while nothing is pending, as between Start and the first
  // operation of a dial.
  internal::asio::executor_work_guard<internal::asio::io_context::executor_type> work =
      internal::asio::make_work_guard(io);
  kit::TaskGroup thread{kit::TaskGroup::Options{.limit = 1, .name = "websocket io", .starter = {}}};

  errs::Status Start() {
    return thread.Start([this] { io.run(); });
  }

  // Returns once every pending operation has completed.
  ~IoThread() {
    // Must come before the wait: while the guard holds, run() never returns and Wait would block
    // for good.
    work.reset();
    thread.Wait();
  }
};

WebSocketClient::WebSocketClient(std::shared_ptr<internal::WsConn> conn, std::unique_ptr<IoThread> io)
    : WebSocket(std::move(conn)), io_(std::move(io)) {}

// The base destructor also releases, but it runs only after io_ has been destroyed, which is too
// late for the socket. Hence the explicit call here.
WebSocketClient::~WebSocketClient() {
  // The connection must go before the context its socket belongs to.
  Release();
  io_.reset();
}

namespace {

struct WsURL {
  std::string host;       // without brackets
  std::string authority;  // as given: "127.0.0.1:8080"
  std::string port;
  unsigned short port_number = 0;
  std::string target;     // "/ws?x=1"
};

errs::Result<WsURL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  // The length is checked first because a string_view need not end in a null byte. The scheme
  // matches in any letter case.
  if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0) {
    return errs::Fail("only ws:// URLs are supported");
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  WsURL u;
  u.authority = std::string(rest.substr(0, slash));
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Comes before the fragment is cut: "#top" becomes "/#top" and then "/". Cut first, it would
  // leave an empty target that gets no slash.
  if (!u.target.empty() && u.target.front() != '/') u.target.insert(0, "/");
  if (const size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  std::string_view auth = u.authority;
  if (auth.find('@') != std::string_view::npos) return errs::Fail("user information in URL");
  std::string_view port = "80";
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return errs::Fail("bad IPv6 host");
    u.host = std::string(auth.substr(1, close - 1));
    if (auth.size() > close + 1) {
      if (auth[close + 1] != ':') return errs::Fail("bad host");
      port = auth.substr(close + 2);
    }
  } else {
    // An IPv6 address needs brackets: a bare "fe80::1" splits into host "fe80" and port ":1",
    // which the port check refuses.
    const size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (u.host.empty()) return errs::Fail("missing host");
  // Checked, not cut: "70000" must not quietly dial port 4464.
  unsigned value = 0;
  // from_chars stops at the first non-digit, so the end must be compared too, or "80x" would pass
  // as 80.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return errs::Fail(fmt::format("bad port {}", port));
  }
  u.port = std::string(port);
  u.port_number = static_cast<unsigned short>(value);
  return u;
}

}  // namespace

errs::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(const kit::Context& ctx,
                                                                     std::string_view url,
                                                                     WebSocketOptions options) {
  using namespace internal;
  auto record = [](std::string msg) {
    return errs::Fail(errs::Error::New(errs::Kind::kNetwork, "websocket dial", std::move(msg)));
  };
  auto parsed = ParseURL(url);
  if (!parsed) return record(fmt::format("{}: {}", url, parsed.error().Text()));
  if (auto err = ctx.Err()) return errs::Fail(*err);

  // Declared before the strand, resolver and socket, so an early return destroys those first and
  // the context they use last.
  auto io = std::make_unique<IoThread>();
  if (auto st = io->Start(); !st) return record(fmt::format("{}: {}", url, st.error().Text()));
  auto strand = asio::make_strand(io->io);
  // One fixed point in time for both resolving and connecting: a slow lookup leaves less time for
  // the connect.
  const Clock::time_point deadline = DeadlineAfter(options.handshake_timeout);
  auto outcome_error = [&](const AwaitResult& r, const std::string& what) {
    if (r.outcome == Waiter::Outcome::kCanceled) return errs::Fail(*ctx.Err());
    if (r.outcome == Waiter::Outcome::kDeadline) {
      return errs::Fail(errs::Error::Wrap(errs::Kind::kNetwork, "websocket dial",
                                          errs::Error::Of(errs::kDeadlineExceeded), what));
    }
    return record(fmt::format("{}: {}", what, r.ec.message()));
  };

  // Literal addresses and localhost need no resolver (and no DNS).
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const std::string lookup = textutil::EqualFoldASCII(parsed->host, "localhost") ? "127.0.0.1" : parsed->host;
  // An error here is no failure; it only means the host is a name and has to be resolved.
  const auto literal = asio::ip::make_address(lookup, ec);
  const unsigned short port = parsed->port_number;
  tcp::resolver resolver(strand);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto r = Await(
        strand,
        [&](auto handler) {
          resolver.async_resolve(parsed->host, parsed->port,
                                 [&endpoints, handler = std::move(handler)](
                                     beast::error_code e, tcp::resolver::results_type results) mutable {
                                   // The endpoints are stored before the handler runs, because its
                                   // completion lets the waiting caller go on to read them.
                                   for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                   handler(e);
                                 });
        },
        ctx, deadline, [&] { asio::post(strand, [&resolver] { resolver.cancel(); }); });
    if (!r.ok()) return outcome_error(r, "resolve " + parsed->host);
  }

  tcp::socket socket(strand);
  auto r = Await(
      strand, [&](auto handler) { asio::async_connect(socket, endpoints, std::move(handler)); }, ctx,
      deadline, [&] {
        // Closing makes the pending connect complete with an error. It is posted to the strand
        // because a socket must not be used from two threads at once.
        asio::post(strand, [&socket] {
          beast::error_code ignored;
          socket.close(ignored);
        });
      });
  if (!r.ok()) return outcome_error(r, "connect " + parsed->authority);
  // Runs before the handshake, so a refused peer never sees the request. The descriptor still
  // belongs to the socket.
  if (options.verify_peer) {
    if (auto st = options.verify_peer(socket.native_handle()); !st) {
      return errs::Fail(errs::Error::Wrap("verify " + parsed->authority, st.error()));
    }
  }
  // With an error code passed in, a peer that has already gone yields a default endpoint instead
  // of an exception.
  const std::string remote = FormatEndpoint(socket.remote_endpoint(ec));

  auto conn = std::make_shared<WsConn>(std::move(socket), options, remote);
  // Passes the authority as the URL gave it, with brackets and port, not the bare host used for
  // the lookup.
  if (auto st = conn->Handshake(ctx, parsed->authority, parsed->target); !st) {
    conn->Drop();
    return errs::Fail(st.error());
  }
  conn->Start();
  return std::make_unique<WebSocketClient>(std::move(conn), std::move(io));
}

}  // namespace pelmo::netkit
