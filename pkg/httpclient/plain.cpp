#include "pkg/httpclient/plain.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "pkg/httpclient/address.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::httpclient {

namespace http = boost::beast::http;
using errs::Error;
using errs::Kind;

namespace {

// Idle connections kept per client, all origins together.
constexpr size_t kMaxIdleConns = 8;
// A response head larger than this is refused (libcurl's own bound is 300 KB).
constexpr uint32_t kHeaderLimit = 256 << 10;
// Sizes both the recv buffer and the inflate output buffer. Inflate runs inside ReadSome's call to
// Parse, so a compressed body has both on the stack at once, 128 KiB together.
constexpr size_t kReadSize = 64 << 10;

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Changes ASCII letters only, whatever the locale, so pool keys and origins do not depend on it.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return s;
}

// Bytes a request line must not carry as they are.
std::string EncodeTarget(std::string_view target) {
  std::string out;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Covers control characters, space, DEL and non-ASCII bytes: a space becomes "%20". A '%'
    // passes as it is, so escapes already in the target are not encoded twice.
    if (u <= 0x20 || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return textutil::EqualFoldASCII(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// A variable that is set but empty counts as unset.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Wakes an exchange blocked in poll when its context ends. Owned jointly
// with the context's callback, which may run on any thread at any time.
struct Wake {
  // Non-blocking, so the write in Fire cannot stall the thread that runs the callback. Nothing
  // reads the counter back: once fired, the descriptor stays readable and each later poll on it
  // returns at once.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> fired{false};
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void Fire() {
    // Set before the write, so that a thread woken by the descriptor already sees the flag.
    fired.store(true);
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  }
};

}  // namespace

// Holds idle connections under their "host:port" key. A descriptor belongs to the pool while it is
// in idle_: Take passes ownership to the caller, and Put takes it over. The mutex covers only the
// map; polling and closing in Take happen after the entry is removed, when no other thread can be
// given the same descriptor.
class PlainPool {
 public:
  ~PlainPool() {
    for (auto& [key, fd] : idle_) ::close(fd);
  }

  // An idle connection to key that the peer has not closed, or -1.
  int Take(const std::string& key) {
    for (;;) {
      int fd = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return -1;
        fd = it->second;
        idle_.erase(it);
      }
      // Readable while idle means closed, or bytes nobody asked for.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // The zero timeout only samples the state. Any result but 0, a poll error included, drops
      // this connection and moves on to the next one under the key.
      if (::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);
    }
  }

  // Takes ownership of fd in either case. When the pool is full the new connection is closed and
  // the older ones stay.
  void Put(const std::string& key, int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdleConns) {
        idle_.emplace(key, fd);
        return;
      }
    }
    ::close(fd);
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, int> idle_;
};

std::shared_ptr<PlainPool> NewPlainPool() { return std::make_shared<PlainPool>(); }

std::optional<PlainURL> ParsePlainURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!textutil::HasPrefixFoldASCII(url, kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  PlainURL out;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is stored without brackets, the form getaddrinfo takes; authority gets them back
    // below.
    std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty() || v6.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
    out.host = std::string(v6);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) return std::nullopt;
    out.host = std::string(host);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const int p = std::atoi(std::string(port).c_str());
    if (p < 1 || p > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(p);
  }
  // HostChar admits no colon, so a colon in host can only come from the bracketed form.
  const bool v6 = out.host.find(':') != std::string::npos;
  out.authority = v6 ? "[" + out.host + "]" : out.host;
  if (out.port != 80) out.authority += fmt::format(":{}", out.port);
  out.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

std::string PlainOrigin(std::string_view url) {
  auto u = ParsePlainURL(url);
  if (!u) return {};
  const bool v6 = u->host.find(':') != std::string::npos;
  return Lower(fmt::format("http://{}:{}", v6 ? "[" + u->host + "]" : u->host, u->port));
}

