/*
 * Talks to the dashboard server over real loopback connections and checks status, headers and
 * bodies as a client receives them. Most tests share a fixture: StartServer brings up a server and
 * stores its port and token, the test installs callbacks on it, and the request helpers build raw
 * requests from the stored values. Actions are asynchronous: a POST answers 202 with an id while
 * the handler runs on another thread, so outcomes are polled for. A restart makes a new token, and
 * the port must be read again before the next request. The last tests call payload decoding, the
 * on/off command and snapshot conversion directly.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/dashboard/dashboard.h"
#include "pkg/netkit/test_client.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::dashboard {
namespace {

using Json = nlohmann::json;
using netkit::testing::RawClient;

// One response split at its first blank line: head keeps the status line and the headers, body
// what follows.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  // A case-sensitive substring search over the whole head, so the beginning of a line is enough:
  // "Allow: GET" is also found in "Allow: GET, HEAD".
  bool HasHeader(std::string_view line) const { return head.find(line) != std::string::npos; }
  // Throws when the body is not JSON, an empty one included, so check the status first where a
  // plain-text answer is possible.
  Json JSON() const { return Json::parse(body); }
};

int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::atoi(url.substr(colon + 1).c_str());
}

// One request over a fresh connection, exactly as written here; host empty:
// the server's own address.
Answer Send(int port, std::string_view method, std::string_view target, std::vector<std::string> headers = {},
            std::string_view body = {}, std::string host = {}) {
  RawClient c(port);
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning an
  // Answer cannot do.
  EXPECT_TRUE(c.connected());
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  // Connection: close makes the server end the connection after its answer; ReadUntilClose relies
  // on that to know the response is complete.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST states its length even when it is 0, so that an empty body reaches the server as a
  // complete request. A GET without a body gets no such header.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  c.Send(req);
  const std::string raw = c.ReadUntilClose();
  Answer a;
  a.status = netkit::testing::StatusOf(raw);
  // Without a blank line find gives npos, and the whole response becomes the head.
  a.head = raw.substr(0, raw.find("\r\n\r\n"));
  a.body = netkit::testing::BodyOf(raw);
  return a;
}

// A latch that handlers wait on; they also give up when their context ends.
class Gate {
 public:
  // There is no way to close the gate again: a Wait that starts after Open returns at once, and
  // opening twice changes nothing.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for Open, or for ctx's end when honour_ctx.
  void Wait(const kit::Context& ctx, bool honour_ctx) {
    // Registered before mu_ is locked, because the callback takes mu_ itself. As sub is declared
    // before lock, it is also destroyed after it, when mu_ is free again.
    auto sub = ctx.OnDone([this] {
      // Taking the mutex before notifying keeps the wake-up from falling between the waiter's
      // check of ctx.Done() and its going to sleep, where it would be lost.
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // With honour_ctx false the end of the context still wakes the thread, but the condition stays
    // false and it sleeps on until Open.
    cv_.wait(lock, [&] { return open_ || (honour_ctx && ctx.Done()); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; it changes once, from false to true.
  bool open_ = false;
};

// Each test gets a new fixture object, and so its own server, token and closed gate. Members are
// destroyed in reverse order, gate_ before server_, which is why TearDown drops the server itself
// while the gate still exists.
class DashboardServer : public ::testing::Test {
 protected:
  // A failed start is recorded as a fatal failure, but ASSERT returns only from this helper; port_
  // then keeps its earlier value.
  void StartServer(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(opts));
    auto url = server_->Start();
    ASSERT_TRUE(url) << url.error().Text();
    port_ = PortOf(*url);
    token_ = server_->Connection().access_token;
  }
  void TearDown() override {
    // Opened before the server goes: a handler that waits without honouring its context can be
    // released by nothing else.
    gate_.Open();
    server_.reset();
  }
  // Adds the token with the separator the path needs: "/widget" becomes "/widget?token=...", and
  // "/?x=1" becomes "/?x=1&token=...". The token is URL-safe base64 and needs no escaping.
  std::string Tok(std::string_view path) const {
    return std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") + "token=" + token_;
  }
  Answer Post(const std::string& body) {
    return Send(port_, "POST", Tok("/api/widget/v1/actions"), {"Content-Type: application/json"}, body);
  }
  // Seeing a finished operation's status counts as reading its outcome, which lets a full table
  // evict it. The same holds for StatusOf, so a poll changes what later submissions may push out.
  Json Poll(const std::string& id) { return Send(port_, "GET", Tok("/api/widget/v1/actions/" + id)).JSON(); }
  // Submits kMaxOperations actions; the ids of those accepted (202), up to
  // the first that is not.
  std::vector<std::string> FillTable(const std::string& action) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < kMaxOperations; ++i) {
      // The action name is put into the JSON as it is, so callers pass plain words without quotes
      // or backslashes.
      Answer a = Post(R"({"action":")" + action + R"("})");
      EXPECT_EQ(a.status, 202) << i << ": " << a.body;
      // An answer other than 202 has no id to collect. Callers compare the number of ids with
      // kMaxOperations to learn whether the table was filled.
      if (a.status != 202) break;
      ids.push_back(a.JSON()["id"]);
    }
    return ids;
  }
  // Any answer but 200 becomes text such as "http 404". An evicted operation can thus be compared
  // like a status, and a poll loop does not throw on a body that lacks one.
  std::string StatusOf(const std::string& id) {
    Answer a = Send(port_, "GET", Tok("/api/widget/v1/actions/" + id));
    return a.status == 200 ? a.JSON()["status"].get<std::string>() : "http " + std::to_string(a.status);
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string token_;
  Gate gate_;
};

TEST_F(DashboardServer, LifecycleKeepsOneRunAndRefusesAnEarlierRunsToken) {
  // A server of the test's own, since its state before the first Start is checked as well. The
  // fixture's server_ stays null, which TearDown accepts.
  Server s;
  EXPECT_TRUE(s.Stop()) << "stopping a stopped dashboard is no error";
  WidgetDescriptor stopped = s.Descriptor();
  EXPECT_EQ(stopped.url, "");
  EXPECT_EQ(stopped.protocol, "pelmo.widget/v1");
  EXPECT_EQ(stopped.id, "pelmo.dashboard");
  EXPECT_EQ(stopped.title, "Pelmo");
  EXPECT_TRUE(stopped.collapsible);
  EXPECT_EQ(s.Connection().base_url, "");
  EXPECT_EQ(s.Connection().access_token, "");

  auto first = s.Start();
  ASSERT_TRUE(first);
  EXPECT_TRUE(s.Running());
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(first->rfind("http://127.0.0.1:", 0), 0u) << *first;
  EXPECT_EQ(first->back(), '/');
  const WidgetConnection c1 = s.Connection();
  // 16 bytes are 128 bits at 6 bits a character: 21 characters hold 126 of them, and a 22nd holds
  // the last 2.
  EXPECT_EQ(c1.access_token.size(), 22u) << "16 random bytes, unpadded URL-safe base64";
  EXPECT_EQ(s.WidgetURL(), *first + "widget?token=" + c1.access_token);
  EXPECT_EQ(s.PageURL(), *first + "?token=" + c1.access_token);
  // Starting a running server succeeds and changes nothing: the same URL comes back, and links
  // already handed out stay valid.
  auto again = s.Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(s.Connection().access_token, c1.access_token) << "a second start keeps the token";
  const TimePoint started = s.StartedAt();

  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.URL(), "");
  EXPECT_EQ(s.StartedAt(), started) << "kept after Stop";
  auto second = s.Start();
  ASSERT_TRUE(second);
  EXPECT_NE(s.Connection().access_token, c1.access_token);
  // The second run may listen on another port. Its own is used here, so that the 403s below come
  // from the running server and are caused by the old token.
  const int port = PortOf(*second);
  EXPECT_EQ(Send(port, "GET", "/widget?token=" + c1.access_token).status, 403) << "the old run's token";
  EXPECT_EQ(Send(port, "GET", "/?token=" + c1.access_token).status, 403);
}

// Every route, the 404 of an unknown path included, answers only requests
// addressed to its own loopback address and port: a rebound DNS name that
// points at 127.0.0.1 gets nothing.
TEST_F(DashboardServer, EveryRouteRefusesAForeignHost) {
  StartServer();
  const std::string port = std::to_string(port_);
  struct HostCase {
    std::string host;
    int want;  // for the page with its token
  } hosts[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"attacker.example:" + port, 403},   // DNS rebinding
      {"attacker.example", 403},
      {"127.0.0.1", 403},                  // no port
      {"127.0.0.1:1", 403},                // another port
      {"127.0.0.2:" + port, 403},          // another loopback address
  };
  const std::vector<std::string> targets = {"/", "/api/state.json", "/widget", "/api/widget/v1/descriptor",
                                            "/api/widget/v1/state", "/favicon.ico", "/api/widget/v1/actions/x"};
  for (const auto& hc : hosts) {
    for (const auto& t : targets) {
      // Each request carries the valid token, so a 403 can only come from the Host header.
      Answer a = Send(port_, "GET", Tok(t), {}, {}, hc.host);
      if (hc.want == 403) {
        EXPECT_EQ(a.status, 403) << hc.host << " " << t;
        EXPECT_EQ(a.body.find("pelmo"), std::string::npos) << "nothing of the page leaks: " << a.body;
      } else {
        // Not compared with 200, because /favicon.ico and the unknown operation x answer 404 even
        // with an accepted host.
        EXPECT_NE(a.status, 403) << hc.host << " " << t;
      }
    }
  }
}

// The page and its state show goals, commands and output snippets: they need
// the run's token like the widget does.
TEST_F(DashboardServer, PageAndStateNeedTheToken) {
  StartServer();
  server_->SetProvider([] {
    AgentSnapshot a;
    a.label = "cli";
    // The command holds a text that nothing else in the answers contains; finding it in a body
    // shows that snapshot data got through.
    a.bg_tasks.push_back(BgTaskRow{.id = "bg_1", .command = "deploy --secret goal", .status = "running",
                                   .disposition = "", .started_at = {}, .last_checked = {}, .snippet = ""});
    return std::vector<AgentSnapshot>{a};
  });
  // When both tokens are sent the header alone decides, in either direction: a wrong header fails
  // beside a right query, and a right header passes beside a wrong one.
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    int want;
  } cases[] = {
      {"no token", "/", {}, 403},
      {"query token", "/?token=" + token_, {}, 200},
      {"header token", "/", {std::string(kTokenHeader) + ": " + token_}, 200},
      {"wrong token", "/?token=x" + token_, {}, 403},
      {"header wins over query", "/?token=" + token_, {std::string(kTokenHeader) + ": wrong"}, 403},
      {"right header, wrong query", "/?token=wrong", {std::string(kTokenHeader) + ": " + token_}, 200},
      {"state without token", "/api/state.json", {}, 403},
      {"state with token", "/api/state.json?token=" + token_, {}, 200},
      {"widget without token", "/widget", {}, 403},
      {"widget state without token", "/api/widget/v1/state", {}, 403},
  };
  for (const auto& c : cases) {
    Answer a = Send(port_, "GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(a.body.find("secret goal"), std::string::npos) << c.name;
    } else {
      // The accepted rows are the page and its state JSON, and both show background tasks; a 200
      // with an empty page would not be enough.
      EXPECT_NE(a.body.find("secret goal"), std::string::npos) << c.name;
    }
  }
}

TEST_F(DashboardServer, RoutesAndMethods) {
  StartServer();
  // An empty header or body text means that this part of the answer is not checked. The methods
  // differ by route: "/" answers a POST with the page, /widget allows GET and HEAD, and the
  // descriptor GET alone. A trailing slash makes "/widget/" an unknown path.
  struct Case {
    std::string method;
    std::string target;
    int want;
    std::string header;  // a header line the answer carries
    std::string body;    // a text the body holds
  } cases[] = {
      {"GET", Tok("/"), 200, "Content-Type: text/html; charset=utf-8", "<title>pelmo dashboard</title>"},
      {"GET", Tok("/?x=1"), 200, "Cache-Control: no-store", "0 agent(s)"},
      {"POST", Tok("/"), 200, "", "pelmo dashboard"},
      {"GET", Tok("/favicon.ico"), 404, "", "404 page not found"},
      {"GET", Tok("/widget/"), 404, "", "404 page not found"},
      {"GET", Tok("/widget"), 200, "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                                    "script-src 'unsafe-inline'; connect-src 'self'; frame-ancestors *; "
                                    "base-uri 'none'; form-action 'none'", "<title>Pelmo Widget</title>"},
      {"HEAD", Tok("/widget"), 200, "Referrer-Policy: no-referrer", ""},
      {"POST", Tok("/widget"), 405, "Allow: GET, HEAD", "method not allowed"},
      {"HEAD", Tok("/api/widget/v1/descriptor"), 405, "Allow: GET", ""},
      {"POST", Tok("/api/widget/v1/descriptor"), 405, "Allow: GET", "method_not_allowed"},
      {"POST", Tok("/api/widget/v1/state"), 405, "Allow: GET", "method_not_allowed"},
      {"GET", Tok("/api/widget/v1/actions"), 405, "Allow: POST", "method_not_allowed"},
      {"GET", "/api/widget/v1/descriptor?token=bad", 403, "", "invalid widget token"},
      {"GET", Tok("/api/widget/v1/descriptor"), 200, "X-Content-Type-Options: nosniff", "\"protocol\":\"pelmo.widget/v1\""},
      {"GET", Tok("/api/widget/v1/actions/"), 404, "", "operation not found"},
      {"GET", Tok("/api/widget/v1/actions/a/b"), 404, "", "operation not found"},
      {"GET", Tok("/api/widget/v1/actions/nosuchid"), 404, "", "not_found"},
  };
  for (const auto& c : cases) {
    Answer a = Send(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.want) << c.method << " " << c.target << "\n" << a.head;
    if (!c.header.empty()) {
      EXPECT_TRUE(a.HasHeader(c.header)) << c.method << " " << c.target << "\n" << a.head;
    }
    if (!c.body.empty()) {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << c.method << " " << c.target << "\n" << a.body;
    }
    // An empty text in the table skips the body check, so the rule that HEAD gets no body is
    // checked here, for the 200 of /widget and the 405 of the descriptor alike.
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(DashboardServer, StateJSONCallsEachCallbackOnceAndWritesNullsForWhatIsMissing) {
  StartServer();
  Json none = Send(port_, "GET", Tok("/api/state.json")).JSON();
  EXPECT_TRUE(none["agents"].is_null()) << "no provider";
  EXPECT_TRUE(none["scheduled"].is_null()) << "no scheduler callback";
  // Json keeps object members sorted by key, so the comparison does not depend on the order in
  // which the server writes them. Comparing the full list also catches a member too many.
  std::vector<std::string> keys;
  for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "now", "scheduled", "startedAt"}));

  // Atomic because the callbacks run on the server's side while this thread waits for the
  // response.
  std::atomic<int> provider_calls{0};
  std::atomic<int> sched_calls{0};
  server_->SetProvider([&] {
    ++provider_calls;
    AgentSnapshot a;
    a.label = "<b>cli</b>";
    a.state = "IDLE";
    return std::vector<AgentSnapshot>{a};
  });
  server_->SetSchedulerProvider([&] {
    ++sched_calls;
    scheduler::Task t;
    t.id = "task_1";
    t.kind = "schedule";
    t.prompt = "check & report";
    t.enabled = true;
    return std::vector<scheduler::Task>{t};
  });
  Answer raw = Send(port_, "GET", Tok("/api/state.json"));
  EXPECT_TRUE(raw.HasHeader("Content-Type: application/json; charset=utf-8"));
  // Looked for in the raw text, since parsing turns the escapes back into the characters, as the
  // check of Label further down shows.
  EXPECT_NE(raw.body.find("\\u003cb\\u003ecli\\u003c/b\\u003e"), std::string::npos) << "<>& escaped in strings";
  EXPECT_NE(raw.body.find("\n  \"agents\""), std::string::npos) << "two-space indentation";
  EXPECT_EQ(raw.body.back(), '\n');
  Json j = raw.JSON();
  // Exactly one request has been made since the callbacks were installed; further requests would
  // raise the counts, so this check must come before them.
  EXPECT_EQ(provider_calls.load(), 1);
  EXPECT_EQ(sched_calls.load(), 1);
  ASSERT_EQ(j["agents"].size(), 1u);
  EXPECT_EQ(j["agents"][0]["Label"], "<b>cli</b>");
  EXPECT_EQ(j["agents"][0]["State"], "IDLE") << "the agent core's run-state name as it is";
  EXPECT_TRUE(j["agents"][0]["BgTasks"].is_null()) << "no background tasks";
  // The snapshot's creation time was never set, and an unset time is written as this date and not
  // as null.
  EXPECT_EQ(j["agents"][0]["CreatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["scheduled"][0]["id"], "task_1");
  EXPECT_EQ(j["scheduled"][0]["prompt"], "check & report");

  // Tells an empty list apart from a missing provider, which gave null at the start of the test.
  server_->SetProvider([] { return std::vector<AgentSnapshot>{}; });
  EXPECT_TRUE(Send(port_, "GET", Tok("/api/state.json")).JSON()["agents"].is_array())
      << "an installed provider without agents gives an empty list";

  Json w = Send(port_, "GET", Tok("/api/widget/v1/state")).JSON();
  EXPECT_EQ(w["protocol"], "pelmo.widget/v1");
  EXPECT_TRUE(w["agents"].is_array());
  EXPECT_EQ(w["scheduled"][0]["id"], "task_1");
}

TEST_F(DashboardServer, ActionBodiesAreReadStrictly) {
  StartServer();
  std::atomic<int> calls{0};
  server_->SetActionHandler([&](const kit::Context&, const ActionRequest&) -> errs::Result<std::string> {
    ++calls;
    return std::string();
  });
  // The message is looked for only in rows that expect 400. In the "too large" row the payload
  // alone has kMaxActionBody characters, so the JSON around it takes the body past that size.
  struct Case {
    std::string name;
    std::string body;
    int want;
    std::string message;  // a text of the error message
  } cases[] = {
      {"extra member", R"({"action":"goal.clear","extra":1})", 400, "unknown field \"extra\""},
      {"two objects", R"({"action":"goal.clear"}{"action":"goal.clear"})", 400,
       "request body must contain exactly one JSON object"},
      {"trailing garbage", R"({"action":"goal.clear"} x)", 400, "syntax error"},
      {"white space after", "{\"action\":\"goal.clear\"}  \n\t", 202, ""},
      {"empty body", "", 400, "unexpected end of input"},
      {"blank action", R"({"action":"   "})", 400, "action is required"},
      {"no action", R"({"session_id":"s"})", 400, "action is required"},
      {"action not a string", R"({"action":5})", 400, "must be a string"},
      {"too large", R"({"action":"goal.clear","payload":")" + std::string(kMaxActionBody, 'x') + "\"}", 400,
       "request body too large"},
  };
  for (const auto& c : cases) {
    Answer a = Post(c.body);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
    if (c.want == 400) {
      Json e = a.JSON();
      EXPECT_EQ(e["error"]["code"], "invalid_request") << c.name;
      EXPECT_NE(e["error"]["message"].get<std::string>().find(c.message), std::string::npos)
          << c.name << ": " << e.dump();
    }
  }
  // One row is accepted, the one with white space after the object, so a count of 1 shows that the
  // refused bodies never reached the handler. The wait is needed because the 202 may arrive before
  // the handler has run.
  EXPECT_TRUE(testkit::Eventually([&] { return calls.load() == 1; }));

  // A null handler removes the installed one; an action that is valid in itself then gets 503.
  server_->SetActionHandler(nullptr);
  Answer none = Post(R"({"action":"goal.clear"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.JSON()["error"]["message"], "widget actions are not available for the active transport");
}

TEST_F(DashboardServer, OperationsRunTheHandlerAndRecordItsOutcome) {
  StartServer();
  // The handler appends to seen on another thread than the one that reads it below, so both sides
  // take this mutex.
  std::mutex mu;
  std::vector<ActionRequest> seen;
  server_->SetActionHandler([&](const kit::Context&, const ActionRequest& r) -> errs::Result<std::string> {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    if (r.action == "bad") return errs::Fail("no such thing");
    return ResultObject({{"goal", std::string("ship it")}, {"stopped", true}});
  });
  // The blanks around the action and the session id are there to be trimmed: the answer and the
  // handler must both see "goal.set" and "s1".
  Answer ok = Post(R"({"action":" goal.set ","session_id":" s1 ","payload":{"goal":"ship it"}})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  Json op = ok.JSON();
  EXPECT_EQ(op["status"], "queued") << "the 202 shows the operation as created";
  EXPECT_EQ(op["action"], "goal.set");
  EXPECT_EQ(op["session_id"], "s1");
  EXPECT_EQ(op["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(op["created_at"].get<std::string>().back(), 'Z');
  const std::string id = op["id"];
  // The result is read only after the status says succeeded; before that the operation may still
  // be queued or running.
  ASSERT_TRUE(testkit::Eventually([&] { return StatusOf(id) == "succeeded"; }));
  Json done = Poll(id);
  EXPECT_EQ(done["result"]["goal"], "ship it");
  EXPECT_EQ(done["result"]["stopped"], true);
  EXPECT_FALSE(done.contains("error"));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].action, "goal.set");
    EXPECT_EQ(seen[0].session_id, "s1");
    // The handler gets the payload as JSON text, not as a parsed value, and has to parse it
    // itself.
    EXPECT_EQ(Json::parse(seen[0].payload)["goal"], "ship it");
  }

  Answer bad = Post(R"({"action":"bad"})");
  ASSERT_EQ(bad.status, 202);
  const std::string bad_id = bad.JSON()["id"];
  ASSERT_TRUE(testkit::Eventually([&] { return StatusOf(bad_id) == "failed"; }));
  Json failed = Poll(bad_id);
  EXPECT_EQ(failed["error"], "no such thing");
  EXPECT_FALSE(failed.contains("result"));
  EXPECT_FALSE(failed.contains("session_id")) << "left out when empty";

  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(server_->Start());
  port_ = PortOf(server_->URL());
  token_ = server_->Connection().access_token;
  // The new run's token is sent, so the request is let in and the 404 speaks of the operation:
  // with the old token it would be 403 whatever the table held.
  EXPECT_EQ(Send(port_, "GET", Tok("/api/widget/v1/actions/" + id)).status, 404) << "operations belong to one run";
}

// A handler that never returns must not leave its operation running for
// good: at its limit the operation has failed, and it is evicted like any
// finished one.
TEST_F(DashboardServer, AStuckHandlerFailsAtItsLimit) {
  // Limits are measured on a clock of the test's, moved past the stuck
  // operation's limit only once it runs: the next operation's limit never
  // passes, however slowly a loaded machine runs its handler.
  // Shared: the server outlives this body until TearDown.
  struct Clock {
    // Fixed when the clock is built. The server's steady time is base plus offset, so it stands
    // still until the test moves offset.
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> offset{};
    std::atomic<bool> stuck_running{false};
  };
  auto clock = std::make_shared<Clock>();
  StartServer(ServerOptions{.action_limit = std::chrono::milliseconds(200),
                            .now = {},
                            .steady_now = [clock] { return clock->base + clock->offset.load(); }});
  server_->SetActionHandler(
      [this, clock](const kit::Context& ctx, const ActionRequest& r) -> errs::Result<std::string> {
        if (r.action == "stuck") {
          // Set before the wait, so the test knows that the handler has begun before it moves the
          // clock.
          clock->stuck_running = true;
          gate_.Wait(ctx, /*honour_ctx=*/false);  // ignores its context
        }
        return std::string();
      });
  Answer a = Post(R"({"action":"stuck"})");
  ASSERT_EQ(a.status, 202);
  const std::string id = a.JSON()["id"];
  ASSERT_TRUE(testkit::Eventually([&] { return clock->stuck_running.load(); }));
  EXPECT_EQ(StatusOf(id), "running") << "not failed before its limit";
  // Exactly the limit: 200 ms of elapsed time already count as passed.
  clock->offset = std::chrono::milliseconds(200);
  // No Eventually here: the first poll after the clock has moved must show the failure, although
  // the handler is still blocked in the gate.
  EXPECT_EQ(StatusOf(id), "failed") << "failed as soon as its limit has passed";
  EXPECT_EQ(Poll(id)["error"], "widget action did not finish within 200ms");

  // Submitted while the stuck handler still holds its thread, so its success shows that other
  // operations go on. It starts at offset 200 ms and the clock no longer moves, so its own elapsed
  // time stays 0.
  Answer next = Post(R"({"action":"quick"})");
  ASSERT_EQ(next.status, 202);
  const std::string next_id = next.JSON()["id"];
  EXPECT_TRUE(testkit::Eventually([&] { return StatusOf(next_id) == "succeeded"; }));

  gate_.Open();  // the stuck handler returns late: its outcome is not taken
  EXPECT_TRUE(testkit::Eventually([&] { return Poll(id)["status"] == "failed"; }));
  EXPECT_EQ(Poll(id)["error"], "widget action did not finish within 200ms");
}

