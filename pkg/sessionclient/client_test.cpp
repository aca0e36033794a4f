#include "pkg/sessionclient/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"
#include "pkg/sessionclient/fake_daemon.h"

namespace pelmo::sessionclient {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using sessionproto::Frame;
using testing::FakeDaemon;
using testing::Reaction;
using testing::Script;
using Received = FakeDaemon::Received;

constexpr char kTopic[] = "0123456789abcdef";
constexpr char kCwd[] = "/home/u/proj";

// Production limits, without the pings that would mix into the frames a
// test looks at.
ClientOptions Quiet() {
  ClientOptions o;
  o.ping_interval = 0ms;
  return o;
}

sessionproto::TurnRecord Turn(std::string text = "how do I rebase?") {
  sessionproto::TurnRecord t;
  t.session_id = "00112233aabbccdd";
  t.turn_idx = 3;
  t.turn_at = sessionproto::Timestamp::Now();
  t.user_text = std::move(text);
  t.reply_snip = "use git rebase -i";
  t.keywords = {"git", "rebase"};
  return t;
}

std::unique_ptr<Client> MustConnect(const FakeDaemon& d, ClientOptions o = Quiet()) {
  auto c = Connect(kit::Context(), d.url(), kTopic, kCwd, o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

Frame Answer(std::string type, std::string id) {
  Frame f;
  f.type = std::move(type);
  f.id = std::move(id);
  return f;
}

std::vector<std::string> Summary(const std::vector<Received>& frames) {
  std::vector<std::string> out;
  for (const auto& r : frames) out.push_back(std::to_string(r.conn) + ":" + r.frame.type + ":" + r.frame.id);
  return out;
}

TEST(SessionConnect, RefusesMissingFieldsAndForeignAddressesBeforeDialling) {
  struct Case {
    std::string url, topic, want;
  } cases[] = {
      {"", kTopic, "URL and TopicID required"},
      {"ws://127.0.0.1:1/ws", "", "URL and TopicID required"},
      // Turns must never leave the machine: only ws:// on loopback is dialled.
      {"ws://example.com/ws", kTopic, "dial ws://example.com/ws: not a ws:// address on the loopback interface"},
      {"ws://10.0.0.1:8080/ws", kTopic,
       "dial ws://10.0.0.1:8080/ws: not a ws:// address on the loopback interface"},
      {"wss://127.0.0.1:1/ws", kTopic, "dial wss://127.0.0.1:1/ws: not a ws:// address on the loopback interface"},
      {"http://127.0.0.1:1/ws", kTopic,
       "dial http://127.0.0.1:1/ws: not a ws:// address on the loopback interface"},
      {"ws://127.0.0.1@evil.example/ws", kTopic,
       "dial ws://127.0.0.1@evil.example/ws: not a ws:// address on the loopback interface"},
  };
  for (const auto& c : cases) {
    auto r = Connect(kit::Context(), c.url, c.topic, kCwd);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(SessionConnect, DialFailureNamesTheAddress) {
  std::string url;
  {
    FakeDaemon gone;
    url = gone.url();
  }
  auto r = Connect(kit::Context(), url, kTopic, kCwd, Quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("dial " + url + ": ", 0), 0u) << r.error().Text();
}

TEST(SessionConnect, RefusedOpenClosesNormallyAndFails) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    Frame e = Answer("error", f.id);
    e.msg = "open: missing topic_id";
    return Reaction::Answer({e});
  });
  auto r = Connect(kit::Context(), d.url(), kTopic, kCwd, Quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open topic: mnemor error: open: missing topic_id");
  ASSERT_TRUE(d.WaitEnded(1));
  ASSERT_TRUE(d.Closes()[0].has_value());
  EXPECT_EQ(d.Closes()[0]->code, 1000);
}

TEST(SessionClient, OpensTopicThenNumbersEveryRequest) {
  FakeDaemon d;
  sessionproto::SearchResult page;
  page.total = 7;
  page.page = 2;
  page.pages = 4;
  sessionproto::SearchHit hit;
  hit.turn_id = 11;
  hit.session_id = "s1";
  hit.user_text = "rebase";
  hit.score = 1.5;
  page.hits = std::vector<sessionproto::SearchHit>{hit};
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "search") return std::nullopt;
    Frame a = Answer("search_result", f.id);
    a.result = page;
    return Reaction::Answer({a});
  });

  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  const auto turn = Turn();
  ASSERT_TRUE(c->IndexTurn(kit::Context(), turn));
  sessionproto::SearchQuery q;
  q.text = "rebase";
  q.page = 2;
  auto got = c->Search(kit::Context(), q);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, page);

  auto frames = d.Frames();
  EXPECT_EQ(Summary(frames), (std::vector<std::string>{"1:open:r1", "1:index:r2", "1:search:r3"}));
  EXPECT_EQ(frames[0].frame.topic_id, kTopic);
  EXPECT_EQ(frames[0].frame.cwd, kCwd);
  ASSERT_TRUE(frames[1].frame.turn.has_value());
  EXPECT_EQ(*frames[1].frame.turn, turn);
  ASSERT_TRUE(frames[2].frame.query.has_value());
  EXPECT_EQ(*frames[2].frame.query, q);
}

TEST(SessionClient, SearchAnswerWithoutResultIsOneEmptyPage) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "search") return std::nullopt;
    return Reaction::Answer({Answer("search_result", f.id)});
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto got = c->Search(kit::Context(), sessionproto::SearchQuery{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->total, 0);
  EXPECT_EQ(got->page, 1);
  EXPECT_EQ(got->pages, 1);
  EXPECT_FALSE(got->hits.has_value());
}

// The daemon's refusals and wrong answers come back as they are, without a
// retry: the connection is fine.
TEST(SessionClient, DaemonAnswersOtherThanTheWantedOneAreErrors) {
  struct Case {
    std::string request;  // "index" or "search"
    Frame answer;         // id filled in by the script
    std::string want;
  };
  Frame refused = Answer("error", "");
  refused.msg = "index: no topic opened (call open first)";
  Frame search_refused = Answer("error", "");
  search_refused.msg = "search: missing query";
  const Case cases[] = {
      {"index", refused, "mnemor error: index: no topic opened (call open first)"},
      {"index", Answer("opened", ""), "unexpected response type opened (want indexed)"},
      {"search", search_refused, "mnemor error: search: missing query"},
      {"search", Answer("indexed", ""), "unexpected response type indexed (want search_result)"},
  };
  for (const auto& tc : cases) {
    FakeDaemon d;
    d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
      if (f.type != tc.request) return std::nullopt;
      Frame a = tc.answer;
      a.id = f.id;
      return Reaction::Answer({a});
    });
    auto c = MustConnect(d);
    ASSERT_TRUE(c);
    errs::Status st = tc.request == "index" ? c->IndexTurn(kit::Context(), Turn()).map([](int64_t) {})
                                            : c->Search(kit::Context(), sessionproto::SearchQuery{}).map([](auto&&) {});
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().Text(), tc.want);
    EXPECT_EQ(d.FramesOf(tc.request).size(), 1u) << tc.want;
    EXPECT_EQ(d.Connections(), 1);
    EXPECT_TRUE(c->Connected());
  }
}

TEST(SessionClient, CallerGivingUpEndsTheWaitAndItsLateAnswerIsDropped) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type == "index") return Reaction::Silent();
    return std::nullopt;
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);

  auto [ctx, cancel] = kit::WithCancel(kit::Context());
  std::thread canceller([&, cancel = cancel] {
    d.WaitFrames([](const auto& fs) { return fs.size() >= 2; });
    cancel();
  });
  auto st = c->IndexTurn(ctx, Turn());
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled)) << st.error().Text();

  auto [short_ctx, cancel2] = kit::WithTimeout(kit::Context(), 1ms);
  ASSERT_TRUE(short_ctx.WaitFor(5s));
  auto expired = c->IndexTurn(short_ctx, Turn());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(errs::Is(expired.error(), errs::kDeadlineExceeded)) << expired.error().Text();

  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    // The late answer to the abandoned request comes first, then one
    // without an id; neither may be taken for this request's answer.
    Frame late = Answer("error", "r2");
    late.msg = "late";
    Frame stray = Answer("error", "");
    stray.msg = "bad json: no id";
    Frame ok = Answer("indexed", f.id);
    ok.ok = true;
    return Reaction::Answer({late, stray, ok});
  });
  // (A cancel that lands while the write is still completing drops the
  // connection; the request then runs on a redialled one. Either way the
  // stale answers must not be taken for its own.)
  EXPECT_TRUE(c->IndexTurn(kit::Context(), Turn()));
}

