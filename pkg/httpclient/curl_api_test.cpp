// libcurl is loaded by the first request rather than at start-up, and a
// libcurl that cannot be loaded fails requests, not the process. The load
// happens once per process, so each case runs in a child process started
// afresh (a death test in the "threadsafe" style re-executes the binary); the
// child prints what it saw and exits 0 only when every check held.
#include "pkg/httpclient/curl_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpclient/client.h"
#include "pkg/httpclient/test_server.h"

namespace pelmo::httpclient {
namespace {

bool Mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

bool CurlMapped() { return Mapped("libcurl"); }

// Several first requests at once; "" when each got the server's "ok".
std::string RequestFromThreads(const Client& client, const std::string& url) {
  std::vector<std::string> outcomes(4);
  {
    std::vector<std::thread> threads;
    for (auto& outcome : outcomes) {
      threads.emplace_back([&] {
        auto resp = client.Do(kit::Context::Background(), Request{.url = url});
        if (!resp) {
          outcome = "request failed: " + resp.error().Text();
        } else if (resp->status != 200 || resp->body != "ok") {
          outcome = "unexpected response";
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& outcome : outcomes) {
    if (!outcome.empty()) return outcome;
  }
  return {};
}

// Ends the child: _Exit skips the parent's test machinery and exit-time
// checks, which belong to the parent process.
[[noreturn]] void Report(const std::string& complaint, const std::string& seen) {
  std::fprintf(stderr, "%s%s\n", complaint.c_str(), seen.c_str());
  std::_Exit(complaint.empty() ? 0 : 1);
}

std::string LazyLoadCheck() {
  if (CurlMapped()) return "libcurl is mapped at start-up";
  testing::TestServer server([](testing::TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(testing::Response(200, {}, "ok"))) return;
    }
  });
  Client client;
  if (CurlMapped()) return "making a client loaded libcurl";
  Request bad;
  bad.url = "ftp://127.0.0.1/";
  auto rejected = client.Do(kit::Context::Background(), bad);
  if (rejected || !errs::Is(rejected.error(), errs::Kind::kInvalidInput)) return "a malformed request was not rejected";
  if (CurlMapped()) return "a rejected request loaded libcurl";
  // Plain http needs neither libcurl nor any TLS library.
  if (auto why = RequestFromThreads(client, server.URL("/")); !why.empty()) return why;
  if (CurlMapped()) return "a plain http request loaded libcurl";
  for (const char* tls : {"libssl", "libgnutls", "libnss3"}) {
    if (Mapped(tls)) return std::string("a plain http request mapped ") + tls;
  }
  // Through libcurl: one load and one set-up of the client for several
  // first requests at once.
  Client through_curl(ClientOptions{.builtin_http = false});
  if (auto why = RequestFromThreads(through_curl, server.URL("/")); !why.empty()) return why;
  if (!CurlMapped()) return "libcurl is not mapped after a request through it";
  return {};
}

TEST(HttpLazyLoadDeathTest, LibcurlIsLoadedByTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Report(LazyLoadCheck(), ""), ::testing::ExitedWithCode(0), "");
}

// Every way into the client must fail with the load error, the same each
// time and for every client, without loading anything.
std::string MissingLibraryCheck(std::string& seen) {
  SetCurlLibraryForTesting("libpelmo-missing-curl.so.4");
  Request req;
  req.method = "POST";
  req.url = "https://127.0.0.1:9/v1?key=secret";  // never contacted
  req.body = "x";
  const std::string want_op = "POST https://127.0.0.1:9/v1?[redacted]";
  std::string first;
  auto check = [&](const errs::Error& err) -> std::string {
    if (first.empty()) first = err.Text();
    if (err.Text() != first) return "errors differ: " + first + " / " + err.Text();
    if (errs::KindOf(err) != errs::Kind::kInternal || errs::IsRetryable(err)) return "wrong kind: " + err.Text();
    if (err.op() != want_op) return "wrong op: " + err.op();
    if (err.Text().find("secret") != std::string::npos) return "the query leaked: " + err.Text();
    return {};
  };
  for (int round = 0; round < 2; ++round) {
    Client client;
    auto done = client.Do(kit::Context::Background(), req);
    if (done) return "Do succeeded";
    if (auto why = check(done.error()); !why.empty()) return why;
    auto opened = client.Open(kit::Context::Background(), req);
    if (opened) return "Open succeeded";
    if (auto why = check(opened.error()); !why.empty()) return why;
    bool called = false;
    auto streamed = client.Stream(
        kit::Context::Background(), req, [&](int, const Headers&) { return called = true; },
        [&](std::string_view) { return called = true; });
    if (streamed) return "Stream succeeded";
    if (called) return "Stream called back";
    if (auto why = check(streamed.error()); !why.empty()) return why;
  }
  // Plain http does not need libcurl: it reaches the network.
  Request plain = req;
  plain.url = fmt::format("http://127.0.0.1:{}/v1", testing::ClosedPort());
  auto refused = Client().Do(kit::Context::Background(), plain);
  if (refused || !errs::Is(refused.error(), kConnectRefused)) return "plain http did not reach the network";
  auto api = LoadCurl();
  if (api) return "LoadCurl succeeded";
  seen = first;
  if (first.find(api.error().Text()) == std::string::npos) return "request error hides the load error: " + first;
  if (CurlMapped()) return "libcurl got mapped";
  return {};
}

TEST(HttpLazyLoadDeathTest, MissingLibcurlFailsEveryRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    std::string seen;
    std::string complaint = MissingLibraryCheck(seen);
    Report(complaint, seen);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "internal: POST https://127\\.0\\.0\\.1:9/v1\\?\\[redacted\\]: "
              "load libcurl: libpelmo-missing-curl\\.so\\.4: cannot open shared object file");
}

}  // namespace
}  // namespace pelmo::httpclient
