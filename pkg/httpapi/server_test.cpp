// The HTTP API in process: a real server on loopback, runs on scripted model
// clients, requests written byte by byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "pkg/agent/agent_testutil.h"
#include "pkg/httpapi/httpapi.h"
#include "pkg/netkit/test_client.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::httpapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Answer;
using agent::testing::ScriptedClient;
using netkit::testing::BodyOf;
using netkit::testing::RawClient;
using netkit::testing::StatusOf;

// Drives the HTTP server through raw sockets and checks exact statuses, headers, bodies and event
// streams. The fixture prepares two scripted model clients and a config. A test adjusts cfg_ and
// queues answers, calls Start, then sends requests through Send or PostRun, or through its own
// RawClient when the connection must stay open. Events cuts a stream body into SSE values, which
// tests compare whole. The bundle hook runs on the server's threads, so it shares bundle_error_
// and registries_ with the test under mu_.
struct SSE {
  std::string event, data;
  // Data is compared as text, so member order and escapes in the JSON count as part of the
  // expected event.
  bool operator==(const SSE&) const = default;
};
// GoogleTest finds this by argument-dependent lookup; without it a failed comparison would print
// the struct as raw bytes.
void PrintTo(const SSE& e, std::ostream* os) { *os << e.event << " " << e.data; }

// The events of a stream body, split where the framing says.
std::vector<SSE> Events(const std::string& body) {
  std::vector<SSE> out;
  size_t pos = 0;
  // Stepping two past the match skips both newlines. For "event: a\ndata: b\n\n" the blank line is
  // found at 16 and pos becomes 18, the size of the body.
  for (size_t end; (end = body.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string block = body.substr(pos, end - pos);
    const size_t nl = block.find('\n');
    // A non-fatal check, because ASSERT cannot be used in a function that returns a value. The
    // loop therefore goes on after a failure, and the next statement still has to guard against
    // npos.
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos && block.substr(nl + 1).starts_with("data: "))
        << block;
    if (nl == std::string::npos) continue;
    // Both offsets skip the field prefixes. In "event: text\ndata: {}" nl is 11, so the name is
    // the 4 characters from 7 and the data starts at 18.
    out.push_back({block.substr(7, nl - 7), block.substr(nl + 7)});
  }
  // pos now stands just past the last separator, so bytes left over mean an event without its
  // blank line. An empty body passes as 0 == 0.
  EXPECT_EQ(pos, body.size()) << "a partial event at the end";
  return out;
}

