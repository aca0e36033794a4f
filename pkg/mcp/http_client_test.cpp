/*
 * Tests the HTTP side of the MCP client: the handshake, tool calls, event streams, session
 * renewal, refused specs and the secrecy of configured headers. Most tests start a ScriptedServer
 * on a loopback port, pass its Spec to StartHTTP, and then compare what the client returned with
 * the requests the server recorded. Server handlers and test bodies run on different threads, so
 * the recorded requests, sessions and answers are shared under one mutex. The stream tool also
 * uses a condition variable, because its reply depends on further POSTs the client makes while the
 * stream is open. The last test runs the same client against a separately installed server
 * process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/jsonrpc/message.h"
#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/netkit/server.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

kit::Context Bg() { return kit::Context::Background(); }

// Joins the text of all content blocks with no separator, so a reply split over several blocks
// compares like a single one.
std::string Text(const CallResult& r) {
  std::string out;
  for (const auto& b : r.content) out += b.text;
  return out;
}

// Builds a tools/call result with one text block: "hi" gives
// {"content":[{"text":"hi","type":"text"}]}. The extra brace level makes content an array rather
// than an object.
std::string ToolText(const std::string& s) { return json{{"content", {{{"type", "text"}, {"text", s}}}}}.dump(); }

// A scripted streamable-HTTP MCP server: it records every request and
// answers by the tool name.
class ScriptedServer {
 public:
  // A copy of one request, so tests can look at it after the handler has returned.
  struct Seen {
    std::string method;  // HTTP method
    netkit::Headers headers;
    std::string body;
  };

  // When false, the initialize result has no protocolVersion. This flag and the next are plain
  // bools read by the handler, so set them before StartHTTP.
  bool return_protocol_version = true;
  bool initialize_202 = false;  // answers initialize with 202 (no body)
  // Makes every POST except initialize answer 404. It is atomic because a test turns it on after
  // the server has already served requests.
  std::atomic<bool> always_404{false};

  // Port 0 lets the system pick a free port, so tests can run side by side. Handlers cannot run
  // before Start, and by then all members are constructed.
  ScriptedServer() : server_(MakeRouter(), netkit::Admission::Anyone()) {
    auto port = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().Text();
    EXPECT_TRUE(server_.Start());
  }
  // Shutdown comes before the members are destroyed, since the handlers use the mutex, the
  // condition variable and the containers.
  ~ScriptedServer() { (void)server_.Shutdown(Bg()); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/mcp"; }

  // The blanks around the URL are deliberate: each test that uses this spec also checks that the
  // client trims them.
  ServerSpec Spec(std::string name = "web") const {
    ServerSpec s;
    s.name = std::move(name);
    s.type = "http";
    s.url = "  " + url() + " ";
    return s;
  }

  // Returns a copy made under the lock, so callers can walk it while further requests arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The JSON-RPC methods of POSTed messages, responses as "response".
  std::vector<std::string> Methods() const {
    // Works on the snapshot from seen(), so decoding happens without the lock. A request other
    // than POST shows up as its HTTP method, and a body that does not decode as "?".
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.method != "POST") {
        out.push_back(s.method);
        continue;
      }
      auto m = jsonrpc::Decode(s.body);
      out.push_back(!m ? "?" : m->method.empty() ? "response" : m->method);
    }
    return out;
  }
  // Forgets every session, as a restarted server does.
  void ForgetSessions() {
    // The session counter is kept, so the next initialize hands out a new id: after session-1
    // comes session-2.
    std::lock_guard lock(mu_);
    sessions_.clear();
  }

 private:
  // Runs in the constructor's initializer list, before the mutex and the containers exist. It may
  // only capture this, and must not touch those members itself.
  netkit::Router MakeRouter() {
    netkit::Router r;
    r.Handle("POST", "/mcp", netkit::StreamHandler([this](const netkit::Request& req, netkit::ResponseWriter& w) {
               Post(req, w);
             }));
    r.Handle("DELETE", "/mcp", netkit::Handler([this](const netkit::Request& req) {
               // Record takes and releases the mutex itself. It has to run before the lock below,
               // because std::mutex is not recursive and would deadlock.
               Record(req);
               std::lock_guard lock(mu_);
               // Erasing an unknown id does nothing, so a repeated DELETE also gets 200.
               sessions_.erase(req.headers.Get("Mcp-Session-Id"));
               return netkit::Response::Text(200, "");
             }));
    return r;
  }

  void Record(const netkit::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.headers, req.body});
  }

  static netkit::Response Json(const std::string& body) { return netkit::Response::Json(200, body); }

  // Handles each POSTed message. The order matters: record first, so refused requests are seen
  // too, then the session check, then responses and notifications, which get a bare 202, and last
  // the requests that need a result.
  void Post(const netkit::Request& req, netkit::ResponseWriter& w) {
    Record(req);
    auto msg = jsonrpc::Decode(req.body);
    if (!msg) {
      (void)w.Respond(netkit::Response::Text(400, "bad json"));
      return;
    }
    const std::string session = req.headers.Get("Mcp-Session-Id");
    // initialize is exempt, so a client can open a new session even while its old one is unknown
    // or always_404 is set. A request with an empty session id passes unless always_404 is set.
    if (msg->method != "initialize") {
      std::lock_guard lock(mu_);
      if (always_404 || (!session.empty() && !sessions_.count(session))) {
        (void)w.Respond(netkit::Response::Text(404, "session not found"));
        return;
      }
    }
    // The client's answer to a request that the stream tool sent. It arrives as a POST of its own
    // while that tool's handler is still waiting.
    if (msg->Kind() == jsonrpc::MessageKind::kResponse) {
      {
        std::lock_guard lock(mu_);
        answers_.push_back(req.body);
      }
      cv_.notify_all();
      (void)w.Respond(netkit::Response::Text(202, ""));
      return;
    }
    if (msg->Kind() == jsonrpc::MessageKind::kNotification) {
      (void)w.Respond(netkit::Response::Text(202, ""));
      return;
    }
    const std::string id = msg->id;
    // Wraps a raw JSON result in a response that carries the id of the current request.
    auto result = [&](const std::string& r) { return jsonrpc::Encode(jsonrpc::MakeResult(id, r)); };
    if (msg->method == "initialize") {
      if (initialize_202) {
        (void)w.Respond(netkit::Response::Text(202, ""));
        return;
      }
      std::string sid;
      {
        std::lock_guard lock(mu_);
        // The increment comes first, so the first session is session-1, the id the tests expect.
        sid = "session-" + std::to_string(++session_count_);
        sessions_.insert(sid);
      }
      json r = {{"capabilities", json::object()}, {"serverInfo", {{"name", "scripted"}, {"version", "2.0"}}}};
      // Differs on purpose from the 2025-06-18 the client offers, so a test can tell whether later
      // headers carry the offered or the agreed version.
      if (return_protocol_version) r["protocolVersion"] = "2025-03-26";
      netkit::Response resp = Json(result(r.dump()));
      // The session id travels only in this header, not in the JSON body.
      resp.headers.Set("Mcp-Session-Id", sid);
      (void)w.Respond(resp);
      return;
    }
    // Lists two tools, one of them without an inputSchema. The failure tools are left out, yet
    // tests call them by name, which shows that CallTool does not require a listed tool.
    if (msg->method == "tools/list") {
      (void)w.Respond(Json(result(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}},{"name":"stream"}]})")));
      return;
    }
    if (msg->method != "tools/call") {
      (void)w.Respond(Json(jsonrpc::Encode(jsonrpc::MakeErrorResponse(id, {-32601, "no such method", ""}))));
      return;
    }
    auto params = json::parse(msg->params);
    const std::string tool = params.value("name", "");
    const json args = params.value("arguments", json::object());
    if (tool == "echo") {
      (void)w.Respond(Json(result(ToolText("echo: " + args.value("message", "")))));
    } else if (tool == "stream") {
      // A ping of the server's own, an unknown request, a notification and a
      // response to someone else come before ours; ours waits until both
      // requests were answered.
      netkit::Headers h;
      h.Set("Content-Type", "text/event-stream");
      (void)w.Start(200, h);
      (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","id":"srv-ping","method":"ping"})");
      (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","id":9001,"method":"roots/list","params":{}})");
      (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})");
      (void)w.WriteEvent("message", R"({"jsonrpc":"2.0","id":424242,"result":{}})");
      (void)w.Write(": a comment line\n\n");
      // Each entry is the raw body of one answer, in order of arrival. The reply is an array of
      // these strings inside a text block, so the test has to parse twice.
      std::vector<std::string> answers;
      {
        std::unique_lock lock(mu_);
        // Waits with the mutex released, so the handlers of the two answers can store them. After
        // 20 seconds it goes on with what has arrived, and the test then fails on the count
        // instead of hanging.
        cv_.wait_for(lock, 20s, [&] { return answers_.size() >= 2; });
        answers = answers_;
      }
      (void)w.WriteEvent("message", result(ToolText(json(answers).dump())));
    } else if (tool == "stream_other_id") {
      // The stream ends after a response with a foreign id, so the client never sees its own. The
      // charset parameter and the empty event name also check that neither stops the client from
      // reading the stream.
      netkit::Headers h;
      h.Set("Content-Type", "text/event-stream; charset=utf-8");
      (void)w.Start(200, h);
      (void)w.WriteEvent("", R"({"jsonrpc":"2.0","id":31337,"result":{}})");
    } else if (tool == "huge_sse") {
      // Sends one data line of 9 << 20 = 9437184 bytes, above the limit of 8 MiB = 8388608. The
      // line break only follows in the second write.
      netkit::Headers h;
      h.Set("Content-Type", "text/event-stream");
      (void)w.Start(200, h);
      (void)w.Write("data: " + std::string(9 << 20, 'x'));
      (void)w.Write("\n\n");
    } else if (tool == "rpc_error") {
      (void)w.Respond(Json(jsonrpc::Encode(jsonrpc::MakeErrorResponse(id, {-32000, "tool exploded", ""}))));
    } else if (tool == "status500") {
      std::string body;
      // Makes 1440 bytes over 50 lines, well past the 300 bytes that the client may quote.
      for (int i = 0; i < 50; ++i) body += "line " + std::to_string(i) + " of a long error page\n";
      (void)w.Respond(netkit::Response::Text(500, body));
    } else if (tool == "garbage") {
      (void)w.Respond(Json("this is { not json"));
    } else if (tool == "accepted") {
      (void)w.Respond(netkit::Response::Text(202, ""));
    } else {
      (void)w.Respond(Json(result(ToolText("unknown tool"))));
    }
  }

  // Declared first, so it is destroyed last. That is why the destructor has to stop it explicitly
  // while the other members are still alive.
  netkit::HttpServer server_;
  // Guards seen_, answers_, sessions_ and session_count_. It is mutable so that the const method
  // seen() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  // Grows over the server's whole life and is not cleared between calls, so a second stream call
  // on the same server would also get the earlier answers.
  std::vector<std::string> answers_;
  std::set<std::string> sessions_;
  int session_count_ = 0;
};

TEST(HttpClient, HandshakeHeadersAndCalls) {
  ScriptedServer srv;
  ServerSpec spec = srv.Spec();
  // The lower-case accept collides with the client's own Accept header. The check below on the
  // full list of values proves that it replaces that header and is not sent next to it.
  spec.headers = {{"Authorization", "Bearer tok"}, {"accept", "application/json, text/event-stream, */*"}};
  auto c = StartHTTP(Bg(), spec);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->ServerVersion(), "scripted/2.0");
  ASSERT_EQ((*c)->Tools().size(), 2u);
  EXPECT_EQ((*c)->Tools()[0].name, "echo");
  auto r = (*c)->CallTool(Bg(), "echo", R"({"message":"over http"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Text(*r), "echo: over http");

  auto seen = srv.seen();
  // Must be an ASSERT: the lines below index into seen and rely on these four requests being
  // there.
  ASSERT_EQ(srv.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
  auto init = json::parse(seen[0].body);
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["id"], 1);
  // Neither header can exist yet: the server assigns the session and names the version in its
  // answer to this request.
  EXPECT_FALSE(seen[0].headers.Has("Mcp-Session-Id"));
  EXPECT_FALSE(seen[0].headers.Has("MCP-Protocol-Version"));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].headers.Get("Content-Type"), "application/json");
    // A configured header replaces ours, whatever its spelling.
    EXPECT_EQ(seen[i].headers.Values("Accept"), (std::vector<std::string>{"application/json, text/event-stream, */*"}));
    EXPECT_EQ(seen[i].headers.Get("Authorization"), "Bearer tok");
    if (i > 0) {  // the session and the agreed version go with everything after the handshake
      EXPECT_EQ(seen[i].headers.Get("Mcp-Session-Id"), "session-1");
      EXPECT_EQ(seen[i].headers.Get("MCP-Protocol-Version"), "2025-03-26");
    }
  }

  // Close deletes the session; later calls fail without a request.
  (*c)->Close();
  EXPECT_EQ(srv.Methods().back(), "DELETE");
  EXPECT_EQ(srv.seen().back().headers.Get("Mcp-Session-Id"), "session-1");
  auto after = (*c)->CallTool(Bg(), "echo", "{}");
  ASSERT_FALSE(after);
  EXPECT_TRUE(errs::Is(after.error(), kClientClosed));
  // A second Close must not send another DELETE, so the number of requests stays the same.
  const size_t count = srv.seen().size();
  (*c)->Close();
  EXPECT_EQ(srv.seen().size(), count);
}

