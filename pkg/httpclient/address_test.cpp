/*
 * Checks which peers the address filters let a client reach: first the classifier on bare
 * addresses, then the filter built from a configured URL, then whole requests against local
 * servers. Two helpers turn text into socket addresses, so the table tests need no network
 * traffic. The request test watches the servers' own counters as well as the returned error,
 * because a refusal has to come before any connection is accepted, not merely before a body is
 * returned.
 */
#include "pkg/httpclient/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "pkg/httpclient/test_server.h"
#include "pkg/httpclient/test_transport.h"

namespace pelmo::httpclient {
namespace {

using testing::TestConn;
using testing::TestServer;

// Tries the text as IPv4 first, then as IPv6, and asks the classifier about the resulting
// structure. The port stays zero, since only the address matters here.
bool Public(const std::string& text) {
  sockaddr_in in{};
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return IsPublicAddress(reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return IsPublicAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  ADD_FAILURE() << "not an address: " << text;
  // The failure is already recorded; true also trips the refusal test's own expectation, so a
  // mistyped row cannot pass there as refused.
  return true;
}

TEST(Address, RefusesEveryNonGlobalSpelling) {
  // Each row would let a fetch reach this machine or its network.
  for (const char* a : {"127.0.0.1", "127.255.1.2", "0.0.0.0", "0.1.2.3", "10.0.0.1", "172.16.0.1", "172.31.255.254",
                        "192.168.1.1", "169.254.169.254", "169.254.0.1", "100.64.0.1", "224.0.0.1",
                        "255.255.255.255", "240.0.0.1", "198.18.0.1", "192.0.2.1", "::1", "::", "fe80::1",
                        "fc00::1", "fd12:3456::1", "fec0::1", "ff02::1", "::ffff:127.0.0.1",
                        "::ffff:169.254.169.254", "::ffff:10.1.2.3", "::127.0.0.1", "::ffff:0:127.0.0.1",
                        "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "2002:7f00:1::", "2002:c0a8:101::1",
                        "2001:db8::1", "100::1"}) {
    EXPECT_FALSE(Public(a)) << a;
  }
}

TEST(Address, AcceptsGlobalUnicast) {
  for (const char* a : {"8.8.8.8", "1.1.1.1", "93.184.216.34", "172.32.0.1", "172.15.255.255", "100.128.0.1",
                        "169.253.1.1", "2606:4700::1111", "2a00:1450:4001::200e", "::ffff:8.8.8.8",
                        "64:ff9b::808:808", "2002:808:808::1"}) {
    EXPECT_TRUE(Public(a)) << a;
  }
}

// A peer "addr" of the form "1.2.3.4:80" or "[::1]:80" through a filter.
bool Passes(const AddressFilter& filter, const std::string& peer) {
  // The last colon is the one before the port: "[::1]:80" splits into "[::1]" and "80", while the
  // first colon would cut the address apart.
  const size_t colon = peer.rfind(':');
  std::string host = peer.substr(0, colon);
  const uint16_t port = static_cast<uint16_t>(std::stoi(peer.substr(colon + 1)));
  if (host.front() == '[') {
    // inet_pton does not accept the brackets, so they come off first.
    host = host.substr(1, host.size() - 2);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // An ASSERT macro would not compile here, as it returns void from a function that returns
    // bool.
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr), 1) << peer;
    return filter(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &in.sin_addr), 1) << peer;
  return filter(reinterpret_cast<sockaddr*>(&in), sizeof in);
}

TEST(Address, PublicOrTheConfiguredService) {
  struct Case {
    const char* configured;
    const char* peer;
    bool pass;
    const char* fault;  // what a wrong answer would let through or break
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true, "the user's own local vendor is unreachable"},
      {"http://127.0.0.1:8080/v1/", "127.0.0.1:8080", true, "a path in the base URL hides its port"},
      {"http://127.0.0.1:8080", "127.0.0.1:8081", false, "another service on this machine is reachable"},
      {"http://127.0.0.1:8080", "127.0.0.2:8080", false, "another loopback address is reachable"},
      {"http://127.0.0.1:8080", "169.254.169.254:80", false, "the metadata service is reachable"},
      {"http://127.0.0.1:8080", "10.0.0.1:8080", false, "the private network is reachable"},
      {"http://127.0.0.1:8080", "8.8.8.8:443", true, "public result hosts are refused"},
      {"http://127.0.0.1", "127.0.0.1:80", true, "http's default port is not assumed"},
      {"https://127.0.0.1", "127.0.0.1:443", true, "https's default port is not assumed"},
      {"https://127.0.0.1", "127.0.0.1:80", false, "the default port of the other scheme is taken"},
      {"http://[::1]:9000", "[::1]:9000", true, "a bracketed IPv6 base is not understood"},
      {"http://[::1]:9000", "127.0.0.1:9000", false, "an address the base does not name passes"},
      {"http://localhost:9000", "127.0.0.1:9000", true, "a base host name is not resolved"},
      {"http://key@127.0.0.1:9000", "127.0.0.1:9000", true, "user information is taken for the host"},
      {"ftp://127.0.0.1:21", "127.0.0.1:21", false, "a base of another scheme opens this machine"},
      {"", "127.0.0.1:80", false, "an empty base opens this machine"},
      {"http://127.0.0.1:99999", "127.0.0.1:34463", false, "an out-of-range port wraps to another"},
  };
  for (const auto& c : cases) {
    // Each row gets a newly built filter, so no row depends on an earlier one. The last row's peer
    // port is the wrapped value: 99999 - 65536 = 34463.
    EXPECT_EQ(Passes(PublicAddressesOr(c.configured), c.peer), c.pass)
        << c.configured << " / " << c.peer << ": " << c.fault;
  }
}