// Drops the data, for tests that care which kinds of event came but not about their exact text.
std::vector<std::string> Names(const std::vector<SSE>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

// GoogleTest builds a new fixture for each test, so scripted answers, config changes and the
// temporary directory do not carry over from one test to the next.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<ScriptedClient>("main");
    other_ = std::make_shared<ScriptedClient>("other");
    // The same type name goes to ScriptedConfig below and comes back as each provider's "type" in
    // the models listing.
    agent::testing::ServeClients("httpapi-scripted", {{"main", main_}, {"other", other_}});
    cfg_ = agent::testing::ScriptedConfig("httpapi-scripted", {"main", "other"});
    // Order matters here: the tests expect the first provider's first model, main's m1, to be the
    // default.
    cfg_->providers[0].models = {"m1", "m2"};
    cfg_->providers[1].models = {"o1"};
    // Only "work" is created. "state" is left out so that a test can tell whether a server made
    // it.
    fs::create_directories(fs::path(dir_.path()) / "work");
  }

  Options Opts() {
    Options o;
    o.cfg = cfg_;
    o.cwd = dir_ / "work";
    // Port 0 lets the system pick a free port, so tests must ask server_ for the real one.
    o.addr = "127.0.0.1:0";
    o.state_dir = dir_ / "state";
    // A small bundle of our own: no history daemon, one probe tool. The
    // registry is watched so a test can see the run's session let go.
    o.build_bundle = [this](const config::Config&, const std::string&)
        -> errs::Result<std::unique_ptr<compose::DefaultBundle>> {
      // Concurrent runs may build their bundles at the same time, so both the error text and the
      // push_back below need the lock.
      std::lock_guard<std::mutex> lock(mu_);
      // A non-empty text makes each later build fail; the run request then answers 500 with this
      // text in its body.
      if (!bundle_error_.empty()) return errs::Fail(bundle_error_);
      auto b = std::make_unique<compose::DefaultBundle>();
      b->tools = tools::NewRegistry();
      b->tools->Register(probe_);
      // Only a weak pointer is recorded, so watching a registry does not itself keep it alive.
      registries_.push_back(b->tools);
      return b;
    };
    return o;
  }

  // Returns void because ASSERT_TRUE needs that. A failed start leaves server_ as it was, while a
  // successful one replaces the server held before, so tests that change cfg_ in between call Stop
  // first.
  void Start(Options o) {
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  void Start() { Start(Opts()); }

  // Sends one request and returns the whole raw response, status line and headers included. A
  // valid token and Host are added only where the caller gave none, so a test can spoil one of
  // them and keep the other correct.
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "",
                   std::string headers = "") {
    // The test is for the header's name, not its value: "Authorization: \r\n" counts as given and
    // goes out empty, which is how the missing-token case is made.
    if (headers.find("Authorization:") == std::string::npos) {
      headers += fmt::format("Authorization: Bearer {}\r\n", server_->token());
    }
    if (headers.find("Host:") == std::string::npos) headers += fmt::format("Host: {}\r\n", server_->address());
    RawClient c(server_->port());
    EXPECT_TRUE(c.connected());
    // "Connection: close" makes the server end the connection after its answer; ReadUntilClose
    // depends on that to know the response is complete.
    c.Send(fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", method, path, headers,
                       body.size(), body));
    return c.ReadUntilClose(60s);
  }
  std::string PostRun(const std::string& body, const std::string& extra = "Content-Type: application/json\r\n") {
    return Send("POST", "/v1/agent/run", body, extra);
  }

  // Every registry a run's bundle was built with has been let go.
  bool SessionsReleased() {
    std::lock_guard<std::mutex> lock(mu_);
    // With no bundle built yet the list is empty and the answer is true, so this proves something
    // only after a run has started.
    for (const auto& r : registries_) {
      if (!r.expired()) return false;
    }
    return true;
  }

  testkit::TempDir dir_{"httpapi"};
  std::shared_ptr<ScriptedClient> main_, other_;
  std::shared_ptr<config::Config> cfg_;
  // One probe object is registered in each bundle, so its call count covers all runs of a test.
  // The angle brackets in its answer show how event data is escaped.
  std::shared_ptr<agent::testing::ProbeTool> probe_ = std::make_shared<agent::testing::ProbeTool>(
      "probe", tools::Safety::kReadOnly,
      [](const kit::Context&, std::string_view) -> errs::Result<tools::Result> { return tools::TextResult("probed <ok>"); });
  std::mutex mu_;  // the fields below: set by the test, read by the server's threads
  std::string bundle_error_;
  std::vector<std::weak_ptr<tools::Registry>> registries_;
  // Declared last and so destroyed first: the bundle hook uses mu_, registries_ and probe_, which
  // must outlive the server's threads.
  std::unique_ptr<Server> server_;
};