TEST(SessionClient, LostConnectionIsRedialledAndTheRequestRetriedOnce) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    if (f.type == "index" && conn == 1) return Reaction::Drop();
    return std::nullopt;
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto st = c->IndexTurn(kit::Context(), Turn());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Summary(d.Frames()),
            (std::vector<std::string>{"1:open:r1", "1:index:r2", "2:open:r3", "2:index:r4"}));
  EXPECT_EQ(d.Frames()[2].frame.topic_id, kTopic);
  EXPECT_EQ(d.Frames()[2].frame.cwd, kCwd);
  EXPECT_TRUE(c->Connected());
}

// A daemon that wants its secret gets it on the first dial and on every
// redial; a client without it, or with another, never gets a connection.
TEST(SessionClient, TokenTravelsOnEveryHandshake) {
  testing::FakeDaemonOptions fo;
  fo.token = "0badc0de";
  FakeDaemon d(fo);
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    if (f.type == "index" && conn == 1) return Reaction::Drop();
    return std::nullopt;
  });
  for (const char* wrong : {"", "0badc0df", "0badc0de0"}) {
    ClientOptions o = Quiet();
    o.token = wrong;
    auto refused = Connect(kit::Context(), d.url(), kTopic, kCwd, o);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_NE(refused.error().Text().find("handshake refused with HTTP 401"), std::string::npos)
        << refused.error().Text();
  }
  EXPECT_EQ(d.Refused(), 3);
  EXPECT_EQ(d.Connections(), 0);

  auto c = Connect(kit::Context(), Endpoint{d.url(), "0badc0de"}, kTopic, kCwd, Quiet());
  ASSERT_TRUE(c) << c.error().Text();
  auto st = (*c)->IndexTurn(kit::Context(), Turn());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(d.Connections(), 2);  // the redial after the drop was let in too
  EXPECT_EQ(d.Refused(), 3);
}

TEST(SessionClient, SecondLossFailsWithoutAThirdTry) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type == "index") return Reaction::Drop();
    return std::nullopt;
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto st = c->IndexTurn(kit::Context(), Turn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection closed");
  EXPECT_TRUE(errs::Is(st.error(), kConnectionClosed));
  EXPECT_EQ(Summary(d.Frames()),
            (std::vector<std::string>{"1:open:r1", "1:index:r2", "2:open:r3", "2:index:r4"}));
}

TEST(SessionClient, RedialWhoseOpenIsRefusedClosesWithInternalError) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    if (f.type == "index" && conn == 1) return Reaction::Drop();
    if (f.type == "open" && conn > 1) {
      Frame e = Answer("error", f.id);
      e.msg = "init schema: disk full";
      return Reaction::Answer({e});
    }
    return std::nullopt;
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  // Lost while waiting; the redial's open fails: the request's own error.
  auto first = c->IndexTurn(kit::Context(), Turn());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "connection closed");
  EXPECT_FALSE(c->Connected());
  // Lost before the call: the redial's error.
  auto second = c->IndexTurn(kit::Context(), Turn());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "reconnect open topic: mnemor error: init schema: disk full");

  ASSERT_TRUE(d.WaitEnded(3));
  auto closes = d.Closes();
  for (int conn : {2, 3}) {
    ASSERT_TRUE(closes[conn - 1].has_value()) << conn;
    EXPECT_EQ(closes[conn - 1]->code, 1011);
    EXPECT_EQ(closes[conn - 1]->reason, "open failed");
  }
  EXPECT_EQ(Summary(d.Frames()), (std::vector<std::string>{"1:open:r1", "1:index:r2", "2:open:r3", "3:open:r4"}));
}

// Requests that find the connection lost together redial once; none of
// them may use the new connection before its topic is open.
TEST(SessionClient, ConcurrentRequestsShareOneRedialAndWaitForTheOpen) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    if (f.type == "open" && conn > 1) std::this_thread::sleep_for(50ms);
    return std::nullopt;
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  c->Close();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (auto st = c->IndexTurn(kit::Context(), Turn()); !st) {
        ADD_FAILURE() << st.error().Text();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(d.Connections(), 2);
  auto frames = d.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].conn, 2);
  EXPECT_EQ(frames[1].frame.type, "open");
}

TEST(SessionClient, DaemonGoneMakesTheNextRequestFailOnRedial) {
  auto d = std::make_unique<FakeDaemon>();
  auto c = MustConnect(*d);
  ASSERT_TRUE(c);
  const std::string url = d->url();
  d.reset();
  ASSERT_TRUE(Eventually([&] { return !c->Connected(); }));
  auto st = c->IndexTurn(kit::Context(), Turn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("reconnect dial " + url + ": ", 0), 0u) << st.error().Text();
}

TEST(SessionClient, ConcurrentRequestsGetTheirOwnAnswers) {
  FakeDaemon d;
  std::vector<Frame> held;
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "search") return std::nullopt;
    held.push_back(f);
    if (held.size() < 3) return Reaction::Silent();
    // All three are outstanding: answer them backwards, each page telling
    // which query it answers.
    std::vector<Frame> answers;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      Frame a = Answer("search_result", it->id);
      sessionproto::SearchResult r;
      r.total = std::stoi(it->query->text);
      r.page = 1;
      r.pages = 1;
      a.result = r;
      answers.push_back(a);
    }
    return Reaction::Answer(answers);
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  std::vector<int64_t> totals(3, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      sessionproto::SearchQuery q;
      q.text = std::to_string(100 + i);
      auto r = c->Search(kit::Context(), q);
      if (r) totals[i] = r->total;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(totals, (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(d.Connections(), 1);
}

TEST(SessionClient, PingsKeepAQuietConnectionPastTheDaemonsIdleLimit) {
  testing::FakeDaemonOptions fo;
  // Eight pings to a limit: a loaded machine may hold one back a while.
  fo.idle_limit = 2s;
  FakeDaemon d(fo);
  ClientOptions o;
  o.ping_interval = 250ms;
  auto c = MustConnect(d, o);
  ASSERT_TRUE(c);
  // Twice the idle limit's worth of pings, and no request.
  ASSERT_TRUE(d.WaitFrames([](const auto& fs) {
    int pings = 0;
    for (const auto& r : fs) pings += r.frame.type == "ping";
    return pings >= 16;
  }));
  for (const auto& r : d.FramesOf("ping")) {
    EXPECT_EQ(sessionproto::EncodeFrame(r.frame), R"({"type":"ping"})");
  }
  EXPECT_EQ(d.Ended(), 0);
  EXPECT_TRUE(c->Connected());
  EXPECT_TRUE(c->IndexTurn(kit::Context(), Turn()));
  EXPECT_EQ(d.Connections(), 1);
}

TEST(SessionClient, SilenceEndsTheConnectionAndTheNextRequestRedials) {
  struct Case {
    const char* name;
    std::chrono::milliseconds daemon_idle;  // the daemon drops a quiet client
    std::chrono::milliseconds client_read;  // the client drops a quiet daemon
  } cases[] = {
      {"daemon idle limit", 300ms, 300000ms},
      {"client read limit", 60000ms, 300ms},
  };
  for (const auto& tc : cases) {
    testing::FakeDaemonOptions fo;
    fo.idle_limit = tc.daemon_idle;
    FakeDaemon d(fo);
    ClientOptions o = Quiet();
    o.read_timeout = tc.client_read;
    auto c = MustConnect(d, o);
    ASSERT_TRUE(c);
    ASSERT_TRUE(Eventually([&] { return !c->Connected(); })) << tc.name;
    auto st = c->IndexTurn(kit::Context(), Turn());
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
    EXPECT_EQ(Summary(d.Frames()), (std::vector<std::string>{"1:open:r1", "2:open:r2", "2:index:r3"}))
        << tc.name;
  }
}

TEST(SessionClient, CloseSendsNormalClosureAndALaterRequestRedials) {
  FakeDaemon d;
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  c->Close();
  c->Close();
  EXPECT_FALSE(c->Connected());
  ASSERT_TRUE(d.WaitEnded(1));
  ASSERT_TRUE(d.Closes()[0].has_value());
  EXPECT_EQ(d.Closes()[0]->code, 1000);
  EXPECT_EQ(d.Closes()[0]->reason, "");
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn()));
  EXPECT_EQ(d.Connections(), 2);
}

