/*
 * Runs a real server on a loopback port and checks it from outside, through its replies, close
 * codes, HTTP statuses, connection counts and log lines. A fixture test first calls StartServer,
 * which builds the server and listens on the test's thread and then serves on serving_. Clients
 * made by Dial or RawClient talk to port_, and TearDown stops whatever still runs. The logger can
 * be called while a test reads the lines, so log_ is touched only under log_mu_. Waits for a
 * change on the server's side go through Eventually, as it may come after the client's call
 * returns. Refusals by Server::New need no running server and use no fixture.
 */
#include "pkg/mnemor/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/netkit/test_client.h"
#include "pkg/netkit/websocket.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mnemor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netkit::testing::BodyOf;
using testkit::Eventually;
using netkit::testing::RawClient;
using netkit::testing::StatusOf;
using nlohmann::json;

// Sixteen lower-case hex digits, the one form StoreFactory::Get accepts. The topic's database file
// is this id plus ".db", which lets FrameScript recognise its files by their prefix.
constexpr char kTopic[] = "0123456789abcdef";
constexpr char kToken[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A server on a fresh base directory, serving on a thread of its own, with
// its log lines kept.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    // Only names the folder. StoreFactory::Get creates it when a valid topic is opened, so a test
    // that puts files there earlier has to create it itself.
    base_ = root_ / "sessions";
  }
  // Runs even when a failed ASSERT ends the test body early. Without it serving_ would be
  // destroyed while still joinable, which terminates the whole test program.
  void TearDown() override { StopServer(); }

  // Call it once per running server: assigning a new thread to serving_ while the old one is
  // joinable would terminate the process.
  void StartServer(std::chrono::milliseconds ping_timeout = 0ms, int64_t max_connections = 0) {
    ServerOptions opts;
    opts.max_connections = max_connections;
    opts.base_dir = base_.string();
    opts.token = kToken;
    opts.ping_timeout = ping_timeout;
    // The callback copies each line, because a string_view need not outlive the call. It also
    // captures this, so the server must be gone before the fixture's members are.
    opts.logger = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.emplace_back(line);
    };
    auto s = Server::New(std::move(opts));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // Listening comes before the thread starts, for two reasons: port_ is then set before a client
    // needs it, and Serve fails with "Listen() not called" without it.
    auto port = server_->Listen();
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    // Serve blocks for the server's life, hence the thread. Its result is checked there, so a test
    // also fails when serving ends with an error after an orderly shutdown.
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve()); });
  }
  void StopServer() {
    // Makes a second call harmless and covers a Server::New that failed.
    if (!server_) return;
    auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 5s);
    (void)server_->Shutdown(ctx);
    cancel();
    // The thread is not joinable when Listen failed or when a test has joined it already, as
    // ShutdownEndsConnections does. The join has to come before the reset below, since the thread
    // is still using the server object until Serve returns.
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws", port_); }

  // Gives nullptr after recording a failure that does not stop the test, so callers assert the
  // pointer before using it.
  std::unique_ptr<netkit::WebSocketClient> Dial() {
    netkit::WebSocketOptions o;
    o.handshake_headers = {{"Authorization", std::string("Bearer ") + kToken}};
    auto c = netkit::WebSocketClient::Dial(kit::Context(), url(), o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Sends one text message and gives the reply's text ("" when the
  // connection ended instead).
  static std::string Ask(netkit::WebSocket& ws, const std::string& text) {
    // One deadline covers both the send and the read, so a server that stays silent gives "" after
    // 10 seconds instead of hanging the test. The reply is simply the next message on the
    // connection, which is right only while requests and replies alternate strictly.
    auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 10s);
    EXPECT_TRUE(ws.SendText(ctx, text));
    auto msg = ws.Read(ctx);
    cancel();
    return msg ? msg->data : "";
  }

  bool Logged(std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& l : log_) {
      if (l == line) return true;
    }
    return false;
  }
  bool LoggedPrefix(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& l : log_) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that does not scan the rest of the line.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // The health answer over a raw connection.
  std::string Health(std::string_view method = "GET", std::string_view target = "/health") {
    RawClient c(port_);
    EXPECT_TRUE(c.connected());
    // "Connection: close" is what lets ReadUntilClose finish. No Authorization header is sent, so
    // a 200 also shows that the health answer needs no token.
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", method, target, port_));
    return c.ReadUntilClose();
  }
  // The request that asks is not itself counted: with no websocket open the answer is 0.
  int64_t HealthConns() {
    const std::string raw = Health();
    return json::parse(BodyOf(raw))["open_conns"].get<int64_t>();
  }

  // Declared first and so destroyed last, after everything that may hold files under it.
  testkit::TempDir scratch_{"mnemor-server"};
  fs::path root_, base_;
  // Members are destroyed from the bottom up, so log_ and log_mu_ would go before the server whose
  // logger uses them. StopServer avoids that by resetting server_ while the fixture is still
  // whole.
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The time is fixed, so equal arguments give equal frames. A plain json sorts its keys, which puts
// user_text last inside turn; MessageLimit cuts the frame at that key.
std::string IndexFrame(std::string_view id, std::string_view session, int idx, std::string_view user,
                       std::string_view reply = "") {
  json turn = {{"session_id", session},
               {"turn_idx", idx},
               {"turn_at", "2026-01-31T09:00:00Z"},
               {"user_text", user}};
  if (!reply.empty()) turn["reply_snip"] = reply;
  return json{{"type", "index"}, {"id", id}, {"turn", turn}}.dump();
}

