#include "pkg/workloom/workloom.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/httpclient/client.h"
#include "pkg/httpclient/test_server.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::workloom {
namespace {

using httpclient::testing::TestConn;
using httpclient::testing::TestServer;

// A stand-in for the tool: records its argument vector (NUL-separated) and
// answers with a prepared output, error text and exit status.
class FakeTool {
 public:
  // The shell repeats printf's format for each argument, so an empty argument still leaves its own
  // NUL. ${WORKLOOM_TOKEN-unset} has no colon: a variable set to nothing gives an empty file, and
  // only a missing one gives "unset". The doubled braces are fmt's escape for a literal brace.
  FakeTool() : dir_("workloom-tool") {
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "printf '%s\\0' \"$@\" > '{0}/args'\n"
        "printf '%s' \"${{WORKLOOM_TOKEN-unset}}\" > '{0}/token'\n"
        "cat > '{0}/stdin'\n"
        "cat '{0}/out'\n"
        "cat '{0}/err' >&2\n"
        "exit $(cat '{0}/code')\n",
        dir_.path());
    testkit::WriteFile(dir_ / "tool", script);
    chmod((dir_ / "tool").c_str(), 0755);
    // The script reads out, err and code on each run, so they must exist even for a test that
    // prepares no answer.
    Answer("{}", "", 0);
  }
  // The files stay until the next Answer, so one prepared answer serves several calls.
  void Answer(const std::string& out, const std::string& err, int code) {
    testkit::WriteFile(dir_ / "out", out);
    testkit::WriteFile(dir_ / "err", err);
    testkit::WriteFile(dir_ / "code", std::to_string(code));
  }
  // The arguments after the common ones.
  std::vector<std::string> VerbArgs() const {
    // Cuts the record at its NULs: "--server", NUL, NUL, "query", NUL gives "--server", "" and
    // "query". The first two are what RunCLI puts before the verb and go to common_; the min keeps
    // a shorter vector from being read past its end.
    std::vector<std::string> all;
    const std::string raw = testkit::ReadFile(dir_ / "args");
    size_t at = 0;
    while (at < raw.size()) {
      const size_t end = raw.find('\0', at);
      all.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    common_.assign(all.begin(), all.begin() + std::min<size_t>(2, all.size()));
    return std::vector<std::string>(all.begin() + std::min<size_t>(2, all.size()), all.end());
  }
  // Gives what the latest VerbArgs call split off, not what the latest tool run received. Call
  // VerbArgs first, or this is empty or stale.
  const std::vector<std::string>& Common() const { return common_; }
  // What the tool read on its standard input.
  std::string Input() const { return testkit::ReadFile(dir_ / "stdin"); }
  // What the tool found in $WORKLOOM_TOKEN ("unset" when nothing was set).
  std::string Token() const { return testkit::ReadFile(dir_ / "token"); }
  // Builds the Client directly and not through New, so an empty server stays empty and does not
  // become kDefaultServer. The script only records the address, so nothing has to listen there.
  Client MakeClient(std::string token = "tok", std::string server = "http://127.0.0.1:1") const {
    return Client({.server = std::move(server), .token = std::move(token), .binary_path = dir_ / "tool"});
  }

 private:
  testkit::TempDir dir_;
  // Mutable because VerbArgs, a const method, fills it as a side effect.
  mutable std::vector<std::string> common_;
};

// The seven counters all differ, so two swapped keys would show in a comparison.
constexpr char kTaskJSON[] =
    R"({"id":12,"name":"n","status":"todo","parent_id":3,"extra":{"depends_on":"4,5"},"summary":"s",)"
    R"("stats":{"todo":1,"in_progress":2,"blocked":3,"done":4,"failed":5,"skipped":6,"cancelled":7,"total":28},)"
    R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:06.5+01:00"})";

using Args = std::vector<std::string>;
using Json = nlohmann::json;

// Texts a model writes reach the tool on its standard input, one JSON
// object; its command line, which every account reads, holds only the verb,
// ids, numbers and flags.
TEST(WorkloomClientTest, ArgumentVectorsAndInput) {
  FakeTool tool;
  // One answer serves the whole table: Create and Update must decode a task from it, while
  // SetStatus looks only at whether the run succeeded.
  tool.Answer(kTaskJSON, "", 0);
  Client c = tool.MakeClient();
  const auto ctx = kit::Context::Background();
  struct Case {
    const char* what;  // the fault the row would catch
    std::function<void()> call;
    Args want;
    Json input;  // what the tool reads on its standard input
  };
  // The lambdas hold references to c and ctx and run later, in the loop. ASSERT_TRUE inside one
  // returns from that lambda only, so after a failed call the comparisons below still run.
  const Case cases[] = {
      {"parent 0 and an empty table pass neither --parent nor extra",
       [&] { ASSERT_TRUE(c.Create(ctx, "name", 0, "", "", {})); },
       Args{"create", "--format", "json", "--fields-file=-"}, Json{{"name", "name"}}},
      {"every create field",
       [&] { ASSERT_TRUE(c.Create(ctx, "name", 7, "d", "todo", {{"purpose", "p"}})); },
       Args{"create", "--format", "json", "--parent", "7", "--fields-file=-"},
       Json{{"name", "name"}, {"description", "d"}, {"status", "todo"}, {"extra", {{"purpose", "p"}}}}},
      {"a dependency list keeps its commas; = in a value stays",
       [&] { ASSERT_TRUE(c.Create(ctx, "n", 0, "", "", {{"depends_on", "4,5,6"}, {"leader_context", "a=b, c"}})); },
       Args{"create", "--format", "json", "--fields-file=-"},
       Json{{"name", "n"}, {"extra", {{"depends_on", "4,5,6"}, {"leader_context", "a=b, c"}}}}},
      {"texts that look like options are only texts",
       [&] { ASSERT_TRUE(c.Create(ctx, "--delete-all", 0, "-rf /", "--x", {})); },
       Args{"create", "--format", "json", "--fields-file=-"},
       Json{{"name", "--delete-all"}, {"description", "-rf /"}, {"status", "--x"}}},
      {"update passes only the non-empty fields",
       [&] { ASSERT_TRUE(c.Update(ctx, 9, "nm", "", "", "sum", {})); },
       Args{"update", "9", "--format", "json", "--fields-file=-"}, Json{{"name", "nm"}, {"summary", "sum"}}},
      {"every update field",
       [&] { ASSERT_TRUE(c.Update(ctx, 9, "nm", "- d", "done", "- item", {{"purpose", "p, q"}})); },
       Args{"update", "9", "--format", "json", "--fields-file=-"},
       Json{{"name", "nm"}, {"description", "- d"}, {"status", "done"}, {"summary", "- item"},
            {"extra", {{"purpose", "p, q"}}}}},
      {"a summary larger than an argument may be (128 KiB) still reaches the tool",
       [&] { ASSERT_TRUE(c.Update(ctx, 9, "", "", "", std::string(200 << 10, 's'), {})); },
       Args{"update", "9", "--format", "json", "--fields-file=-"}, Json{{"summary", std::string(200 << 10, 's')}}},
      {"status with an empty note: exactly five arguments",
       [&] { ASSERT_TRUE(c.SetStatus(ctx, 9, "done", "")); },
       Args{"status", "9", "--format", "json", "--fields-file=-"}, Json{{"status", "done"}}},
      {"status with a note", [&] { ASSERT_TRUE(c.SetStatus(ctx, 9, "failed", "why, = so")); },
       Args{"status", "9", "--format", "json", "--fields-file=-"}, Json{{"status", "failed"}, {"note", "why, = so"}}},
      {"a model-written status word that looks like an option",
       [&] { ASSERT_TRUE(c.SetStatus(ctx, 9, "--purge", "")); },
       Args{"status", "9", "--format", "json", "--fields-file=-"}, Json{{"status", "--purge"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    tc.call();
    EXPECT_EQ(tool.VerbArgs(), tc.want);
    // With exceptions off, input that is not JSON parses to a discarded value, which equals none
    // of the expected objects: the row fails with its text shown and nothing is thrown. The shown
    // text is cut because one row sends 204800 bytes.
    EXPECT_EQ(Json::parse(tool.Input(), nullptr, false), tc.input) << tool.Input().substr(0, 300);
    EXPECT_EQ(tool.Common(), (Args{"--server", "http://127.0.0.1:1"})) << "the token is never an argument";
    EXPECT_EQ(tool.Token(), "tok");
  }

  // Query decodes a list, so the single-task answer used above would fail here. Zero numbers and
  // empty status lists add no options.
  tool.Answer("[]", "", 0);
  ASSERT_TRUE(c.Query(ctx, {}));
  EXPECT_EQ(tool.VerbArgs(), (Args{"query", "--format", "json"}));
  // A status list becomes one argument with its words joined by commas. The expected order is the
  // order in which Query adds its options, not a sorted one.
  ASSERT_TRUE(c.Query(ctx, {.node = 3, .depth = 2, .limit = 5, .status = {TaskStatus::kTodo, TaskStatus::kInProgress},
                       .exclude_status = {TaskStatus::kDone}}));
  EXPECT_EQ(tool.VerbArgs(), (Args{"query", "--format", "json", "--node", "3", "--depth", "2", "--limit", "5",
                                   "--status", "todo,in_progress", "--exclude-status", "done"}));
}

TEST(WorkloomClientTest, CommonArgumentsPassedEvenWhenEmptyAndGuarded) {
  FakeTool tool;
  tool.Answer("[]", "", 0);
  // An empty address must keep its place after --server; if it were dropped, the verb would stand
  // where the address belongs.
  Client empty = tool.MakeClient("", "");
  ASSERT_TRUE(empty.Query(kit::Context::Background(), {}));
  // Called only to refresh what Common() returns.
  tool.VerbArgs();
  EXPECT_EQ(tool.Common(), (Args{"--server", ""}));
  EXPECT_EQ(tool.Token(), "") << "an empty token still replaces one of our own environment";
  // A token with a leading dash would look like an option on the command line; in the environment
  // it needs no gluing to an option name and arrives unchanged.
  Client dash = tool.MakeClient("-tok", "http://127.0.0.1:1");
  ASSERT_TRUE(dash.Query(kit::Context::Background(), {}));
  // VerbArgs has to run before Common is copied. The two halves are then joined to compare the
  // whole vector, so a token at any position would fail the test.
  const Args verb = tool.VerbArgs();
  Args all = tool.Common();
  all.insert(all.end(), verb.begin(), verb.end());
  EXPECT_EQ(all, (Args{"--server", "http://127.0.0.1:1", "query", "--format", "json"}));
  EXPECT_EQ(tool.Token(), "-tok");
}

TEST(WorkloomClientTest, DecodesTasks) {
  FakeTool tool;
  // The second task leaves out parent_id and extra, to show that missing keys decode to 0 and an
  // empty table. The script ignores its arguments, so node = 3 does not affect the answer.
  tool.Answer(std::string("[") + kTaskJSON + R"(,{"id":13,"name":"m","status":"done"}])", "", 0);
  auto ts = tool.MakeClient().Query(kit::Context::Background(), {.node = 3});
  ASSERT_TRUE(ts) << ts.error().Text();
  ASSERT_EQ(ts->size(), 2u);
  const Task& t = (*ts)[0];
  EXPECT_EQ(t.id, 12);
  EXPECT_EQ(t.parent_id, 3);
  EXPECT_EQ(t.extra.at("depends_on"), "4,5");
  EXPECT_EQ(t.summary, "s");
  EXPECT_EQ(t.stats, (Stats{1, 2, 3, 4, 5, 6, 7, 28}));
  // 03:04:06.5 at +01:00 is 02:04:06.5 in UTC, so updated_at lies one hour less 1.5 seconds before
  // created_at. A decoder that dropped the offset would give plus 1.5 seconds.
  EXPECT_EQ(t.updated_at - t.created_at, std::chrono::milliseconds(500) - std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ((*ts)[1].parent_id, 0);
  EXPECT_TRUE((*ts)[1].extra.empty());
}

TEST(WorkloomClientTest, Failures) {
  FakeTool tool;
  Client c = tool.MakeClient();
  const auto ctx = kit::Context::Background();
  struct Case {
    const char* what;
    std::string out, err;
    int code;
    std::function<errs::Error()> call;
    std::string want;
  };
  const std::string long_out(300, 'x');
  // The rows with exit code 9 must fail before the tool is started: had it run, the error would
  // speak of exit status 9 and not match. In the raw output row, 300 bytes come back as 200 and
  // "...".
  const Case cases[] = {
      {"failure with stderr text", "", "  no such task\n", 3,
       [&] { return c.SetStatus(ctx, 4, "done", "").error(); }, "workloom CLI failed (exit status 3): no such task"},
      {"failure without stderr text", "", "", 2, [&] { return c.SetStatus(ctx, 4, "done", "").error(); },
       "workloom CLI failed: exit status 2"},
      {"create output that is not JSON", "oops", "", 0,
       [&] { return c.Create(ctx, "n", 0, "", "", {}).error(); }, "workloom.Create: parse JSON:"},
      {"update output of the wrong shape", R"({"id":"x"})", "", 0,
       [&] { return c.Update(ctx, 1, "n", "", "", "", {}).error(); }, "workloom.Update: parse JSON: key \"id\""},
      {"query raw output is cut to 200 bytes", long_out, "", 0,
       [&] { return c.Query(ctx, {}).error(); }, "(raw: " + std::string(200, 'x') + "...)"},
      {"blank name: nothing runs", "", "", 9, [&] { return c.Create(ctx, "  ", 0, "", "", {}).error(); },
       "workloom.Create: name required"},
      {"update id 0", "", "", 9, [&] { return c.Update(ctx, 0, "n", "", "", "", {}).error(); },
       "workloom.Update: id required"},
      {"status id 0", "", "", 9, [&] { return c.SetStatus(ctx, -1, "done", "").error(); },
       "workloom.SetStatus: id required"},
      {"detail id 0", "", "", 9, [&] { return c.Detail(ctx, 0).error(); }, "workloom.Detail: id required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    tool.Answer(tc.out, tc.err, tc.code);
    // The call after << runs only when the expectation fails, to show the text it got.
    EXPECT_NE(tc.call().Text().find(tc.want), std::string::npos) << tc.call().Text();
  }
  // The id is valid, so the call passes the id check and reaches RunCLI, where a path that does
  // not exist must give the usual opening words.
  Client missing({.server = "s", .token = "t", .binary_path = "/nonexistent/workloom"});
  auto e = missing.SetStatus(ctx, 1, "done", "");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("workloom CLI failed: ")) << e.error().Text();
}

TEST(WorkloomClientTest, Detail) {
  // The handler holds a reference to reply, so each assignment in the loop below sets what it
  // sends next. It is declared before the server so that it is destroyed after it.
  std::string reply;
  TestServer server([&](TestConn& c) {
    while (auto r = c.ReadRequest()) {
      c.Send(reply);
    }
  });
  // Content-Length is taken from the body, so the client knows where it ends; Connection: close
  // tells it not to reuse the connection for the next row.
  auto http_reply = [](int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
  };
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string want_err;  // empty: success
  };
  const std::string long_body(250, 'b');
  const Case cases[] = {
      {"ok envelope", 200, std::string(R"({"ok":true,"data":)") + kTaskJSON + "}", ""},
      {"server error", 200, R"({"ok":false,"error":"task 5 not found"})", "workloom.Detail: server error: task 5 not found"},
      {"bad envelope", 200, "nope", "workloom.Detail: parse envelope: "},
      {"bad task", 200, R"({"ok":true,"data":{"id":"five"}})", "workloom.Detail: parse task: "},
      {"other status, body cut", 401, long_body, "workloom.Detail: HTTP 401: " + std::string(200, 'b') + "..."},
  };
  // Detail strips trailing slashes before it adds its path. Without that, the suffix "///" would
  // ask for "////api/tasks/12/detail".
  for (const char* server_url : {"", "/", "///"}) {
    // No tool path is given because Detail does not run the tool, and with no HTTP client given
    // each call makes its own.
    Client c({.server = server.URL("") + server_url, .token = "secret"});
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.what) + " server suffix " + server_url);
      reply = http_reply(tc.status, tc.body);
      auto t = c.Detail(kit::Context::Background(), 12);
      if (tc.want_err.empty()) {
        ASSERT_TRUE(t) << t.error().Text();
        EXPECT_EQ(t->name, "n");
      } else {
        ASSERT_FALSE(t);
        // Only the start is compared, because parse errors go on with the parser's own wording and
        // the raw body.
        EXPECT_TRUE(t.error().Text().starts_with(tc.want_err)) << t.error().Text();
        EXPECT_EQ(t.error().Text().find("secret"), std::string::npos) << "the token never shows in an error";
      }
    }
  }
  // Holds the requests of all three suffixes, so one target check covers them. The emptiness check
  // keeps the loop from passing without having looked at a request.
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/tasks/12/detail");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer secret");
  }
}