TEST(SessionClient, OversizedUserTextIsCutToFitAndMarkedWhileAnOversizedSearchIsNotSent) {
  FakeDaemon d;
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  // A pasted log: the turn is indexed with as much of it as fits.
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn(std::string(40000, 'x'))));
  auto indexed = d.FramesOf("index");
  ASSERT_EQ(indexed.size(), 1u);
  const std::string& text = indexed[0].frame.turn->user_text;
  EXPECT_EQ(text.rfind(std::string(1000, 'x'), 0), 0u);
  EXPECT_NE(text.find("…[cut for the history index: "), std::string::npos) << text.substr(text.size() - 80);
  EXPECT_NE(text.find(" of 40000 bytes kept]"), std::string::npos);
  EXPECT_LE(sessionproto::EncodeFrame(indexed[0].frame).size(), kDaemonMessageLimit);
  EXPECT_EQ(c->Kept(), 0u);

  // A search query has nothing to cut: it is refused before it is sent,
  // and the connection stays.
  sessionproto::SearchQuery q;
  q.text = std::string(40000, 'q');
  auto got = c->Search(kit::Context(), q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("frame too large: ", 0), 0u) << got.error().Text();
  EXPECT_NE(got.error().Text().find("(limit 32768)"), std::string::npos);
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn()));
  EXPECT_EQ(Summary(d.Frames()), (std::vector<std::string>{"1:open:r1", "1:index:r2", "1:index:r4"}));
}

// Each row would catch a cut that breaks a character, lets the frame
// outgrow the limit (escapes cost more than their bytes), drops the mark or
// cuts a turn that fits.
TEST(FitTurnToFrame, CutsAtACharacterBoundaryToFitWithAMark) {
  std::string chinese;
  for (int i = 0; i < 11000; ++i) chinese += "汉";
  std::string escapes;
  for (int i = 0; i < 9000; ++i) escapes += (i % 2 ? "\"\x01" : "\x02\\");
  std::string invalid = std::string(20000, 'a') + "\xff\xfe" + std::string(20000, 'b');
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  } cases[] = {
      {"short text", "how do I rebase?", false},
      {"ascii just under the limit", std::string(32000, 'a'), false},
      {"ascii 40 KB", std::string(40000, 'a'), true},
      {"11,000 Chinese characters", chinese, true},
      {"quotes and control bytes", escapes, true},
      {"invalid bytes", invalid, true},
  };
  for (const auto& tc : cases) {
    auto turn = Turn(tc.text);
    auto fitted = FitTurnToFrame(turn);
    Frame f;
    f.type = "index";
    f.id = "r18446744073709551615";
    f.turn = fitted;
    EXPECT_LE(sessionproto::EncodeFrame(f).size(), kDaemonMessageLimit) << tc.name;
    EXPECT_EQ(fitted.reply_snip, turn.reply_snip) << tc.name;
    EXPECT_EQ(fitted.keywords, turn.keywords) << tc.name;
    if (!tc.cut) {
      EXPECT_EQ(fitted.user_text, tc.text) << tc.name;
      continue;
    }
    const std::string& got = fitted.user_text;
    const size_t mark = got.rfind("\n…[cut for the history index: ");
    ASSERT_NE(mark, std::string::npos) << tc.name;
    const std::string kept = got.substr(0, mark);
    EXPECT_EQ(got.substr(mark), fmt::format("\n…[cut for the history index: {} of {} bytes kept]", kept.size(),
                                            tc.text.size()))
        << tc.name;
    EXPECT_EQ(tc.text.compare(0, kept.size(), kept), 0) << tc.name << ": not a prefix";
    if (tc.text == chinese) {
      EXPECT_EQ(kept.size() % 3, 0u) << "a character was broken";
      // Most of what fits is kept, not a token share of it.
      EXPECT_GT(kept.size(), 30000u);
    }
    if (tc.text != invalid) {
      EXPECT_TRUE(textutil::ValidUTF8(kept)) << tc.name;
    }
  }
}

// A locator that gives whatever daemon the test says runs now, as the
// launcher would after reading the pid file; none: "no daemon".
struct Where {
  std::mutex mu;
  std::optional<Endpoint> now;
  int asked = 0;
  void Set(std::optional<Endpoint> ep) {
    std::lock_guard<std::mutex> lock(mu);
    now = std::move(ep);
  }
  Locator Locate() {
    return [this](const kit::Context&) -> errs::Result<Endpoint> {
      std::lock_guard<std::mutex> lock(mu);
      ++asked;
      if (!now) return errs::Fail("no daemon");
      return *now;
    };
  }
};

Endpoint EndpointOf(const FakeDaemon& d, std::string token) { return Endpoint{d.url(), std::move(token), 0}; }

TEST(SessionClient, ARedialFindsTheDaemonThatReplacedTheOldOne) {
  Where where;
  auto first = std::make_unique<FakeDaemon>(testing::FakeDaemonOptions{.idle_limit = 60000ms, .base_dir = "/a", .token = "token-a"});
  where.Set(EndpointOf(*first, "token-a"));
  ClientOptions o = Quiet();
  o.locate = where.Locate();
  auto c = Connect(kit::Context(), EndpointOf(*first, "token-a"), kTopic, kCwd, o);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->IndexTurn(kit::Context(), Turn("before")));

  // The daemon dies; another one comes up elsewhere with a secret of its own.
  first.reset();
  ASSERT_TRUE(Eventually([&] { return !(*c)->Connected(); }));
  FakeDaemon second(testing::FakeDaemonOptions{.idle_limit = 60000ms, .base_dir = "/b", .token = "token-b"});
  where.Set(EndpointOf(second, "token-b"));
  ASSERT_TRUE((*c)->IndexTurn(kit::Context(), Turn("after")));
  auto got = second.FramesOf("index");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame.turn->user_text, "after");
  EXPECT_EQ(second.Refused(), 0) << "the new daemon's token was presented";
  EXPECT_EQ((*c)->url(), second.url());
  auto found = (*c)->Search(kit::Context(), sessionproto::SearchQuery{});
  EXPECT_TRUE(found) << found.error().Text();
}

TEST(SessionClient, TurnsThatFoundNoDaemonAreSentOnceOneAnswers) {
  struct Case {
    const char* name;
    bool by_next_turn;  // a later turn goes through (else: the resend thread alone)
  } cases[] = {{"after the next turn", true}, {"by the resend thread", false}};
  for (const auto& tc : cases) {
    Where where;
    ClientOptions o = Quiet();
    o.locate = where.Locate();
    o.resend_wait = 20ms;
    o.resend_max_wait = 40ms;
    // Never long enough to matter unless no later turn comes.
    if (tc.by_next_turn) o.resend_wait = o.resend_max_wait = 3600s;
    auto c = NewClient(kTopic, kCwd, o);
    ASSERT_TRUE(c) << c.error().Text();
    for (int i = 0; i < 3; ++i) {
      auto t = Turn("lost " + std::to_string(i));
      t.turn_idx = i;
      auto st = (*c)->IndexTurn(kit::Context(), t);
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Text(), "no daemon") << tc.name;
    }
    EXPECT_EQ((*c)->Kept(), 3u) << tc.name;

    FakeDaemon d;
    where.Set(EndpointOf(d, ""));
    if (tc.by_next_turn) {
      auto t = Turn("back");
      t.turn_idx = 3;
      ASSERT_TRUE((*c)->IndexTurn(kit::Context(), t)) << tc.name;
    }
    const size_t want = tc.by_next_turn ? 4 : 3;
    ASSERT_TRUE(d.WaitFrames([&](const std::vector<Received>& frames) {
      return std::count_if(frames.begin(), frames.end(), [](const Received& r) { return r.frame.type == "index"; }) ==
             static_cast<long>(want);
    })) << tc.name;
    // A kept turn stays kept until the daemon's answer is in.
    ASSERT_TRUE(Eventually([&] { return (*c)->Kept() == 0; })) << tc.name;
    std::vector<std::string> texts;
    for (const auto& r : d.FramesOf("index")) texts.push_back(r.frame.turn->user_text);
    std::vector<std::string> expected = {"lost 0", "lost 1", "lost 2"};
    if (tc.by_next_turn) expected.insert(expected.begin(), "back");
    EXPECT_EQ(texts, expected) << tc.name << ": the kept turns go oldest first, each once";
  }
}