TEST_F(DashboardServer, AFullTableOfUnfinishedOperationsIsBusyUntilOneFinishes) {
  StartServer();
  server_->SetActionHandler([this](const kit::Context& ctx, const ActionRequest& r) -> errs::Result<std::string> {
    // Only "wait" blocks, so one handler can both fill the table with unfinished operations and
    // finish a later "quick" at once.
    if (r.action == "wait") gate_.Wait(ctx, /*honour_ctx=*/true);
    return std::string();
  });
  const std::vector<std::string> ids = FillTable("wait");
  // The 429 below means something only if the table is full.
  ASSERT_EQ(ids.size(), kMaxOperations);
  Answer busy = Post(R"({"action":"wait"})");
  // No operation has finished, so none can be evicted, and the new one is refused instead of
  // pushing out a running one.
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.JSON()["error"]["code"], "busy");
  EXPECT_EQ(busy.JSON()["error"]["message"], "too many widget operations are still running");

  gate_.Open();
  // The poll that sees "succeeded" also marks the outcome as read; without it the oldest operation
  // would not yet be free to go.
  ASSERT_TRUE(testkit::Eventually([&] { return StatusOf(ids.front()) == "succeeded"; }));
  ASSERT_TRUE(testkit::Eventually([&] { return StatusOf(ids.back()) == "succeeded"; }));
  Answer more = Post(R"({"action":"quick"})");
  EXPECT_EQ(more.status, 202);
  EXPECT_EQ(Send(port_, "GET", Tok("/api/widget/v1/actions/" + ids.front())).status, 404)
      << "the oldest finished operation made room";
  // One new operation takes one place: only the front was evicted, and its neighbour is still
  // there.
  EXPECT_EQ(StatusOf(ids[1]), "succeeded");
}

