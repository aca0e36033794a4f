// The client of a tool server reached over the streamable HTTP transport:
// every JSON-RPC message is one POST to the endpoint, answered with a JSON
// body, with an event stream that carries the response (possibly after
// requests of the server's own), or with 202 for a notification.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/httpclient/headers.h"
#include "pkg/httpclient/sse.h"
#include "pkg/jsonrpc/message.h"
#include "pkg/jsonrpc/router.h"
#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/wire.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::mcp {

namespace {

using std::chrono::milliseconds;

// The server no longer knows the session the request named (404).
inline constexpr errs::Sentinel kSessionGone{"session not found"};
// Stops an event-stream scan once our response was found.
inline constexpr errs::Sentinel kFound{"response found"};

constexpr size_t kMaxSSELine = size_t{8} << 20;
constexpr auto kServerAnswerLimit = std::chrono::seconds(10);
constexpr auto kDeleteLimit = std::chrono::seconds(5);

// An absolute http or https URL with a host.
bool ValidEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = textutil::ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) return false;
  }
  return true;
}

class HttpClient final : public Client {
 public:
  HttpClient(ServerSpec spec, ClientOptions options)
      : spec_(std::move(spec)),
        endpoint_(textutil::TrimSpace(spec_.url)),
        options_(options),
        http_(MakeHttpOptions()) {
    router_.Handle("ping", [](const kit::Context&, const nlohmann::json&, nlohmann::json& result)
                       -> std::optional<jsonrpc::HandlerError> {
      result = nlohmann::json::object();
      return std::nullopt;
    });
  }
  ~HttpClient() override { Close(); }

