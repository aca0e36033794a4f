/*
 * Checks the loopback functions against tables of accepted and refused values, and the listener by
 * binding real sockets on this machine. Where a test needs a port that is taken, it binds port 0
 * first, reads back the port it got and keeps that listener in scope while the same port is tried
 * again.
 */
#include "pkg/netkit/loopback.h"

#include <gtest/gtest.h>

#include "pkg/netkit/listener.h"

namespace pelmo::netkit {
namespace {

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"LocalHost:3000", true},
      {"[::1]:9", true},
      {"[::1]", true},
      {"127.9.8.7", true},               // the whole 127/8 block is loopback
      {"[::ffff:127.0.0.1]:80", true},   // IPv4-mapped loopback
      {"evil.com", false},
      {"127.0.0.1.evil.com", false},     // a rebinding name that starts like an address
      {"localhost.evil.com", false},
      {"evil.localhost", false},
      {"0x7f.0.0.1", false},             // only dotted decimal quads
      {"127.1", false},
      {"10.0.0.1", false},
      {"::1", false},                    // IPv6 needs its brackets
      {"[127.0.0.1]", false},            // and only IPv6 gets them
      {"[::1", false},
      {"[::2]:80", false},
      {"localhost:", false},             // an empty port is malformed
      {"localhost:80x", false},
      {"localhost:8080:9", false},
      {"", false},
  };
  // The streamed host names the failing row, and EXPECT, unlike ASSERT, lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(LoopbackOrigin, Table) {
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"HTTP://[::1]:8080", true},
      {"http://evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"null", false},                       // sandboxed frames and file: pages
      {"file://localhost", false},
      {"chrome-extension://abcdef", false},
      {"http://localhost:3000/path", false}, // not an origin at all
      {"localhost:3000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackOrigin(c.origin), c.want) << c.origin;
}

TEST(TcpListener, BindsLoopbackAndReportsThePort) {
  auto l = Listener::Bind("127.0.0.1:0");
  // ASSERT ends the test on failure, which matters because the lines below dereference the result.
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_GT(l->port(), 0);
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(l->port()));

  auto named = Listener::Bind("localhost:0");
  ASSERT_TRUE(named) << named.error().Text();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(named->address().rfind("127.0.0.1:", 0), 0u);

  // A port that is taken stays taken.
  auto again = Listener::Bind(l->address());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("listen tcp " + l->address()), std::string::npos) << again.error().Text();
}

TEST(TcpListener, RefusesOtherInterfacesUnlessAsked) {
  // Three ways to say every interface: the IPv4 wildcard, an empty host and the IPv6 wildcard.
  for (const char* addr : {"0.0.0.0:0", ":0", "[::]:0"}) {
    auto l = Listener::Bind(addr);
    ASSERT_FALSE(l) << addr;
    EXPECT_NE(l.error().Text().find("loopback"), std::string::npos) << l.error().Text();
  }
  // In turn: no port, a port above 65535, a port that is no number, and a host name other than
  // localhost.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", "example.com:80"}) {
    EXPECT_FALSE(Listener::Bind(bad)) << bad;
  }
}

TEST(TcpListenFirstFree, SkipsTakenPortsAndGivesUpAfterCount) {
  auto taken = Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const int base = taken->port();
  if (base >= 65535) GTEST_SKIP() << "no room above the ephemeral port";
  // The range is base to base + 15. The first of these is still held by taken, so the result must
  // lie above base.
  auto next = ListenFirstFree("127.0.0.1", base, 16);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_GT(next->port(), base);
  EXPECT_LT(next->port(), base + 16);

  // With a count of 1 only base itself is tried, so the error must name that port.
  auto none = ListenFirstFree("127.0.0.1", base, 1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find(std::to_string(base)), std::string::npos);
  // Never beyond the last port.
  EXPECT_FALSE(ListenFirstFree("127.0.0.1", 65536, 4));
}

}  // namespace
}  // namespace pelmo::netkit
