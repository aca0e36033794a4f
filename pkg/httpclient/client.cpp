#include "pkg/httpclient/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "pkg/httpclient/address.h"
#include "pkg/httpclient/curl_api.h"
#include "pkg/httpclient/exchange.h"
#include "pkg/httpclient/plain.h"
#include "pkg/textutil/ascii.h"

namespace pelmo::httpclient {

namespace {

using errs::Error;
using errs::Kind;

// Idle multi handles kept per client. Each holds the idle connections of the
// transfers it ran, so keeping a few gives connection reuse without sharing a
// connection cache between threads (which libcurl does not support).
constexpr size_t kMaxIdleMultis = 4;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// CR, LF and NUL would let a value start a header or a request of its own.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool IsHTTPURL(std::string_view url) { return textutil::HasPrefixFoldASCII(url, "http://") || textutil::HasPrefixFoldASCII(url, "https://"); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The op of every error of a request: method and URL, safe to print.
std::string OpText(std::string_view method, std::string_view url) {
  std::string out(method);
  out += ' ';
  out += RedactURL(url);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// scheme://host:port in lower case, or "" when the URL does not parse.
std::string Origin(const CurlApi& curl, const std::string& url) {
  CURLU* u = curl.url();
  if (u == nullptr) return {};
  std::string out;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host + ":" + port;
      for (char& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    curl.free(scheme);
    curl.free(host);
    curl.free(port);
  }
  curl.url_cleanup(u);
  return out;
}

errs::Status ValidateRequest(const Request& req, const std::string& op) {
  auto invalid = [&](std::string msg) { return errs::Fail(Error::New(Kind::kInvalidInput, op, std::move(msg))); };
  if (!IsToken(req.method)) return invalid("invalid method");
  if (req.url.empty()) return invalid("empty URL");
  if (HasControlOrSpace(req.url)) return invalid("URL holds control characters or spaces");
  if (!IsHTTPURL(req.url)) return invalid("URL scheme must be http or https");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return invalid("invalid header name " + std::string(name.size() < 64 ? name : "(long)"));
    // The value is never quoted: it may be a credential.
    if (HasLineBreak(value)) return invalid("line break in the value of header " + name);
  }
  const bool has_body = !req.body.empty() || (req.shared_body && !req.shared_body->empty());
  if (!req.form.empty() && has_body) return invalid("both a body and a multipart form");
  if (!req.body.empty() && req.shared_body) return invalid("both a body and a shared body");
  for (const auto& part : req.form) {
    if (part.name.empty() || HasLineBreak(part.name) || HasLineBreak(part.filename) ||
        HasLineBreak(part.content_type)) {
      return invalid("invalid multipart part name, file name or content type");
    }
  }
  return {};
}

// Wakes a transfer blocked in curl_multi_poll when its context ends. Shared
// with the context's callback, which may run on another thread at any time,
// even while the transfer is being torn down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the transfer no longer polls
  std::atomic<bool> fired{false};
};

}  // namespace

struct Client::Shared {
  ClientOptions options;
  std::string no_proxy;

  // Set once by the first request that reaches libcurl (Ready), so that a
  // client made at start-up loads nothing until it is used.
  std::once_flag ready_once;
  const CurlApi* curl = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mu;
  std::vector<CURLM*> idle;

  // Plain http:// exchanges that need no libcurl.
  std::shared_ptr<PlainPool> plain = NewPlainPool();