// Both bounds are the zero time, which Store::Search takes as no bound. Read literally, a "before"
// in year 1 would exclude the turns of 2026 that IndexFrame sends.
std::string SearchFrame(std::string_view id, std::string_view text) {
  return json{{"type", "search"},
              {"id", id},
              {"query", {{"text", text}, {"after", "0001-01-01T00:00:00Z"}, {"before", "0001-01-01T00:00:00Z"}}}}
      .dump();
}

// One connection through the whole protocol: every row's reply is checked
// exactly (key order included) unless the row gives a check of its own.
TEST_F(ServerFixture, FrameScript) {
  StartServer();
  auto ws = Dial();
  ASSERT_TRUE(ws);

  // Rows share one connection and one database, so each depends on those before it. When check is
  // set, want is ignored.
  struct Step {
    std::string send;
    std::string want;                          // the exact reply text
    std::function<void(const json&)> check;    // or a check of the decoded reply
    const char* fault;                         // what a failing row would mean
  };
  const std::string open = fmt::format(R"j({{"type":"open","id":"o1","topic_id":"{}","cwd":"/w"}})j", kTopic);
  // A folder where this topic's database would be: it cannot be opened,
  // though nothing is wrong with the request.
  constexpr char kUnopenable[] = "fedcba9876543210";
  // Creates base_ as well, which the file below needs: an ofstream does not make missing folders.
  fs::create_directories(base_ / (std::string(kUnopenable) + ".db"));
  // A database any account may write is not the user's own, and stays so
  // until someone changes it: asking again cannot help.
  constexpr char kNotOurs[] = "00000000000000aa";
  const fs::path not_ours = base_ / (std::string(kNotOurs) + ".db");
  std::ofstream(not_ours) << "";
  // All permissions (0777) less the three execute bits gives 0666, the mode quoted in the expected
  // message. It is set explicitly because the process's umask would normally take bits away from a
  // newly created file.
  fs::permissions(not_ours, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  // Counts to keep in step when adding rows: i3, i4 and i4b store s1/0, s1/1 and s2/5, so a reopen
  // reports 3. i6 repeats s1/0 with the same texts and updates that row, leaving 3. i7 and i8
  // differ in the user text or the reply and are rolled back; the highest number in s1 is 1, so
  // the next free turn is 2, whatever s2 holds.
  const std::vector<Step> steps = {
      {R"j({"type":"ping","id":"p0"})j", R"j({"type":"pong"})j", nullptr, "pong carries no id, even when asked with one"},
      {IndexFrame("i0", "s1", 0, "hello"), R"j({"type":"error","id":"i0","msg":"index: no topic opened (call open first)","code":"no_topic"})j",
       nullptr, "index before open must be refused"},
      {R"j({"type":"index","id":"i00"})j", R"j({"type":"error","id":"i00","msg":"index: no topic opened (call open first)","code":"no_topic"})j",
       nullptr, "the topic check comes before the turn check"},
      {SearchFrame("q0", "x"), R"j({"type":"error","id":"q0","msg":"search: no topic opened (call open first)","code":"no_topic"})j",
       nullptr, "search before open must be refused"},
      {R"j({"type":"turns","id":"t0","session_id":"s1"})j",
       R"j({"type":"error","id":"t0","msg":"turns: no topic opened (call open first)","code":"no_topic"})j", nullptr,
       "the question of held turns needs a topic too"},
      {R"j({"type":"open","id":"o0"})j", R"j({"type":"error","id":"o0","msg":"open: missing topic_id","code":"refused"})j", nullptr,
       "open without topic"},
      {R"j({"type":"Open","id":"u1","topic_id":"0123456789abcdef"})j",
       R"j({"type":"error","id":"u1","msg":"unknown message type: Open","code":"refused"})j", nullptr, "types are case-sensitive"},
      {R"j({"id":"u2"})j", R"j({"type":"error","id":"u2","msg":"unknown message type: ","code":"refused"})j", nullptr, "missing type"},
      {"not json", "", [](const json& j) {
         EXPECT_EQ(j["type"], "error");
         EXPECT_FALSE(j.contains("id"));
         // Only the prefix is compared, which leaves the parser's own wording out of the test.
         EXPECT_EQ(j["msg"].get<std::string>().rfind("bad json: ", 0), 0u) << j.dump();
         EXPECT_EQ(j["code"], "refused") << j.dump();
       }, "undecodable text gets an error without id"},
      {R"j({"type":"index","id":7})j", "", [](const json& j) {
         EXPECT_EQ(j["type"], "error");
         // The frame is valid JSON, but its id is the number 7. Decoding fails as a whole, so
         // there is no id to echo.
         EXPECT_FALSE(j.contains("id"));
         EXPECT_EQ(j["msg"].get<std::string>().rfind("bad json: ", 0), 0u) << j.dump();
         EXPECT_EQ(j["code"], "refused") << j.dump();
       }, "a wrongly typed key is a decoding failure"},
      {open, fmt::format(R"j({{"type":"opened","id":"o1","topic_id":"{}"}})j", kTopic), nullptr,
       "a new topic has nothing indexed, so indexed is left out"},
      {R"j({"type":"index","id":"i1"})j", R"j({"type":"error","id":"i1","msg":"index: missing turn","code":"refused"})j", nullptr,
       "index without turn"},
      {IndexFrame("i2", "", 0, "hello"), R"j({"type":"error","id":"i2","msg":"missing session_id","code":"refused"})j", nullptr,
       "the store's refusal reaches the client as one that would come again"},
      {IndexFrame("i3", "s1", 0, "how do I run docker compose", "use docker compose up"),
       R"j({"type":"indexed","id":"i3","ok":true})j", nullptr, "a turn is stored"},
      {IndexFrame("i4", "s1", 1, "数据库连接失败", "检查连接字符串"), R"j({"type":"indexed","id":"i4","ok":true})j", nullptr,
       "a Chinese turn is stored"},
      {R"j({"type":"search","id":"q1"})j", R"j({"type":"error","id":"q1","msg":"search: missing query","code":"refused"})j", nullptr,
       "search without query"},
      {R"j({"type":"turns","id":"t1"})j", R"j({"type":"error","id":"t1","msg":"turns: missing session_id","code":"refused"})j",
       nullptr, "the question names its session"},
      {IndexFrame("i4b", "s2", 5, "another session's turn"), R"j({"type":"indexed","id":"i4b","ok":true})j", nullptr,
       "a turn of another session"},
      {R"j({"type":"turns","id":"t2","session_id":"s1"})j", R"j({"type":"turns_held","id":"t2","session_id":"s1","held":[0,1]})j",
       nullptr, "the session's own numbers, ascending, and no other session's"},
      {R"j({"type":"turns","id":"t3","session_id":"s9"})j", R"j({"type":"turns_held","id":"t3","session_id":"s9"})j", nullptr,
       "a session with no stored turn holds none"},
      {SearchFrame("q2", "docker"), "", [](const json& j) {
         EXPECT_EQ(j["type"], "search_result");
         EXPECT_EQ(j["id"], "q2");
         const json& r = j["result"];
         // The word is in both the user text and the reply of s1/0, but hits are merged by turn,
         // so it counts once. The frame gives no page size, so the store's default of 5 applies
         // and pages is (1 + 5 - 1) / 5 = 1.
         EXPECT_EQ(r["total"], 1);
         EXPECT_EQ(r["page"], 1);
         EXPECT_EQ(r["pages"], 1);
         ASSERT_EQ(r["hits"].size(), 1u);
         EXPECT_EQ(r["hits"][0]["session_id"], "s1");
         EXPECT_EQ(r["hits"][0]["turn_idx"], 0);
         EXPECT_EQ(r["hits"][0]["reply_snip"], "use docker compose up");
         // FTS5's bm25 gives smaller, negative numbers for better matches. The store negates them,
         // so a hit scores above zero and higher is better.
         EXPECT_GT(r["hits"][0]["score"].get<double>(), 0);
       }, "a stored turn is found by a word"},
      {SearchFrame("q3", "数据库"), "", [](const json& j) {
         // Has to be fatal: with no match hits is null, and a const json must not be indexed
         // there.
         ASSERT_EQ(j["result"]["total"], 1) << j.dump();
         EXPECT_EQ(j["result"]["hits"][0]["turn_idx"], 1);
       }, "a Chinese word is found"},
      {SearchFrame("q4", "kubernetes"),
       R"j({"type":"search_result","id":"q4","result":{"total":0,"page":1,"pages":1,"hits":null}})j", nullptr,
       "no match gives null hits"},
      {SearchFrame("q5", "!!!"),
       R"j({"type":"search_result","id":"q5","result":{"total":0,"page":1,"pages":1,"hits":null}})j", nullptr,
       "nothing to search for"},
      {R"j({"type":"open","id":"o2","topic_id":"../../etc/passwd"})j", "", [](const json& j) {
         EXPECT_EQ(j["type"], "error");
         EXPECT_EQ(j["id"], "o2");
         // StoreFactory::Get checks the id's form before it creates a folder or opens a file, so
         // this row leaves nothing on disk for the directory walk at the end to find.
         EXPECT_NE(j["msg"].get<std::string>().find("invalid topic id"), std::string::npos) << j.dump();
         EXPECT_EQ(j["code"], "refused") << j.dump();
       }, "a topic id that could name a path is refused"},
      {IndexFrame("i5", "s1", 2, "after a failed open"),
       R"j({"type":"error","id":"i5","msg":"index: no topic opened (call open first)","code":"no_topic"})j", nullptr,
       "a failed open leaves no topic open"},
      {R"j({"type":"open","id":"o3","topic_id":"0123456789ABCDEF"})j", "", [](const json& j) {
         EXPECT_EQ(j["type"], "error") << "upper-case hex is not the form TopicID gives";
         EXPECT_EQ(j["code"], "refused") << j.dump();
       }, "only the exact TopicID form is accepted"},
      {fmt::format(R"j({{"type":"open","id":"o4","topic_id":"{}"}})j", kUnopenable), "", [](const json& j) {
         EXPECT_EQ(j["type"], "error");
         EXPECT_EQ(j["code"], "unavailable") << j.dump();
       }, "a topic whose file cannot be opened now is no refusal: it may open later"},
      {fmt::format(R"j({{"type":"open","id":"o5","topic_id":"{}"}})j", kNotOurs), "", [&](const json& j) {
         EXPECT_EQ(j["type"], "error");
         // The path is the one the store was asked to open, with "open " put before it, so the
         // whole message can be compared.
         EXPECT_EQ(j["msg"], fmt::format("open {}: writable by group or others (mode 0666)", not_ours.string()));
         EXPECT_EQ(j["code"], "refused") << j.dump();
       }, "a topic file that is not the user's own is refused: it would be refused again"},
      {open, fmt::format(R"j({{"type":"opened","id":"o1","topic_id":"{}","indexed":3}})j", kTopic), nullptr,
       "reopening reports the stored turns"},
      {IndexFrame("i6", "s1", 0, "how do I run docker compose", "use docker compose up"),
       R"j({"type":"indexed","id":"i6","ok":true})j", nullptr, "re-sending a turn replaces it"},
      {IndexFrame("i7", "s1", 0, "how do I run docker swarm"),
       R"j({"type":"error","id":"i7","msg":"turn 0 of session s1 holds another turn (next free turn: 2)",)j"
       R"j("code":"conflict","next_turn":2})j",
       nullptr, "another turn under a stored turn's number does not write over it, and is told the next free one"},
      {IndexFrame("i8", "s1", 1, "数据库连接失败", "another reply"),
       R"j({"type":"error","id":"i8","msg":"turn 1 of session s1 holds another turn (next free turn: 2)",)j"
       R"j("code":"conflict","next_turn":2})j",
       nullptr, "the same user text with another reply is another turn"},
      {SearchFrame("q6", "swarm"),
       R"j({"type":"search_result","id":"q6","result":{"total":0,"page":1,"pages":1,"hits":null}})j", nullptr,
       "the refused turn wrote nothing"},
      {open, fmt::format(R"j({{"type":"opened","id":"o1","topic_id":"{}","indexed":3}})j", kTopic), nullptr,
       "a replaced turn is not counted twice"},
  };
  // A mismatch does not stop the loop, and one bad row can upset later ones. If i4b were not
  // stored, for example, the reopening rows would report 2 instead of 3, so read the first failure
  // first.
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(fmt::format("step {}: {} ({})", i, s.send, s.fault));
    const std::string got = Ask(*ws, s.send);
    // Fatal, because an empty reply means the connection ended or timed out and the remaining rows
    // could not be judged on it.
    ASSERT_FALSE(got.empty()) << "no reply";
    if (s.check) {
      s.check(json::parse(got));
    } else {
      EXPECT_EQ(got, s.want);
    }
  }

  // The reply's own key order, which a plain json would sort.
  {
    // An ordered_json keeps the keys as they stood in the text. The auto makes a copy of "result",
    // so it outlives the temporary document it is taken from.
    const auto r = nlohmann::ordered_json::parse(Ask(*ws, SearchFrame("k", "docker")))["result"];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "page", "pages", "hits"}));
  }

  // A binary message gets no reply: the next reply is the pong.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 10s);
  ASSERT_TRUE(ws->SendBinary(ctx, "\x01\x02"));
  EXPECT_EQ(Ask(*ws, R"j({"type":"ping"})j"), R"j({"type":"pong"})j");
  cancel();

  EXPECT_TRUE(Logged("ws: non-text frame; ignoring"));
  EXPECT_TRUE(Logged("dispatch index: index: no topic opened (call open first)"));
  EXPECT_TRUE(Logged("dispatch Open: unknown message type: Open"));
  // Nothing but the one topic file (and SQLite's companions) was made.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // Skips what the test itself put there. The walk starts at root_, one level above base_, so a
    // file written beside the base directory would be caught too.
    if (e.is_directory() || e.path().parent_path().filename() == std::string(kUnopenable) + ".db" ||
        e.path() == not_ours) {
      continue;
    }
    // The database and SQLite's "-wal" and "-shm" files all begin with the topic id, so the prefix
    // covers them together.
    EXPECT_EQ(e.path().filename().string().rfind(kTopic, 0), 0u) << e.path();
  }
}