// A client told 202 must find its operation's outcome: a full table makes
// room only with finished operations whose outcome a poll has seen, or that
// waited long enough for one.
TEST_F(DashboardServer, AnAcceptedOperationIsKeptUntilItsOutcomeIsRead) {
  // Counts system_clock's own ticks, whatever their length. The callback converts back with the
  // same duration type, so the starting value survives the round trip. Server time stands still
  // until the test adds to it.
  std::atomic<int64_t> clock_ns{std::chrono::system_clock::now().time_since_epoch().count()};
  StartServer(ServerOptions{.action_limit = kActionLimit, .now = [&] {
                              return TimePoint(std::chrono::system_clock::duration(clock_ns.load()));
                            },
                            .steady_now = {}});
  std::atomic<size_t> ran{0};
  server_->SetActionHandler([&](const kit::Context&, const ActionRequest&) -> errs::Result<std::string> {
    ++ran;
    return std::string();
  });
  const std::vector<std::string> ids = FillTable("quick");
  ASSERT_EQ(ids.size(), kMaxOperations);
  ASSERT_TRUE(testkit::Eventually([&] { return ran.load() == kMaxOperations; }));
  // Every outcome but the first one's is read.
  for (size_t i = 1; i < ids.size(); ++i) {
    // The handler counts itself in ran before it returns, so a full count does not yet mean that
    // the outcomes are recorded; each status is therefore waited for.
    ASSERT_TRUE(testkit::Eventually([&] { return StatusOf(ids[i]) == "succeeded"; })) << i;
  }
  // Every place now holds a finished operation. ids[0] is the oldest but unread, so ids[1], the
  // oldest one read, has to give way.
  Answer next = Post(R"({"action":"quick"})");
  ASSERT_EQ(next.status, 202) << next.body;
  EXPECT_EQ(StatusOf(ids[0]), "succeeded") << "the oldest operation's unread outcome was dropped";
  EXPECT_EQ(StatusOf(ids[1]), "http 404") << "the oldest read outcome made room";
  // The last action has run before the count starts again: on a loaded
  // machine it could otherwise run after the reset and count twice.
  ASSERT_TRUE(testkit::Eventually([&] { return ran.load() == kMaxOperations + 1; }));

  // Outcomes nobody reads are kept for a while, not for good.
  ASSERT_TRUE(server_->Stop());
  // The new run begins with an empty table, which can then be filled without meeting the
  // operations above.
  ASSERT_TRUE(server_->Start());
  port_ = PortOf(server_->URL());
  token_ = server_->Connection().access_token;
  ran = 0;
  // These ids are only counted and never polled, so no outcome of this run is read and age alone
  // can free a place.
  ASSERT_EQ(FillTable("quick").size(), kMaxOperations);
  ASSERT_TRUE(testkit::Eventually([&] { return ran.load() == kMaxOperations; }));
  clock_ns += std::chrono::duration_cast<std::chrono::system_clock::duration>(kUnreadOutcomeKept).count();
  // Tried again until accepted, because the last handlers may have been counted before their
  // outcomes were recorded. One outcome that has waited kUnreadOutcomeKept is enough to free a
  // place.
  EXPECT_TRUE(testkit::Eventually([&] { return Post(R"({"action":"quick"})").status == 202; }));
  // The handler and the clock are this function's: the last action must
  // have finished before they go.
  server_.reset();
}