TEST_F(API, HealthAndModels) {
  // o1 belongs to the second provider. With m1 as the default, the listing should hold m1 and o1
  // and leave out m2.
  cfg_->agent.available_models = {"o1"};
  Start();
  struct Case {
    std::string method, path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/health", "", 200,
       "{\"default_model\":\"m1\",\"default_provider\":\"main\",\"status\":\"ok\"}\n"},
      {"GET", "/v1/health?probe=1", "", 200,
       "{\"default_model\":\"m1\",\"default_provider\":\"main\",\"status\":\"ok\"}\n"},
      // The default model and the one allowed model, providers in order, members in record order.
      {"GET", "/v1/models", "", 200,
       "{\"models\":[{\"provider\":\"main\",\"type\":\"httpapi-scripted\",\"name\":\"m1\"},"
       "{\"provider\":\"other\",\"type\":\"httpapi-scripted\",\"name\":\"o1\"}]}\n"},
      {"HEAD", "/v1/health", "", 405, ""},
      {"POST", "/v1/health", "", 405, "method not allowed\n"},
      {"GET", "/v1/agent/run", "", 405, "method not allowed\n"},
      {"GET", "/v1/health/", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const std::string raw = Send(c.method, c.path, "", c.headers);
    EXPECT_EQ(StatusOf(raw), c.status) << c.method << " " << c.path << "\n" << raw;
    EXPECT_EQ(BodyOf(raw), c.body) << c.method << " " << c.path;
  }
  const std::string json = Send("GET", "/v1/health");
  EXPECT_NE(json.find("Content-Type: application/json\r\n"), std::string::npos) << json;

  // Changed only while no server reads it.
  server_->Stop(1s);
  cfg_->agent.available_models.clear();
  cfg_->providers.clear();
  Start();
  // An empty listing is written as null, not as [], and clients see that difference.
  EXPECT_EQ(BodyOf(Send("GET", "/v1/models")), "{\"models\":null}\n");
}

TEST_F(API, EveryRouteWantsTheTokenAndItsOwnAddress) {
  Start();
  const std::string token = server_->token();
  // cfg_ sets no serve.token in this test, so this is the token the server generated for itself.
  ASSERT_EQ(token.size(), 64u);
  const std::string own = server_->address();
  const int port = server_->port();
  struct Case {
    std::string headers;
    int status;
    const char* fault;
  } cases[] = {
      {"Authorization: \r\n", 401, "no token"},
      {"Authorization: Bearer wrong\r\n", 401, "a wrong token"},
      {fmt::format("Authorization: Basic {}\r\n", token), 401, "another scheme"},
      {fmt::format("Authorization: Bearer {}\r\nHost: evil.example:{}\r\n", token, port), 403,
       "DNS rebinding: a page's own name"},
      {fmt::format("Authorization: Bearer {}\r\nHost: 127.0.0.1:{}\r\n", token, port + 1), 403, "another port"},
      {fmt::format("Authorization: Bearer {}\r\nHost: 127.0.0.2:{}\r\n", token, port), 403,
       "another loopback address"},
      {fmt::format("Authorization: Bearer {}\r\nHost: [::1]:{}\r\n", token, port), 403,
       "IPv6 loopback, where only 127.0.0.1 listens"},
      {fmt::format("Authorization: Bearer {}\r\nHost: localhost:{}\r\nOrigin: http://evil.example\r\n", token, port),
       403, "a foreign page"},
      {fmt::format("Authorization: Bearer {}\r\nHost: localhost:{}\r\n", token, port), 200, "localhost is ours"},
      {fmt::format("Authorization: Bearer {}\r\nHost: {}\r\n", token, own), 200, "the address itself"},
  };
  // Each case tries all three routes. The rows with a missing or wrong credential expect 401; the
  // 403 rows carry the right token, so only their Host or Origin can be the reason for refusal.
  for (const auto& c : cases) {
    for (const char* path : {"/v1/health", "/v1/models"}) {
      const std::string raw = Send("GET", path, "", c.headers);
      EXPECT_EQ(StatusOf(raw), c.status) << path << ": " << c.fault << "\n" << raw;
      // A 401 has to name the scheme the client should use; a 403 is not checked for it.
      if (c.status == 401) {
        EXPECT_NE(raw.find("WWW-Authenticate: Bearer"), std::string::npos) << raw;
      }
    }
    const std::string run =
        Send("POST", "/v1/agent/run", R"({"prompt":"hi"})", c.headers + "Content-Type: application/json\r\n");
    EXPECT_EQ(StatusOf(run), c.status) << "run: " << c.fault << "\n" << run;
  }
  // Two of the ten cases expect 200 and each sends one run, which gives 2. A higher count would
  // mean that a refused request had still started a turn.
  EXPECT_EQ(main_->Requests().size(), 2u) << "only the allowed runs reached the model";

  // HTTP/1.0 may leave Host out; then nothing shows which name the client
  // used, and nothing passes.
  RawClient old(port);
  // Written by hand because Send would add the Host header that this request must lack.
  old.Send(fmt::format("GET /v1/health HTTP/1.0\r\nAuthorization: Bearer {}\r\n\r\n", token));
  const std::string raw = old.ReadUntilClose(60s);
  EXPECT_EQ(StatusOf(raw), 400) << raw;
}

