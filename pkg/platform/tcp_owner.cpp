#include "pkg/platform/tcp_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "pkg/platform/fd.h"

namespace pelmo::platform {

namespace {

// One end of a connection as the kernel's lookup takes it: addresses and
// ports in network byte order, as the socket calls give them.
struct Ends {
  int family = 0;  // AF_INET or AF_INET6; a v4-mapped pair is asked as AF_INET
  std::array<uint32_t, 4> local{}, remote{};
  uint16_t local_port = 0, remote_port = 0;  // network order
};

struct SocketFacts {
  int state = 0;
  int timer = 0;  // 3: a time-wait socket, whatever state it reports
  uid_t uid = 0;
  uint64_t inode = 0;
};

// inet_diag's timer code of a time-wait socket.
constexpr int kTimeWaitTimer = 3;

bool IsV4Mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// Both ends of the connected socket fd; the errno when it has none.
std::variant<Ends, int> EndsOf(int fd) {
  sockaddr_storage mine{}, peer{};
  socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return errno;
  }
  Ends e;
  if (mine.ss_family == AF_INET) {
    const auto& m = reinterpret_cast<const sockaddr_in&>(mine);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    e.family = AF_INET;
    e.local[0] = m.sin_addr.s_addr;
    e.remote[0] = p.sin_addr.s_addr;
    e.local_port = m.sin_port;
    e.remote_port = p.sin_port;
    return e;
  }
  if (mine.ss_family == AF_INET6) {
    const auto& m = reinterpret_cast<const sockaddr_in6&>(mine);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    e.local_port = m.sin6_port;
    e.remote_port = p.sin6_port;
    // A v6 socket talking to an IPv4 address: the far end is found among the
    // IPv4 sockets, as the kernel itself would look it up.
    if (IsV4Mapped(m.sin6_addr) && IsV4Mapped(p.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.local[0], m.sin6_addr.s6_addr + 12, 4);
      std::memcpy(&e.remote[0], p.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.local.data(), m.sin6_addr.s6_addr, 16);
      std::memcpy(e.remote.data(), p.sin6_addr.s6_addr, 16);
    }
    return e;
  }
  return EAFNOSUPPORT;
}

// The outcome of one exact lookup: the socket's facts, or the kernel's errno
// (ENOENT: no such socket).
struct Lookup {
  int err = 0;
  SocketFacts facts;
};

// The kernel's socket diagnostics, one netlink socket per check.
class SockDiag {
 public:
  // Errors: kListenerUnknown when the kernel has no socket diagnostics.
  static errs::Result<SockDiag> Open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return errs::Fail(Unavailable(std::strerror(errno)));
    // The kernel answers while it takes the request; the bound is for a
    // kernel that never does.
    timeval tv{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return SockDiag(std::move(fd));
  }

  static errs::Error Unavailable(std::string_view why) {
    return errs::Error::Of(kListenerUnknown,
                           fmt::format("the kernel offers no TCP socket diagnostics (sock_diag: {}), so who holds "
                                       "a loopback port cannot be told; refusing to send",
                                       why));
  }

  // The TCP socket with exactly these ends (a listener: remote all zero).
  errs::Result<Lookup> Find(int family, const std::array<uint32_t, 4>& src, uint16_t sport,
                            const std::array<uint32_t, 4>& dst, uint16_t dport) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = sport;
    msg.req.id.idiag_dport = dport;
    std::memcpy(msg.req.id.idiag_src, src.data(), sizeof msg.req.id.idiag_src);
    std::memcpy(msg.req.id.idiag_dst, dst.data(), sizeof msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errs::Fail(Unavailable(std::strerror(errno)));

    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errs::Fail(Unavailable(n < 0 ? std::strerror(errno) : "no answer"));
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;  // an answer to an earlier question
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errs::Fail(Unavailable("short error"));
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          return Lookup{-e->error, {}};
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          return Lookup{0, SocketFacts{d->idiag_state, d->idiag_timer, static_cast<uid_t>(d->idiag_uid),
                                       d->idiag_inode}};
        }
      }
    }
  }

 private:
  explicit SockDiag(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  uint32_t seq_ = 0;
};

// Which listeners were seen held by which daemon process, so a reconnect to
// the same daemon does not read its descriptors again. A socket's inode
// names that socket only while it exists, and the listener is looked up
// afresh on every connection, so a hit means the same socket the same
// process was seen to hold.
class HolderMemo {
 public:
  bool Knows(pid_t pid, uint64_t inode) {
    std::lock_guard lock(mu_);
    for (const auto& s : slots_) {
      if (s.pid == pid && s.inode == inode) return true;
    }
    return false;
  }
  void Remember(pid_t pid, uint64_t inode) {
    std::lock_guard lock(mu_);
    slots_[next_] = {pid, inode};
    next_ = (next_ + 1) % slots_.size();
  }