bool UsesPlainHTTP(const Request& req, const ClientOptions& opts) {
  if (!opts.builtin_http || !req.form.empty()) return false;
  auto u = ParsePlainURL(req.url);
  if (!u) return false;
  // A client with an address filter and a request with a peer check never
  // use a proxy, and loopback never goes through one (the client always
  // lists it in no_proxy).
  if (opts.address_filter || req.verify_peer || IsLoopbackHost(u->host)) return true;
  // One non-empty proxy variable is enough to turn the built-in transport down; no_proxy is not
  // consulted here.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (NonEmptyEnv(var) != nullptr) return false;
  }
  return true;
}

namespace {

class Exchange;

// Hands the parsed response to its exchange.
class Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(Exchange* x) : x_(x) {
    header_limit(kHeaderLimit);
    // Sizes are bounded by the exchange, on decoded bytes. (Not boost::none:
    // Boost 1.74 compares a Content-Length against an empty limit as larger.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  // Chunked bodies take the same path as plain ones, so decompression and the size limit apply to
  // both.
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Not owned. The Exchange owns its parser and outlives it.
  Exchange* x_;
};

// What poll saw.
enum class Waited { kReady, kTimedOut, kCanceled, kFailed };

// One exchange on one connection, driven by the thread that reads it.
class Exchange final : public ResponseStream::Impl {
 public:
  Exchange(std::shared_ptr<PlainPool> pool, kit::Context ctx, std::string op)
      : pool_(std::move(pool)), ctx_(std::move(ctx)), op_(std::move(op)) {}

  ~Exchange() override {
    sub_.Reset();
    if (inflating_) ::inflateEnd(&zs_);
    // Finish sets fd_ to -1 when it gives the connection to the pool, so only a connection still
    // held is closed here.
    if (fd_ >= 0) ::close(fd_);
  }

  // Does the work that needs no connection and must run before WaitHeaders, which relies on the
  // key and request text made here. It keeps pointers into req and opts for the peer check and the
  // address filter, so both objects must live until the head has arrived.
  errs::Status Start(const Request& req, const ClientOptions& opts, std::chrono::milliseconds total) {
    auto u = ParsePlainURL(req.url);
    if (!u) return errs::Fail(Error::New(Kind::kInvalidInput, op_, "malformed URL"));
    url_parts_ = std::move(*u);
    url = req.url;
    started_ = kit::Clock::now();
    total_ = total;
    // Zero or less means no deadline. The clock starts here and keeps running through connecting,
    // a retry and the reading of the body.
    if (total.count() > 0) deadline_ = started_ + total;
    connect_timeout_ = req.connect_timeout.value_or(opts.connect_timeout);
    max_bytes_ = req.max_response_bytes.value_or(opts.max_response_bytes);
    filter_ = opts.address_filter ? &opts.address_filter : nullptr;
    verify_ = req.verify_peer ? &req.verify_peer : nullptr;
    head_ = req.method == "HEAD";
    BuildRequest(req, opts);
    if (wake_->fd < 0) return errs::Fail(Error::New(Kind::kInternal, op_, "cannot create a wake-up descriptor"));
    // The callback holds the Wake and not this object, so it touches nothing of an Exchange that
    // is being destroyed.
    sub_ = ctx_.OnDone([w = wake_] { w->Fire(); });
    key_ = fmt::format("{}:{}", Lower(url_parts_.host), url_parts_.port);
    return {};
  }

  // Connects (or reuses an idle connection), sends the request and reads up
  // to the final response headers. A reused connection that the server
  // closed before answering is replaced by a fresh one, once.
  errs::Status WaitHeaders() {
    fd_ = pool_->Take(key_);
    const bool reused = fd_ >= 0;
    auto st = SendAndReadHead();
    // All conditions must hold for the second attempt: the connection came from the pool, not one
    // byte was received on it, the context is live, and the failure is a reset. A fresh connection
    // gets no second attempt.
    if (!st && reused && !answered_ && !Cancelled() && errs::Is(st.error(), kConnectionReset)) {
      ResetForRetry();
      st = SendAndReadHead();
    }
    if (!st) {
      failure = st.error();
      return st;
    }
    if (Cancelled()) return errs::Fail(ContextError());
    return {};
  }