TEST_F(API, RunRequestsThatAreRefused) {
  Start();
  struct Case {
    std::string body, headers;
    int status;
    std::string answer;  // the start of the body
  } cases[] = {
      // A cross-site form or fetch may send these without a preflight.
      {R"({"prompt":"hi"})", "Content-Type: text/plain\r\n", 415, "unsupported media type"},
      {"prompt=hi", "Content-Type: application/x-www-form-urlencoded\r\n", 415, "unsupported media type"},
      {R"({"prompt":"hi"})", "", 415, "unsupported media type"},
      {"", "Content-Type: application/json\r\n", 400, "invalid JSON: "},
      {"not json", "Content-Type: application/json\r\n", 400, "invalid JSON: "},
      {R"({"prompt":5})", "Content-Type: application/json\r\n", 400, "invalid JSON: prompt: type must be string"},
      {R"(["prompt"])", "Content-Type: application/json\r\n", 400, "invalid JSON: type must be object"},
      {R"({"prompt":"   \n"})", "Content-Type: application/json\r\n", 400, "prompt required\n"},
      {R"({"model":"m1"})", "Content-Type: application/json\r\n", 400, "prompt required\n"},
      {"null", "Content-Type: application/json\r\n", 400, "prompt required\n"},
  };
  // Answers are compared by prefix, so a row can end where a parser's own wording begins. Rows
  // ending in a newline pin the message to its end.
  for (const auto& c : cases) {
    const std::string raw = Send("POST", "/v1/agent/run", c.body, c.headers);
    EXPECT_EQ(StatusOf(raw), c.status) << c.body << "\n" << raw;
    EXPECT_TRUE(BodyOf(raw).starts_with(c.answer)) << c.body << ": " << BodyOf(raw);
  }
  // Checked before the bundle failure below, so it covers exactly the refusals in the table.
  EXPECT_TRUE(main_->Requests().empty());

  {
    // The lock is dropped at the end of this block, before the request goes out. Held any longer,
    // it would block the bundle hook on mu_ while this thread waits for the response.
    std::lock_guard<std::mutex> lock(mu_);
    bundle_error_ = "history daemon unreachable";
  }
  const std::string raw = PostRun(R"({"prompt":"hi"})");
  // The bundle fails before any event is sent, so the status line can still carry the error. A
  // turn that fails later arrives as a 200 stream.
  EXPECT_EQ(StatusOf(raw), 500) << raw;
  EXPECT_EQ(BodyOf(raw), "config: history daemon unreachable\n");
}