// The frame limit is the message's size: exactly the limit is served, one
// byte more closes the connection with 1009 and gets no reply.
TEST_F(ServerFixture, MessageLimit) {
  StartServer();
  struct Case {
    size_t size;
    bool served;
  } cases[] = {{kMaxMessageBytes, true}, {kMaxMessageBytes + 1, false}, {40000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Each size gets a new connection, since a refused message ends the one it came on.
    auto ws = Dial();
    ASSERT_TRUE(ws);
    // The text {"type":" is 9 characters long, so position 9 means the reply's type is "opened".
    // The rest is not compared because it varies: once the first case has stored its turn, the
    // later opens also carry an indexed count.
    ASSERT_EQ(Ask(*ws, fmt::format(R"j({{"type":"open","id":"o","topic_id":"{}"}})j", kTopic)).find("opened"), 9u);
    std::string frame = IndexFrame("big", "s", 0, "");
    // "user_text":" is 13 characters long, so head ends just after the value's opening quote and
    // tail begins with its closing quote.
    const std::string head = frame.substr(0, frame.find(R"j("user_text":"")j") + 13);
    const std::string tail = frame.substr(head.size());
    // The letter a needs no JSON escape, so each one adds exactly one byte and the frame comes out
    // at c.size. An escaped filler would overshoot the limit being tested.
    frame = head + std::string(c.size - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(frame.size(), c.size);
    const std::string got = Ask(*ws, frame);
    if (c.served) {
      EXPECT_EQ(got, R"j({"type":"indexed","id":"big","ok":true})j");
      continue;
    }
    EXPECT_EQ(got, "");
    ASSERT_TRUE(ws->PeerClose().has_value());
    EXPECT_EQ(ws->PeerClose()->code, netkit::CloseCode::kMessageTooBig);
    // Waits for the count to fall, since the server may still be cleaning up when the client sees
    // the close. The count covers the served connection of the first case too, which ended with
    // its loop pass.
    EXPECT_TRUE(Eventually([&] { return server_->OpenConns() == 0; }));
  }
}

// A connection that sends no message within the ping time-out is dropped;
// websocket pings do not count as messages, "ping" frames do.
TEST_F(ServerFixture, ReadTimeout) {
  // The loop below runs for 1200 ms, three times this limit, and pauses 100 ms between messages. A
  // silent connection thus has ample time to expire, while frame_pings stays well inside the
  // limit.
  StartServer(400ms);
  auto silent = Dial();
  auto control_pings = Dial();
  auto frame_pings = Dial();
  ASSERT_TRUE(silent && control_pings && frame_pings);
  // Makes sure all three were counted first, so that the later fall to 1 means two were dropped
  // and not that two were never admitted.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConns() == 3; }));

  const auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    (void)control_pings->Ping(kit::Context());
    EXPECT_EQ(Ask(*frame_pings, R"j({"type":"ping"})j"), R"j({"type":"pong"})j");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConns() == 1; }));
  // These reads have no deadline. They return because the connections are already gone; on a live
  // silent connection they would block.
  EXPECT_FALSE(silent->Read(kit::Context()));
  EXPECT_FALSE(control_pings->Read(kit::Context()));
  // Dropped, not closed: no close frame was sent.
  EXPECT_FALSE(silent->PeerClose().has_value());
  // A count of 1 does not say which connection is left; this reply shows it is the one that sent
  // frames.
  EXPECT_EQ(Ask(*frame_pings, R"j({"type":"ping"})j"), R"j({"type":"pong"})j");
  EXPECT_TRUE(LoggedPrefix("ws read: "));
}

