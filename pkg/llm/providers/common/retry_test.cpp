#include "pkg/llm/providers/common/retry.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/log/log.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::providers::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeVendor;
using testing::Reply;

// 2024-05-01 12:00:00 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800));

TEST(ParseRetryAfterTest, Forms) {
  struct Case {
    std::string value;
    milliseconds want;
  };
  const Case cases[] = {
      {"5", 5s},
      {"  120\t", 120s},
      {"+7", 7s},
      {"0", 0s},
      {"-3", 0s},
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"99999999999999999999999", milliseconds(int64_t{1} << 40) * 1000},  // saturates, never wraps negative
      // The three HTTP/1.1 date forms, 90 s after kNow.
      {"Wed, 01 May 2024 12:01:30 GMT", 90s},
      {"Wednesday, 01-May-24 12:01:30 GMT", 90s},
      {"Wed May  1 12:01:30 2024", 90s},
      {"Wed May 01 12:01:30 2024", 90s},
      {"wed, 01 may 2024 12:01:30 GMT", 90s},
      // In the past, or not a date at all.
      {"Wed, 01 May 2024 11:59:59 GMT", 0s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0s},
      {"Wed, 31 Apr 2024 12:01:30 GMT", 0s},
      {"Wed, 01 May 2024 25:01:30 GMT", 0s},
      {"Wed, 01 May 2024 12:01:30", 0s},
      {"Wed, 1 May 2024 12:01:30 GMT", 0s},
      {"2024-05-01T12:01:30Z", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << '"' << c.value << '"';
  }
}

// A temporary JSON log of warnings, installed for one test.
class LogCapture {
 public:
  LogCapture() {
    auto l = log::Init(log::Level::kWarn, path_, false, false);
    EXPECT_TRUE(l.has_value());
  }
  ~LogCapture() { (void)log::Init(log::Level::kInfo, "", false, false); }
  std::vector<nlohmann::ordered_json> Records(std::string_view event) const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == event) out.push_back(j);
    }
    return out;
  }
  std::string Text() const { return pelmo::testkit::ReadFile(path_); }

 private:
  pelmo::testkit::TempDir dir_{"providers-log"};
  std::string path_ = dir_ / "log.jsonl";
};

// Records every wait instead of sleeping.
struct FakeTime {
  std::mutex mu;
  std::vector<milliseconds> waits;
  std::vector<double> rands;
  size_t next_rand = 0;

  RetryOptions Options() {
    RetryOptions o;
    o.sleep = [this](const kit::Context&, milliseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(d);
      return false;
    };
    o.rand = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return next_rand < rands.size() ? rands[next_rand++] : 0.5;
    };
    o.now = [] { return kNow; };
    return o;
  }
};

RequestBuilder PostTo(const FakeVendor& v) {
  return [url = v.BaseURL() + "/v1/messages"]() -> errs::Result<httpclient::Request> {
    httpclient::Request r;
    r.method = "POST";
    r.url = url;
    r.body = "{}";
    return r;
  };
}