  // Handshake and tool listing, each within the handshake limit.
  errs::Status Connect(const kit::Context& ctx) {
    if (auto ok = Initialize(ctx); !ok) return ok;
    auto [lctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
    auto tools = ListAllTools(spec_.name, [&](std::string params) { return Call(lctx, "tools/list", std::move(params)); });
    cancel();
    if (!tools) return errs::Fail(tools.error());
    std::lock_guard lock(mu_);
    tools_ = std::move(*tools);
    return {};
  }

  errs::Result<CallResult> CallTool(const kit::Context& ctx, std::string_view tool_name,
                                    std::string_view arguments) override {
    if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
    return CallToolVia(ctx, spec_, tool_name, arguments,
                       [&](const kit::Context& call_ctx, std::string params) {
                         return Call(call_ctx, "tools/call", std::move(params));
                       });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    if (session.empty()) return;
    // Ends the server's session; the server may not support it (405) or be
    // gone, and either way there is nothing more to do.
    httpclient::Request req;
    req.method = "DELETE";
    req.url = endpoint_;
    req.headers = RequestHeaders();
    req.total_timeout = std::chrono::duration_cast<milliseconds>(kDeleteLimit);
    auto resp = http_.Do(kit::Context::Background(), req);
    log::Debug(kit::Context::Background(), "mcp.http_session_deleted", "server", spec_.name, "status",
               static_cast<int64_t>(resp ? resp->status : 0));
  }

  std::string ServerName() const override { return spec_.name; }
  std::string ServerVersion() const override {
    std::lock_guard lock(mu_);
    return server_version_;
  }
  std::vector<Tool> Tools() const override {
    std::lock_guard lock(mu_);
    return tools_;
  }
  const ServerSpec& Spec() const override { return spec_; }
  bool Connected() const override { return !closed_.load(); }

 private:
  static httpclient::ClientOptions MakeHttpOptions() {
    httpclient::ClientOptions o;
    o.total_timeout = milliseconds(0);  // every exchange is bounded by its context
    return o;
  }

  std::string Prefix(std::string_view what) const { return fmt::format("mcp[{}]: {}", spec_.name, what); }

  // Ours first, then the configured ones, which replace ours by name.
  httpclient::Headers RequestHeaders() const {
    httpclient::Headers h;
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      if (!session_id_.empty()) h.Set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) h.Set("MCP-Protocol-Version", protocol_version_);
    }
    for (const auto& [name, value] : spec_.headers) h.Set(name, value);
    return h;
  }

  errs::Status Initialize(const kit::Context& ctx) {
    auto [hctx, cancel] = kit::WithTimeout(ctx, options_.handshake_timeout);
    auto r = Call(hctx, "initialize", InitializeParams(kHTTPProtocolVersion), /*may_renew=*/false);
    if (!r) return errs::Fail(r.error());
    InitializeInfo info = DecodeInitialize(*r);
    {
      std::lock_guard lock(mu_);
      if (!info.protocol_version.empty()) protocol_version_ = info.protocol_version;
      server_version_ = info.server_version;
    }
    std::string ignored;
    return RoundTrip(hctx, jsonrpc::Encode(jsonrpc::MakeNotification("notifications/initialized", "{}")), -1,
                     &ignored)
        .map([](std::string) {});
  }

  // The server forgot our session: a new one is made, once for everyone
  // whose request carried the old one.
  errs::Status RenewSession(const kit::Context& ctx, const std::string& stale) {
    std::lock_guard lock(renew_mu_);
    {
      std::lock_guard state(mu_);
      if (session_id_ != stale) return {};  // another call renewed it already
      session_id_.clear();
    }
    log::Info(ctx, "mcp.http_session_renewed", "server", spec_.name);
    return Initialize(ctx);
  }

  // One request and its answer (raw result). A 404 for a request that named
  // a session renews the session and sends the request once more.
  errs::Result<std::string> Call(const kit::Context& ctx, std::string_view method, std::string params,
                                 bool may_renew = true) {
    if (closed_.load()) return errs::Fail(errs::Error::Of(kClientClosed));
    for (int attempt = 0;; ++attempt) {
      const int64_t id = next_id_.fetch_add(1) + 1;
      std::string body = jsonrpc::Encode(jsonrpc::MakeRequest(id, std::string(method), params));
      std::string sent_session;
      auto r = RoundTrip(ctx, std::move(body), id, &sent_session);
      if (r) return r;
      if (may_renew && attempt == 0 && errs::Is(r.error(), kSessionGone)) {
        if (auto renewed = RenewSession(ctx, sent_session); !renewed) {
          return errs::Fail(errs::Error::Wrap(Prefix(method), renewed.error()));
        }
        continue;
      }
      return errs::Fail(errs::Error::Wrap(Prefix(method), r.error()));
    }
  }

  // Sends one message and reads its answer: the raw result of the response
  // with the given id (id -1: a notification, whose answer has no content).
  errs::Result<std::string> RoundTrip(const kit::Context& ctx, std::string body, int64_t id,
                                      std::string* sent_session) {
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = RequestHeaders();
    *sent_session = req.headers.Get("Mcp-Session-Id");
    req.body = std::move(body);
    auto opened = http_.Open(ctx, req);
    if (!opened) return errs::Fail(errs::Error::Wrap(Prefix("http post"), opened.error()));
    httpclient::ResponseStream& resp = **opened;
    if (std::string sid = resp.headers().Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = sid;
    }
    const int status = resp.status();
    if (status == 202) {
      (void)resp.ReadAll();
      return std::string();
    }
    if (status >= 200 && status < 300) {
      const std::string type = textutil::ToLowerASCII(textutil::TrimSpace(resp.headers().Get("Content-Type")));
      if (type.find("text/event-stream") != std::string::npos) {
        if (id < 0) return std::string();  // a notification has no response to wait for
        return ReadSSE(ctx, resp, id);
      }
      auto all = resp.ReadAll();
      if (!all) return errs::Fail(errs::Error::Wrap(Prefix("read response"), all.error()));
      // A notification is accepted by any success; a body, if any, says nothing.
      if (id < 0 && textutil::TrimSpace(*all).empty()) return std::string();
      auto msg = jsonrpc::Decode(*all);
      if (!msg) return errs::Fail(errs::Error::Wrap(Prefix("parse json response"), msg.error()));
      if (msg->error) {
        return errs::Fail(errs::Errorf("mcp[{}]: {} (code {})", spec_.name, msg->error->message, msg->error->code));
      }
      return msg->result.empty() ? std::string("null") : msg->result;
    }
    if (status == 404 && !sent_session->empty()) {
      (void)resp.ReadUpTo(4096);
      return errs::Fail(errs::Error::Wrap(Prefix("http status 404"), errs::Error::Of(kSessionGone)));
    }
    std::string snippet = resp.ReadUpTo(300).value_or("");
    for (char& c : snippet) {
      if (c == '\n') c = ' ';
    }
    return errs::Fail(errs::Errorf("mcp[{}]: http status {}: {}", spec_.name, status, snippet));
  }

  // Reads the event stream of one request until the response with our id.
  // Requests of the server found on the way are answered before reading on.
  errs::Result<std::string> ReadSSE(const kit::Context& ctx, httpclient::ResponseStream& body, int64_t id) {
    httpclient::SSEScanner scanner(httpclient::SSEOptions{kMaxSSELine, kMaxSSELine});
    std::optional<errs::Result<std::string>> answer;
    auto handler = [&](const httpclient::SSEEvent& ev) -> errs::Status {
      std::string_view data = textutil::TrimSpace(ev.data);
      if (data.empty()) return {};
      auto msg = jsonrpc::Decode(data);
      if (!msg) return {};
      switch (msg->Kind()) {
        case jsonrpc::MessageKind::kRequest:
          AnswerServerRequest(ctx, *msg);
          return {};
        case jsonrpc::MessageKind::kResponse:
          if (jsonrpc::IntId(msg->id) != id) return {};
          if (msg->error) {
            answer = errs::Fail(
                errs::Errorf("mcp[{}]: {} (code {})", spec_.name, msg->error->message, msg->error->code));
          } else {
            answer = msg->result.empty() ? std::string("null") : msg->result;
          }
          return errs::Fail(errs::Error::Of(kFound));
        default:
          return {};
      }
    };
    errs::Status st;
    for (;;) {
      auto chunk = body.Next();
      if (!chunk) {
        st = errs::Fail(chunk.error());
        break;
      }
      if (chunk->empty()) {
        st = scanner.Finish(handler);
        break;
      }
      st = scanner.Feed(*chunk, handler);
      if (!st) break;
    }
    if (answer) return *answer;
    if (!st) return errs::Fail(errs::Error::Wrap(Prefix("read sse"), st.error()));
    return errs::Fail(errs::Errorf("mcp[{}]: stream ended without response", spec_.name));
  }

  // "ping" gets an empty result, any other method -32601. The answer is a
  // POST of its own; its failure is nobody's business but the server's.
  void AnswerServerRequest(const kit::Context& ctx, const jsonrpc::Message& request) {
    jsonrpc::Routed routed = router_.Dispatch(ctx, request);
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = RequestHeaders();
    req.body = jsonrpc::Encode(routed.response);
    auto [actx, cancel] = kit::WithTimeout(ctx, kServerAnswerLimit);
    (void)http_.Do(actx, req);
    cancel();
  }

  const ServerSpec spec_;
  const std::string endpoint_;
  const ClientOptions options_;
  httpclient::Client http_;
  jsonrpc::Router router_;
  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> closed_{false};
  std::mutex renew_mu_;  // one session renewal at a time

  mutable std::mutex mu_;  // guards what follows
  std::string session_id_;
  std::string protocol_version_;
  std::vector<Tool> tools_;
  std::string server_version_;
};

}  // namespace

errs::Result<std::shared_ptr<Client>> StartHTTP(const kit::Context& ctx, const ServerSpec& spec,
                                                const ClientOptions& options) {
  if (!spec.IsHTTP()) {
    return errs::Fail(errs::Errorf("mcp[{}]: StartHTTP called with type {} (want \"http\")", spec.name,
                                   textutil::Quote(spec.type)));
  }
  std::string url(textutil::TrimSpace(spec.url));
  if (url.empty()) return errs::Fail(errs::Errorf("mcp[{}]: url required for type=\"http\"", spec.name));
  if (!ValidEndpoint(url)) {
    // The query and user information may hold a key: left out of the text.
    return errs::Fail(errs::Errorf("mcp[{}]: invalid url {} (need absolute http/https URL)", spec.name,
                                   textutil::Quote(httpclient::RedactURL(url))));
  }
  auto client = std::make_shared<HttpClient>(spec, options);
  if (auto ok = client->Connect(ctx); !ok) {
    client->Close();
    return errs::Fail(ok.error());
  }
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace pelmo::mcp