TEST_F(ServerFixture, HealthCountsConnections) {
  StartServer();
  const std::string raw = Health();
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_NE(raw.find("Content-Type: application/json"), std::string::npos);
  // Nothing about the user: any local account may ask.
  EXPECT_EQ(BodyOf(raw), R"j({"ok":true,"open_conns":0,"version":"mnemor/1"})j" "\n");
  // Looks through the raw answer, so the headers are covered as well as the body.
  EXPECT_EQ(raw.find(base_.string()), std::string::npos);
  // Any method and query.
  EXPECT_EQ(StatusOf(Health("POST", "/health?x=1")), 200);
  // The path is matched whole: a query may follow "/health", but a longer path that starts with it
  // is another target.
  EXPECT_EQ(StatusOf(Health("GET", "/healthz")), 404);

  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  // Dial returns when the client has its handshake answer, which may be before the server's count
  // has changed.
  EXPECT_TRUE(Eventually([&] { return HealthConns() == 2; }));
  a->Close();
  b->Close();
  EXPECT_TRUE(Eventually([&] { return HealthConns() == 0; }));
}

// Silent connections beyond the cap neither stop /health nor keep pelmo
// out: the longest-silent one makes room for each newcomer.
TEST_F(ServerFixture, SilentFloodLeavesRoomForHealthAndClients) {
  StartServer(0ms, 8);
  std::vector<std::unique_ptr<RawClient>> flood;
  // The clients are kept in the vector because destroying one could end its connection, and the
  // flood would then not press on the cap of 8.
  for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<RawClient>(port_));
  EXPECT_EQ(StatusOf(Health()), 200);
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // The second wave comes after the websocket is up. With 60 newcomers and a cap of 8, the
  // websocket would be pushed out if it were treated like the silent connections.
  for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<RawClient>(port_));
  EXPECT_EQ(Ask(*ws, R"j({"type":"ping"})j"), R"j({"type":"pong"})j");
  EXPECT_EQ(StatusOf(Health()), 200);
}

