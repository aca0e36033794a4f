#include "pkg/platform/tcp_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pkg/platform/fd.h"

namespace pelmo::platform {
namespace {

TcpSocketRow::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  TcpSocketRow::Address out{};
  out[10] = out[11] = 0xff;
  out[12] = a;
  out[13] = b;
  out[14] = c;
  out[15] = d;
  return out;
}

TEST(ParseTcpTable, RowsOfBothTablesAndDamageSkipped) {
  // As this (little-endian) machine's kernel prints them.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   1: 0100007F:8B51 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534        0 35191 2 0 100 0 0 10 0\n"
      "   2: 0100007F:9762 0100007F:8B51 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 0 0 10 -1\n"
      "   3: 0100007F:ZZZZ 0100007F:8B51 01 00000000:00000000 00:00000000 00000000     0        0 0 1\n"  // bad port
      "   4: 0100007F:8B51\n";                                                                           // cut short
  auto rows = ParseTcpTable(v4, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, V4(127, 0, 0, 1));
  EXPECT_EQ(rows[0].local_port, 0x8B51);
  EXPECT_EQ(rows[0].state, kTcpListen);
  EXPECT_EQ(rows[0].uid, 65534u);
  EXPECT_EQ(rows[0].inode, 35191u);
  EXPECT_EQ(rows[1].remote, V4(127, 0, 0, 1));
  EXPECT_EQ(rows[1].remote_port, 0x8B51);
  EXPECT_EQ(rows[1].state, kTcpEstablished);
  EXPECT_EQ(rows[1].inode, 0u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 4243 1 0 100 0 0 10 0\n";
  rows = ParseTcpTable(v6, true);
  ASSERT_EQ(rows.size(), 2u);
  TcpSocketRow::Address loop6{};
  loop6[15] = 1;
  EXPECT_EQ(rows[0].local, loop6);
  EXPECT_EQ(rows[0].local_port, 8080);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[1].local, V4(127, 0, 0, 1)) << "a mapped v4 address reads as the v4 one";
  EXPECT_TRUE(ParseTcpTable("", false).empty());
}

// A listener on 127.0.0.1, made by the caller's account or, in a child, by
// another account's.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  pid_t child = 0;  // the holder when another account's
  UniqueFd hold;    // the child lives while this stays open

  static uint16_t Bind(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  static Listener Ours() {
    Listener l;
    l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    l.port = Bind(l.fd.get());
    return l;
  }

  static Listener OfAccount(uid_t uid) {
    Listener l;
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return l;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const uint16_t port = Bind(fd);
      (void)!::write(up[1], &port, sizeof port);
      char b;
      (void)!::read(down[0], &b, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    l.child = pid;
    l.hold.reset(down[1]);
    if (::read(up[0], &l.port, sizeof l.port) != sizeof l.port) l.port = 0;
    ::close(up[0]);
    return l;
  }

  ~Listener() {
    if (child > 0) {
      hold.reset();
      ::waitpid(child, nullptr, 0);
    }
  }
  Listener() = default;
  Listener(Listener&& o) noexcept : fd(std::move(o.fd)), port(o.port), child(o.child), hold(std::move(o.hold)) {
    o.child = 0;
  }
};

UniqueFd ConnectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

TEST(LocalPeerSocket, NamesTheAccountAndProcessBehindALoopbackPort) {
  Listener ours = Listener::Ours();
  ASSERT_NE(ours.port, 0);
  UniqueFd c = ConnectTo(ours.port);
  ASSERT_TRUE(c);
  // Not yet accepted: the far end's row is there, with the listener's owner.
  auto peer = LocalPeerSocket(c.get());
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->local_port, ours.port);
  auto rows = ReadTcpTables();
  ASSERT_TRUE(rows) << rows.error().Text();
  auto listeners = ListenersOn(*rows, ours.port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(ProcessHoldsSocket(::getpid(), listeners[0].inode));
  EXPECT_FALSE(ProcessHoldsSocket(::getpid(), 0));

  UniqueFd not_connected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(LocalPeerSocket(not_connected.get()));

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root";
  Listener theirs = Listener::OfAccount(65534);
  ASSERT_NE(theirs.port, 0);
  UniqueFd c2 = ConnectTo(theirs.port);
  ASSERT_TRUE(c2);
  auto far = LocalPeerSocket(c2.get());
  ASSERT_TRUE(far) << far.error().Text();
  EXPECT_EQ(far->uid, 65534u);
  rows = ReadTcpTables();
  ASSERT_TRUE(rows);
  listeners = ListenersOn(*rows, theirs.port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(ProcessHoldsSocket(theirs.child, listeners[0].inode));
  EXPECT_FALSE(ProcessHoldsSocket(::getpid(), listeners[0].inode));
}

}  // namespace
}  // namespace pelmo::platform