TEST(HttpClient, NoProtocolVersionHeaderWhenTheServerNamedNone) {
  ScriptedServer srv;
  srv.return_protocol_version = false;
  auto c = StartHTTP(Bg(), srv.Spec());
  ASSERT_TRUE(c) << c.error().Text();
  // Covers all the requests of the handshake, including those sent after the server's answer.
  for (const auto& s : srv.seen()) EXPECT_FALSE(s.headers.Has("MCP-Protocol-Version"));
}

TEST(HttpClient, EventStreamWithServerRequestsBeforeTheResponse) {
  ScriptedServer srv;
  auto c = StartHTTP(Bg(), srv.Spec());
  ASSERT_TRUE(c) << c.error().Text();
  // The call can only succeed if the client answers the server's two requests while it is still
  // reading the stream, and skips the notification, the foreign response and the comment line.
  auto r = (*c)->CallTool(Bg(), "stream", "{}");
  ASSERT_TRUE(r) << r.error().Text();
  auto answers = json::parse(Text(*r));
  ASSERT_EQ(answers.size(), 2u);
  // Both sides are parsed before comparing, so key order and spacing do not matter. The string id
  // srv-ping has to come back as a string.
  EXPECT_EQ(json::parse(answers[0].get<std::string>()), json::parse(R"({"jsonrpc":"2.0","id":"srv-ping","result":{}})"));
  EXPECT_EQ(json::parse(answers[1].get<std::string>()),
            json::parse(R"({"jsonrpc":"2.0","id":9001,"error":{"code":-32601,"message":"method not found: roots/list"}})"));
  // The answers carried the session like every other request.
  for (const auto& s : srv.seen()) {
    if (s.body.find("srv-ping") != std::string::npos) {
      EXPECT_EQ(s.headers.Get("Mcp-Session-Id"), "session-1");
    }
  }
}