// Who may open a websocket: a raw upgrade with the given Host, Origin and
// credentials. Every refusal comes before the handshake, as an HTTP status:
// a refused client never holds a websocket, not even for a close frame.
TEST_F(ServerFixture, HandshakeGuard) {
  StartServer();
  const std::string self = fmt::format("127.0.0.1:{}", port_);
  const std::string bearer = std::string("Bearer ") + kToken;
  // Each refused row has one thing wrong. The 403 rows carry the right token, and the 401 rows
  // have the right Host and no Origin, so the status shows which check refused. Keep this when
  // adding rows.
  struct Case {
    std::string host;
    std::string origin;  // "" for none
    std::string auth;    // Authorization value, "" for none
    int status;
    const char* fault;
  } cases[] = {
      {self, "", bearer, 101, "pelmo sends no Origin"},
      {self, "http://" + self, bearer, 101, "a page of the daemon's own origin"},
      {fmt::format("LOCALHOST:{}", port_), fmt::format("http://localhost:{}", port_), bearer, 101,
       "hosts compare without regard to case"},
      {self, "", std::string("bearer ") + kToken, 101, "the scheme compares without regard to case"},
      {self, "http://evil.example", bearer, 403, "a foreign site's page"},
      {fmt::format("evil.example:{}", port_), "", bearer, 403, "DNS rebinding: a foreign name for our address"},
      {fmt::format("evil.example:{}", port_), fmt::format("http://evil.example:{}", port_), bearer, 403,
       "rebinding with a matching Origin"},
      {self, "http://localhost:3000", bearer, 403, "another site on a loopback port is still another site"},
      {self, "", "", 401, "another local account, which cannot read the pid file"},
      {self, "", "Bearer " + std::string(64, '0'), 401, "a guessed token"},
      {self, "", bearer.substr(0, bearer.size() - 1), 401, "a token cut short"},
      {self, "", bearer + "0", 401, "a token with more after it"},
      {self, "", std::string("Basic ") + kToken, 401, "another scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    // Written by hand so that Host, Origin and Authorization can each be set freely or left out.
    std::string req = fmt::format(
        "GET /ws HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
        c.host);
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    if (!c.auth.empty()) req += "Authorization: " + c.auth + "\r\n";
    req += "\r\n";
    raw.Send(req);
    if (c.status == 101) {
      // Stops at the blank line that ends the headers, since an accepted connection stays open and
      // reading until close would not return.
      const std::string head = raw.ReadUntil("\r\n\r\n");
      EXPECT_EQ(StatusOf(head), c.status) << head;
      // A masked client text frame holding {"type":"ping"}.
      const std::string payload = R"j({"type":"ping"})j";
      // 0x81 marks a final text frame. The next byte is the mask bit, required from a client, with
      // the length: the payload is 15 bytes, so 0x80 | 15 = 0x8f. Lengths above 125 need a longer
      // header, so a bigger payload would not fit this form. The four bytes after it are the
      // masking key.
      std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
      frame += payload;
      raw.Send(frame);
      // A server's frames are not masked, so the JSON can be found as it is among the raw bytes.
      EXPECT_NE(raw.ReadUntil(R"j({"type":"pong"})j").find(R"j({"type":"pong"})j"), std::string::npos);
    } else {
      const std::string all = raw.ReadUntilClose();
      EXPECT_EQ(StatusOf(all), c.status) << all;
      EXPECT_EQ(all.find("Upgrade: websocket"), std::string::npos) << all;
    }
    raw.Close();
    // Waits until this client is gone before the next row, so a connection that was never released
    // shows up under the row that caused it.
    EXPECT_TRUE(Eventually([&] { return server_->OpenConns() == 0; }));
  }
  EXPECT_EQ(server_->OpenConns(), 0);
  EXPECT_TRUE(LoggedPrefix("ws accept: request Origin \"http://localhost:3000\" is not authorized"));
  // Compared by prefix because the client's port, different for each connection, follows the
  // address.
  EXPECT_TRUE(LoggedPrefix("ws accept: no token from 127.0.0.1:"));
  EXPECT_TRUE(LoggedPrefix("ws accept: wrong token from 127.0.0.1:"));
  // The secret never reaches the log.
  std::lock_guard<std::mutex> lock(log_mu_);
  // The lock is held to the end of the test, and LoggedPrefix takes the same mutex, which is not
  // recursive. Calls to it must therefore stay above the lock.
  for (const auto& l : log_) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// Two connections on one topic each own a store of it; both write and both
// see everything.
TEST_F(ServerFixture, TwoConnectionsShareATopic) {
  StartServer();
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  const std::string open = fmt::format(R"j({{"type":"open","id":"o","topic_id":"{}"}})j", kTopic);
  ASSERT_NE(Ask(*a, open).find("opened"), std::string::npos);
  ASSERT_NE(Ask(*b, open).find("opened"), std::string::npos);

  // The two threads use separate sockets and separate sessions, so turn numbers 0 to 19 never
  // conflict. What they do contend for is the write lock of one database file: the store waits and
  // retries when it is busy, so every reply must still be a success.
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(*a, IndexFrame("x", "sa", i, "alpha shared")), R"j({"type":"indexed","id":"x","ok":true})j");
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(*b, IndexFrame("y", "sb", i, "beta shared")), R"j({"type":"indexed","id":"y","ok":true})j");
  });
  // Both writers must have finished before the searches, or the totals would depend on timing.
  ta.join();
  tb.join();
  const json ra = json::parse(Ask(*a, SearchFrame("q", "shared")));
  const json rb = json::parse(Ask(*b, SearchFrame("q", "alpha")));
  // 20 turns from each session contain "shared", giving 40. The total counts all matches, though a
  // page holds only 5 by default.
  EXPECT_EQ(ra["result"]["total"], 40);
  // Connection b wrote only "beta" turns, so these 20 can only have come from a.
  EXPECT_EQ(rb["result"]["total"], 20);
}