  explicit Shared(ClientOptions opts) : options(std::move(opts)) {
    // Loopback never goes through a proxy, whatever the environment says.
    no_proxy = "localhost,127.0.0.1,::1";
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
        no_proxy += ',';
        no_proxy += v;
        break;
      }
    }
  }

  ~Shared() {
    if (curl == nullptr) return;
    for (CURLM* m : idle) curl->multi_cleanup(m);
    if (share != nullptr) curl->share_cleanup(share);
  }

  // Loads libcurl (once per process) and makes this client's share handle
  // (once per client). The error is a message for the request's error.
  errs::Result<const CurlApi*> Ready() {
    auto api = LoadCurl();
    if (!api) return api;
    std::call_once(ready_once, [&] {
      const CurlApi& c = **api;
      curl = &c;
      share = c.share_init();
      if (share == nullptr) return;
      c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
      c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
      c.share_setopt(share, CURLSHOPT_USERDATA, this);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    if (share == nullptr) return errs::Fail("libcurl unavailable");
    return curl;
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  CURLM* TakeMulti() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl->multi_init();
  }

  void ReturnMulti(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    curl->multi_cleanup(m);
  }
};

namespace {

// One exchange: an easy handle on a multi handle of its own, driven by the
// thread that reads it.
struct CurlExchange final : ResponseStream::Impl {
  std::shared_ptr<Client::Shared> shared;
  const CurlApi& curl;  // REQUIRES: shared->Ready() succeeded
  kit::Context ctx;
  std::string op;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  kit::Context::Subscription sub;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  // The request body; libcurl reads it in place, from the shared one when
  // the request had one.
  std::string body;
  std::shared_ptr<const std::string> shared_body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  int64_t max_bytes = 0;
  int64_t received = 0;
  bool too_large = false;
  // The client's address filter (null: none) and the last address it refused.
  const AddressFilter* address_filter = nullptr;
  std::string refused_address;
  // The request's peer check (empty: none), the sockets this exchange
  // opened, among which the one it sends on, and the check's refusal.
  PeerCheck verify_peer;
  std::vector<curl_socket_t> opened;
  std::optional<Error> peer_refusal;

  bool headers_done = false;
  std::vector<Headers::Field> raw_headers;

  std::string pending;  // filled by libcurl's write callback
  bool complete = false;
  CURLcode result = CURLE_OK;

  CurlExchange(std::shared_ptr<Client::Shared> s, kit::Context c, std::string o)
      : shared(std::move(s)), curl(*shared->curl), ctx(std::move(c)), op(std::move(o)) {}

  ~CurlExchange() override {
    sub.Reset();
    {
      std::lock_guard<std::mutex> lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr) curl.multi_remove_handle(multi, easy);
    if (easy != nullptr) curl.easy_cleanup(easy);
    if (mime != nullptr) curl.mime_free(mime);
    if (header_list != nullptr) curl.slist_free_all(header_list);
    if (multi != nullptr) shared->ReturnMulti(multi);
  }

  Error ContextError() const { return ctx.Err().value_or(Error::Of(errs::kCanceled)); }

  bool Cancelled() const { return waker->fired.load() || ctx.Done(); }

  Error Internal(std::string msg) const { return Error::New(Kind::kInternal, op, std::move(msg)); }

  Error Failure(CURLcode code) const {
    if (Cancelled()) return ContextError();
    if (peer_refusal) return *peer_refusal;
    if (too_large) {
      return Error::Wrap(Kind::kProtocol, op, Error::Of(kResponseTooLarge),
                         fmt::format("body over {} bytes", max_bytes));
    }
    if (code == CURLE_COULDNT_CONNECT && !refused_address.empty()) {
      return Error::Wrap(Kind::kNetwork, op, Error::Of(kAddressRefused),
                         fmt::format("{} is not an address this client may reach", refused_address));
    }
    const errs::Sentinel* sentinel = nullptr;
    Kind kind = Kind::kNetwork;
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        sentinel = &kConnectRefused;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        sentinel = &kResolveFailed;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        sentinel = &kTimedOut;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        sentinel = &kConnectionReset;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        sentinel = &kTLSFailed;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = Kind::kInvalidInput;
        break;
      case CURLE_OUT_OF_MEMORY:
        kind = Kind::kInternal;
        break;
      default:
        break;
    }
    std::string detail(errbuf.data());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) detail = curl.easy_strerror(code);
    if (sentinel == nullptr) return Error::New(kind, op, std::move(detail));
    return Error::Wrap(kind, op, Error::Of(*sentinel), std::move(detail));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    // Trailers of a chunked body come through here too; they are not kept.
    if (self->headers_done) return len;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim 1xx answer precedes the final one.
      self->raw_headers.clear();
      self->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          self->status = self->status * 10 + (line[i] - '0');
          if (self->status > 999) break;
        }
      }
      return len;
    }
    if (line.empty()) {
      if (self->status >= 200) self->headers_done = true;
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->raw_headers.empty()) {
      // An obsolete folded continuation of the previous field.
      auto& value = self->raw_headers.back().second;
      value += ' ';
      value += TrimOWS(line);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    self->raw_headers.emplace_back(std::string(TrimOWS(line.substr(0, colon))),
                                   std::string(TrimOWS(line.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    size_t len = size * n;
    if (self->max_bytes > 0 && self->received + static_cast<int64_t>(len) > self->max_bytes) {
      self->too_large = true;
      return 0;  // any count but len fails the transfer
    }
    self->received += static_cast<int64_t>(len);
    self->pending.append(data, len);
    return len;
  }

  // libcurl asks for each socket it connects, after name resolution and with
  // the exact address; refusing here is what makes the filter hold for
  // every hop and every candidate address.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
    auto* self = static_cast<CurlExchange*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
    if (self->address_filter != nullptr && *self->address_filter &&
        !(*self->address_filter)(&address->addr, address->addrlen)) {
      self->refused_address = AddressText(&address->addr, address->addrlen);
      return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD && self->verify_peer) self->opened.push_back(fd);
    return fd;
  }

  // Once the connection is made and before the request goes out. libcurl
  // names the connection only by its addresses: the socket is the one this
  // exchange opened with those ports (it never reuses another's here).
  static int OnPrereq(void* user, char*, char*, int remote_port, int local_port) {
    auto* self = static_cast<CurlExchange*>(user);
    for (curl_socket_t fd : self->opened) {
      sockaddr_storage mine{}, peer{};
      socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
          PortOf(mine) != local_port || PortOf(peer) != remote_port) {
        continue;
      }
      auto st = self->verify_peer(fd);
      if (st) return CURL_PREREQFUNC_OK;
      self->peer_refusal = Error::Wrap(Kind::kNetwork, self->op, Error::Of(kPeerRefused, st.error().Text()),
                                       "nothing sent");
      return CURL_PREREQFUNC_ABORT;
    }
    self->peer_refusal = Error::Wrap(Kind::kNetwork, self->op, Error::Of(kPeerRefused, "connection not found"),
                                     "nothing sent");
    return CURL_PREREQFUNC_ABORT;
  }

  static int PortOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return -1;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlExchange*>(user)->waker->fired.load() ? 1 : 0;
  }

  errs::Status Start(const Request& req, const ClientOptions& opts, std::chrono::milliseconds total) {
    easy = curl.easy_init();
    multi = shared->TakeMulti();
    if (easy == nullptr || multi == nullptr) return errs::Fail(Internal("cannot create a transfer"));
    max_bytes = req.max_response_bytes.value_or(opts.max_response_bytes);

    auto set = [&](CURLoption option, auto value) {
      CURLcode rc = curl.easy_setopt(easy, option, value);
      if (rc != CURLE_OK && !failure) failure = Internal(std::string("setopt: ") + curl.easy_strerror(rc));
    };
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf.data());
    set(CURLOPT_SHARE, shared->share);
    set(CURLOPT_NOPROXY, shared->no_proxy.c_str());
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlExchange::OnBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_XFERINFOFUNCTION, &CurlExchange::OnProgress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    if (total.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    auto connect = req.connect_timeout.value_or(opts.connect_timeout);
    if (connect.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    if (opts.address_filter || req.verify_peer) {
      if (opts.address_filter) address_filter = &opts.address_filter;
      set(CURLOPT_OPENSOCKETFUNCTION, &CurlExchange::OnOpenSocket);
      set(CURLOPT_OPENSOCKETDATA, this);
      // An empty proxy setting turns off the environment's proxies.
      set(CURLOPT_PROXY, "");
    }
    if (req.verify_peer) {
      verify_peer = req.verify_peer;
      // A connection of its own, so the one checked is the one this
      // exchange opened; a libcurl without the callback (before 7.80)
      // fails the request here rather than send unchecked.
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
      set(CURLOPT_PREREQFUNCTION, &CurlExchange::OnPrereq);
      set(CURLOPT_PREREQDATA, this);
    }
    if (!req.headers.Has("User-Agent")) set(CURLOPT_USERAGENT, opts.user_agent.c_str());
    // Without a caller's choice, ask for compression and decode it, as the
    // size limit then applies to the decoded bytes.
    if (!req.headers.Has("Accept-Encoding")) set(CURLOPT_ACCEPT_ENCODING, "");

    bool sends_body = false;
    const std::string& m = req.method;
    if (!req.form.empty()) {
      mime = curl.mime_init(easy);
      if (mime == nullptr) return errs::Fail(Internal("cannot create a form"));
      for (const auto& part : req.form) {
        curl_mimepart* p = curl.mime_addpart(mime);
        if (p == nullptr) return errs::Fail(Internal("cannot create a form part"));
        curl.mime_name(p, part.name.c_str());
        curl.mime_data(p, part.data.data(), part.data.size());
        if (!part.filename.empty()) curl.mime_filename(p, part.filename.c_str());
        if (!part.content_type.empty()) {
          curl.mime_type(p, part.content_type.c_str());
        } else if (!part.filename.empty()) {
          curl.mime_type(p, "application/octet-stream");
        }
      }
      set(CURLOPT_MIMEPOST, mime);
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (req.body.empty() && !(req.shared_body && !req.shared_body->empty()) && m != "POST" && m != "PUT" &&
               m != "PATCH") {
      set(CURLOPT_HTTPGET, 1L);
      if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      const std::string* sent = &body;
      if (req.shared_body) {
        shared_body = req.shared_body;
        sent = shared_body.get();
      } else {
        body = req.body;
      }
      sends_body = true;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent->size()));
      set(CURLOPT_POSTFIELDS, sent->data());
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto append = [&](const std::string& line) {
      curl_slist* next = curl.slist_append(header_list, line.c_str());
      if (next == nullptr) {
        if (!failure) failure = Internal("cannot build the header list");
        return;
      }
      header_list = next;
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (sends_body && !req.headers.Has("Content-Type")) append("Content-Type:");
    if (!req.headers.Has("Expect")) append("Expect:");
    set(CURLOPT_HTTPHEADER, header_list);
    if (failure) return errs::Fail(*failure);

    {
      std::lock_guard<std::mutex> lock(waker->mu);
      waker->multi = multi;
    }
    if (CURLMcode mc = curl.multi_add_handle(multi, easy); mc != CURLM_OK) {
      return errs::Fail(Internal(std::string("add transfer: ") + curl.multi_strerror(mc)));
    }
    sub = ctx.OnDone([w = waker, wakeup = curl.multi_wakeup] {
      w->fired.store(true);
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->multi != nullptr) wakeup(w->multi);
    });
    return {};
  }

  // Drives the transfer until ready() holds or it completes. Returns the
  // context's error as soon as the context ends.
  template <typename Ready>
  errs::Status Pump(Ready ready) {
    while (!ready() && !complete) {
      if (Cancelled()) return errs::Fail(ContextError());
      int running = 0;
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) return errs::Fail(Internal(std::string("perform: ") + curl.multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          complete = true;
          result = msg->data.result;
        }
      }
      if (ready() || complete) break;
      // libcurl shortens the wait to its own next timer; the context's
      // callback cuts it short through curl_multi_wakeup.
      mc = curl.multi_poll(multi, nullptr, 0, 5000, nullptr);
      if (mc != CURLM_OK) return errs::Fail(Internal(std::string("poll: ") + curl.multi_strerror(mc)));
    }
    if (Cancelled()) return errs::Fail(ContextError());
    return {};
  }

  errs::Status WaitHeaders() {
    if (auto st = Pump([this] { return headers_done; }); !st) return st;
    if (!headers_done) {
      if (result != CURLE_OK) return errs::Fail(Failure(result));
      if (status == 0) return errs::Fail(Error::New(Kind::kProtocol, op, "no response status"));
      headers_done = true;
    }
    for (auto& field : raw_headers) headers.Add(field.first, field.second);
    raw_headers.clear();
    char* effective = nullptr;
    if (curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      url = effective;
    }
    return {};
  }

  std::string RedirectURL() override {
    char* location = nullptr;
    if (curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return {};
    return location;
  }

  // Moves the next received bytes into current. False at the end of the body.
  errs::Result<bool> Fill() override {
    current.clear();
    offset = 0;
    if (auto st = Pump([this] { return !pending.empty(); }); !st) {
      failure = st.error();
      return errs::Fail(*failure);
    }
    if (!pending.empty()) {
      current.swap(pending);
      return true;
    }
    if (result != CURLE_OK) {
      failure = Failure(result);
      return errs::Fail(*failure);
    }
    return false;
  }

  // A failure already met, or the context's end, before any read.
  std::optional<Error> Blocked() override {
    if (!failure && Cancelled()) failure = ContextError();
    return failure;
  }
};