TEST_F(API, ARunStreamsItsTurnAndLetsItsSessionGo) {
  cfg_->agent.show_tools = true;
  // Two answers for one run: the first asks for the tool, and the second replies once the tool's
  // result has gone back. Hence the two model requests expected below.
  main_->Push(agent::testing::CallsAnswer({agent::testing::Call("call_1", "probe", R"({"x":"<y>"})")}));
  main_->Push(agent::testing::TextAnswer("done & <dusted>"));
  Start();
  // An unknown member is ignored; members match as Go matches them.
  const std::string raw = PostRun(R"({"Prompt":"hello","extra":{"a":1},"model":"m2"})");
  ASSERT_EQ(StatusOf(raw), 200) << raw;
  EXPECT_NE(raw.find("Content-Type: text/event-stream\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Cache-Control: no-cache\r\n"), std::string::npos) << raw;
  const auto events = Events(BodyOf(raw));
  const std::vector<SSE> want_tools = {
      {"tool_start", R"({"args":"{\"x\":\"\u003cy\u003e\"}","id":"call_1","name":"probe"})"},
      {"tool_result",
       R"({"id":"call_1","is_error":false,"name":"probe","text":"probed \u003cok\u003e"})"},
  };
  // The result must follow its start directly, with no event between them. The check on at + 1
  // comes before it is dereferenced.
  auto at = std::find(events.begin(), events.end(), want_tools[0]);
  ASSERT_NE(at, events.end()) << ::testing::PrintToString(events);
  ASSERT_NE(at + 1, events.end());
  EXPECT_EQ(*(at + 1), want_tools[1]);
  EXPECT_NE(std::find(events.begin(), events.end(), SSE{"text", R"({"text":"done \u0026 \u003cdusted\u003e"})"}),
            events.end())
      << ::testing::PrintToString(events);
  ASSERT_GE(events.size(), 2u);
  // The stream closes with a fixed pair, done and then state, so clients should not take done for
  // the last event.
  EXPECT_EQ(events[events.size() - 2], (SSE{"done", R"({"finish_reason":"stop"})"}));
  EXPECT_EQ(events.back(), (SSE{"state", R"({"state":"IDLE"})"}));
  ASSERT_EQ(main_->Requests().size(), 2u);
  EXPECT_EQ(main_->Requests()[0].model, "m2");
  // Polled, because the server's threads may let go of the session slightly after the client has
  // read the end of the stream.
  EXPECT_TRUE(testkit::Eventually([&] { return SessionsReleased(); })) << "the run's session was kept";
  EXPECT_TRUE(fs::is_empty(dir_ / "work")) << "a stateless run writes nothing where it works";
}

TEST_F(API, HiddenToolCallsAreNotSent) {
  // Only the display changes: the model still asks for the probe and gets its result, as the call
  // count at the end shows.
  cfg_->agent.show_tools = false;
  main_->Push(agent::testing::CallsAnswer({agent::testing::Call("call_1", "probe", "{}")}));
  main_->Push(agent::testing::TextAnswer("answer"));
  Start();
  const auto events = Events(BodyOf(PostRun(R"({"prompt":"hi"})")));
  for (const auto& e : events) EXPECT_TRUE(e.event != "tool_start" && e.event != "tool_result") << e.event;
  EXPECT_NE(std::find(events.begin(), events.end(), SSE{"text", R"({"text":"answer"})"}), events.end());
  EXPECT_EQ(probe_->calls.load(), 1) << "the tool still ran";
}

TEST_F(API, AFailedTurnIsStillAStreamThatSaysSo) {
  // The first field is the error that the model call fails with; there are no stream events, and
  // the turn is not held open.
  main_->Push(Answer{errs::Error::Plain("vendor down"), {}, false});
  // An explicit empty list names no other model to try, so the one scripted error decides the
  // turn.
  cfg_->agent.fallback_models = std::vector<std::string>{};
  Start();
  const std::string raw = PostRun(R"({"prompt":"hi"})");
  // The failure is told inside the stream, by its events and finish_reason, so clients cannot rely
  // on the status alone.
  ASSERT_EQ(StatusOf(raw), 200) << raw;
  const auto events = Events(BodyOf(raw));
  const auto names = Names(events);
  EXPECT_NE(std::find(names.begin(), names.end(), "text"), names.end()) << "the diagnostic";
  EXPECT_NE(std::find(names.begin(), names.end(), "error"), names.end());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (SSE{"done", R"({"finish_reason":"error"})"}));
  EXPECT_EQ(events.back().event, "state");
}