TEST(SessionClient, KeptTurnsHandedToAnotherClientAreSentByIt) {
  Where nowhere;
  ClientOptions lost = Quiet();
  lost.locate = nowhere.Locate();
  lost.resend_wait = lost.resend_max_wait = 3600s;
  auto from = NewClient(kTopic, kCwd, lost);
  ASSERT_TRUE(from);
  for (const char* text : {"one", "two"}) EXPECT_FALSE((*from)->IndexTurn(kit::Context(), Turn(text)));

  FakeDaemon d;
  Where there;
  there.Set(EndpointOf(d, ""));
  ClientOptions o = Quiet();
  o.locate = there.Locate();
  o.resend_wait = 10ms;
  auto to = NewClient(kTopic, kCwd, o);
  ASSERT_TRUE(to);
  (*to)->KeepAll((*from)->TakeKept());
  EXPECT_EQ((*from)->Kept(), 0u);
  ASSERT_TRUE(d.WaitFrames([](const std::vector<Received>& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const Received& r) { return r.frame.type == "index"; }) == 2;
  }));
  std::vector<std::string> texts;
  for (const auto& r : d.FramesOf("index")) texts.push_back(r.frame.turn->user_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

// A turn the resend thread is sending is still kept until the daemon has
// it: counted, and handed over by TakeKept to the client of a rebuilt
// session. The old client then goes while its send still waits, as in a
// rebuild while mnemor is slow or gone; the turn must not go with it.
// Holds whoever waits on it until the test opens it (a hang guard of 20 s).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mu);
    return open;
  }
};

TEST(SessionClient, ATurnBeingResentIsStillKeptAndHandedOverWhenTheOldClientGoes) {
  // Shared with the fake's connection threads, which may outlive the test.
  auto gate = std::make_shared<Gate>();
  FakeDaemon old_daemon;
  // The old daemon holds every turn sent to it, unanswered, until the end.
  old_daemon.SetScript([gate](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    gate->Wait();
    return Reaction::Drop();
  });
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } open_at_end{gate};

  Where where;
  ClientOptions o = Quiet();
  o.locate = where.Locate();
  o.resend_wait = o.resend_max_wait = 10ms;
  auto made = NewClient(kTopic, kCwd, o);
  ASSERT_TRUE(made);
  std::unique_ptr<Client> from = std::move(*made);
  ASSERT_FALSE(from->IndexTurn(kit::Context(), Turn("held")));
  ASSERT_EQ(from->Kept(), 1u);
  where.Set(EndpointOf(old_daemon, ""));
  ASSERT_TRUE(old_daemon.WaitFrames([](const std::vector<Received>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const Received& r) { return r.frame.type == "index"; });
  }));

  // The resend thread waits for the daemon's answer now.
  EXPECT_EQ(from->Kept(), 1u) << "the turn being sent is counted";
  auto taken = from->TakeKept();
  ASSERT_EQ(taken.size(), 1u) << "the turn being sent is handed over";
  EXPECT_EQ(taken[0].user_text, "held");
  EXPECT_EQ(from->Kept(), 0u);
  from.reset();  // cancels the send that still waits

  FakeDaemon new_daemon;
  Where there;
  there.Set(EndpointOf(new_daemon, ""));
  ClientOptions no = Quiet();
  no.locate = there.Locate();
  no.resend_wait = 10ms;
  auto to = NewClient(kTopic, kCwd, no);
  ASSERT_TRUE(to);
  (*to)->KeepAll(std::move(taken));
  ASSERT_TRUE(new_daemon.WaitFrames([](const std::vector<Received>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const Received& r) {
      return r.frame.type == "index" && r.frame.turn && r.frame.turn->user_text == "held";
    });
  }));
  ASSERT_TRUE(Eventually([&] { return (*to)->Kept() == 0; }));
}

TEST(SessionClient, TurnsTheDaemonRefusedAreNotKeptAndTheOutboxIsBounded) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = "bad turn";
    return Reaction::Answer({e});
  });
  ClientOptions o = Quiet();
  o.outbox_limit = 2;
  o.resend_wait = o.resend_max_wait = 3600s;
  auto c = MustConnect(d, o);
  ASSERT_TRUE(c);
  auto st = c->IndexTurn(kit::Context(), Turn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mnemor error: bad turn");
  EXPECT_EQ(c->Kept(), 0u) << "it would be refused again";

  d.Stop();
  ASSERT_TRUE(Eventually([&] { return !c->Connected(); }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->IndexTurn(kit::Context(), Turn()));
  EXPECT_EQ(c->Kept(), 2u) << "the oldest goes when the outbox is full";
}

// A daemon's refusal is not kept for a resend however it reaches the
// request: as the answer to it, or wrapped in the redial before it.
TEST(SessionClient, RefusalsAreNotKeptHoweverTheyArrive) {
  struct Case {
    const char* name;
    Script script;
    std::string want;
  } cases[] = {
      {"the turn refused",
       [](const Frame& f, int) -> std::optional<Reaction> {
         if (f.type != "index") return std::nullopt;
         Frame e = Answer("error", f.id);
         e.msg = "bad turn";
         return Reaction::Answer({e});
       },
       "mnemor error: bad turn"},
      {"a wrong answer",
       [](const Frame& f, int) -> std::optional<Reaction> {
         if (f.type != "index") return std::nullopt;
         return Reaction::Answer({Answer("search_result", f.id)});
       },
       "unexpected response type search_result (want indexed)"},
      {"the reopen refused",
       [](const Frame& f, int conn) -> std::optional<Reaction> {
         if (f.type != "open" || conn == 1) return std::nullopt;
         Frame e = Answer("error", f.id);
         e.msg = "init schema: disk full";
         return Reaction::Answer({e});
       },
       "reconnect open topic: mnemor error: init schema: disk full"},
  };
  for (auto& tc : cases) {
    FakeDaemon d;
    d.SetScript(tc.script);
    ClientOptions o = Quiet();
    o.resend_wait = o.resend_max_wait = 3600s;
    auto c = MustConnect(d, o);
    ASSERT_TRUE(c);
    c->Close();  // the next request redials and reopens the topic
    auto st = c->IndexTurn(kit::Context(), Turn());
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    EXPECT_TRUE(errs::Is(st.error(), kRefused)) << tc.name;
    EXPECT_EQ(c->Kept(), 0u) << tc.name << ": it would be refused again";
  }
}

TEST(SessionClient, ABackgroundConnectIsWaitedForByTheFirstRequest) {
  FakeDaemon d;
  Where where;
  where.Set(EndpointOf(d, ""));
  ClientOptions o = Quiet();
  o.locate = where.Locate();
  auto c = NewClient(kTopic, kCwd, o);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Connected());
  (*c)->StartConnecting(60s);
  ASSERT_TRUE((*c)->IndexTurn(kit::Context(), Turn()));
  EXPECT_TRUE((*c)->Connected());
  EXPECT_EQ(d.Connections(), 1) << "one connection, not one per caller";
  EXPECT_EQ(Summary(d.Frames()), (std::vector<std::string>{"1:open:r1", "1:index:r2"}));
  {
    std::lock_guard<std::mutex> lock(where.mu);
    EXPECT_EQ(where.asked, 1);
  }

  struct Case {
    std::string topic;
    bool locate;
    std::string want;
  } refused[] = {
      {"", true, "TopicID required"},
      {kTopic, false, "a client without an address needs a locator"},
  };
  for (const auto& tc : refused) {
    ClientOptions ro = Quiet();
    if (tc.locate) ro.locate = where.Locate();
    auto none = NewClient(tc.topic, kCwd, ro);
    ASSERT_FALSE(none) << tc.want;
    EXPECT_EQ(none.error().Text(), tc.want);
  }
}