TEST(HttpClient, FailuresOfCalls) {
  ScriptedServer srv;
  // One client serves all the cases in turn, so this also shows that a failed call leaves it
  // usable for the next.
  auto c = StartHTTP(Bg(), srv.Spec());
  ASSERT_TRUE(c) << c.error().Text();
  // The page has line breaks here; the client turns them into spaces to keep the error on one
  // line.
  std::string long_body_start = "line 0 of a long error page line 1 of a long error page ";
  struct Case {
    const char* tool;
    std::string want_prefix;
  } cases[] = {
      {"stream_other_id", "mcp[web]: tools/call: mcp[web]: stream ended without response"},
      {"rpc_error", "mcp[web]: tools/call: mcp[web]: tool exploded (code -32000)"},
      {"huge_sse", "mcp[web]: tools/call: mcp[web]: read sse: "},  // a line over 8 MiB
      {"status500", "mcp[web]: tools/call: mcp[web]: http status 500: " + long_body_start},
      {"garbage", "mcp[web]: tools/call: mcp[web]: parse json response: "},
      {"accepted", "mcp[web]: parse tools/call: "},  // 202 gives an empty result
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool);
    auto r = (*c)->CallTool(Bg(), tc.tool, "{}");
    ASSERT_FALSE(r);
    // rfind with position 0 can only match at the start, so this is a prefix test. What follows
    // the prefix, such as a parser's own words, is left open.
    EXPECT_EQ(r.error().Text().rfind(tc.want_prefix, 0), 0u) << r.error().Text();
    if (std::string(tc.tool) == "status500") {
      // Only the first 300 bytes of the page, on one line.
      const std::string text = r.error().Text();
      // 12 is the length of "status 500: ", so the snippet starts at the first byte quoted from
      // the page.
      const std::string snippet = text.substr(text.find("status 500: ") + 12);
      EXPECT_EQ(snippet.size(), 300u);
      EXPECT_EQ(snippet.find('\n'), std::string::npos);
    }
  }
}