TEST(WorkloomClientTest, NewRefusesPlainHttpOffThisMachine) {
  struct Case {
    const char* server;
    bool ok;
    const char* want_server;
  };
  const Case cases[] = {
      {"", true, kDefaultServer},
      {"  http://127.0.0.1:9/ ", true, "http://127.0.0.1:9/"},
      {"http://localhost:7734", true, "http://localhost:7734"},
      {"http://127.9.8.7", true, "http://127.9.8.7"},
      {"http://[::1]:7734", true, "http://[::1]:7734"},
      {"https://tree.example.com", true, "https://tree.example.com"},
      {"http://tree.example.com:7734", false, ""},
      {"http://127.0.0.1.example.com", false, ""},
      {"http://127.0.0.1@evil.example", false, ""},
      {"http://10.0.0.1", false, ""},
      {"ftp://127.0.0.1", false, ""},
      {"127.0.0.1:7734", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server);
    // The spaces around the token show that New trims it; the search for the bare token below also
    // covers an error that quoted it untrimmed.
    auto c = New(tc.server, " tok-secret ");
    EXPECT_EQ(c.has_value(), tc.ok);
    if (c) {
      EXPECT_EQ((*c)->options().server, tc.want_server);
      EXPECT_EQ((*c)->options().token, "tok-secret");
    } else {
      EXPECT_NE(c.error().Text().find("[leader].workloom_server"), std::string::npos);
      EXPECT_EQ(c.error().Text().find("tok-secret"), std::string::npos);
    }
  }
}

