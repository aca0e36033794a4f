/*
 * Turns a textual address into a bound, listening TCP socket and keeps it as a plain file
 * descriptor. Bind splits the text, checks the host and the loopback rule, and only then touches
 * the network; ListenFirstFree repeats that over a range of ports. A descriptor has one owner at a
 * time: the Listener closes it on destruction unless a move or Release has taken it away.
 */
#include "pkg/netkit/listener.h"

#include <unistd.h>

#include <charconv>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "pkg/netkit/asio_bridge.h"
#include "pkg/netkit/loopback.h"

namespace pelmo::netkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace internal {

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

}  // namespace internal

namespace {

struct HostPort {
  std::string host;  // without brackets
  int port = 0;
};

// The last colon marks the port, so an IPv6 host needs brackets: "[::1]:80" gives "::1" and 80,
// while "::1:80" would leave "::1" as the host and is refused. An empty host, as in ":80", passes.
errs::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return errs::Fail("missing port in address");
    }
    hp.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return errs::Fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return errs::Fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // The end check refuses trailing text such as "80x". from_chars accepts a minus sign, hence the
  // test for negative values.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 ||
      hp.port > 65535) {
    return errs::Fail(fmt::format("invalid port \"{}\"", port));
  }
  return hp;
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

// Taking the descriptor leaves -1 in the source, so its destructor closes nothing. Without the
// self-check, a self-move would close the live socket.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
    ipv6_ = other.ipv6_;
    host_ = std::move(other.host_);
  }
  return *this;
}

std::string Listener::address() const {
  return ipv6_ ? fmt::format("[{}]:{}", host_, port_) : fmt::format("{}:{}", host_, port_);
}

// The caller must close the returned descriptor; a second call returns -1.
int Listener::Release() {
  port_ = 0;
  return std::exchange(fd_, -1);
}

errs::Result<Listener> Listener::Bind(std::string_view address, bool allow_non_loopback) {
  auto fail = [&](std::string_view why) {
    return errs::Fail(fmt::format("listen tcp {}: {}", address, why));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().Text());
  std::string host = hp->host;
  // make_address parses only numeric addresses, so the name is mapped first, to IPv4 alone.
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("host must be an IP address or localhost");
  if (!allow_non_loopback && !ip.is_loopback() && !IsLoopbackName(host)) {
    return fail("refusing to listen off the loopback interface");
  }

  // A throw-away context: the socket only needs one to be made, and is handed
  // over to the server's own context as a plain descriptor.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(hp->port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  // Lets a restarted server take its port back from connections still in
  // TIME_WAIT; it never allows two live listeners on one port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  // With port 0 the system picks the port, and only the bound endpoint knows which.
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());

  Listener l;
  l.port_ = bound.port();
  l.ipv6_ = ip.is_v6();
  l.host_ = ip.to_string();
  // Detaches the socket, which the acceptor would otherwise close on leaving this function.
  l.fd_ = acceptor.release(ec);
  if (ec) return fail(ec.message());
  return l;
}

errs::Result<Listener> ListenFirstFree(std::string_view host, int base_port, int count) {
  const bool v6 = host.find(':') != std::string_view::npos && host.front() != '[';
  errs::Error last = errs::Errorf("listen tcp {}: no port to try", host);
  // Any failure moves on to the next port, and only the last error is reported. Base 65534 with
  // count 5 tries just 65534 and 65535.
  for (int port = base_port; port < base_port + count && port <= 65535; ++port) {
    auto l = Listener::Bind(v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port));
    if (l) return l;
    last = l.error();
  }
  return errs::Fail(last);
}

}  // namespace pelmo::netkit