TEST(SessionClient, ReadsSearchPagesLargerThanTheDaemonsOwnLimit) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "search") return std::nullopt;
    Frame a = Answer("search_result", f.id);
    sessionproto::SearchResult r;
    r.total = 50;
    r.page = 1;
    r.pages = 1;
    r.hits.emplace();
    for (int i = 0; i < 50; ++i) {
      sessionproto::SearchHit h;
      h.turn_id = i;
      h.user_text = std::string(2000, 'a');
      r.hits->push_back(h);
    }
    a.result = r;
    return Reaction::Answer({a});
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto got = c->Search(kit::Context(), sessionproto::SearchQuery{});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->hits.has_value());
  EXPECT_EQ(got->hits->size(), 50u);
  EXPECT_EQ(d.Connections(), 1);
}

// An "error" answer that says the daemon could not store the turn now (a
// full disk, an I/O error, a busy database) keeps the turn for a resend, as
// a lost connection does; only a refusal of the turn itself drops it. Each
// row would catch a client that reads the answer's code wrongly, or
// guesses from its text.
TEST(SessionClient, ATurnTheDaemonCouldNotStoreNowIsKeptAndOneItRefusesIsNot) {
  auto error = [](const std::string& id, const char* msg, const char* code) {
    Frame e = Answer("error", id);
    e.msg = msg;
    e.code = code;
    return e;
  };
  struct Case {
    const char* name;
    const char* answer_to;  // "index" or "open" (the reopen before the index)
    Frame answer;           // its id filled in
    bool kept;
    std::string want;
  } cases[] = {
      {"disk I/O error", "index", error("", "upsert turns: disk I/O error", "unavailable"), true,
       "mnemor error: upsert turns: disk I/O error"},
      {"full disk", "index", error("", "insert turns_fts: database or disk is full", "unavailable"), true,
       "mnemor error: insert turns_fts: database or disk is full"},
      {"busy database, in the words of full disk", "index", error("", "database is locked", "unavailable"), true,
       "mnemor error: database is locked"},
      {"the reopen could not open the topic now", "open", error("", "init schema: disk I/O error", "unavailable"), true,
       "reconnect open topic: mnemor error: init schema: disk I/O error"},
      {"the turn refused, whatever its words", "index", error("", "disk I/O error", "refused"), false,
       "mnemor error: disk I/O error"},
      {"the reopen refused", "open", error("", "invalid topic id", "refused"), false,
       "reconnect open topic: mnemor error: invalid topic id"},
      {"a daemon that gives no code: its answer is final", "index", error("", "database or disk is full", ""), false,
       "mnemor error: database or disk is full"},
  };
  for (const auto& tc : cases) {
    FakeDaemon d;
    std::atomic<bool> failing{true};
    d.SetScript([&](const Frame& f, int conn) -> std::optional<Reaction> {
      if (f.type != tc.answer_to || !failing || (f.type == "open" && conn == 1)) return std::nullopt;
      Frame a = tc.answer;
      a.id = f.id;
      return Reaction::Answer({a});
    });
    ClientOptions o = Quiet();
    o.resend_wait = o.resend_max_wait = 3600s;
    auto c = MustConnect(d, o);
    ASSERT_TRUE(c);
    c->Close();  // the next request reopens the topic
    auto st = c->IndexTurn(kit::Context(), Turn("the turn"));
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    EXPECT_EQ(errs::Is(st.error(), kRefused), !tc.kept) << tc.name;
    EXPECT_EQ(errs::Is(st.error(), kUnavailable), tc.kept) << tc.name;
    EXPECT_EQ(c->Kept(), tc.kept ? 1u : 0u) << tc.name;

    // The fault passes: the next turn goes, and the kept one after it.
    failing = false;
    ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("the next turn"))) << tc.name;
    std::vector<std::string> texts;
    for (const auto& r : d.FramesOf("index")) texts.push_back(r.frame.turn->user_text);
    std::vector<std::string> want = {"the next turn"};
    if (tc.answer_to == std::string("index")) want.insert(want.begin(), "the turn");
    if (tc.kept) want.push_back("the turn");
    EXPECT_EQ(texts, want) << tc.name;
    EXPECT_EQ(c->Kept(), 0u) << tc.name;
  }
}

// A daemon that has no topic open on the connection serves nothing on it:
// the connection is dropped and the request goes again on a new one, with
// the topic opened first.
TEST(SessionClient, ANoTopicAnswerIsRetriedOnANewConnection) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    if (f.type != "index" || conn != 1) return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = "index: no topic opened (call open first)";
    e.code = "no_topic";
    return Reaction::Answer({e});
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto st = c->IndexTurn(kit::Context(), Turn());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Summary(d.Frames()), (std::vector<std::string>{"1:open:r1", "1:index:r2", "2:open:r3", "2:index:r4"}));
  ASSERT_TRUE(d.WaitEnded(1));
  ASSERT_TRUE(d.Closes()[0].has_value());
  EXPECT_EQ(d.Closes()[0]->code, 1011);
}

// A number the daemon says holds another turn of the session (a session
// resumed from a file whose last saves failed) is given up for the next
// free one it names; the caller learns the number used, and a kept turn
// keeps the number it was given.
TEST(SessionClient, ATurnWhoseNumberIsTakenGoesUnderTheNextFreeOne) {
  struct Case {
    const char* name;
    int conflicts;  // answers "conflict" before the turn is taken
    bool stored;
    int64_t want_idx;  // the number it was stored or kept under
  } cases[] = {
      {"taken once", 1, true, 7},
      {"taken again under the next number", 2, true, 8},
      {"taken every time: kept for later", kRenumberTries + 1, false, 7 + kRenumberTries - 1},
  };
  for (const auto& tc : cases) {
    FakeDaemon d;
    std::atomic<int> left{tc.conflicts};
    d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
      if (f.type != "index" || left <= 0) return std::nullopt;
      --left;
      Frame e = Answer("error", f.id);
      e.msg = "turn taken";
      e.code = "conflict";
      e.next_turn = std::max<int64_t>(7, f.turn->turn_idx + 1);
      return Reaction::Answer({e});
    });
    ClientOptions o = Quiet();
    o.resend_wait = o.resend_max_wait = 3600s;
    auto c = MustConnect(d, o);
    ASSERT_TRUE(c);
    auto t = Turn();
    t.turn_idx = 3;
    auto stored = c->IndexTurn(kit::Context(), t);
    std::vector<int64_t> sent;
    for (const auto& r : d.FramesOf("index")) sent.push_back(r.frame.turn->turn_idx);
    ASSERT_FALSE(sent.empty()) << tc.name;
    EXPECT_EQ(sent.front(), 3) << tc.name;
    EXPECT_EQ(sent.back(), tc.want_idx) << tc.name;
    if (tc.stored) {
      ASSERT_TRUE(stored) << tc.name << ": " << stored.error().Text();
      EXPECT_EQ(*stored, tc.want_idx) << tc.name;
      EXPECT_EQ(c->Kept(), 0u) << tc.name;
    } else {
      ASSERT_FALSE(stored) << tc.name;
      EXPECT_TRUE(errs::Is(stored.error(), kUnavailable)) << tc.name << ": " << stored.error().Text();
      EXPECT_EQ(sent.size(), static_cast<size_t>(kRenumberTries + 1)) << tc.name << ": bounded";
      auto kept = c->TakeKept();
      ASSERT_EQ(kept.size(), 1u) << tc.name;
      EXPECT_EQ(kept[0].turn_idx, tc.want_idx) << tc.name << ": kept under the last number it was given";
    }
  }
}

