/*
 * Drives the child-process MCP client through its public interface, mostly against a scripted
 * Python server whose mode decides how it behaves or fails. Tests build a client from a Fake, make
 * tool calls and judge them by result or exact error text. Two files written by the server, its
 * received lines and its process ids, show what happened on the other side. Covered are handshake,
 * restart, limits, closing, lazy start with cached tools and secrecy of the environment; the last
 * two tests talk to real servers.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/tool_cache.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The two paths below are built from this one during static initialisation, which follows the
// order of definition within a source file, so it has to stay first.
const std::string kSrc = PELMO_TEST_SOURCE_DIR;
const std::string kFake = kSrc + "/testdata/fake_server.py";
const std::string kPeers = kSrc + "/../../tests/peers/node_modules";

kit::Context Bg() { return kit::Context::Background(); }

// Splits at newlines and drops them; a last line without a newline is still returned, and an empty
// file gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testkit::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads whitespace-separated numbers up to the end or the first thing that is not one. The lazy
// test relies on getting an empty list while no server has written its pid yet.
std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> out;
  std::istringstream in(testkit::ReadFile(path));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// A scripted server in one of its modes, its received lines logged to a file.
struct Fake {
  // Declared in each test before the client that uses it, a Fake is destroyed after that client,
  // so the server is stopped while its log directory still exists.
  testkit::TempDir dir{"mcpfake"};
  ServerSpec spec;
  ClientOptions opts;
  explicit Fake(const std::string& mode, std::string name = "fake") {
    spec.name = std::move(name);
    spec.command = "/usr/bin/python3";
    spec.args = {kFake, mode};
    // The server learns only through these two variables where to write. A test that needs more
    // adds to this map instead of replacing it, or Log() and ServerPids() would have nothing to
    // read.
    spec.env = {{"FAKE_LOG", dir / "log"}, {"FAKE_PIDS", dir / "pids"}};
    // Applies to initialize and to the tool listing separately, not to both together.
    opts.handshake_timeout = 20s;
    opts.close_grace = 2s;
  }
  std::string Log() const { return dir / "log"; }
  std::vector<pid_t> ServerPids() const { return Pids(dir / "pids"); }
};

// Joins the text of all blocks without a separator, so expected strings show adjoining blocks run
// together.
std::string Text(const CallResult& r) {
  std::string out;
  for (const auto& b : r.content) out += b.text;
  return out;
}

// Pins the start-up exchange byte for byte, then runs a table of calls through one client:
// results, tool failures and errors.
TEST(StdioClient, HandshakeToolsAndCalls) {
  Fake f("normal");
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  auto& client = **c;
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.ServerName(), "fake");
  EXPECT_EQ(client.ServerVersion(), "fake/1.0");
  EXPECT_EQ(Names(client.Tools()),
            (std::vector<std::string>{"echo", "crash", "slow", "ask", "garbage", "stringid", "env", "resources", "fail"}));
  EXPECT_EQ(client.Tools()[0].input_schema, R"({"type":"object"})");

  // The handshake on the wire: key order, id 1, our protocol version, then
  // the initialized notification and the listing.
  auto lines = Lines(f.Log());
  // An ASSERT, because the lines below are indexed without a further check.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"pelmo","version":"0.1"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The notification before it carries no id, so the second request, the listing, gets id 2.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");

  struct Case {
    const char* tool;
    const char* args;
    std::string want_text;  // of the result; empty when an error is expected
    bool is_error;
    std::string want_err;
  } cases[] = {
      {"echo", R"({"message":"hi there"})", "echo: hi there", false, ""},
      {"echo", "", "echo: ", false, ""},  // empty arguments go as {}
      {"fail", "{}", "it failed", true, ""},
      {"resources", "{}", "A bodyfile:///b.txt", false, ""},
      {"nosuch", "{}", "", false, "mcp[fake]: tools/call: unknown tool nosuch (code -32602)"},
      {"echo", "{broken", "", false, "mcp[fake]: tools/call: arguments: invalid JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool + std::string(" ") + tc.args);
    auto r = client.CallTool(Bg(), tc.tool, tc.args);
    if (!tc.want_err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.want_err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Text(*r), tc.want_text);
    EXPECT_EQ(r->is_error, tc.is_error);
  }
  // The broken arguments never reached the server.
  EXPECT_EQ(testkit::ReadFile(f.Log()).find("broken"), std::string::npos);
}

// All threads share one client and so one server process, since EnsureConnected hands out the
// running one. Every message is unique, for example "3-7" for thread 3 and round 7, so an answer
// delivered to the wrong caller fails the comparison with "echo: 3-7".
TEST(StdioClient, ConcurrentCallsAreMatchedById) {
  Fake f("normal");
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        std::string msg = std::to_string(i) + "-" + std::to_string(j);
        auto r = (*c)->CallTool(Bg(), "echo", json{{"message", msg}}.dump());
        // Counted rather than asserted in the threads; 8 threads with 20 rounds each must give
        // 160.
        if (r && Text(*r) == "echo: " + msg) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

// Follows a crash through both halves of the client: Call turns the closed connection into an
// error with the exit code, and the next EnsureConnected finds the process gone and runs the whole
// start-up again.
TEST(StdioClient, ServerThatDiesMidCallEndsTheCallAtOnceAndIsStartedAgain) {
  Fake f("normal");
  f.spec.timeout_seconds = 100;  // far beyond the wait below: the exit must end it
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  // Start returns only after the handshake, so the server has had its chance to record its pid by
  // now.
  const pid_t first = f.ServerPids().at(0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->CallTool(Bg(), "crash", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mcp[fake]: tools/call: server exited (exit code 3)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  // Polled because Call may report the closed connection before Gone() turns true. Waiting here
  // also settles what follows: EnsureConnected starts a new server only once the old one counts as
  // gone.
  EXPECT_TRUE(testkit::Eventually([&] { return !(*c)->Connected(); }));

  // The next call starts the server again, once, and goes through.
  auto again = (*c)->CallTool(Bg(), "echo", R"({"message":"back"})");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Text(*again), "echo: back");
  // Looks at the first entry, so it expects a restarted server to replace the contents of the pid
  // file, not to append to them.
  EXPECT_NE(f.ServerPids().at(0), first);
  EXPECT_TRUE(testkit::GoneOrZombie(first));
  EXPECT_EQ((*c)->ServerVersion(), "fake/1.0");
}

// The 15 s bound lies under the 20 s handshake limit, so passing it shows that the exit ended the
// wait and not the timeout.
TEST(StdioClient, ServerThatExitsAtStartFailsTheHandshakeAtOnce) {
  Fake f("exit_at_once");
  auto t0 = std::chrono::steady_clock::now();
  auto c = Start(Bg(), f.spec, f.opts);  // the handshake limit is 20 s
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "mcp[fake]: initialize: server exited (exit code 7)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// Runs each way a start-up can fail through Start, and the initialize failures through a lazy
// client too. FailConnect handles them all: it marks the client closed, drops the process and
// stops it without grace.
TEST(StdioClient, HandshakeFailuresCloseTheClientAndEndTheProcess) {
  // Only the silent servers wait for the limit; the others answer, and a
  // loaded machine may take seconds to start the fake server's interpreter.
  struct Case {
    const char* mode;
    std::chrono::milliseconds limit;
    std::string want;
  } cases[] = {
      {"noinit", 1500ms, "mcp[fake]: initialize: context deadline exceeded"},
      {"stderr_only", 1500ms, "mcp[fake]: initialize: context deadline exceeded"},  // a flood on stderr blocks nothing
      {"initerror", 60s, "mcp[fake]: initialize: no thanks (code -32000)"},
      {"listfail", 60s, "mcp[fake]: tools/list: cannot list (code -32603)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    Fake f(tc.mode);
    // Long enough even in the silent modes for the server to write its pid, which is asserted
    // below; short enough that waiting it out costs little.
    f.opts.handshake_timeout = tc.limit;
    auto c = Start(Bg(), f.spec, f.opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
    auto pids = f.ServerPids();
    ASSERT_FALSE(pids.empty());
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(pids[0]); }));

    // A lazy client whose handshake fails is closed for good (a failed
    // listing keeps the cached list instead: see the lazy test).
    if (std::string(tc.mode) == "listfail") continue;
    // The one cached tool makes no difference here: a cached list excuses only a failed listing,
    // never a failed initialize.
    auto lazy = NewLazy(f.spec, "", {{"echo", "", ""}}, f.opts);
    auto first = lazy->CallTool(Bg(), "echo", "{}");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), tc.want);
    // Must not start another server. FailConnect has set closed_, so EnsureConnected returns
    // kClientClosed before it spawns anything, and the handshake's error text is not repeated.
    auto later = lazy->CallTool(Bg(), "echo", "{}");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Text(), "mcp client closed");
    EXPECT_TRUE(errs::Is(later.error(), kClientClosed));
  }
}

// Lines that are no JSON must neither end a call nor be answered. The client sets answer_bad_lines
// to false, which is why the server's log is searched for a "parse error" reply at the end of the
// first half.
TEST(StdioClient, GarbageAndHugeLinesOnStdoutAreSkipped) {
  Fake f("normal");
  // The server's 3 MiB line of no JSON is within the bound: skipped like the
  // rest of its garbage (a line past the bound breaks the server: below).
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->CallTool(Bg(), "garbage", "{}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Text(*r), "after garbage");
  auto next = (*c)->CallTool(Bg(), "echo", R"({"message":"still here"})");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(Text(*next), "echo: still here");
  // Nothing was written back to the server about its garbage.
  for (const auto& line : Lines(f.Log())) EXPECT_EQ(line.find("parse error"), std::string::npos) << line;

  // A server that prints a log line before every answer still works.
  Fake noisy("garbage_always");
  auto c2 = Start(Bg(), noisy.spec, noisy.opts);
  ASSERT_TRUE(c2) << c2.error().Text();
  auto r2 = (*c2)->CallTool(Bg(), "echo", R"({"message":"x"})");
  ASSERT_TRUE(r2) << r2.error().Text();
}

// A line over the bound ends the process but not the client: Call stops the server without grace
// and leaves closed_ unset, so the next call may start a new one.
TEST(StdioClient, LinePastTheBoundFailsTheCallAtOnceLikeACrash) {
  Fake f("normal");
  // 1 << 20 is 1048576 bytes, a whole number of MiB, so the error reads "1 MiB"; a bound of 1500
  // would read "1500 bytes".
  f.opts.max_line_bytes = 1 << 20;  // the server's line goes on for 100 MiB
  f.spec.timeout_seconds = 100;     // far beyond the wait below: the bound must end it
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  const pid_t first = f.ServerPids().at(0);
  auto t0 = std::chrono::steady_clock::now();
  // This tool is missing from the list checked in the handshake test. The call works all the same,
  // as the client sends on names it does not know.
  auto r = (*c)->CallTool(Bg(), "flood", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mcp[fake]: server sent a line over 1 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  // The server is ended, not left blocked on the rest of its line.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(first); }));
  EXPECT_FALSE((*c)->Connected());

  // The next call starts the server again and goes through.
  auto again = (*c)->CallTool(Bg(), "echo", R"({"message":"back"})");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Text(*again), "echo: back");
  // Takes the newest entry, which is the restarted server whether the pid file is replaced or
  // extended.
  EXPECT_NE(f.ServerPids().back(), first);
}

// The tool makes the server send requests of its own and returns the answers it got as a JSON
// array. The ping gets an empty object from the installed handler, and the unknown method gets the
// router's -32601. Each id must come back as it was sent, the string as a string and the number as
// a number.
TEST(StdioClient, ServerRequestsAreAnswered) {
  Fake f("normal");
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->CallTool(Bg(), "ask", "{}");
  ASSERT_TRUE(r) << r.error().Text();
  auto answers = json::parse(Text(*r));
  // Compared as parsed JSON, so the order of keys does not matter here, unlike in the handshake
  // test.
  EXPECT_EQ(answers[0], json::parse(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})"));
  EXPECT_EQ(answers[1], json::parse(R"({"jsonrpc":"2.0","id":77,"error":{"code":-32601,
                                        "message":"method not found: sampling/createMessage"}})"));
}

// Two ways a waiting call ends without an answer, told apart by the text: the server's own time
// limit gives "deadline exceeded", the caller's cancellation gives "canceled".
TEST(StdioClient, TimeLimitsOfCalls) {
  Fake f("normal");
  f.spec.timeout_seconds = 1;
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  // A string id is never matched: the call ends at its limit.
  auto r = (*c)->CallTool(Bg(), "stringid", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mcp[fake]: tools/call: context deadline exceeded");
  // The caller's own cancellation ends a call too.
  auto [ctx, cancel] = kit::WithCancel(Bg());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  Fake g("normal");
  g.spec.timeout_seconds = 100;
  // Starts under Bg(), not ctx, so a cancellation that fires during this start-up cannot break the
  // handshake. The call below then begins with a cancelled context and has to end with the same
  // text.
  auto c2 = Start(Bg(), g.spec, g.opts);
  ASSERT_TRUE(c2) << c2.error().Text();
  // Both the 60 s the tool takes and the 100 s limit are far away, so only the cancellation can
  // end this call soon.
  auto slow = (*c2)->CallTool(ctx, "slow", R"({"seconds":60})");
  canceller.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "mcp[fake]: tools/call: context canceled");
}

// Close sets closed_ before it stops the process. The waiting call fails because its server goes
// away, but Call checks closed_ again first and so reports the closed client rather than an exited
// server.
TEST(StdioClient, CloseEndsWaitingCallsAndTheWholeProcessGroup) {
  Fake f("grandchild");
  f.opts.close_grace = 500ms;
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  auto pids = f.ServerPids();
  // In this mode two pids are recorded, the server and a process it started; both must be gone
  // after Close.
  ASSERT_EQ(pids.size(), 2u);
  // Written by the caller thread and read here only after the join, so it needs no lock.
  std::optional<errs::Result<CallResult>> slow;
  std::thread caller([&] { slow = (*c)->CallTool(Bg(), "slow", R"({"seconds":60})"); });
  // Waits until the request shows up in the server's log. A Close before that could meet a call
  // that had not been sent yet and would not test the waiting case.
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::ReadFile(f.Log()).find("slow") != std::string::npos; }));
  (*c)->Close();
  caller.join();
  ASSERT_TRUE(slow.has_value());
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().Text(), "mcp client closed");
  for (pid_t p : pids) EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(p); })) << p;
  auto later = (*c)->CallTool(Bg(), "echo", "{}");
  ASSERT_FALSE(later);
  EXPECT_TRUE(errs::Is(later.error(), kClientClosed));
  EXPECT_FALSE((*c)->Connected());
  (*c)->Close();  // idempotent
}

// No Close here: the destructor has to do it. The result holds the only reference to the client,
// so leaving the inner scope destroys it, while the pid and the Fake live on for the check.
TEST(StdioClient, DestroyingTheClientEndsTheServer) {
  Fake f("normal");
  f.opts.close_grace = 500ms;
  pid_t pid;
  {
    auto c = Start(Bg(), f.spec, f.opts);
    ASSERT_TRUE(c) << c.error().Text();
    pid = f.ServerPids().at(0);
  }
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(pid); }));
}

// Three start-ups of a lazy client that already holds cached tools. Names alone decide whether the
// cache is rewritten; the list in memory is replaced whenever the listing succeeds.
TEST(StdioClient, LazyClientStartsOnFirstCallAndUpdatesTheCacheOnlyWhenNamesChange) {
  testkit::TempDir cache("mcpcache");
  // Cached names differ from the listed ones: the cache is rewritten.
  {
    Fake f("normal");
    f.spec.env["FAKE_TOOLS"] = "echo,fail";
    // Both lists have two entries, so the sizes say nothing. The difference is found by name: the
    // listed "fail" is not among the cached "echo" and "gone", and the cache is saved.
    std::vector<Tool> cached = {{"echo", "old", ""}, {"gone", "", ""}};
    auto lazy = NewLazy(f.spec, cache.path(), cached, f.opts);
    EXPECT_EQ(lazy->Tools(), cached);
    EXPECT_EQ(lazy->ServerVersion(), "");
    EXPECT_FALSE(lazy->Connected());
    // That nothing happens cannot be polled for, so the test gives a wrongly eager start a little
    // time to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.ServerPids().empty()) << "started before the first call";
    auto r = lazy->CallTool(Bg(), "echo", R"({"message":"lazy"})");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Text(*r), "echo: lazy");
    EXPECT_EQ(lazy->ServerVersion(), "fake/1.0");
    EXPECT_EQ(Names(lazy->Tools()), (std::vector<std::string>{"echo", "fail"}));
    auto saved = LoadCachedTools(cache.path(), f.spec);
    ASSERT_TRUE(saved);
    EXPECT_EQ(Names(*saved), (std::vector<std::string>{"echo", "fail"}));
  }
  // Same names, other descriptions: the cache file stays as it was.
  {
    Fake f("normal");
    f.spec.env["FAKE_TOOLS"] = "echo,fail";
    // In the reverse order of the listing on purpose. Each listed name is looked up anywhere in
    // the cached list, so order does not count as a change, and neither do the descriptions.
    std::vector<Tool> cached = {{"fail", "cached text", ""}, {"echo", "cached text", ""}};
    // Puts the file in place under this spec first, so that the comparison below would notice any
    // rewrite.
    ASSERT_TRUE(SaveCachedTools(cache.path(), cached, f.spec));
    const std::string before = testkit::ReadFile(CacheFilePath(cache.path(), f.spec));
    auto lazy = NewLazy(f.spec, cache.path(), cached, f.opts);
    ASSERT_TRUE(lazy->CallTool(Bg(), "echo", "{}"));
    EXPECT_EQ(testkit::ReadFile(CacheFilePath(cache.path(), f.spec)), before);
    EXPECT_EQ(lazy->Tools()[0].description, "tool echo");  // the listed list replaces the cached one
  }
  // A failed listing keeps the cached tools and the call goes on.
  {
    Fake f("listfail");
    std::vector<Tool> cached = {{"echo", "", ""}};
    // With Start the same server fails for good, as that client holds no tools to fall back on.
    // Here the cached list is not empty, so EnsureConnected keeps it and still marks the client
    // connected.
    auto lazy = NewLazy(f.spec, cache.path(), cached, f.opts);
    auto r = lazy->CallTool(Bg(), "echo", R"({"message":"m"})");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(lazy->Tools(), cached);
  }
}

// A failed spawn returns before the client has stored a process or closed itself. The second round
// must therefore report the start error again and not "mcp client closed".
TEST(StdioClient, ProgramThatCannotStartLeavesTheClientIdleForTheNextTry) {
  ServerSpec spec;
  spec.name = "gone";
  spec.command = "/nonexistent/mcp-server";
  auto lazy = NewLazy(spec, "", {{"t", "", ""}});
  for (int i = 0; i < 2; ++i) {
    auto r = lazy->CallTool(Bg(), "t", "{}");
    ASSERT_FALSE(r);
    // Only the beginning is fixed, by searching at position 0; the cause after it comes from the
    // attempt to start the program.
    EXPECT_EQ(r.error().Text().rfind("mcp[gone]: start /nonexistent/mcp-server: ", 0), 0u) << r.error().Text();
  }
  ServerSpec empty;
  empty.name = "e";
  // Start refuses an empty command itself, before anything is spawned.
  auto c = Start(Bg(), empty);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "mcp[e]: command required");
}

// Sends a recognisable value through start, call, crash, restart, close, failed handshake and
// failed spawn, then searches the log file and the collected error texts for it.
TEST(StdioClient, EnvironmentReachesTheChildButNeverALogRecordOrError) {
  testkit::TempDir logdir("mcplog");
  // Debug level is needed to catch the start and close records, which are logged below Info.
  ASSERT_TRUE(log::Init(log::Level::kDebug, logdir / "log.jsonl", false, false));
  const std::string secret = "s3cr3t-token-value-42";
  Fake f("normal");
  f.spec.env["MCP_SECRET_TOKEN"] = secret;
  // The stdio client does not use headers; the value is set so that a text printing the whole spec
  // would be caught as well.
  f.spec.headers["Authorization"] = "Bearer " + secret;
  std::vector<std::string> texts;
  auto c = Start(Bg(), f.spec, f.opts);
  ASSERT_TRUE(c) << c.error().Text();
  auto r = (*c)->CallTool(Bg(), "env", R"({"name":"MCP_SECRET_TOKEN"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Text(*r), secret);  // the variable was set in the child
  // Failures and a restart, each of which may log or report.
  for (const char* tool : {"crash", "nosuch", "echo"}) {
    // "crash" ends the server, so a later call in this loop has to start it again, which produces
    // the restart record looked for below.
    auto x = (*c)->CallTool(Bg(), tool, "{}");
    if (!x) texts.push_back(x.error().Text());
  }
  (*c)->Close();
  Fake g("initerror");
  g.spec.env["MCP_SECRET_TOKEN"] = secret;
  auto bad = Start(Bg(), g.spec, g.opts);
  ASSERT_FALSE(bad);
  texts.push_back(bad.error().Text());
  // Copied from the first spec, so it carries the secret in both env and headers into the failing
  // spawn.
  ServerSpec missing = f.spec;
  missing.command = "/nonexistent/x";
  auto m = Start(Bg(), missing);
  ASSERT_FALSE(m);
  texts.push_back(m.error().Text());

  const std::string logged = testkit::ReadFile(logdir / "log.jsonl");
  // Without this check an empty log would pass the search for the secret.
  EXPECT_NE(logged.find("mcp.server_restart"), std::string::npos) << "the capture saw nothing";
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

// --- real servers ---

bool HavePeer(const std::string& bin) { return ::access(bin.c_str(), X_OK) == 0; }

// Checks the decoding of content kinds against an independent server: text, image, embedded
// resource and resource links.
TEST(StdioClientPeer, ServerEverything) {
  const std::string bin = kPeers + "/.bin/mcp-server-everything";
  if (!HavePeer(bin)) PELMO_MISSING_PEER() << "@modelcontextprotocol/server-everything is not installed";
  ServerSpec spec;
  spec.name = "everything";
  spec.command = bin;
  spec.args = {"stdio"};
  auto c = Start(Bg(), spec);
  ASSERT_TRUE(c) << c.error().Text();
  auto& client = **c;
  EXPECT_EQ(client.ServerVersion().rfind("mcp-servers/everything/", 0), 0u) << client.ServerVersion();
  auto names = Names(client.Tools());
  // Looks for the names it needs and not for the exact list, so further tools on the server do no
  // harm.
  for (const char* want : {"echo", "get-tiny-image", "get-resource-reference", "get-resource-links", "get-sum"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  auto echo = client.CallTool(Bg(), "echo", R"({"message":"hello everything"})");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(Text(*echo), "Echo: hello everything");
  EXPECT_FALSE(echo->is_error);

  auto img = client.CallTool(Bg(), "get-tiny-image", "{}");
  ASSERT_TRUE(img) << img.error().Text();
  bool saw_image = false;
  for (const auto& b : img->content) {
    if (b.type == "image") {
      saw_image = true;
      EXPECT_EQ(b.mime_type, "image/png");
      // The data stays base64 as received; the bound only shows that a real payload arrived.
      EXPECT_GT(b.data.size(), 100u);
    }
  }
  EXPECT_TRUE(saw_image);

  auto res = client.CallTool(Bg(), "get-resource-reference", R"({"resourceType":"Text","resourceId":2})");
  ASSERT_TRUE(res) << res.error().Text();
  bool saw_resource = false;
  for (const auto& b : res->content) {
    if (b.type == "resource") {
      saw_resource = true;
      EXPECT_FALSE(b.text.empty());
      EXPECT_FALSE(b.uri.empty());
    }
  }
  EXPECT_TRUE(saw_resource) << json::parse("[]").dump();

  auto links = client.CallTool(Bg(), "get-resource-links", R"({"count":2})");
  ASSERT_TRUE(links) << links.error().Text();
  int link_count = 0;
  for (const auto& b : links->content) {
    if (b.type == "resource_link") {
      ++link_count;
      // A link has no text of its own, so the decoder puts the uri there for callers that show
      // only text.
      EXPECT_EQ(b.text, b.uri);
      EXPECT_FALSE(b.uri.empty());
    }
  }
  EXPECT_EQ(link_count, 2);

  // A tool error of the server's own (bad arguments) is a result or a
  // JSON-RPC error, never a hang.
  auto bad = client.CallTool(Bg(), "get-sum", R"({"a":"x"})");
  if (bad) {
    EXPECT_TRUE(bad->is_error);
  } else {
    EXPECT_NE(bad.error().Text().find("mcp[everything]: tools/call: "), std::string::npos);
  }
  client.Close();
}

// The directory given as the argument is the one the server may read: a file inside comes back as
// text, a path outside is refused.
TEST(StdioClientPeer, ServerFilesystem) {
  const std::string bin = kPeers + "/.bin/mcp-server-filesystem";
  if (!HavePeer(bin)) PELMO_MISSING_PEER() << "@modelcontextprotocol/server-filesystem is not installed";
  testkit::TempDir root("mcpfs");
  ASSERT_TRUE(testkit::WriteFile(root / "note.txt", "line one\nline two\n"));
  ServerSpec spec;
  spec.name = "fs";
  spec.command = bin;
  spec.args = {root.path()};
  auto c = Start(Bg(), spec);
  ASSERT_TRUE(c) << c.error().Text();
  auto names = Names((*c)->Tools());
  ASSERT_NE(std::find(names.begin(), names.end(), "read_text_file"), names.end());
  // Built with dump() so that the path is quoted and escaped correctly whatever the temporary
  // directory is called.
  auto r = (*c)->CallTool(Bg(), "read_text_file", json{{"path", root / "note.txt"}}.dump());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->is_error);
  EXPECT_NE(Text(*r).find("line two"), std::string::npos) << Text(*r);
  // Outside the allowed directory: the server's refusal comes back as a tool error.
  auto denied = (*c)->CallTool(Bg(), "read_text_file", R"({"path":"/etc/hostname"})");
  // The refusal is a completed call with is_error set, not a failed Result, so the call has to
  // succeed before its text can be checked.
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_TRUE(denied->is_error);
  EXPECT_NE(Text(*denied).find("denied"), std::string::npos) << Text(*denied);
}

}  // namespace
}  // namespace pelmo::mcp