TEST(HttpClient, ForgottenSessionIsRenewedOnceAndTheRequestRepeated) {
  ScriptedServer srv;
  auto c = StartHTTP(Bg(), srv.Spec());
  ASSERT_TRUE(c) << c.error().Text();
  srv.ForgetSessions();  // as after a server restart
  auto r = (*c)->CallTool(Bg(), "echo", R"({"message":"again"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Text(*r), "echo: again");
  // The first tools/call gets the 404, then the client does a new handshake and repeats the call.
  // The tools are not listed again.
  EXPECT_EQ(srv.Methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                                     "tools/call", "initialize", "notifications/initialized",
                                                     "tools/call"}));
  auto seen = srv.seen();
  EXPECT_EQ(seen[3].headers.Get("Mcp-Session-Id"), "session-1");
  EXPECT_FALSE(seen[4].headers.Has("Mcp-Session-Id"));  // the new session starts without the old id
  EXPECT_EQ(seen[6].headers.Get("Mcp-Session-Id"), "session-2");

  // A server that keeps answering 404 gets one renewal per call, no loop.
  srv.always_404 = true;
  // The four allowed requests are the call, initialize, notifications/initialized and the repeated
  // call. A client that kept renewing would go over that.
  const size_t before = srv.seen().size();
  auto failed = (*c)->CallTool(Bg(), "echo", "{}");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("http status 404"), std::string::npos) << failed.error().Text();
  EXPECT_LE(srv.seen().size() - before, 4u);
}

