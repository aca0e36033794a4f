#include "pkg/platform/tcp_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <sys/stat.h>
#include <netinet/tcp.h>
#include <vector>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/platform/fd.h"

// A namespace of its own: the platform tests are built as one unit.
namespace pelmo::platform::tcp_owner_test {
namespace {

constexpr uid_t kNobody = 65534;

enum class Family { kV4, kV6, kV6AnyDualStack };

// A listener on a loopback port in a process of its own, made by our account
// or another's, that does what the test asks, one command at a time over a
// pipe, and says when it has: 'a' accept a connection and hold it, 'r' accept
// one and reset it, 'c' close the listener (connections it accepted stay).
// With defer_accept (TCP_DEFER_ACCEPT) the kernel keeps its side of a new
// connection a request socket in SYN-RECV until data arrives, while the
// connecting side is established: the far end then has no owner to tell.
class Holder {
 public:
  Holder(Family family, uid_t account, bool reuse_address = false, bool defer_accept = false) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      Serve(family, account, reuse_address, defer_accept, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_.reset(up[0]);
    to_.reset(down[1]);
    if (::read(from_.get(), &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  ~Holder() {
    to_.reset();  // the child ends at end of file
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends a command and waits until the child has done it.
  bool Do(char command) {
    if (::write(to_.get(), &command, 1) != 1) return false;
    char done = 0;
    return ::read(from_.get(), &done, 1) == 1 && done == command;
  }

 private:
  [[noreturn]] static void Serve(Family family, uid_t account, bool reuse_address, bool defer_accept, int up,
                                 int down) {
    if (account != ::geteuid() && (::setgid(account) != 0 || ::setuid(account) != 0)) ::_exit(1);
    int fd = family == Family::kV4 ? ::socket(AF_INET, SOCK_STREAM, 0) : ::socket(AF_INET6, SOCK_STREAM, 0);
    const int one = 1, zero = 0, defer_seconds = 60;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (defer_accept) ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    uint16_t port = 0;
    if (family == Family::kV4) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
      }
    } else {
      if (family == Family::kV6AnyDualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = family == Family::kV6 ? in6addr_loopback : in6addr_any;
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin6_port);
      }
    }
    (void)!::write(up, &port, sizeof port);
    char c;
    while (::read(down, &c, 1) == 1) {
      if (c == 'a') {
        (void)::accept(fd, nullptr, nullptr);  // held until the child ends
      } else if (c == 'r') {
        const int conn = ::accept(fd, nullptr, nullptr);
        const linger hard{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(conn);
      } else if (c == 'c') {
        ::close(fd);
      }
      (void)!::write(up, &c, 1);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  UniqueFd from_, to_;
};

enum class Client { kV4, kV6, kV6Mapped };

UniqueFd ConnectTo(Client client, uint16_t port) {
  if (client == Client::kV4) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
  }
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (client == Client::kV6) {
    a.sin6_addr = in6addr_loopback;
  } else {
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

enum class Want { kOurs, kNotOurs, kUnknown };

const char* WantName(Want w) {
  return w == Want::kOurs ? "ours" : w == Want::kNotOurs ? "not ours" : "unknown";
}

Want Verdict(const errs::Status& st) {
  if (st) return Want::kOurs;
  if (errs::Is(st.error(), kNotOurListener)) return Want::kNotOurs;
  EXPECT_TRUE(errs::Is(st.error(), kListenerUnknown)) << st.error().Text();
  return Want::kUnknown;
}

enum class Pid { kNone, kHolder, kOurs, kGone };

pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(VerifyOwnListener, AnswersWhoHoldsTheFarEnd) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;  // and the fault the row would catch
    Family family;
    Client client;
    bool theirs;     // the listener is another account's
    const char* steps;  // commands to the holder once we are connected
    Pid pid;
    Want want;
    bool deferred = false;  // the listener defers its accepts (its side stays in SYN-RECV)
  } cases[] = {
      {"our listener, the connection not yet taken", Family::kV4, Client::kV4, false, "", Pid::kNone, Want::kOurs},
      {"our listener, held by the named process", Family::kV4, Client::kV4, false, "", Pid::kHolder, Want::kOurs},
      {"our listener, the connection taken, named process", Family::kV4, Client::kV4, false, "a", Pid::kHolder,
       Want::kOurs},
      {"our listener but another process of ours is named (a stale pid file)", Family::kV4, Client::kV4, false, "",
       Pid::kOurs, Want::kNotOurs},
      {"our listener but the named process is gone", Family::kV4, Client::kV4, false, "", Pid::kGone, Want::kNotOurs},
      {"our own far end after the listener closed, no process named", Family::kV4, Client::kV4, false, "ac",
       Pid::kNone, Want::kOurs},
      {"IPv6 loopback, ours", Family::kV6, Client::kV6, false, "", Pid::kHolder, Want::kOurs},
      {"an IPv4-mapped address on a v6 socket, ours", Family::kV4, Client::kV6Mapped, false, "a", Pid::kHolder,
       Want::kOurs},
      {"a dual-stack listener reached over IPv4, ours", Family::kV6AnyDualStack, Client::kV4, false, "",
       Pid::kHolder, Want::kOurs},
      {"the far end reset", Family::kV4, Client::kV4, false, "r", Pid::kNone, Want::kUnknown},
      // Another account on the port: refused whatever else holds.
      {"another account's listener", Family::kV4, Client::kV4, true, "", Pid::kNone, Want::kNotOurs},
      {"another account's listener, its own process named", Family::kV4, Client::kV4, true, "a", Pid::kHolder,
       Want::kNotOurs},
      {"another account's listener on IPv6 loopback", Family::kV6, Client::kV6, true, "", Pid::kNone,
       Want::kNotOurs},
      {"another account's listener through an IPv4-mapped address", Family::kV4, Client::kV6Mapped, true, "",
       Pid::kNone, Want::kNotOurs},
      {"another account's dual-stack listener reached over IPv4", Family::kV6AnyDualStack, Client::kV4, true, "",
       Pid::kNone, Want::kNotOurs},
      // A far end in SYN-RECV carries no owner (the kernel says uid 0): the
      // listener decides. Passing such a far end unasked, or not asking
      // who holds the listener, sends the token to another account.
      {"our deferring listener, the far end in SYN-RECV", Family::kV4, Client::kV4, false, "", Pid::kNone,
       Want::kOurs, true},
      {"our deferring listener, the far end in SYN-RECV, named process", Family::kV4, Client::kV4, false, "",
       Pid::kHolder, Want::kOurs, true},
      {"another account's deferring listener, the far end in SYN-RECV", Family::kV4, Client::kV4, true, "",
       Pid::kNone, Want::kNotOurs, true},
      {"another account's deferring listener on IPv6 loopback", Family::kV6, Client::kV6, true, "", Pid::kNone,
       Want::kNotOurs, true},
      {"another account's deferring listener, its own process named", Family::kV4, Client::kV4, true, "",
       Pid::kHolder, Want::kNotOurs, true},
  };
  std::vector<std::string> skipped;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.theirs && me != 0) {
      skipped.push_back(tc.name);
      continue;
    }
    Holder holder(tc.family, tc.theirs ? kNobody : me, /*reuse_address=*/false, tc.deferred);
    ASSERT_NE(holder.port(), 0);
    UniqueFd c = ConnectTo(tc.client, holder.port());
    ASSERT_TRUE(c);
    for (const char* s = tc.steps; *s; ++s) ASSERT_TRUE(holder.Do(*s));
    if (std::strchr(tc.steps, 'r')) {
      pollfd p{c.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the reset never arrived";
    }
    const pid_t pid = tc.pid == Pid::kHolder ? holder.pid()
                      : tc.pid == Pid::kOurs ? ::getpid()
                      : tc.pid == Pid::kGone ? GonePid()
                                             : 0;
    auto st = VerifyOwnListener(c.get(), pid);
    EXPECT_STREQ(WantName(Verdict(st)), WantName(tc.want)) << (st ? "passed" : st.error().Text());
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "needs root to be another account; rows not run: " << fmt::format("{}", fmt::join(skipped, "; "));
  }
}

TEST(VerifyOwnListener, ARefusalSaysWhyAndNamesThePort) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto st = VerifyOwnListener(unconnected.get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), kListenerUnknown)) << st.error().Text();

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root";
  Holder theirs(Family::kV4, kNobody);
  UniqueFd c = ConnectTo(Client::kV4, theirs.port());
  ASSERT_TRUE(c);
  st = VerifyOwnListener(c.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("port {} is held by uid 65534, not by us (uid 0)", theirs.port()));
}

// The connection another account accepted stays theirs after they close
// their listener and the port's new listener is ours: what is sent goes to
// the connection, so its own owner counts, not the port's listener now.
TEST(VerifyOwnListener, AConnectionTakenByAnotherAccountStaysTheirsAfterThePortChangesHands) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root";
  Holder theirs(Family::kV4, kNobody, /*reuse_address=*/true);
  ASSERT_NE(theirs.port(), 0);
  UniqueFd c = ConnectTo(Client::kV4, theirs.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(theirs.Do('a'));
  ASSERT_TRUE(theirs.Do('c'));
  // Ours on the same port now.
  UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(theirs.port());
  ASSERT_EQ(::bind(ours.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(ours.get(), 4), 0);
  for (pid_t pid : {pid_t{0}, ::getpid()}) {
    auto st = VerifyOwnListener(c.get(), pid);
    ASSERT_FALSE(st) << "pid " << pid;
    EXPECT_TRUE(errs::Is(st.error(), kNotOurListener)) << st.error().Text();
  }
  // A fresh connection reaches our listener, and passes.
  UniqueFd fresh = ConnectTo(Client::kV4, theirs.port());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(VerifyOwnListener(fresh.get(), ::getpid()));
}

// A process seen holding the listener is remembered with that listener only:
// the next process named on the same port is looked at afresh.
TEST(VerifyOwnListener, TheRememberedHolderCountsForItsOwnPidOnly) {
  Holder holder(Family::kV4, ::geteuid());
  for (int round = 0; round < 2; ++round) {
    UniqueFd c = ConnectTo(Client::kV4, holder.port());
    ASSERT_TRUE(c);
    EXPECT_TRUE(VerifyOwnListener(c.get(), holder.pid())) << "round " << round;
    auto other = VerifyOwnListener(c.get(), ::getpid());
    ASSERT_FALSE(other) << "round " << round;
    EXPECT_EQ(other.error().Text(), fmt::format("port {} is not held by pid {}", holder.port(), ::getpid()));
  }
}

// A kernel without socket diagnostics (no netlink family for them) cannot
// say who listens: the check refuses, and says why. Played in a child whose
// socket(AF_NETLINK, ...) a seccomp filter fails as such a kernel would.
TEST(VerifyOwnListener, WithoutSocketDiagnosticsNothingPasses) {
  Holder holder(Family::kV4, ::geteuid());
  UniqueFd c = ConnectTo(Client::kV4, holder.port());
  ASSERT_TRUE(c);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPROTONOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    auto st = VerifyOwnListener(c.get(), holder.pid());
    const std::string said = st ? "passed" : (errs::Is(st.error(), kListenerUnknown) ? "unknown: " : "other: ") +
                                                 st.error().Text();
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not install its filter";
  EXPECT_TRUE(said.starts_with("unknown: the kernel offers no TCP socket diagnostics")) << said;
  EXPECT_NE(said.find("refusing to send"), std::string::npos) << said;
  // Outside the filter the same connection passes.
  EXPECT_TRUE(VerifyOwnListener(c.get(), holder.pid()));
}

// The inode of the socket behind fd, as the kernel names it in
// /proc/<pid>/fd ("socket:[<inode>]").
uint64_t SocketInode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Each row would catch an answer that ignores the process (or the socket),
// and the first two one that is always "no".
TEST(ProcessHoldsSocket, OnlyTheHoldersDescriptorsCount) {
  Holder holder(Family::kV4, ::geteuid());
  ASSERT_NE(holder.pid(), 0);
  // Made after the holder's fork, so only we hold it.
  UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(ours);
  const uint64_t our_socket = SocketInode(ours.get());
  UniqueFd c = ConnectTo(Client::kV4, holder.port());
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    pid_t pid;
    uint64_t inode;
    bool want;
  } cases[] = {
      {"a socket of ours", ::getpid(), our_socket, true},
      {"our connection to the holder", ::getpid(), SocketInode(c.get()), true},
      {"our socket, asked of another process", holder.pid(), our_socket, false},
      {"no socket", ::getpid(), 0, false},
      {"no process", 0, our_socket, false},
      {"a process that has gone", GonePid(), our_socket, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ProcessHoldsSocket(tc.pid, tc.inode), tc.want) << tc.name;
  ours.reset();
  EXPECT_FALSE(ProcessHoldsSocket(::getpid(), our_socket)) << "the socket was closed";
}

}  // namespace
}  // namespace pelmo::platform::tcp_owner_test