// Shutdown closes live websockets (their stores with them) instead of
// waiting for their clients, and Serve then returns.
TEST_F(ServerFixture, ShutdownEndsConnections) {
  StartServer();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  ASSERT_NE(Ask(*ws, fmt::format(R"j({{"type":"open","id":"o","topic_id":"{}"}})j", kTopic)).find("opened"),
            std::string::npos);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), 60s);
  // Success within the deadline is the point: the client is still connected and does nothing to
  // help.
  EXPECT_TRUE(server_->Shutdown(ctx));
  cancel();
  // Returns only if Serve does. It also leaves serving_ unjoinable, so the StopServer call in
  // TearDown skips its own join.
  serving_.join();
  EXPECT_EQ(server_->OpenConns(), 0);
  EXPECT_FALSE(ws->Read(kit::Context()));
  ASSERT_TRUE(ws->PeerClose().has_value());
  EXPECT_EQ(ws->PeerClose()->code, netkit::CloseCode::kGoingAway);
}

TEST(ServerNew, Refusals) {
  // Default options have no base directory, and New reports that before anything else is set up.
  EXPECT_EQ(Server::New({}).error().Text(), "BaseDir required");

  // The loader's failure has to come out of New itself, so a damaged dictionary is known at
  // start-up and not at the first indexed turn.
  Tokenizer broken([]() -> errs::Result<const Segmenter*> { return errs::Fail("dictionary damaged"); });
  ServerOptions opts;
  opts.base_dir = "/nonexistent";
  opts.tokenizer = &broken;
  auto s = Server::New(opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tokenizer init: dictionary damaged");

  opts.tokenizer = nullptr;
  // New succeeds although nothing here creates the base directory, and a null tokenizer is
  // accepted.
  auto ok = Server::New(opts);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Serve().error().Text(), "Listen() not called");
}

}  // namespace
}  // namespace pelmo::mnemor