// Keywords come after their turn: a turn still kept for a resend takes
// them there (one record reaches the daemon, with them); a stored one is
// sent again with them, never under another number and never kept.
TEST(SessionClient, KeywordsJoinAKeptTurnOrUpdateAStoredOneInPlace) {
  FakeDaemon d;
  std::atomic<bool> storing{false};
  std::atomic<bool> taken{false};
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    if (!storing) {
      Frame e = Answer("error", f.id);
      e.msg = "disk I/O error";
      e.code = "unavailable";
      return Reaction::Answer({e});
    }
    if (taken) {
      Frame e = Answer("error", f.id);
      e.msg = "turn taken";
      e.code = "conflict";
      e.next_turn = 9;
      return Reaction::Answer({e});
    }
    return std::nullopt;
  });
  ClientOptions o = Quiet();
  o.resend_wait = o.resend_max_wait = 3600s;
  auto c = MustConnect(d, o);
  ASSERT_TRUE(c);

  auto kept = Turn("kept while the disk was full");
  kept.keywords.clear();
  ASSERT_FALSE(c->IndexTurn(kit::Context(), kept));
  ASSERT_EQ(c->Kept(), 1u);
  const size_t sent_before = d.FramesOf("index").size();
  auto with = kept;
  with.keywords = {"disk"};
  ASSERT_TRUE(c->AddKeywords(kit::Context(), with));
  EXPECT_EQ(d.FramesOf("index").size(), sent_before) << "a kept turn takes them in place: nothing is sent";
  EXPECT_EQ(c->Kept(), 1u);
  auto outbox = c->TakeKept();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].keywords, (std::vector<std::string>{"disk"}));

  storing = true;
  auto stored = Turn("stored at once");
  stored.keywords.clear();
  ASSERT_TRUE(c->IndexTurn(kit::Context(), stored));
  stored.keywords = {"stored"};
  ASSERT_TRUE(c->AddKeywords(kit::Context(), stored));
  auto frames = d.FramesOf("index");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(*frames.back().frame.turn, stored) << "the same record, keywords added";

  taken = true;
  const size_t before = d.FramesOf("index").size();
  auto update = c->AddKeywords(kit::Context(), stored);
  ASSERT_FALSE(update);
  EXPECT_EQ(d.FramesOf("index").size(), before + 1) << "never renumbered";
  EXPECT_EQ(c->Kept(), 0u) << "never kept";
}

// A turn's keywords go to that turn's record and no other: a record of an
// earlier turn of the session (or of another session's turn under the same
// number) still kept for a resend must not take them, whether the turn
// itself is kept too or was stored. Rows: what is kept, and whether the
// update must reach the daemon.
TEST(SessionClient, KeywordsGoToTheirOwnTurnPastOtherKeptRecords) {
  FakeDaemon d;
  // The daemon cannot store texts that start with "kept" now.
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index" || f.turn->user_text.rfind("kept", 0) != 0) return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = "disk I/O error";
    e.code = "unavailable";
    return Reaction::Answer({e});
  });
  auto turn = [](std::string session, int64_t idx, std::string text) {
    auto t = Turn(std::move(text));
    t.session_id = std::move(session);
    t.turn_idx = idx;
    t.keywords.clear();
    return t;
  };
  struct Case {
    const char* what;
    std::vector<sessionproto::TurnRecord> before;  // indexed first, in order
    sessionproto::TurnRecord target;              // indexed last, then given keywords
    bool sent;                                    // the update goes to the daemon
  } cases[] = {
      {"turn 1 kept, turn 2 kept", {turn("s", 1, "kept one")}, turn("s", 2, "kept two"), false},
      {"turn 1 kept, turn 2 stored", {turn("s", 1, "kept one")}, turn("s", 2, "stored two"), true},
      {"another session's turn 2 kept", {turn("other", 2, "kept elsewhere")}, turn("s", 2, "stored two"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o = Quiet();
    o.resend_wait = o.resend_max_wait = 3600s;
    auto client = MustConnect(d, o);
    ASSERT_TRUE(client);
    for (const auto& t : c.before) (void)client->IndexTurn(kit::Context(), t);
    (void)client->IndexTurn(kit::Context(), c.target);
    const size_t frames_before = d.FramesOf("index").size();
    auto with = c.target;
    with.keywords = {"rebase"};
    ASSERT_TRUE(client->AddKeywords(kit::Context(), with));
    const auto frames = d.FramesOf("index");
    EXPECT_EQ(frames.size(), frames_before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(*frames.back().frame.turn, with) << "the update names its own turn";
    }
    std::map<std::pair<std::string, int64_t>, std::vector<std::string>> kept;
    for (const auto& t : client->TakeKept()) kept[{t.session_id, t.turn_idx}] = t.keywords;
    for (const auto& t : c.before) {
      EXPECT_TRUE(kept.at({t.session_id, t.turn_idx}).empty()) << t.user_text << " took another turn's keywords";
    }
    if (!c.sent) {
      EXPECT_EQ(kept.at({c.target.session_id, c.target.turn_idx}), with.keywords);
    }
  }
}

// A kept turn whose record went out without an answer (the daemon stopped
// with it unread, or went after taking it) may be in the index: it is
// counted apart from turns the daemon never got or said it could not store.
TEST(SessionClient, KeptTurnsThatWentOutWithoutAnAnswerAreCountedApart) {
  enum class Daemon { kSilent, kDropsIt, kCannotStore, kNone };
  struct Case {
    const char* what;
    Daemon daemon;
    size_t unanswered;
  } cases[] = {
      {"stopped: takes the record, never answers", Daemon::kSilent, 1},
      {"goes with the record (on both tries)", Daemon::kDropsIt, 1},
      {"answers that it cannot store it now", Daemon::kCannotStore, 0},
      {"no daemon to send it to", Daemon::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d;
    d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
      if (f.type != "index") return std::nullopt;
      if (c.daemon == Daemon::kSilent) return Reaction::Silent();
      if (c.daemon == Daemon::kDropsIt) return Reaction::Drop();
      Frame e = Answer("error", f.id);
      e.msg = "disk I/O error";
      e.code = "unavailable";
      return Reaction::Answer({e});
    });
    ClientOptions o = Quiet();
    o.resend_wait = o.resend_max_wait = 3600s;
    std::unique_ptr<Client> client;
    if (c.daemon == Daemon::kNone) {
      o.locate = [](const kit::Context&) -> errs::Result<Endpoint> { return errs::Fail("no mnemor runs"); };
      auto made = NewClient(kTopic, kCwd, o);
      ASSERT_TRUE(made) << made.error().Text();
      client = std::move(*made);
    } else {
      client = MustConnect(d, o);
    }
    ASSERT_TRUE(client);
    // The caller gives up on a silent daemon once the daemon has the record.
    auto [ctx, cancel] = kit::WithCancel(kit::Context());
    std::optional<errs::Result<int64_t>> got;
    std::thread caller([&, ctx = ctx] { got = client->IndexTurn(ctx, Turn()); });
    if (c.daemon == Daemon::kSilent) {
      EXPECT_TRUE(d.WaitFrames([](const auto& f) {
        return std::any_of(f.begin(), f.end(), [](const Received& r) { return r.frame.type == "index"; });
      }));
      cancel();
    }
    caller.join();
    cancel();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
    EXPECT_EQ(client->Kept(), 1u);
    EXPECT_EQ(client->Unanswered(), c.unanswered);
  }
}