// Every request that carries the token to this machine asks who listens
// first; one to another host cannot, and is left to https.
TEST(WorkloomClientTest, RequestsToThisMachineCheckTheListener) {
  // The table asks only whether a check was attached; no request is sent. Https to a loopback
  // address gets the check too, and the host name is matched whatever its case.
  struct Case {
    const char* url;
    bool checked;
  } cases[] = {
      {"http://127.0.0.1:7734/api/tasks/1/detail", true},
      {"http://127.9.8.7:7734/api/tasks", true},
      {"http://localhost:7734/api/tasks", true},
      {"http://LOCALHOST:7734/api/tasks", true},
      {"http://[::1]:7734/api/tasks", true},
      {"https://127.0.0.1:7734/api/tasks", true},
      {"https://tree.example.com/api/tasks", false},
  };
  for (const auto& tc : cases) {
    httpclient::Request req;
    req.url = tc.url;
    GuardLoopbackPeer(req);
    EXPECT_EQ(static_cast<bool>(req.verify_peer), tc.checked) << tc.url;
  }
  // The check passes our own listener.
  TestServer own([](TestConn& c) {
    while (c.ReadRequest()) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  // Here the check really runs, as part of Do. The server lives in this process, so its listener
  // belongs to the same account, and status 200 shows that the request was let through.
  httpclient::Request req;
  req.url = own.URL("/api/tasks");
  GuardLoopbackPeer(req);
  auto resp = httpclient::Client().Do(kit::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
}

}  // namespace
}  // namespace pelmo::workloom
