/*
 * Checks the scanner on its own, then ScanSSE against a loopback server. The scanner tests share
 * one idea: Feed runs an input cut at given sizes and records the events as texts, and the outcome
 * must be the same for every cutting. Splits lists the cuttings for the table and bounds tests,
 * while the random test draws its own and compares with the uncut run. The last test needs real
 * connections, since it is about how a scan ends: by a complete body, a broken one or a cancelled
 * context.
 */
#include "pkg/httpclient/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "pkg/httpclient/client.h"
#include "pkg/httpclient/test_server.h"
#include "pkg/httpclient/test_transport.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::httpclient {
namespace {

using namespace std::chrono_literals;

// Events as "name|data|id" texts, and whether the scan failed.
struct Scan {
  std::vector<std::string> events;
  bool failed = false;
  std::optional<errs::Error> error;
};

// Feeds the input in pieces of the given sizes (the rest whole), then ends it.
Scan Feed(std::string_view input, const std::vector<size_t>& cuts, SSEOptions options = {}) {
  Scan out;
  SSEScanner scanner(options);
  auto handler = [&](const SSEEvent& e) -> errs::Status {
    out.events.push_back(e.event + "|" + e.data + "|" + e.id);
    return {};
  };
  size_t pos = 0;
  // Events gathered before the failure stay in the result, so tests can check what was delivered
  // ahead of the error.
  auto fail = [&](const errs::Status& st) {
    out.failed = true;
    out.error = st.error();
    return out;
  };
  for (size_t n : cuts) {
    n = std::min(n, input.size() - pos);
    if (auto st = scanner.Feed(input.substr(pos, n), handler); !st) return fail(st);
    pos += n;
  }
  // Runs even when the cuts used up the input, so the scanner then also sees an empty chunk just
  // before Finish.
  if (auto st = scanner.Feed(input.substr(pos), handler); !st) return fail(st);
  if (auto st = scanner.Finish(handler); !st) return fail(st);
  return out;
}

// Every way of feeding the input that this file checks: whole, cut in two at
// each position, cut in three around each position, and byte by byte.
std::vector<std::vector<size_t>> Splits(size_t size) {
  // The inner braces are one empty list of cuts: the whole input in one piece. Size 3 gives nine
  // lists: {}, then {0} to {3}, then {0,1}, {1,1} and {2,1}, then {1,1,1}. A cut of 0 feeds an
  // empty chunk first.
  std::vector<std::vector<size_t>> out{{}};
  for (size_t i = 0; i <= size; ++i) out.push_back({i});
  // Written as i + 1 <= size because size - 1 would wrap around for the empty input.
  for (size_t i = 0; i + 1 <= size; ++i) out.push_back({i, 1});
  out.push_back(std::vector<size_t>(size, 1));
  return out;
}

using Events = std::vector<std::string>;

TEST(SSEScanner, TableUnderEverySplit) {
  struct Case {
    const char* name;
    // A std::string because one input holds a NUL. That case passes its length, 32, to the
    // constructor; without it the text would end at the NUL, after 20 bytes.
    std::string input;
    Events want;
  } cases[] = {
      {"name and joined data", "event: a\ndata: x\ndata: y\n\n", {"a|x\ny|"}},
      {"no space after colon", "data:x\n\n", {"|x|"}},
      {"second space kept", "data:  x\n\n", {"| x|"}},
      {"CRLF line ends", "event: a\r\ndata: x\r\ndata: y\r\n\r\n", {"a|x\ny|"}},
      {"lone CR line ends", "data: x\rdata: y\r\rdata: z\r\r", {"|x\ny|", "|z|"}},
      {"mixed line ends", "data: 1\r\n\ndata: 2\n\r\ndata: 3\r\r\n", {"|1|", "|2|", "|3|"}},
      {"CR then CRLF ends two lines", "data: x\r\r\n", {"|x|"}},
      {"comments skipped", ": ping\ndata: x\n: more\n\n", {"|x|"}},
      {"comment alone dispatches nothing", ": ping\n\n", {}},
      {"last event without blank line", "data: a\n\ndata: b", {"|a|", "|b|"}},
      {"last line ends but no blank line", "event: e\ndata: b\n", {"e|b|"}},
      {"later event line replaces", "event: a\nevent: b\ndata: x\n\n", {"b|x|"}},
      {"event without data", "event: only\n\n", {"only||"}},
      {"empty data line", "data:\n\n", {"||"}},
      {"trailing empty data lines trimmed", "data: a\ndata:\ndata:\n\n", {"|a|"}},
      {"line without colon skipped", "data\ndata: x\n\n", {"|x|"}},
      {"unknown fields skipped", "retry: 10\nfoo: bar\ndata: x\n\n", {"|x|"}},
      {"id kept across events", "id: 1\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n", {"|a|1", "|b|1", "|c|"}},
      {"id with NUL ignored", std::string("id: 5\ndata: a\n\nid: 6\0x\ndata: b\n\n", 32), {"|a|5", "|b|5"}},
      {"id alone dispatches nothing", "id: 9\n\n", {}},
      {"blank lines between events", "\n\n\ndata: a\n\n\n\ndata: b\n\n", {"|a|", "|b|"}},
      {"byte order mark dropped", "\xEF\xBB\xBF" "data: a\n\n", {"|a|"}},
      {"byte order mark only at the start", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {"|a|"}},
      {"colon in value kept", "data: {\"a\":\"b:c\"}\n\n", {"|{\"a\":\"b:c\"}|"}},
      {"invalid UTF-8 passes through", "data: \xff\xfe\xc3\n\n", {"|\xff\xfe\xc3|"}},
      {"DONE is data like any other", "data: [DONE]\n\n", {"|[DONE]|"}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    // Cutting at each position puts a boundary inside every CRLF, byte order mark and field name
    // of the table, which is where the carried-over state matters.
    for (const auto& cuts : Splits(c.input.size())) {
      Scan got = Feed(c.input, cuts);
      ASSERT_FALSE(got.failed) << c.name;
      ASSERT_EQ(got.events, c.want) << c.name << " cut " << ::testing::PrintToString(cuts);
    }
  }
}

TEST(SSEScanner, RandomPiecesGiveTheSameEventsAsTheWholeStream) {
  // Fragments chosen so that random streams hit every line-end and field
  // combination, plus bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      "data:", "data: ", "event:", "event: ", "id:", "id: ", ":", " ", "x", "yz", "\r", "\n", "\r\n",
      "retry: 5", "\xff", "\xEF\xBB\xBF", std::string(1, '\0'), "data", "é"};
  // The fixed seed makes every run draw the same inputs, so a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) input += pieces[rng() % pieces.size()];
    // Bounds this small are often exceeded, so failing scans are compared too: four "retry: 5" in
    // a row make a line of 32 bytes, over the 24 allowed. The split run must then fail as well,
    // after the same events.
    SSEOptions small{24, 48};
    Scan whole = Feed(input, {}, small);
    std::vector<size_t> cuts;
    for (size_t left = input.size(); left > 0;) {
      // Pieces of 1 to 7 bytes, the last one shortened to fit, so the cuts add up to exactly the
      // input size.
      size_t k = 1 + rng() % 7;
      k = std::min(k, left);
      cuts.push_back(k);
      left -= k;
    }
    Scan split = Feed(input, cuts, small);
    ASSERT_EQ(split.failed, whole.failed) << ::testing::PrintToString(input);
    ASSERT_EQ(split.events, whole.events) << ::testing::PrintToString(input);
  }
}