  errs::Result<bool> Fill() override {
    current.clear();
    offset = 0;
    // One read may yield no body bytes, for example only part of a chunk header, so reading goes
    // on until something is pending or the response is complete. Body bytes that arrived along
    // with the head are already pending and need no read.
    while (pending_.empty() && !done_) {
      if (auto st = ReadSome(); !st) {
        failure = st.error();
        return errs::Fail(*failure);
      }
    }
    // Checked after the loop as well, so a context that has ended is reported even when body bytes
    // are waiting.
    if (Cancelled()) {
      failure = ContextError();
      return errs::Fail(*failure);
    }
    if (!pending_.empty()) {
      // current was cleared above, so the swap also leaves pending_ empty for the next read.
      current.swap(pending_);
      return true;
    }
    return false;
  }

  std::optional<Error> Blocked() override {
    if (!failure && Cancelled()) failure = ContextError();
    return failure;
  }

  // Resolves Location against the request's own URL. With the target "/a/b?x=1", "/c" replaces the
  // whole path, "?y=2" gives "/a/b?y=2", and "c" replaces what follows the last slash and gives
  // "/a/c".
  std::string RedirectURL() override {
    auto loc = headers.Get("Location");
    std::string_view l = loc;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    if (l.empty()) return {};
    if (l.find("://") != std::string_view::npos) return std::string(l);
    // A location that starts with "//" names its own host and takes over only the scheme.
    if (l.size() >= 2 && l.substr(0, 2) == "//") return "http:" + std::string(l);
    const std::string origin = "http://" + url_parts_.authority;
    if (l.front() == '/') return origin + std::string(l);
    std::string_view path = url_parts_.target;
    path = path.substr(0, path.find('?'));
    if (l.front() == '?') return origin + std::string(path) + std::string(l);
    return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(l);
  }

  // Parser callbacks.
  void OnStatus(int code) {
    status = code;
    // A status line starts a new head, so fields collected from an interim answer are dropped.
    raw_headers_.clear();
  }
  void OnField(std::string_view name, std::string_view value) { raw_headers_.emplace_back(name, value); }
  // The final head is complete; its body follows.
  void OnHeader(boost::beast::error_code& ec) {
    // An interim answer adds nothing to headers. 101 passes as final, since no other HTTP answer
    // follows it on the connection.
    if (status >= 100 && status < 200 && status != 101) return;
    for (auto& [name, value] : raw_headers_) headers.Add(name, value);
    raw_headers_.clear();
    // The caller set Accept-Encoding itself, so the body is passed on as received.
    if (!decode_) return;
    const std::string enc = Lower(std::string(headers.Get("Content-Encoding")));
    if (enc != "gzip" && enc != "x-gzip" && enc != "deflate") return;
    // 15 + 32: the window of either wrapper, told apart by its header.
    if (::inflateInit2(&zs_, 15 + 32) != Z_OK) {
      // The code put in ec only stops the parser; ParseFailure takes the actual error from
      // inflate_failure_.
      inflate_failure_ = Error::New(Kind::kInternal, op_, "cannot start decompression");
      ec = http::error::bad_transfer_encoding;
      return;
    }
    inflating_ = true;
  }
  size_t OnBody(std::string_view piece, boost::beast::error_code& ec) {
    if (inflating_) {
      // Inflate returns false for two reasons, told apart here: bad data sets inflate_failure_,
      // while going over the size limit leaves it empty.
      if (!Inflate(piece)) ec = inflate_failure_ ? http::error::bad_transfer_encoding : http::error::body_limit;
      return piece.size();
    }
    if (!Keep(piece)) ec = http::error::body_limit;
    return piece.size();
  }