// scheme://host:port in lower case, or "" when the URL does not parse; plain
// http URLs without loading libcurl.
std::string OriginOf(Client::Shared& shared, const std::string& url) {
  if (std::string plain = PlainOrigin(url); !plain.empty()) return plain;
  auto curl = shared.Ready();
  if (!curl) return {};
  return Origin(**curl, url);
}

}  // namespace

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return impl_->status; }
const Headers& ResponseStream::headers() const { return impl_->headers; }
const std::string& ResponseStream::url() const { return impl_->url; }

errs::Result<std::string_view> ResponseStream::Next() {
  if (auto err = impl_->Blocked()) return errs::Fail(*err);
  Impl& s = *impl_;
  if (s.offset >= s.current.size()) {
    auto more = s.Fill();
    if (!more) return errs::Fail(more.error());
    if (!*more) return std::string_view();
  }
  std::string_view out(s.current);
  out.remove_prefix(s.offset);
  s.offset = s.current.size();
  return out;
}

errs::Result<std::string> ResponseStream::ReadAll() {
  std::string out;
  for (;;) {
    auto chunk = Next();
    if (!chunk) return errs::Fail(chunk.error());
    if (chunk->empty()) return out;
    out.append(*chunk);
  }
}

errs::Result<std::string> ResponseStream::ReadUpTo(size_t n) {
  if (auto err = impl_->Blocked()) return errs::Fail(*err);
  Impl& s = *impl_;
  std::string out;
  while (out.size() < n) {
    if (s.offset >= s.current.size()) {
      auto more = s.Fill();
      if (!more) return errs::Fail(more.error());
      if (!*more) break;
    }
    size_t take = std::min(n - out.size(), s.current.size() - s.offset);
    out.append(s.current, s.offset, take);
    s.offset += take;
  }
  return out;
}

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return shared_->options; }