// A text too long for one frame is cut when its record is stored; its
// keywords, coming later, update the record the daemon holds (the same cut
// text, or the daemon takes it for another turn) and a kept record stays
// within a frame, keywords that do not fit left out.
TEST(SessionClient, KeywordsOfALongTextUpdateTheTextTheDaemonHolds) {
  FakeDaemon d;
  std::atomic<bool> storing{false};
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index" || storing) return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = "disk I/O error";
    e.code = "unavailable";
    return Reaction::Answer({e});
  });
  ClientOptions o = Quiet();
  o.resend_wait = o.resend_max_wait = 3600s;
  auto c = MustConnect(d, o);
  ASSERT_TRUE(c);
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::string(200, static_cast<char>('a' + i % 26)));
  auto frame_size = [](const sessionproto::TurnRecord& t) {
    Frame f;
    f.type = "index";
    f.id = "r18446744073709551615";
    f.turn = t;
    return sessionproto::EncodeFrame(f).size();
  };

  auto kept = Turn(std::string(2 * kDaemonMessageLimit, 'k'));
  kept.keywords.clear();
  ASSERT_FALSE(c->IndexTurn(kit::Context(), kept));
  auto with = kept;
  with.keywords = many;
  ASSERT_TRUE(c->AddKeywords(kit::Context(), with));
  auto outbox = c->TakeKept();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_LE(frame_size(outbox[0]), kDaemonMessageLimit) << "a kept record stays sendable";
  EXPECT_FALSE(outbox[0].keywords.empty());
  EXPECT_LT(outbox[0].keywords.size(), many.size());

  storing = true;
  auto stored = Turn(std::string(2 * kDaemonMessageLimit, 's'));
  stored.keywords.clear();
  ASSERT_TRUE(c->IndexTurn(kit::Context(), stored));
  const std::string held = d.FramesOf("index").back().frame.turn->user_text;
  stored.keywords = many;
  ASSERT_TRUE(c->AddKeywords(kit::Context(), stored));
  const auto update = d.FramesOf("index").back().frame;
  EXPECT_TRUE(update.turn->user_text == held) << "the update names the text the daemon holds";
  EXPECT_FALSE(update.turn->keywords.empty());
  EXPECT_LE(sessionproto::EncodeFrame(update).size(), kDaemonMessageLimit);
}

// Which turn numbers the topic holds for a session, as the daemon says.
TEST(SessionClient, AsksWhichTurnsTheIndexHoldsForASession) {
  FakeDaemon d;
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "turns") return std::nullopt;
    Frame a = Answer("turns_held", f.id);
    a.session_id = f.session_id;
    if (f.session_id == "s1") a.held = {0, 1, 3};
    return Reaction::Answer({a});
  });
  auto c = MustConnect(d);
  ASSERT_TRUE(c);
  auto held = c->IndexedTurns(kit::Context(), "s1");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, (std::vector<int64_t>{0, 1, 3}));
  auto none = c->IndexedTurns(kit::Context(), "s2");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(d.FramesOf("turns").size(), 2u);
  EXPECT_EQ(d.FramesOf("turns")[0].frame.session_id, "s1");

  // A daemon that predates the question refuses it as an unknown type.
  FakeDaemon old;
  old.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "turns") return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = "unknown message type: turns";
    return Reaction::Answer({e});
  });
  auto o = MustConnect(old);
  ASSERT_TRUE(o);
  auto refused = o->IndexedTurns(kit::Context(), "s1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::Is(refused.error(), kRefused)) << refused.error().Text();
}

// Kept turns are resent oldest first; one the daemon refuses leaves the
// outbox and the round goes on with the next, while one it cannot store
// now stays, and the round ends there (the rest would meet the same).
TEST(SessionClient, AResendGoesOnPastARefusedTurnAndStopsAtOneThatCannotBeStoredNow) {
  Where where;
  ClientOptions o = Quiet();
  o.locate = where.Locate();
  o.resend_wait = o.resend_max_wait = 3600s;  // resent after the next turn only
  auto made = NewClient(kTopic, kCwd, o);
  ASSERT_TRUE(made);
  auto& c = *made;
  for (const char* text : {"one", "refused", "two", "full disk", "three"}) EXPECT_FALSE(c->IndexTurn(kit::Context(), Turn(text)));
  ASSERT_EQ(c->Kept(), 5u);

  FakeDaemon d;
  std::atomic<bool> disk_full{true};
  d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
    if (f.type != "index") return std::nullopt;
    const std::string& text = f.turn->user_text;
    if (text != "refused" && !(text == "full disk" && disk_full)) return std::nullopt;
    Frame e = Answer("error", f.id);
    e.msg = text == "refused" ? "empty user_text" : "upsert turns: database or disk is full";
    e.code = text == "refused" ? "refused" : "unavailable";
    return Reaction::Answer({e});
  });
  where.Set(EndpointOf(d, ""));
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("now")));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& r : d.FramesOf("index")) out.push_back(r.frame.turn->user_text);
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"now", "one", "refused", "two", "full disk"}));
  EXPECT_EQ(c->Lost().refused, 1u) << "the kept turn refused when resent is counted";
  auto left = c->TakeKept();
  std::vector<std::string> left_texts;
  for (const auto& t : left) left_texts.push_back(t.user_text);
  EXPECT_EQ(left_texts, (std::vector<std::string>{"full disk", "three"}));

  // The disk has room again: what was left goes, the refused turn never again.
  disk_full = false;
  c->KeepAll(std::move(left));
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("later")));
  EXPECT_EQ(texts(), (std::vector<std::string>{"now", "one", "refused", "two", "full disk", "later", "full disk",
                                               "three"}));
  EXPECT_EQ(c->Kept(), 0u);
}

TEST(SessionClient, AFullOutboxDropsItsOldestTurn) {
  Where nowhere;
  ClientOptions o = Quiet();
  o.locate = nowhere.Locate();
  o.outbox_limit = 2;
  o.resend_wait = o.resend_max_wait = 3600s;
  auto c = NewClient(kTopic, kCwd, o);
  ASSERT_TRUE(c);
  for (const char* text : {"oldest", "middle", "newest", "latest"}) {
    EXPECT_FALSE((*c)->IndexTurn(kit::Context(), Turn(text)));
  }
  // What was dropped is counted: a notice that told only of the kept turns
  // would say two turns never reached the index where four did not.
  EXPECT_EQ((*c)->Lost().dropped, 2u);
  EXPECT_EQ((*c)->Lost().refused, 0u);
  std::vector<std::string> kept;
  for (const auto& t : (*c)->TakeKept()) kept.push_back(t.user_text);
  EXPECT_EQ(kept, (std::vector<std::string>{"newest", "latest"}));
}

// A turn being resent when the outbox overflows may still arrive: the
// oldest turn that is not being sent goes instead. When every kept turn is
// being sent, the oldest goes all the same, and counts as lost only if its
// send then fails.
TEST(SessionClient, AFullOutboxSparesTheTurnBeingResentAndCountsOnlyWhatIsLost) {
  struct Case {
    const char* name;
    size_t limit;
    bool stored;  // the daemon stores what it is sent (else: its disk is full)
    size_t dropped;
    size_t kept;  // at the end
  } cases[] = {
      {"the oldest not being sent goes", 2, true, 1, 0},
      {"only the turn being sent is kept; it arrives", 1, true, 1, 0},
      {"only the turn being sent is kept; it fails", 1, false, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Shared with the fake's connection threads, which may outlive the case.
    auto gate = std::make_shared<Gate>();
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->Open(); }
    } open_at_end{gate};
    FakeDaemon d;
    // Every turn sent is held unanswered until the gate opens; then stored,
    // or failed as a full disk fails it.
    d.SetScript([gate, stored = tc.stored](const Frame& f, int) -> std::optional<Reaction> {
      if (f.type != "index") return std::nullopt;
      gate->Wait();
      if (stored) return std::nullopt;
      Frame e = Answer("error", f.id);
      e.msg = "upsert turns: database or disk is full";
      e.code = "unavailable";
      return Reaction::Answer({e});
    });
    Where where;
    ClientOptions o = Quiet();
    o.locate = where.Locate();
    o.outbox_limit = tc.limit;
    o.resend_wait = 10ms;
    o.resend_max_wait = 20ms;
    auto made = NewClient(kTopic, kCwd, o);
    ASSERT_TRUE(made);
    auto& c = *made;
    ASSERT_FALSE(c->IndexTurn(kit::Context(), Turn("held")));
    where.Set(EndpointOf(d, ""));
    ASSERT_TRUE(d.WaitFrames([](const std::vector<Received>& frames) {
      return std::any_of(frames.begin(), frames.end(), [](const Received& r) { return r.frame.type == "index"; });
    }));
    // The resend thread waits for the answer to "held" now.
    std::vector<sessionproto::TurnRecord> more;
    for (const char* text : {"second", "third"}) more.push_back(Turn(text));
    c->KeepAll(std::move(more));
    gate->Open();
    ASSERT_TRUE(Eventually([&] { return c->Lost().dropped == tc.dropped && c->Kept() == tc.kept; }))
        << "dropped " << c->Lost().dropped << ", kept " << c->Kept();
    EXPECT_EQ(c->Lost().refused, 0u);
    for (const auto& r : d.FramesOf("index")) EXPECT_NE(r.frame.turn->user_text, "second") << "it was dropped";
    made->reset();
  }
}