TEST(DoWithRetryTest, RetriesAndWaitsByStatus) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool want_ok;
    errs::Kind want_kind;
    size_t want_requests;
    std::vector<milliseconds> want_waits;
  };
  auto status = [](int s, std::vector<httpclient::Headers::Field> h = {}) { return Reply::Full(s, "err", std::move(h)); };
  auto ok = [] { return Reply::Stream().Data("{}"); };
  std::vector<Case> cases;
  cases.push_back({"four 500s wait 1s, 10s, 30s and give the last error",
                   {status(500), status(500), status(500), status(500)}, false, errs::Kind::kNetwork, 4,
                   {1000ms, 10000ms, 30000ms}});
  cases.push_back({"529 overloaded is retried", {status(529), ok()}, true, errs::Kind::kInternal, 2, {1000ms}});
  cases.push_back({"429 honours Retry-After up to 60 s", {status(429, {{"Retry-After", "120"}}), ok()}, true,
                   errs::Kind::kInternal, 2, {60000ms}});
  cases.push_back({"429 honours a short Retry-After exactly", {status(429, {{"Retry-After", "5"}}), ok()}, true,
                   errs::Kind::kInternal, 2, {5000ms}});
  cases.push_back({"429 with Retry-After as an HTTP date", {status(429, {{"Retry-After", "Wed, 01 May 2024 12:00:42 GMT"}}), ok()},
                   true, errs::Kind::kInternal, 2, {42000ms}});
  cases.push_back({"429 with Retry-After 0 falls back to the schedule", {status(429, {{"Retry-After", "0"}}), ok()},
                   true, errs::Kind::kInternal, 2, {1000ms}});
  cases.push_back({"429 with a past date falls back to the schedule",
                   {status(429, {{"Retry-After", "Tue, 30 Apr 2024 12:00:00 GMT"}}), ok()}, true, errs::Kind::kInternal,
                   2, {1000ms}});
  cases.push_back({"429 with garbage falls back to the schedule", {status(429, {{"Retry-After", "later"}}), ok()}, true,
                   errs::Kind::kInternal, 2, {1000ms}});
  cases.push_back({"Retry-After on a 503 is ignored", {status(503, {{"Retry-After", "5"}}), ok()}, true,
                   errs::Kind::kInternal, 2, {1000ms}});
  cases.push_back({"four 429s give rate_limit", {status(429), status(429), status(429), status(429)}, false,
                   errs::Kind::kRateLimit, 4, {1000ms, 10000ms, 30000ms}});
  cases.push_back({"404 is not retried", {status(404)}, false, errs::Kind::kProtocol, 1, {}});
  cases.push_back({"401 is not retried", {status(401)}, false, errs::Kind::kAuth, 1, {}});
  cases.push_back({"403 is not retried", {status(403)}, false, errs::Kind::kAuth, 1, {}});
  cases.push_back({"400 is not retried", {status(400)}, false, errs::Kind::kInvalidInput, 1, {}});
  cases.push_back({"a dropped connection is a transport failure and retried", {Reply::Drop(), Reply::Drop(), ok()}, true,
                   errs::Kind::kInternal, 3, {1000ms, 10000ms}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor v;
    for (auto& r : c.replies) v.Push(std::move(r));
    FakeTime t;  // rand 0.5: the schedule's own values
    auto http = NewHTTPClient(30);
    auto got = DoWithRetry(kit::Context::Background(), *http, "anthropic.ChatStream", PostTo(v), t.Options());
    EXPECT_EQ(got.has_value(), c.want_ok);
    if (got) {
      EXPECT_EQ((*got)->status(), 200);
    } else {
      EXPECT_EQ(errs::KindOf(got.error()), c.want_kind) << got.error().Text();
      EXPECT_EQ(got.error().op(), "anthropic.ChatStream");
    }
    EXPECT_EQ(v.RequestCount(), c.want_requests);
    EXPECT_EQ(t.waits, c.want_waits);
  }
}

TEST(DoWithRetryTest, JitterStaysWithin70To130PercentAndEachRetryIsLogged) {
  LogCapture logs;
  FakeVendor v;
  for (int i = 0; i < 4; ++i) v.Push(Reply::Full(500, std::string(300, 'x')));
  FakeTime t;
  t.rands = {0.0, 0.9999999, 0.5};
  auto http = NewHTTPClient(30);
  auto got = DoWithRetry(kit::Context::Background(), *http, "openai_chat.ChatStream", PostTo(v), t.Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(t.waits, (std::vector<milliseconds>{700ms, 12999ms, 30000ms}));

  auto records = logs.Records("llm.retry");
  ASSERT_EQ(records.size(), 3u) << "the fourth failure is returned without a wait or a record";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "op", "attempt", "of", "wait_ms", "wait_source",
                                              "kind", "err"}));
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["op"], "openai_chat.ChatStream");
    EXPECT_EQ(r["attempt"], i + 1);
    EXPECT_EQ(r["of"], 4);
    EXPECT_EQ(r["wait_ms"], t.waits[i].count());
    EXPECT_EQ(r["wait_source"], "backoff");
    EXPECT_EQ(r["kind"], "network");
    const std::string err = r["err"];
    EXPECT_EQ(err.size(), 200 + std::string("...(truncated)").size());
    EXPECT_TRUE(err.ends_with("...(truncated)"));
  }
}

TEST(DoWithRetryTest, RetryAfterIsLoggedAsItsSource) {
  LogCapture logs;
  FakeVendor v;
  v.Push(Reply::Full(429, "slow", {{"Retry-After", "3"}}));
  v.Push(Reply::Stream());
  FakeTime t;
  auto http = NewHTTPClient(30);
  ASSERT_TRUE(DoWithRetry(kit::Context::Background(), *http, "op", PostTo(v), t.Options()).has_value());
  auto records = logs.Records("llm.retry");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["wait_ms"], 3000);
  EXPECT_EQ(records[0]["wait_source"], "retry-after");
  EXPECT_EQ(records[0]["kind"], "rate_limit");
}

TEST(DoWithRetryTest, CancellingDuringAWaitReturnsTheCancellation) {
  // The caller gave up: reporting the last 500 instead would make the agent
  // treat a cancellation as a failed model and cool it down.
  FakeVendor v;
  v.Push(Reply::Full(500, "boom"));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    v.WaitRequests(1, 10s);
    cancel();
  });
  auto http = NewHTTPClient(30);
  auto got = DoWithRetry(ctx, *http, "op", PostTo(v), RetryOptions{});  // the real wait
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errs::Is(got.error(), errs::kCanceled)) << got.error().Text();
  EXPECT_FALSE(got.error().IsRecord()) << "the context's own error, unwrapped";
  EXPECT_EQ(v.RequestCount(), 1u);
}