errs::Result<std::unique_ptr<ResponseStream>> Client::Open(const kit::Context& ctx, const Request& request) const {
  const ClientOptions& opts = shared_->options;
  std::string op = OpText(request.method, request.url);
  if (auto st = ValidateRequest(request, op); !st) return errs::Fail(st.error());
  if (auto err = ctx.Err()) return errs::Fail(*err);

  const auto total = request.total_timeout.value_or(opts.total_timeout);
  const auto started = kit::Clock::now();
  const int max_redirects = request.max_redirects.value_or(opts.max_redirects);
  // The request is copied only when a redirect changes it: its body may be
  // large.
  std::optional<Request> redirected;
  const Request* current = &request;
  for (int hops = 0;; ++hops) {
    // Redirects spend the same total time-out, not a fresh one per hop.
    auto remaining = total;
    if (total.count() > 0) {
      remaining = total - std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::now() - started);
      if (remaining.count() <= 0) {
        return errs::Fail(Error::Wrap(Kind::kNetwork, op, Error::Of(kTimedOut), "time-out passed during redirects"));
      }
    }
    std::unique_ptr<ResponseStream::Impl> impl;
    if (UsesPlainHTTP(*current, opts)) {
      auto opened = OpenPlain(shared_->plain, ctx, *current, opts, remaining, OpText(current->method, current->url));
      if (!opened) return errs::Fail(opened.error());
      impl = std::move(*opened);
    } else {
      auto curl = shared_->Ready();
      if (!curl) return errs::Fail(Error::New(Kind::kInternal, op, curl.error().Text()));
      auto x = std::make_unique<CurlExchange>(shared_, ctx, OpText(current->method, current->url));
      if (auto st = x->Start(*current, opts, remaining); !st) return errs::Fail(st.error());
      if (auto st = x->WaitHeaders(); !st) return errs::Fail(st.error());
      impl = std::move(x);
    }

    const int status = impl->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string next = redirect && max_redirects > 0 ? impl->RedirectURL() : std::string();
    if (next.empty() || !IsHTTPURL(next)) return std::make_unique<ResponseStream>(std::move(impl));
    if (hops >= max_redirects) {
      return errs::Fail(Error::Wrap(Kind::kNetwork, op, Error::Of(kTooManyRedirects),
                                    fmt::format("stopped after {} redirects", max_redirects)));
    }
    if (!redirected) redirected.emplace(request);
    Request& hop = *redirected;
    // 301, 302 and 303 turn a request with a body into a GET without one;
    // 307 and 308 repeat it as it was.
    if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.shared_body.reset();
      hop.form.clear();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    // Credentials are meant for the origin they were given for.
    if (std::string origin = OriginOf(*shared_, next); origin.empty() || origin != OriginOf(*shared_, hop.url)) {
      Headers kept;
      for (const auto& [name, value] : hop.headers) {
        if (!IsSecretHeader(name)) kept.Add(name, value);
      }
      hop.headers = std::move(kept);
    }
    hop.url = std::move(next);
    current = &hop;
  }
}