TEST(HttpClient, StartRefusesBadSpecsBeforeAnyRequest) {
  // The expected texts are compared in full, so the wording of these messages is part of the
  // contract. The stdio case has a valid URL, so that only the type can be the reason.
  struct Case {
    const char* type;
    const char* url;
    std::string want;
  } cases[] = {
      {"stdio", "http://127.0.0.1:1/mcp", R"(mcp[w]: StartHTTP called with type "stdio" (want "http"))"},
      {"http", "   ", R"(mcp[w]: url required for type="http")"},
      {"http", "127.0.0.1:8080/mcp", R"(mcp[w]: invalid url "127.0.0.1:8080/mcp" (need absolute http/https URL))"},
      {"http", "ftp://host/x", R"(mcp[w]: invalid url "ftp://host/x" (need absolute http/https URL))"},
      {"http", "http:///nohost", R"(mcp[w]: invalid url "http:///nohost" (need absolute http/https URL))"},
      // A key in the query stays out of the message.
      {"http", "gopher://h/x?key=SECRET", R"(mcp[w]: invalid url "gopher://h/x?[redacted]" (need absolute http/https URL))"},
  };
  for (const auto& tc : cases) {
    ServerSpec s;
    s.name = "w";
    s.type = tc.type;
    s.url = tc.url;
    auto c = StartHTTP(Bg(), s);
    ASSERT_FALSE(c) << tc.url;
    EXPECT_EQ(c.error().Text(), tc.want);
  }
  // Upper-case type and scheme with blanks around are fine.
  ScriptedServer srv;
  ServerSpec s = srv.Spec();
  s.type = " HTTP ";
  s.url = " HTTP://" + srv.url().substr(7) + "\t";
  auto c = StartHTTP(Bg(), s);
  EXPECT_TRUE(c) << c.error().Text();
}

TEST(HttpClient, HandshakeFailures) {
  {
    ScriptedServer srv;
    srv.initialize_202 = true;
    auto c = StartHTTP(Bg(), srv.Spec());
    // An empty initialize answer decodes to nothing and is no error; the
    // listing then works.
    EXPECT_TRUE(c) << c.error().Text();
  }
  // Nothing listens: a transport error naming the server.
  int port;
  {
    // Binds to port 0, reads back the port the system chose and closes the socket again, so the
    // connection attempt below finds no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  ServerSpec s;
  s.name = "down";
  s.type = "http";
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The transport error is built for a request that carries this header, so the token must not
  // turn up in its text.
  s.headers = {{"Authorization", "Bearer hidden-token-123"}};
  auto c = StartHTTP(Bg(), s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("mcp[down]: initialize: mcp[down]: http post: ", 0), 0u) << c.error().Text();
  EXPECT_EQ(c.error().Text().find("hidden-token-123"), std::string::npos);
}

TEST(HttpClient, HeadersNeverReachALogRecordOrError) {
  testkit::TempDir logdir("mcplog");
  // Logging is set up before the client starts and at debug level, so that the handshake and the
  // most detailed records are captured too.
  ASSERT_TRUE(log::Init(log::Level::kDebug, logdir / "log.jsonl", false, false));
  const std::string secret = "Bearer very-secret-9f8e7d";
  ScriptedServer srv;
  ServerSpec spec = srv.Spec();
  spec.headers = {{"Authorization", secret}, {"X-Api-Key", "key-secret-5a4b"}};
  auto c = StartHTTP(Bg(), spec);
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> texts;
  // The forgotten session makes the echo call renew it, which writes a known record. Finding that
  // record proves that the log was captured; without it, the searches for secrets would pass on an
  // empty file.
  srv.ForgetSessions();  // a renewal, which logs
  // The last three tools fail in different ways, by an RPC error, an HTTP status and a bad body,
  // so several error paths are searched for the secrets.
  for (const char* tool : {"echo", "rpc_error", "status500", "garbage"}) {
    auto r = (*c)->CallTool(Bg(), tool, "{}");
    if (!r) texts.push_back(r.error().Text());
  }
  (*c)->Close();
  const std::string logged = testkit::ReadFile(logdir / "log.jsonl");
  EXPECT_NE(logged.find("mcp.http_session_renewed"), std::string::npos) << "the capture saw nothing";
  for (const char* s : {"very-secret-9f8e7d", "key-secret-5a4b"}) {
    EXPECT_EQ(logged.find(s), std::string::npos) << logged;
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << t;
  }
}

// --- the real server ---

int FreePort() {
  // Lets the system choose a loopback port and returns it after closing the socket. Returns 0 if
  // bind fails, which the caller checks for.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpClientPeer, ServerEverythingStreamableHttp) {
  const std::string bin = std::string(PELMO_TEST_SOURCE_DIR) + "/../../tests/peers/node_modules/.bin/mcp-server-everything";
  if (::access(bin.c_str(), X_OK) != 0) PELMO_MISSING_PEER() << "@modelcontextprotocol/server-everything is not installed";
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions so;
  so.argv = {bin, "streamableHttp"};
  // The server takes its port from the environment, so it has to be chosen before the process is
  // spawned.
  so.env_overrides = {{"PORT", std::to_string(port)}};
  auto proc = platform::Spawn(so);
  ASSERT_TRUE(proc) << proc.error().Text();

  ServerSpec spec;
  spec.name = "everything";
  spec.type = "http";
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  spec.timeout_seconds = 30;
  std::shared_ptr<Client> client;
  std::string last_err;
  // The process needs time before it accepts connections, so the whole handshake is retried for up
  // to 60 seconds. last_err keeps the latest failure for the message if none succeeds.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto c = StartHTTP(Bg(), spec);
    if (!c) {
      last_err = c.error().Text();
      std::this_thread::sleep_for(100ms);
      return false;
    }
    client = *c;
    return true;
  }, 60s)) << last_err;
  // Only the name is fixed; the version after the slash may change with the installed package.
  EXPECT_EQ(client->ServerVersion().rfind("mcp-servers/everything/", 0), 0u) << client->ServerVersion();
  EXPECT_GT(client->Tools().size(), 5u);

  auto echo = client->CallTool(Bg(), "echo", R"({"message":"streamed"})");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(Text(*echo), "Echo: streamed");
  auto img = client->CallTool(Bg(), "get-tiny-image", "{}");
  ASSERT_TRUE(img) << img.error().Text();
  bool saw_image = false;
  // Results may mix block types, so one matching block anywhere is enough. It must have a PNG type
  // and data that is not empty.
  for (const auto& b : img->content) saw_image |= b.type == "image" && b.mime_type == "image/png" && !b.data.empty();
  EXPECT_TRUE(saw_image);
  auto res = client->CallTool(Bg(), "get-resource-reference", R"({"resourceType":"Text","resourceId":1})");
  ASSERT_TRUE(res) << res.error().Text();
  bool saw_resource = false;
  for (const auto& b : res->content) saw_resource |= b.type == "resource" && !b.text.empty();
  EXPECT_TRUE(saw_resource);
  // Close comes before the process is terminated, so that the server is still there for the client
  // to end its session.
  client->Close();
  (*proc)->Terminate(2s);
}

}  // namespace
}  // namespace pelmo::mcp