// Two runs at once, each held open by its model until both have streamed:
// each sees its own provider's text only.
TEST_F(API, ConcurrentRunsAreIndependent) {
  using agent::testing::Ev;
  // The closing true keeps the model's stream open after its one delta, so the turn cannot finish
  // by itself.
  main_->Push(Answer{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, "from-main")}, true});
  other_->Push(Answer{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, "from-other")}, true});
  Start();
  // Send would block until the connection closes, which a held turn never reaches by itself. This
  // returns the open client instead. The doubled braces in the body are fmt's escape for literal
  // ones.
  auto open = [&](const char* provider) {
    auto c = std::make_unique<RawClient>(server_->port());
    const std::string body = fmt::format(R"({{"prompt":"hi","provider":"{}"}})", provider);
    c->Send(fmt::format("POST /v1/agent/run HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        server_->address(), server_->token(), body.size(), body));
    return c;
  };
  // Both requests go out before either answer is read, so the two turns overlap.
  auto a = open("main"), b = open("other");
  const std::string got_a = a->ReadUntil("from-main"), got_b = b->ReadUntil("from-other");
  EXPECT_NE(got_a.find("from-main"), std::string::npos);
  EXPECT_NE(got_b.find("from-other"), std::string::npos);
  // Exact without polling: both texts have arrived and both models are still held, so neither turn
  // can have ended.
  EXPECT_EQ(server_->RunningTurns(), 2u);
  EXPECT_EQ(got_a.find("from-other"), std::string::npos);
  EXPECT_EQ(got_b.find("from-main"), std::string::npos);
  // A client that goes away cancels its own turn only.
  a->Close();
  // The server notices the closed socket in its own time, so the count is polled. Reaching 1, not
  // 0, shows that the other turn lives on.
  EXPECT_TRUE(testkit::Eventually([&] { return server_->RunningTurns() == 1; }));
  // The second turn is still held by its model; stopping the server ends it and lets the read
  // below reach the close.
  server_->Stop(5s);
  const std::string rest = b->ReadUntilClose();
  EXPECT_EQ(rest.find("from-main"), std::string::npos);
}

// Stop cancels what runs instead of waiting for turns that may never end:
// the stream gets its turn's closing events and the server is gone at once.
TEST_F(API, StopCancelsRunningTurns) {
  using agent::testing::Ev;
  main_->Push(Answer{std::nullopt, {Ev(llm::StreamEventType::kTextDelta, "partial")}, true});
  Start();
  RawClient c(server_->port());
  const std::string body = R"({"prompt":"hi"})";
  c.Send(fmt::format("POST /v1/agent/run HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     server_->address(), server_->token(), body.size(), body));
  // Waiting for the first text makes sure the turn is really running when Stop is called.
  c.ReadUntil("partial");
  // A wait far longer than the test may take: only cancelling ends it in time.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(10min); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "Stop waited for the turn instead of cancelling it";
  const std::string raw = c.ReadUntilClose();
  const auto events = Events(BodyOf(raw));
  ASSERT_GE(events.size(), 2u) << raw;
  // A cancelled turn has its own finish_reason, distinct from "stop" and "error", and still gets
  // the same closing pair of events.
  EXPECT_EQ(events[events.size() - 2], (SSE{"done", R"({"finish_reason":"canceled"})"}));
  EXPECT_EQ(events.back().event, "state");
  EXPECT_EQ(server_->RunningTurns(), 0u);
  // Checked without polling, unlike after a normal run: once Stop has returned, the sessions must
  // already be gone.
  EXPECT_TRUE(SessionsReleased());
}

TEST_F(API, TheGeneratedTokenLivesInAPrivateFileWhileServing) {
  Start();
  const std::string file = server_->token_file();
  // The port is part of the name, so servers that share a state directory but listen on different
  // ports do not overwrite each other's file.
  EXPECT_EQ(file, (fs::path(dir_.path()) / "state" / fmt::format("serve-{}.token", server_->port())).string());
  EXPECT_EQ(testkit::ReadFile(file), server_->token() + "\n");
  // Read and write for the owner only, since the file holds the token in plain text.
  EXPECT_EQ(testkit::FileMode(file), 0600);
  server_->Stop(1s);
  EXPECT_FALSE(fs::exists(file)) << "a stale token file outlived its server";

  // A token the user set is the token; nothing is written.
  cfg_->serve.token = "  my-own-secret  ";
  Start();
  EXPECT_EQ(server_->token(), "my-own-secret");
  EXPECT_TRUE(server_->token_file().empty());
  EXPECT_EQ(StatusOf(Send("GET", "/v1/health", "", "Authorization: Bearer my-own-secret\r\n")), 200);
}

TEST_F(API, OffLoopbackOnlyWithAChosenToken) {
  // Three spellings of "all interfaces": the IPv4 wildcard, an empty host and the IPv6 wildcard.
  // Each must be refused while serve.token is unset.
  for (const char* addr : {"0.0.0.0:0", ":0", "[::]:0"}) {
    Options o = Opts();
    o.addr = addr;
    auto refused = Server::Start(o);
    ASSERT_FALSE(refused) << addr;
    EXPECT_EQ(refused.error().Text(),
              fmt::format("httpapi: listen {}: refusing an address off loopback without a token: set serve.token in "
                          "your own config.toml",
                          addr));
  }
  // The refusal has to come before the state directory is touched; SetUp leaves that directory out
  // so this can be seen.
  EXPECT_FALSE(fs::exists(dir_ / "state")) << "no token file for a server that never ran";

  cfg_->serve.token = "chosen";
  Options o = Opts();
  o.addr = "0.0.0.0:0";
  Start(o);
  EXPECT_EQ(server_->address(), fmt::format("0.0.0.0:{}", server_->port()));
  // Reached through loopback, named by address: allowed; by a DNS name: not.
  EXPECT_EQ(StatusOf(Send("GET", "/v1/health", "", fmt::format("Authorization: Bearer chosen\r\nHost: 127.0.0.1:{}\r\n",
                                                                 server_->port()))),
            200);
  EXPECT_EQ(StatusOf(Send("GET", "/v1/health", "",
                          fmt::format("Authorization: Bearer chosen\r\nHost: evil.example:{}\r\n", server_->port()))),
            403);
}

TEST_F(API, AnAddressInUseIsAListenError) {
  Start();
  Options o = Opts();
  // The first server still holds this port, so the second bind has to fail.
  o.addr = server_->address();
  auto second = Server::Start(o);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with(fmt::format("httpapi: listen {}: ", o.addr))) << second.error().Text();
}

// Run ends when its context does and gives that context's error.
TEST_F(API, RunServesUntilItsContextEnds) {
  // The pipe takes the place of a terminal: Run writes its announcement to one end, and the test
  // blocks on the other until the text arrives.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* announce = ::fdopen(fds[1], "w");
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The init-capture gives the thread its own copy of the context; cancel stays here to end it.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return httpapi::Run(ctx, Opts(), announce); });
  std::string text;
  char buf[512];
  // A read may return only part of the text, so pieces are joined until "Bearer" appears. The
  // address and both token lines checked below must have arrived by then.
  while (text.find("Bearer") == std::string::npos) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(text.starts_with("listening on http://127.0.0.1:")) << text;
  EXPECT_NE(text.find("\ntoken: "), std::string::npos) << text;
  EXPECT_NE(text.find("\ntoken file: "), std::string::npos) << text;
  cancel();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto st = done.get();
  // Run reports an error even when its end was asked for, so callers must tell kCanceled from a
  // real failure.
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled)) << st.error().Text();
  // Closed only after done.get(), when Run can no longer write to it. fclose also closes fds[1],
  // which leaves just the read end to close by hand.
  std::fclose(announce);
  ::close(fds[0]);
}

}  // namespace
}  // namespace pelmo::httpapi