errs::Result<Response> Client::Do(const kit::Context& ctx, const Request& request) const {
  auto stream = Open(ctx, request);
  if (!stream) return errs::Fail(stream.error());
  ResponseStream& s = **stream;
  Response response;
  response.status = s.status();
  response.headers = s.headers();
  response.url = s.url();
  if (response.status >= 200 && response.status < 300) {
    auto body = s.ReadAll();
    if (!body) return errs::Fail(body.error());
    response.body = std::move(*body);
  } else {
    const size_t limit = shared_->options.max_error_body_bytes;
    auto body = s.ReadUpTo(limit + 1);
    if (!body) return errs::Fail(body.error());
    response.body = std::move(*body);
    if (response.body.size() > limit) {
      response.body.resize(limit);
      response.body_truncated = true;
    }
  }
  return response;
}

errs::Status Client::Stream(const kit::Context& ctx, const Request& request, const HeadersFunc& on_headers,
                            const BodyFunc& on_body) const {
  auto stream = Open(ctx, request);
  if (!stream) return errs::Fail(stream.error());
  ResponseStream& s = **stream;
  if (on_headers && !on_headers(s.status(), s.headers())) return {};
  for (;;) {
    auto chunk = s.Next();
    if (!chunk) return errs::Fail(chunk.error());
    if (chunk->empty()) return {};
    if (on_body && !on_body(*chunk)) return {};
  }
}

}  // namespace pelmo::httpclient