TEST(SSEScanner, BoundsGiveAnErrorNeverUnboundedMemory) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    // Events delivered before the failure, or all of them when the case succeeds.
    size_t events_before;
  } cases[] = {
      {"line at the bound", "data: " + std::string(10, 'x') + "\n\n", true, 1},
      {"line over the bound", "data: a\n\ndata: " + std::string(11, 'x') + "\n\n", false, 1},
      {"unterminated line over the bound", "data: " + std::string(100, 'x'), false, 0},
      {"CR-ended line over the bound", "data: " + std::string(11, 'x') + "\r\r", false, 0},
      {"event data at the bound", "data: 12345\ndata: 1234567\ndata: 123456\n\n", true, 1},  // 6+8+7 = 21
      {"event data over the bound", "data: 12345\ndata: 1234567\ndata: 1234567\n\n", false, 0},
  };
  // The line bound counts the field name but not the line end: "data: " and 10 bytes make 16 and
  // pass, 11 make 17 and fail. The event cases keep their lines at 13 bytes or less, so only the
  // data bound of 21 can stop them; the failing one reaches 6+8+8 = 22.
  const SSEOptions opts{16, 21};
  for (const auto& c : cases) {
    for (const auto& cuts : Splits(c.input.size())) {
      Scan got = Feed(c.input, cuts, opts);
      ASSERT_EQ(!got.failed, c.ok) << c.name;
      ASSERT_EQ(got.events.size(), c.events_before) << c.name;
      if (!c.ok) {
        // The scanner wraps the sentinel in an error with its own text, so it is looked for with
        // Is and not compared directly.
        EXPECT_TRUE(errs::Is(*got.error, kSSETooLarge)) << got.error->Text();
        EXPECT_EQ(errs::KindOf(*got.error), errs::Kind::kProtocol);
      }
    }
  }
}