// A resend round that fails leaves its turn kept as it was, so the next
// round sends it again: by the resend thread alone, or after the next turn
// that goes through. The daemon cannot store the turn at first (its disk
// full), and takes it once a round has failed.
TEST(SessionClient, AKeptTurnWhoseResendFailedIsSentAgain) {
  struct Case {
    const char* name;
    bool by_next_turn;
  } cases[] = {{"by the resend thread", false}, {"after the next turn", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDaemon d;
    std::atomic<bool> disk_full{true};
    d.SetScript([&](const Frame& f, int) -> std::optional<Reaction> {
      if (f.type != "index" || f.turn->user_text != "kept" || !disk_full) return std::nullopt;
      Frame e = Answer("error", f.id);
      e.msg = "upsert turns: database or disk is full";
      e.code = "unavailable";
      return Reaction::Answer({e});
    });
    ClientOptions o = Quiet();
    o.resend_wait = 10ms;
    o.resend_max_wait = 20ms;
    if (tc.by_next_turn) o.resend_wait = o.resend_max_wait = 3600s;
    auto c = MustConnect(d, o);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->IndexTurn(kit::Context(), Turn("kept")));
    ASSERT_EQ(c->Kept(), 1u);
    auto sends_of_kept = [&] {
      size_t n = 0;
      for (const auto& r : d.FramesOf("index")) n += r.frame.turn->user_text == "kept";
      return n;
    };
    // One resend round fails.
    if (tc.by_next_turn) {
      ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("next")));
    }
    ASSERT_TRUE(Eventually([&] { return sends_of_kept() >= 2; }));
    EXPECT_EQ(c->Kept(), 1u);

    disk_full = false;
    const size_t sent = sends_of_kept();
    if (tc.by_next_turn) {
      ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("after")));
    }
    ASSERT_TRUE(Eventually([&] { return c->Kept() == 0; })) << "the kept turn was never sent again";
    EXPECT_GT(sends_of_kept(), sent);
    EXPECT_EQ(c->Lost().dropped + c->Lost().refused, 0u);
  }
}

// Finding and starting the daemon can take seconds, and the launcher's
// health check does not listen to a context: a caller with a short
// deadline (search_sessions), or one the user interrupts, leaves when its
// context ends, while the redial goes on. Rows: the caller that started the
// redial and one that found it running; a deadline and a cancel.
TEST(SessionClient, ACallerWaitsForARedialOnlyWithinItsOwnContext) {
  struct Case {
    const char* name;
    bool second_caller;  // another request started the redial first
    bool cancel;         // cancelled (Ctrl-C) rather than a 100 ms deadline
  } cases[] = {
      {"search with a deadline that starts the redial", false, false},
      {"search with a deadline behind a redial in progress", true, false},
      {"a cancelled search that starts the redial", false, true},
      {"a cancelled search behind a redial in progress", true, true},
  };
  for (const auto& tc : cases) {
    FakeDaemon d;
    auto gate = std::make_shared<Gate>();
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->Open(); }
    } open_at_end{gate};
    std::atomic<int> asked{0};
    ClientOptions o = Quiet();
    // A locator that ignores its context, as the launcher's health check does.
    o.locate = [&, gate, url = d.url()](const kit::Context&) -> errs::Result<Endpoint> {
      ++asked;
      gate->Wait();
      return Endpoint{url, "", 0};
    };
    auto made = NewClient(kTopic, kCwd, o);
    ASSERT_TRUE(made) << tc.name;
    auto& c = *made;
    std::thread first;
    if (tc.second_caller) {
      first = std::thread([&] { EXPECT_TRUE(c->IndexTurn(kit::Context(), Turn())) << tc.name; });
      ASSERT_TRUE(Eventually([&] { return asked == 1; })) << tc.name;
    }

    auto made_ctx = tc.cancel ? kit::WithCancel(kit::Context()) : kit::WithTimeout(kit::Context(), 100ms);
    const kit::Context ctx = made_ctx.first;
    const kit::CancelFunc cancel = made_ctx.second;
    std::thread interrupter;
    if (tc.cancel) {
      interrupter = std::thread([&] {
        if (Eventually([&] { return asked == 1; })) cancel();
      });
    }
    auto done = kit::MakeChannel<errs::Status>(1);
    std::thread searcher([&] { (void)done->TrySend(c->Search(ctx, sessionproto::SearchQuery{}).map([](auto&&) {})); });
    auto got = done->RecvFor(20s);
    const bool returned_while_held = got.ok() && !gate->IsOpen();
    gate->Open();
    if (!got.ok()) got = done->RecvFor(20s);
    searcher.join();
    if (interrupter.joinable()) interrupter.join();
    if (first.joinable()) first.join();
    cancel();
    EXPECT_TRUE(returned_while_held) << tc.name << ": the caller waited out the redial";
    ASSERT_TRUE(got.ok()) << tc.name;
    ASSERT_FALSE(*got.value) << tc.name;
    EXPECT_TRUE(errs::Is(got.value->error(), tc.cancel ? errs::kCanceled : errs::kDeadlineExceeded))
        << tc.name << ": " << got.value->error().Text();
    // The redial went on without the caller: one connection serves next.
    ASSERT_TRUE(Eventually([&] { return c->Connected(); })) << tc.name;
    EXPECT_TRUE(c->Search(kit::Context(), sessionproto::SearchQuery{})) << tc.name;
    EXPECT_EQ(asked, 1) << tc.name;
    EXPECT_EQ(d.Connections(), 1) << tc.name;
  }
}

// A redialled connection is used only once its topic is open: a request
// that comes while the "open" waits for its answer waits for the redial,
// and never reaches the daemon on a connection without a topic (which the
// daemon would answer "no topic opened").
TEST(SessionClient, ARequestNeverReachesAConnectionBeforeItsTopicIsOpen) {
  FakeDaemon d;
  d.SetScript([](const Frame& f, int conn) -> std::optional<Reaction> {
    // The second connection's open is never answered.
    if (f.type == "open" && conn == 2) return Reaction::Silent();
    return std::nullopt;
  });
  ClientOptions o = Quiet();
  o.open_timeout = 1500ms;
  o.resend_wait = o.resend_max_wait = 3600s;
  auto c = MustConnect(d, o);
  ASSERT_TRUE(c);
  c->Close();
  std::thread first([&] { EXPECT_FALSE(c->IndexTurn(kit::Context(), Turn("first"))); });
  ASSERT_TRUE(d.WaitFrames([](const std::vector<Received>& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const Received& r) { return r.conn == 2 && r.frame.type == "open"; });
  }));
  // The open waits on the second connection now.
  EXPECT_FALSE(c->Connected()) << "a connection without its topic counts as none";
  auto second = c->IndexTurn(kit::Context(), Turn("second"));
  first.join();
  EXPECT_EQ(d.BeforeOpen(), 0) << "a request reached the connection before its topic was open";
  for (const auto& r : d.Frames()) EXPECT_FALSE(r.conn == 2 && r.frame.type != "open") << r.frame.type;
  // Both turns reach the daemon in the end, on a connection with its topic.
  if (!second) {
    EXPECT_EQ(c->Kept(), 2u);
  }
  ASSERT_TRUE(c->IndexTurn(kit::Context(), Turn("third")));
  EXPECT_EQ(c->Kept(), 0u);
  EXPECT_EQ(d.BeforeOpen(), 0);
}

}  // namespace
}  // namespace pelmo::sessionclient