 private:
  void BuildRequest(const Request& req, const ClientOptions& opts) {
    const std::string& m = req.method;
    const bool has_body = !req.body.empty() || (req.shared_body && !req.shared_body->empty());
    // An empty POST, PUT or PATCH counts as sending a body, so it still gets "Content-Length: 0".
    // HEAD sends none, whatever the request holds.
    sends_body_ = !head_ && (has_body || m == "POST" || m == "PUT" || m == "PATCH");
    if (sends_body_) {
      // A shared body wins when set, and only its pointer is copied; a plain body is copied whole.
      if (req.shared_body) {
        shared_body_ = req.shared_body;
      } else {
        body_ = req.body;
      }
    }
    std::string& h = head_text_;
    h = fmt::format("{} {} HTTP/1.1\r\n", m, EncodeTarget(url_parts_.target));
    if (!req.headers.Has("Host")) h += "Host: " + url_parts_.authority + "\r\n";
    if (!req.headers.Has("User-Agent")) h += "User-Agent: " + opts.user_agent + "\r\n";
    if (!req.headers.Has("Accept")) h += "Accept: */*\r\n";
    // Without a caller's choice, ask for compression and decode it, as the
    // size limit then applies to the decoded bytes.
    decode_ = !req.headers.Has("Accept-Encoding");
    if (decode_) h += "Accept-Encoding: deflate, gzip\r\n";
    // The defaults above are written only for names the caller did not set, so these fields do not
    // repeat them.
    for (const auto& [name, value] : req.headers) {
      h += name;
      h += value.empty() ? ":" : ": ";
      h += value;
      h += "\r\n";
    }
    if (sends_body_ && !req.headers.Has("Content-Length")) {
      h += fmt::format("Content-Length: {}\r\n", Body().size());
    }
    h += "\r\n";
  }

  const std::string& Body() const { return shared_body_ ? *shared_body_ : body_; }

  // Restores what SendAndReadHead starts from; fd_ at -1 makes it connect anew. The request text
  // and the deadline stay, so the retry has only the time that is left.
  void ResetForRetry() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    parser_.reset();
    status = 0;
    raw_headers_.clear();
    headers = Headers();
  }

  bool Cancelled() const { return wake_->fired.load() || ctx_.Done(); }
  // Falls back to a plain cancellation error when the context gives none.
  Error ContextError() const { return ctx_.Err().value_or(Error::Of(errs::kCanceled)); }