TEST(DoWithRetryTest, EndedContextAndBuildFailuresAreReturnedUnchanged) {
  FakeVendor v;
  auto http = NewHTTPClient(30);
  {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    cancel();
    auto got = DoWithRetry(ctx, *http, "op", PostTo(v));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errs::Is(got.error(), errs::kCanceled));
  }
  {
    int calls = 0;
    const errs::Error mine = errs::Error::New(errs::Kind::kInvalidInput, "mine", "cannot build");
    auto got = DoWithRetry(kit::Context::Background(), *http, "op", [&]() -> errs::Result<httpclient::Request> {
      ++calls;
      return errs::Fail(mine);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), mine.Text());
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(v.RequestCount(), 0u);
}

TEST(DoWithRetryTest, RequestTheClientRefusesIsABuildFailureNotRetried) {
  auto http = NewHTTPClient(30);
  FakeTime t;
  int calls = 0;
  auto got = DoWithRetry(
      kit::Context::Background(), *http, "anthropic.ChatStream",
      [&]() -> errs::Result<httpclient::Request> {
        ++calls;
        httpclient::Request r;
        r.method = "POST";
        r.url = "not a url";
        return r;
      },
      t.Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), errs::Kind::kNetwork);
  EXPECT_EQ(got.error().msg(), "build request");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(t.waits.empty());
}

TEST(DoWithRetryTest, TransportFailuresBecomeDoRequestErrors) {
  // Nothing listens on the port of a stopped vendor.
  std::string url;
  {
    FakeVendor gone;
    url = gone.BaseURL();
  }
  auto http = NewHTTPClient(30);
  FakeTime t;
  auto got = DoWithRetry(
      kit::Context::Background(), *http, "op",
      [&]() -> errs::Result<httpclient::Request> {
        httpclient::Request r;
        r.method = "POST";
        r.url = url;
        return r;
      },
      t.Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), errs::Kind::kNetwork);
  EXPECT_EQ(got.error().msg(), "do request");
  EXPECT_TRUE(errs::Is(got.error(), httpclient::kConnectRefused)) << got.error().Text();
  EXPECT_EQ(t.waits.size(), 3u);
}

// A host name that does not resolve (".invalid" never does, and fails
// without the network) is told at once: no wait, no second attempt.
TEST(DoWithRetryTest, AHostThatDoesNotResolveIsNotRetried) {
  auto http = NewHTTPClient(30);
  FakeTime t;
  int attempts = 0;
  for (const char* url : {"http://api.pelmo-test.invalid/v1/messages", "https://api.pelmo-test.invalid/v1/messages"}) {
    SCOPED_TRACE(url);
    auto got = DoWithRetry(
        kit::Context::Background(), *http, "op",
        [&]() -> errs::Result<httpclient::Request> {
          ++attempts;
          httpclient::Request r;
          r.method = "POST";
          r.url = url;
          return r;
        },
        t.Options());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), errs::Kind::kNetwork);
    EXPECT_TRUE(errs::Is(got.error(), httpclient::kResolveFailed)) << got.error().Text();
    EXPECT_NE(got.error().Text().find("api.pelmo-test.invalid"), std::string::npos) << "the host is named";
  }
  EXPECT_EQ(attempts, 2) << "one attempt each";
  EXPECT_TRUE(t.waits.empty());
}

TEST(DoWithRetryTest, ServerThatNeverAnswersEndsWithTheDeadline) {
  FakeVendor v;
  v.Push(Reply::Silent());
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), 300ms);
  auto http = NewHTTPClient(30);
  auto got = DoWithRetry(ctx, *http, "op", PostTo(v));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errs::Is(got.error(), errs::kDeadlineExceeded)) << got.error().Text();
  EXPECT_FALSE(got.error().IsRecord());
  EXPECT_LE(v.RequestCount(), 1u) << "a deadline is not retried";
}

TEST(DoWithRetryTest, SecretsStayOutOfErrorsAndLogs) {
  LogCapture logs;
  const std::string key = "sk-live-0123456789abcdef";
  FakeVendor v;
  v.Push(Reply::Full(500, "upstream rejected key " + key));
  v.Push(Reply::Full(401, "Incorrect API key provided: " + key));
  FakeTime t;
  RetryOptions o = t.Options();
  o.secrets = {key};
  auto http = NewHTTPClient(30);
  auto got = DoWithRetry(kit::Context::Background(), *http, "op", PostTo(v), o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), errs::Kind::kAuth);
  EXPECT_EQ(got.error().Text().find(key), std::string::npos) << got.error().Text();
  EXPECT_NE(got.error().Text().find("[redacted]"), std::string::npos);
  EXPECT_EQ(logs.Records("llm.retry").size(), 1u);
  EXPECT_EQ(logs.Text().find(key), std::string::npos);
}

}  // namespace
}  // namespace pelmo::providers::common