TEST(SSEScanner, AHandlerErrorStopsTheScanAndSticks) {
  static constexpr errs::Sentinel kStop{"stop"};
  SSEScanner scanner;
  int calls = 0;
  SSEHandler handler = [&](const SSEEvent&) -> errs::Status {
    ++calls;
    return errs::Fail(errs::Error::Of(kStop));
  };
  // Two events in one chunk: the error from the first must keep the second from reaching the
  // handler. The later Feed and Finish return the stored error, so the count stays at 1.
  auto st = scanner.Feed("data: 1\n\ndata: 2\n\n", handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), kStop));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(scanner.Feed("data: 3\n\n", handler));
  EXPECT_FALSE(scanner.Finish(handler));
  EXPECT_EQ(calls, 1);
}

class ScanSSEOver : public testing::Transports {};
PELMO_BOTH_TRANSPORTS(ScanSSEOver);

TEST_P(ScanSSEOver, EndsWithTheBodyTheHandlerOrTheContext) {
  using testing::Chunk;
  using testing::ChunkedHead;
  // Each path ends the body differently. "/endless" sends one event and then holds the connection
  // open, which leaves the client blocked in a read. "/cut" has no branch of its own and takes the
  // last one, which returns without sending the closing chunk.
  testing::TestServer server([](testing::TestConn& c) {
    while (auto r = c.ReadRequest()) {
      if (r->target == "/complete") {
        c.Send(ChunkedHead(200) + Chunk("data: 1\n\nevent: e\ndata: 2\n\n") + testing::LastChunk());
      } else if (r->target == "/endless") {
        c.Send(ChunkedHead(200) + Chunk("data: 1\n\n"));
        c.WaitPeerClose();
        return;
      } else {
        c.Send(ChunkedHead(200) + Chunk("data: 1\n\ndata: par"));
        return;  // cut mid-event
      }
    }
  });
  Client client(Options());
  auto scan = [&](const kit::Context& ctx, const std::string& path, const SSEHandler& handler) {
    auto stream = client.Open(ctx, Request{.url = server.URL(path)});
    EXPECT_TRUE(stream) << stream.error().Text();
    // The same context governs the opening of the stream and the scan.
    return ScanSSE(ctx, **stream, handler);
  };

  std::vector<std::string> got;
  auto collect = [&](const SSEEvent& e) -> errs::Status {
    got.push_back(e.event + "|" + e.data);
    return {};
  };
  auto st = scan(kit::Context::Background(), "/complete", collect);
  EXPECT_TRUE(st);
  EXPECT_EQ(got, (std::vector<std::string>{"|1", "e|2"}));

  // A cut body is a read failure, reported after the events before it; the
  // half event is not delivered.
  got.clear();
  // ScanSSE returns the read error without calling Finish, so "data: par" stays an unfinished line
  // in the scanner and never becomes an event.
  st = scan(kit::Context::Background(), "/cut", collect);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), kConnectionReset)) << st.error().Text();
  EXPECT_EQ(got, (std::vector<std::string>{"|1"}));

  // Cancelling from the handler's side once the stream went quiet after its
  // first event: the blocked read ends, long before anything else could end
  // a stream that never ends.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  got.clear();
  // Atomic because the scanning thread raises it while the canceller thread polls it.
  std::atomic<int> events{0};
  auto start = kit::Clock::now();
  // The init capture gives the thread its own cancel; before C++20 a lambda cannot capture a
  // structured binding by name.
  std::thread canceller([&, cancel = cancel] {
    testkit::Eventually([&] { return events.load() > 0; }, 60s);
    cancel();
  });
  st = scan(ctx, "/endless", [&](const SSEEvent& e) {
    // The event is recorded before the counter goes up. In the other order the canceller could act
    // on an event that is not yet in got.
    auto done = collect(e);
    ++events;
    return done;
  });
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled)) << st.error().Text();
  EXPECT_LT(kit::Clock::now() - start, 30s) << "the blocked read did not notice the cancel";
  EXPECT_EQ(got, (std::vector<std::string>{"|1"}));
}

}  // namespace
}  // namespace pelmo::httpclient