 private:
  struct Slot {
    pid_t pid = 0;
    uint64_t inode = 0;
  };
  std::mutex mu_;
  std::array<Slot, 8> slots_{};  // a process talks to a few daemons at most
  size_t next_ = 0;
};

HolderMemo& Memo() {
  static auto* memo = new HolderMemo;  // never destroyed: checks may run while the process exits
  return *memo;
}

}  // namespace

errs::Status VerifyOwnListener(int fd, int64_t pid) {
  const auto got = EndsOf(fd);
  if (const int* err = std::get_if<int>(&got)) {
    return errs::Fail(
        errs::Error::Of(kListenerUnknown, fmt::format("not a connected TCP/IP socket: {}", std::strerror(*err))));
  }
  const Ends* ends = &std::get<Ends>(got);
  const unsigned port = ntohs(ends->remote_port);
  auto diag = SockDiag::Open();
  if (!diag) return errs::Fail(diag.error());
  const uid_t me = ::geteuid();

  // The far end: the socket that sees us as its remote end.
  auto far = diag->Find(ends->family, ends->remote, ends->remote_port, ends->local, ends->local_port);
  if (!far) return errs::Fail(far.error());
  if (far->err != 0) {
    // Our own end exists for sure: when the kernel cannot find even that
    // one, it cannot look sockets up at all (no TCP diagnostics module).
    auto own = diag->Find(ends->family, ends->local, ends->local_port, ends->remote, ends->remote_port);
    if (!own) return errs::Fail(own.error());
    if (own->err != 0) return errs::Fail(SockDiag::Unavailable(std::strerror(own->err)));
    return errs::Fail(errs::Error::Of(
        kListenerUnknown,
        fmt::format("the far end of port {} is not a socket of this machine, or has closed", port)));
  }
  // A far end that has closed is a time-wait socket (which the kernel marks
  // with timer 3 and reports in its former state), and one the listener
  // has not finished taking yet is a request socket (SYN_RECV). Neither
  // carries an owner: the kernel reports uid 0 for them, which must not
  // pass for root's. For a request socket the listener decides.
  const SocketFacts& f = far->facts;
  if (f.timer == kTimeWaitTimer || f.state == TCP_TIME_WAIT || f.state == TCP_CLOSE) {
    return errs::Fail(errs::Error::Of(kListenerUnknown, fmt::format("the far end of port {} has closed", port)));
  }
  const bool owner_known = f.state != TCP_SYN_RECV;
  if (owner_known && f.uid != me) {
    return errs::Fail(errs::Error::Of(
        kNotOurListener, fmt::format("port {} is held by uid {}, not by us (uid {})", port, f.uid, me)));
  }
  if (owner_known && pid <= 0) return {};

  // The listener that takes the port's connections: our far end came
  // through it, and it is what a daemon's process holds for its life.
  const std::array<uint32_t, 4> any{};
  auto listener = diag->Find(ends->family, ends->remote, ends->remote_port, any, 0);
  if (!listener) return errs::Fail(listener.error());
  if (listener->err != 0 || listener->facts.state != TCP_LISTEN) {
    return errs::Fail(errs::Error::Of(kNotOurListener, fmt::format("nothing listens on port {} any more", port)));
  }
  if (listener->facts.uid != me) {
    return errs::Fail(errs::Error::Of(
        kNotOurListener,
        fmt::format("port {} is held by uid {}, not by us (uid {})", port, listener->facts.uid, me)));
  }
  if (pid <= 0) return {};
  const auto holder = static_cast<pid_t>(pid);
  const uint64_t inode = listener->facts.inode;
  if (Memo().Knows(holder, inode)) return {};
  if (!ProcessHoldsSocket(holder, inode)) {
    return errs::Fail(errs::Error::Of(kNotOurListener, fmt::format("port {} is not held by pid {}", port, pid)));
  }
  Memo().Remember(holder, inode);
  return {};
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
  if (pid <= 0 || inode == 0) return false;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string want = fmt::format("socket:[{}]", inode);
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    found = n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), target, static_cast<size_t>(n)) == 0;
  }
  ::closedir(d);
  return found;
}

}  // namespace pelmo::platform
