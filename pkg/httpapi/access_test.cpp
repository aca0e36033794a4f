/*
 * Pins the access rules as tables, where each row pairs an input with the verdict wanted: Host
 * values against a bound address, Authorization values against a token, Content-Type values and
 * listen addresses. The rows go straight to the functions, with no server started. The last test
 * works on the file system: it generates tokens, has one written below a temporary directory and
 * reads back its content and permission bits.
 */
#include "pkg/httpapi/access.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/testkit/testkit.h"

namespace pelmo::httpapi {
namespace {

// Each row carries its own Bound, because the same header can be wanted both ways:
// "localhost:8080" passes against loop, loop6 and any, but fails against one.
TEST(Access, HostMustNameTheBoundAddress) {
  const Bound loop{"127.0.0.1", 8080}, loop6{"::1", 8080}, one{"10.0.0.5", 8080}, any{"0.0.0.0", 8080},
      any6{"::", 8080}, port80{"127.0.0.1", 80};
  struct Case {
    const char* host;
    Bound bound;
    bool want;
    // Printed with the header when a row fails, since the header alone does not tell rows apart:
    // "localhost:8080" stands in four of them.
    const char* fault;
  } cases[] = {
      {"127.0.0.1:8080", loop, true, "the address itself"},
      {"localhost:8080", loop, true, "localhost is the loopback interface"},
      {"127.0.0.2:8080", loop, false, "another loopback address is not where we listen"},
      {"[::1]:8080", loop, false, "IPv6 loopback does not reach a server on 127.0.0.1"},
      {"127.0.0.1:8080", loop6, false, "IPv4 loopback does not reach a server on ::1"},
      {"localhost:8080", loop6, true, "localhost names ::1 as well"},
      {"[::1]:8080", loop6, true, "IPv6 loopback in brackets"},
      {"127.0.0.1:8081", loop, false, "another port is another server"},
      {"127.0.0.1", loop, false, "no port means 80"},
      {"127.0.0.1", port80, true, "no port on a server at 80"},
      {"evil.example:8080", loop, false, "DNS rebinding: the page's own name"},
      {"127.0.0.1.evil.example:8080", loop, false, "a name that begins like an address"},
      {"::1:8080", loop6, false, "IPv6 without brackets"},
      {"[localhost]:8080", loop, false, "only IPv6 goes in brackets"},
      {"127.0.0.1:80x", loop, false, "a port that is not a number"},
      {"127.0.0.1:", loop, false, "an empty port"},
      {"", loop, false, "an empty Host"},
      {":8080", loop, false, "no host"},
      {"10.0.0.5:8080", one, true, "the one address bound"},
      {"10.0.0.6:8080", one, false, "another address of the network"},
      {"localhost:8080", one, false, "loopback does not reach a server bound elsewhere"},
      {"myhost.lan:8080", one, false, "a DNS name of a bound address"},
      {"192.168.1.9:8080", any, true, "every interface: any address literal"},
      {"localhost:8080", any, true, "every interface: loopback too"},
      {"[fe80::1]:8080", any6, true, "every interface (IPv6): an IPv6 literal"},
      {"myhost.lan:8080", any, false, "every interface: still no DNS names"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(HostMatches(c.host, c.bound), c.want) << c.host << ": " << c.fault;
}

TEST(Access, BearerTokenAndContentType) {
  // As long as a generated token. The row of 64 "b" thus differs in content at equal length, and
  // the row with a "b" appended has the right token as a prefix.
  const std::string token(64, 'a');
  struct Auth {
    std::string header;
    std::string token;
    bool want;
  } auths[] = {
      {"Bearer " + token, token, true},
      {"bearer " + token, token, true},
      {"Bearer " + token + "b", token, false},
      {"Bearer " + std::string(64, 'b'), token, false},
      {token, token, false},
      {"Basic " + token, token, false},
      {"", token, false},
      {"Bearer ", "", false},  // an empty token must never open the door
  };
  for (const auto& a : auths) EXPECT_EQ(Authorized(a.header, a.token), a.want) << a.header;

  // The rows with parameters need the value cut at ";" and the spaces around the type dropped
  // before comparing. "application/jsonx" fails an implementation that compares only the prefix.
  struct Type {
    const char* value;
    bool want;
  } types[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"text/plain", false},  // what a cross-site form or fetch sends without a preflight
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonx", false},
      {"", false},
  };
  for (const auto& t : types) EXPECT_EQ(IsJSONContentType(t.value), t.want) << t.value;
}

// Server::Start refuses an address that gets false here unless the user chose a token, so a wrong
// true would open the API to the network with a generated one.
TEST(Access, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {{"127.0.0.1:8080", true}, {"localhost:0", true},  {"[::1]:9", true},
               {"0.0.0.0:8080", false},  {":8080", false},        {"10.0.0.5:80", false},
               {"[::]:8080", false},     {"evil.example:80", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.addr), c.want) << c.addr;
}

TEST(Access, GeneratedTokensAreFreshAndKeptPrivate) {
  auto a = NewToken(), b = NewToken();
  // ASSERT, because both results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // Two draws of 32 random bytes do not collide in practice, so equal tokens mean the source is
  // not random.
  EXPECT_NE(*a, *b);

  testkit::TempDir dir("httpapi-token");
  // Only named here, not created: WriteTokenFile has to make the directory itself, which is what
  // gives the 0700 check at the end its meaning.
  const std::string state = (std::filesystem::path(dir.path()) / "state").string();
  auto path = WriteTokenFile(state, 8123, *a);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, state + "/serve-8123.token");
  EXPECT_EQ(testkit::ReadFile(*path), *a + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace pelmo::httpapi