class FilteredClient : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(FilteredClient);

// The order matters: both filtered parts need the target's accept count to be zero, so the
// unfiltered request that does connect comes last.
TEST_P(FilteredClient, RefusesLoopbackOnEveryHop) {
  TestServer target([](TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(testing::Response(200, {}, "secret"))) return;
    }
  });
  // Declared before the front server, whose handler holds a reference to it, and therefore
  // destroyed after that server.
  const std::string target_url = target.URL("/inner");
  TestServer front([&](TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(testing::Response(302, {{"Location", target_url}}, ""))) return;
    }
  });
  const int front_port = front.port();

  // Stands in for "the first host is public": only the front server's port
  // passes, so what the redirect leads to is judged by the real classifier.
  ClientOptions opts = Options();
  // The target is on loopback too but on another port, so it falls through to IsPublicAddress and
  // is refused.
  opts.address_filter = [front_port](const sockaddr* addr, size_t len) {
    if (addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, addr, sizeof in);
      if (ntohs(in.sin_port) == front_port) return true;
    }
    return IsPublicAddress(addr, len);
  };
  Client client(opts);
  Request req;
  req.url = front.URL("/start");
  auto resp = client.Do(kit::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), kAddressRefused)) << resp.error().Text();
  EXPECT_NE(resp.error().Text().find("127.0.0.1"), std::string::npos) << resp.error().Text();
  // Together these counts place the refusal: the front server answered one request with its
  // redirect, and the second hop never connected.
  EXPECT_EQ(target.accepted(), 0);
  EXPECT_EQ(front.requests().size(), 1u);

  // The names that resolve to this machine are judged after resolution.
  ClientOptions strict_opts = Options();
  strict_opts.address_filter = PublicAddressesOnly();
  Client strict(strict_opts);
  for (std::string url : {target_url, fmt::format("http://localhost:{}/x", target.port()),
                          fmt::format("http://2130706433:{}/x", target.port()),
                          fmt::format("http://[::ffff:127.0.0.1]:{}/x", target.port())}) {
    req.url = url;
    auto r = strict.Do(kit::Context::Background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(errs::Is(r.error(), kAddressRefused)) << url << ": " << r.error().Text();
  }
  EXPECT_EQ(target.accepted(), 0);

  // Without a filter the same client code reaches it.
  Client open(Options());
  req.url = target_url;
  auto ok = open.Do(kit::Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  // Reading the body shows that the target was able to serve, so the zero counts above are the
  // filter's doing and not a dead server's.
  EXPECT_EQ(ok->body, "secret");
}

}  // namespace
}  // namespace pelmo::httpclient