  Error Net(const errs::Sentinel& sentinel, std::string detail) const {
    return Error::Wrap(Kind::kNetwork, op_, Error::Of(sentinel), std::move(detail));
  }
  Error TimedOut() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::now() - started_).count();
    return Net(kTimedOut, fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms,
                                      received_));
  }
  Error TooLarge() const {
    return Error::Wrap(Kind::kProtocol, op_, Error::Of(kResponseTooLarge), fmt::format("body over {} bytes", max_bytes_));
  }

  // Waits for events on the connection, the context's end or the deadline
  // (the sooner of it and limit, when limit is set).
  Waited Wait(short events, std::optional<kit::Clock::time_point> limit = std::nullopt) {
    // With the deadline 30 s away and limit 10 s away, limit counts. With neither set, poll gets
    // -1 and waits for an event alone.
    auto until = deadline_;
    if (limit && (!until || *limit < *until)) until = limit;
    for (;;) {
      if (Cancelled()) return Waited::kCanceled;
      int timeout = -1;
      if (until) {
        // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not an early timeout. A wait is
        // cut to 60 s to fit poll's int; when poll returns 0, the loop works out the remaining
        // time again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - kit::Clock::now()).count();
        if (left <= 0) return Waited::kTimedOut;
        timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
      }
      pollfd p[2] = {{fd_, events, 0}, {wake_->fd, POLLIN, 0}};
      const int n = ::poll(p, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Waited::kFailed;
      }
      // Cancellation wins when both descriptors are ready. An error or hang-up on the connection
      // also counts as ready, and the caller's next socket call brings it out.
      if (p[1].revents != 0) return Waited::kCanceled;
      if (p[0].revents != 0) return Waited::kReady;
    }
  }

  // Tries the resolved addresses in order and leaves the first that connects in fd_. A failed
  // address leads on to the next one, but cancellation or a timeout ends the whole attempt.
  errs::Status Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(url_parts_.port);
    if (int rc = ::getaddrinfo(url_parts_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return errs::Fail(Net(kResolveFailed, "Could not resolve host: " + url_parts_.host));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    std::optional<kit::Clock::time_point> limit;
    // One limit shared by all addresses, counted from the end of the name lookup. Zero or less
    // leaves only the overall deadline.
    if (connect_timeout_.count() > 0) limit = kit::Clock::now() + connect_timeout_;
    std::string refused, last_error = "Couldn't connect to server";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      // The filter judges the resolved address and not the name, and connect below gets that very
      // address, with no second lookup in between.
      if (filter_ != nullptr && !(*filter_)(ai->ai_addr, ai->ai_addrlen)) {
        refused = AddressText(ai->ai_addr, ai->ai_addrlen);
        continue;
      }
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      // Set before the wait because Wait polls fd_. It also leaves the socket to the destructor
      // when a cancellation or timeout returns early.
      fd_ = fd;
      int err = 0;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          switch (Wait(POLLOUT, limit)) {
            case Waited::kReady: {
              socklen_t len = sizeof err;
              // Writable means that connecting has ended, not that it worked. SO_ERROR holds the
              // outcome, with 0 for success.
              if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
              break;
            }
            case Waited::kCanceled:
              return errs::Fail(ContextError());
            case Waited::kTimedOut: {
              const auto ms =
                  std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::now() - started_).count();
              return errs::Fail(Net(kTimedOut, fmt::format("Connection timed out after {} milliseconds", ms)));
            }
            case Waited::kFailed:
              err = errno;
              break;
          }
        }
      }
      if (err == 0) {
        // TCP_NODELAY keeps a small last segment from waiting for earlier data to be acknowledged.
        // Neither option is required, so their results are ignored.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return {};
      }
      ::close(fd);
      // Without this the destructor would close the same number again, which might by then belong
      // to another descriptor.
      fd_ = -1;
      last_error = std::strerror(err);
    }
    // A refused address outranks a failed one: if the filter turned down one address and another
    // did not connect, the caller gets kAddressRefused.
    if (!refused.empty()) {
      return errs::Fail(Error::Wrap(Kind::kNetwork, op_, Error::Of(kAddressRefused),
                                    fmt::format("{} is not an address this client may reach", refused)));
    }
    return errs::Fail(Net(kConnectRefused, fmt::format("Failed to connect to {} port {}: {}", url_parts_.host,
                                                       url_parts_.port, last_error)));
  }

  errs::Status Send() {
    const std::string& body = Body();
    size_t sent = 0;
    const size_t total = head_text_.size() + body.size();
    while (sent < total) {
      iovec iov[2];
      int n = 0;
      // Head and body go out in one call where possible. With a head of 100 bytes and a body of
      // 50, sent at 40 leaves 60 head bytes plus the whole body; sent at 120 leaves the body from
      // offset 20, 30 bytes.
      if (sent < head_text_.size()) {
        iov[n++] = {const_cast<char*>(head_text_.data()) + sent, head_text_.size() - sent};
        if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        iov[n++] = {const_cast<char*>(body.data()) + (sent - head_text_.size()), total - sent};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which ends the process by default.
      const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto st = WaitOrFail(POLLOUT); !st) return st;
        continue;
      }
      // Carries kConnectionReset, the sentinel WaitHeaders looks for when it decides on a retry.
      return errs::Fail(Net(kConnectionReset, fmt::format("Send failure: {}", std::strerror(errno))));
    }
    return {};
  }

  errs::Status WaitOrFail(short events) {
    switch (Wait(events)) {
      case Waited::kReady:
        return {};
      case Waited::kCanceled:
        return errs::Fail(ContextError());
      case Waited::kTimedOut:
        return errs::Fail(TimedOut());
      case Waited::kFailed:
        break;
    }
    return errs::Fail(Error::New(Kind::kInternal, op_, fmt::format("poll: {}", std::strerror(errno))));
  }

  // Makes one attempt. The peer check comes before Send, so a refused peer receives no byte of the
  // request. Body bytes that arrive with the head are parsed here too and wait in pending_.
  errs::Status SendAndReadHead() {
    if (fd_ < 0) {
      if (auto st = Connect(); !st) return st;
    }
    // An idle connection too: it was checked for another request, perhaps
    // with another check.
    if (verify_ != nullptr) {
      if (auto st = (*verify_)(fd_); !st) {
        return errs::Fail(Error::Wrap(Kind::kNetwork, op_, Error::Of(kPeerRefused, st.error().Text()),
                                      "nothing sent"));
      }
    }
    if (auto st = Send(); !st) return st;
    NewParser();
    while (!head_done_) {
      if (auto st = ReadSome(); !st) return st;
    }
    return {};
  }

  void NewParser() {
    parser_ = std::make_unique<Parser>(this);
    // Without eager, Beast stops once the head is complete; with it, one put goes on into the
    // body.
    parser_->eager(true);
    // An answer to HEAD may state a length but has no body, so the parser must finish at the head
    // and not wait for bytes.
    if (head_) parser_->skip(true);
  }

  // Reads once from the connection and parses what came; sets head_done_
  // and done_ as the response gets there.
  errs::Status ReadSome() {
    // Parse kept this failure back while good bytes were still pending. Fill reads again only once
    // they are handed out, so now it is due.
    if (deferred_) return errs::Fail(*deferred_);
    if (Cancelled()) return errs::Fail(ContextError());
    if (auto st = WaitOrFail(POLLIN); !st) return st;
    char buf[kReadSize];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      // Nothing to read after all is no failure. Callers loop on their own condition and come
      // back.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return errs::Fail(Net(kConnectionReset, fmt::format("Recv failure: {}", std::strerror(errno))));
    }
    if (n == 0) return AtEOF();
    answered_ = true;
    in_.append(buf, static_cast<size_t>(n));
    return Parse();
  }

  errs::Status Parse() {
    while (!in_.empty() && !done_) {
      boost::beast::error_code ec;
      const size_t used = parser_->put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      // Bytes the parser did not use stay at the front of in_, and the next recv appends to them.
      in_.erase(0, used);
      // The head may be complete even when the body failed or wants more.
      if (auto st = AfterPut(); !st) return st;
      if (ec && ec != http::error::need_more) {
        // The bytes parsed before the failure are handed out first.
        deferred_ = ParseFailure(ec);
        if (pending_.empty()) return errs::Fail(*deferred_);
        return {};
      }
      // need_more is the normal result of a partial message. Leaving the loop lets the caller read
      // again.
      if (ec == http::error::need_more || (used == 0 && !parser_->is_done())) break;
    }
    return {};
  }

  errs::Status AfterPut() {
    if (!parser_->is_header_done()) return {};
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer: the final one follows on the same connection.
      NewParser();
      return {};
    }
    head_done_ = true;
    if (parser_->is_done() && !done_) Finish();
    return {};
  }

  // The end of the connection can complete a response whose body has neither a length nor chunks:
  // put_eof then marks the parser done and AfterPut runs Finish. Inside a head, a counted body or
  // a chunk it is a failure.
  errs::Status AtEOF() {
    // No byte of the awaited answer came. If the connection was reused and nothing at all was
    // received on it, WaitHeaders tries a fresh one.
    if (!answered_ || parser_ == nullptr || !parser_->got_some()) {
      return errs::Fail(Net(kConnectionReset, "Empty reply from server"));
    }
    boost::beast::error_code ec;
    parser_->put_eof(ec);
    if (ec) return errs::Fail(ParseFailure(ec));
    if (auto st = AfterPut(); !st) return st;
    if (!done_) return errs::Fail(Net(kConnectionReset, "connection closed before the response was complete"));
    return {};
  }

  Error ParseFailure(const boost::beast::error_code& ec) const {
    if (ec == http::error::body_limit) return TooLarge();
    if (inflate_failure_) return *inflate_failure_;
    if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
      return Net(kConnectionReset, "transfer closed with outstanding read data remaining");
    }
    return Error::New(Kind::kNetwork, op_, "malformed response: " + ec.message());
  }

  void Finish() {
    done_ = true;
    if (inflating_ && !inflate_failure_) {
      // A stream that ended early lost bytes the server meant to send.
      if (!inflate_ended_) inflate_failure_ = Error::New(Kind::kNetwork, op_, "compressed body ended early");
    }
    // Reuse needs a response that allows keep-alive and no surplus bytes in in_. The pool owns the
    // descriptor from here on, hence the -1; this happens as soon as the response is parsed, even
    // if Fill has yet to hand out its last bytes.
    if (parser_->keep_alive() && in_.empty() && fd_ >= 0) {
      pool_->Put(key_, fd_);
      fd_ = -1;
    }
  }

  bool Keep(std::string_view piece) {
    // A piece is kept whole or not at all. With a limit of 10 and 8 bytes received, a piece of 2
    // fits exactly, while a piece of 3 is refused; the earlier bytes remain pending.
    if (max_bytes_ > 0 && received_ + static_cast<int64_t>(piece.size()) > max_bytes_) return false;
    received_ += static_cast<int64_t>(piece.size());
    pending_.append(piece);
    return true;
  }

  bool Inflate(std::string_view piece) {
    char out[kReadSize];
    // The cast is there because next_in is not const by default in zlib; inflate only reads the
    // input.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    while (zs_.avail_in > 0 && !inflate_ended_) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      // Z_BUF_ERROR says only that no progress was possible, and the stream stays usable for the
      // next piece.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        inflate_failure_ = Error::New(Kind::kNetwork, op_, "bad compressed body");
        return false;
      }
      if (!Keep(std::string_view(out, sizeof out - zs_.avail_out))) return false;
      if (rc == Z_STREAM_END) inflate_ended_ = true;
      if (rc == Z_BUF_ERROR) break;
    }
    return true;
  }

  std::shared_ptr<PlainPool> pool_;
  kit::Context ctx_;
  std::string op_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  kit::Context::Subscription sub_;

  PlainURL url_parts_;
  std::string key_;
  kit::Clock::time_point started_;
  std::chrono::milliseconds total_{0};
  std::optional<kit::Clock::time_point> deadline_;
  std::chrono::milliseconds connect_timeout_{0};
  // Zero or less means no limit.
  int64_t max_bytes_ = 0;
  const AddressFilter* filter_ = nullptr;
  const PeerCheck* verify_ = nullptr;  // the request's; it outlives the wait for the head
  bool head_ = false;
  bool sends_body_ = false;
  // Kept after sending, since a retry sends the same text again.
  std::string head_text_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;

  // -1 while no connection is held: before connecting, between attempts and after the pool took
  // it.
  int fd_ = -1;
  std::unique_ptr<Parser> parser_;
  std::string in_;  // received, not yet parsed
  // True once a byte has been received, which rules out a retry.
  bool answered_ = false;
  bool head_done_ = false;
  bool done_ = false;
  std::vector<std::pair<std::string, std::string>> raw_headers_;
  std::string pending_;  // body bytes not yet handed out
  // Body bytes kept so far, counted after decompression and checked against max_bytes_.
  int64_t received_ = 0;

  bool decode_ = false;
  bool inflating_ = false;
  bool inflate_ended_ = false;
  z_stream zs_{};
  std::optional<Error> inflate_failure_;
  std::optional<Error> deferred_;  // met while parsing, after bytes still pending

  friend class Parser;
};

// These callbacks are defined after Exchange because they need its complete type.
void Parser::on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) {
  x_->OnStatus(code);
}
void Parser::on_header_impl(boost::beast::error_code& ec) { x_->OnHeader(ec); }
void Parser::on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                           boost::beast::error_code&) {
  x_->OnField(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}
size_t Parser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return x_->OnBody(std::string_view(body.data(), body.size()), ec);
}

}  // namespace

// Returns once the final head is in, and the body is then read through Fill. On a failure the
// Exchange is destroyed here, which closes the connection it still holds.
errs::Result<std::unique_ptr<ResponseStream::Impl>> OpenPlain(const std::shared_ptr<PlainPool>& pool,
                                                              const kit::Context& ctx, const Request& req,
                                                              const ClientOptions& opts,
                                                              std::chrono::milliseconds total, std::string op) {
  auto x = std::make_unique<Exchange>(pool, ctx, std::move(op));
  if (auto st = x->Start(req, opts, total); !st) return errs::Fail(st.error());
  if (auto st = x->WaitHeaders(); !st) return errs::Fail(st.error());
  return std::unique_ptr<ResponseStream::Impl>(std::move(x));
}

}  // namespace pelmo::httpclient