TEST(DashboardPayload, DecodeAndValidateEmpty) {
  struct Case {
    std::string payload;
    std::string want_error;  // empty: success
    std::string want_goal;
  } decode[] = {
      {"", "payload is required", ""},
      {"  \n", "payload is required", ""},
      {R"({"goal":"x"})", "", "x"},
      {R"({"goal":"x"}  )", "", "x"},
      {"null", "", ""},
      {R"({"goal":"x","other":1})", "invalid payload: unknown field \"other\"", ""},
      {R"({"goal":5})", "invalid payload: field \"goal\" must be a string, not number", ""},
      {R"([1])", "invalid payload: cannot read array into an object", ""},
      {R"({"goal":"x"}{"goal":"y"})", "invalid payload: request body must contain exactly one JSON object", ""},
      {R"({"goal":)", "invalid payload: parse error", ""},
  };
  for (const auto& c : decode) {
    // A new string for each row, so that the "null" row, which succeeds without setting anything,
    // really shows an empty goal.
    std::string goal;
    errs::Status st = DecodeActionPayload(c.payload, {{"goal", &goal}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.payload << ": " << st.error().Text();
      EXPECT_EQ(goal, c.want_goal);
    } else {
      ASSERT_FALSE(st) << c.payload;
      // Only the beginning is compared, as the parser may add details after "parse error".
      EXPECT_EQ(st.error().Text().rfind(c.want_error, 0), 0u) << c.payload << ": " << st.error().Text();
    }
  }
  // Here an empty or blank payload is valid, whereas DecodeActionPayload refuses the same text
  // with "payload is required". An empty object and null pass as well; any member is an error.
  for (std::string ok : {"", "   ", "{}", "null", " {} "}) EXPECT_TRUE(ValidateEmptyActionPayload(ok)) << ok;
  errs::Status bad = ValidateEmptyActionPayload(R"({"goal":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid payload: unknown field \"goal\"");
}

TEST(DashboardCommand, OnOffAndState) {
  // One server goes through all the commands, and each expected answer depends on the state the
  // previous one left, so their order matters.
  Server s;
  EXPECT_EQ(HandleCommand(s, ""), "dashboard: off (use /dashboard on to start)");
  EXPECT_EQ(HandleCommand(s, "off"), "[ok] dashboard already off");
  EXPECT_EQ(HandleCommand(s, "start"), "[error] invalid value \"start\" (use on|off, or no arg to show state)");
  // Blanks and letter case do not count, so " ON " is "on". Further down "yes" also means on and
  // "0" off, while "start" was refused above.
  const std::string on = HandleCommand(s, " ON ");
  ASSERT_TRUE(s.Running()) << on;
  // Read after the start, because the URL contains the token made by it.
  const std::string page = s.PageURL();
  EXPECT_EQ(on, "```\n[ok] dashboard on\ndashboard_url: " + page + "\nwidget_protocol: pelmo.widget/v1\nwidget_url: " +
                    s.WidgetURL() + "\nwidget_collapsible: true\n```");
  const std::string again = HandleCommand(s, "yes");
  EXPECT_NE(again.find("[ok] dashboard already on\ndashboard_url: " + page), std::string::npos) << again;
  EXPECT_NE(HandleCommand(s, "").find("dashboard: on\n"), std::string::npos);
  EXPECT_EQ(HandleCommand(s, "0"), "[ok] dashboard off");
  EXPECT_FALSE(s.Running());
}

TEST(DashboardConvert, NoAgentGivesOnlyTheLabel) {
  // The cast gives the null pointer the agent type, so that the overload taking an agent is
  // chosen. A null agent is valid input and leaves the other fields at their defaults.
  AgentSnapshot s = Convert("cli", static_cast<const agent::Agent*>(nullptr));
  EXPECT_EQ(s.label, "cli");
  EXPECT_EQ(s.session_id, "");
  EXPECT_EQ(s.context_window, 0);
  EXPECT_TRUE(s.bg_tasks.empty());
}

}  // namespace
}  // namespace pelmo::dashboard
