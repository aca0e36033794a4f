/*
 * Checks event scanning, the reader and the recorded-stream decoder, mostly against a scripted
 * FakeVendor. The scanning tests open a body and call ScanSSE directly. The reader tests go
 * through StartDecoding with DecodeText as the decoder, and compare what the consumer drains or
 * watch whether the vendor sees its connection closed. The last test needs no connection and
 * varies only the size of the pieces.
 */
#include "pkg/llm/providers/common/sse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/common/http.h"
#include "pkg/llm/providers/common/wire.h"
#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::providers::common {
namespace {

using namespace std::chrono_literals;
using testing::FakeVendor;
using testing::Reply;

std::unique_ptr<httpclient::ResponseStream> Open(const FakeVendor& v, const kit::Context& ctx,
                                                 std::chrono::milliseconds timeout = 30s) {
  httpclient::ClientOptions o;
  o.total_timeout = timeout;
  o.max_response_bytes = 0;
  // The client is local to this function, so the tests depend on the returned stream staying
  // usable after its client is gone.
  httpclient::Client http(o);
  httpclient::Request r;
  r.method = "POST";
  r.url = v.BaseURL() + "/";
  auto s = http.Open(ctx, r);
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result. Callers must still check for the null returned below.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(ProviderScanSSETest, EventsAsTheHandlerSeesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written as separate chunks
    std::vector<std::string> want;    // "<event>|<data>"
  };
  // A blank line ends an event, its data lines are joined by a newline, and one space after the
  // colon is dropped: "data:  x" with two spaces yields " x". An event without a name shows as an
  // empty part before the bar, as in "|x".
  const Case cases[] = {
      {"event name and two data lines", {"event: a\ndata: x\ndata: y\n\n"}, {"a|x\ny"}},
      {"no space after the colon", {"data:x\n\n"}, {"|x"}},
      {"two spaces keep the second", {"data:  x\n\n"}, {"| x"}},
      {"last event without a final blank line", {"data: one\n\ndata: two"}, {"|one", "|two"}},
      {"CRLF line ends", {"event: e\r\ndata: v\r\n\r\n"}, {"e|v"}},
      {"comments, unknown fields and lines without a colon are skipped",
       {": keep-alive\nid: 7\nretry: 100\nnonsense\ndata: z\n\n"}, {"|z"}},
      {"a later event line replaces an earlier one", {"event: a\nevent: b\ndata: d\n\n"}, {"b|d"}},
      {"lines split across chunks", {"da", "ta: sp", "lit\n", "\n"}, {"|split"}},
      {"blank lines alone dispatch nothing", {"\n\n\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor v;
    Reply r = Reply::Stream();
    // The pause makes it likely that pieces arrive in separate reads, so that "da", "ta: sp" and
    // "lit" have to be joined across them.
    for (const auto& p : c.pieces) r.Raw(p).Pause(5ms);
    v.Push(std::move(r));
    auto body = Open(v, kit::Context::Background());
    ASSERT_TRUE(body);
    std::vector<std::string> got;
    auto st = ScanSSE(kit::Context::Background(), *body, [&](std::string_view event, std::string_view data) {
      // The arguments are views that own no text, so what is kept beyond the call is copied.
      got.push_back(std::string(event) + "|" + std::string(data));
      return errs::Status{};
    });
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProviderScanSSETest, HandlerErrorStopsTheScan) {
  FakeVendor v;
  v.Push(Reply::Stream().Data("1").Data("2").Data("3"));
  auto body = Open(v, kit::Context::Background());
  ASSERT_TRUE(body);
  int calls = 0;
  auto st = ScanSSE(kit::Context::Background(), *body, [&](std::string_view, std::string_view) -> errs::Status {
    // Three events are sent and the second call fails. The count must stay at 2, and the error
    // must come back with its text unchanged.
    if (++calls == 2) return errs::Fail(errs::Error::Plain("stop here"));
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(calls, 2);
}

// A decoder for the reader tests: JSON {"t": text} becomes a text delta.
errs::Status DecodeText(std::string_view data, const Emit& emit) {
  // The op given here, "test.stream", differs from the reader's "test.ChatStream", so the expected
  // texts below show which of the two produced an error.
  auto j = ParseEventData("test.stream", data);
  if (!j) return errs::Fail(j.error());
  // Valid JSON without a "t" member is passed over: it emits nothing and does not end the stream.
  if (!j->is_object() || !j->contains("t")) return {};
  llm::StreamEvent ev;
  ev.type = llm::StreamEventType::kTextDelta;
  ev.text = (*j)["t"].get<std::string>();
  // Returning the status of emit matters: it carries a failed send back to the scan and stops it.
  return emit(std::move(ev));
}

std::vector<std::string> ReadAll(const FakeVendor& v, std::chrono::milliseconds timeout = 30s) {
  auto [sctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto body = Open(v, sctx, timeout);
  if (!body) return {"<no body>"};
  // The body was opened under the same sctx that the reader checks. No end function is given, so a
  // body that closes cleanly counts as a complete reply.
  auto stream = StartDecoding(sctx, cancel, std::move(body), "test.ChatStream", DecodeText);
  return testing::DrainDescribed(stream);
}

TEST(RunReaderTest, BadStreamsEndWithOneClearErrorEvent) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // The event with empty data between the two texts is dropped by RunReader before DecodeText sees
  // it.
  cases.push_back({"normal end", Reply::Stream().Data(R"({"t":"a"})").Data("").Data(R"({"t":"b"})"),
                   {"text:a", "text:b"}});
  // The broken record has 7 characters, so the parser runs out of input at column 8. The "never"
  // event proves that nothing is decoded after the failure.
  cases.push_back({"truncated JSON",
                   Reply::Stream().Data(R"({"t":"a"})").Data(R"({"t":"b)").Data(R"({"t":"never"})"),
                   {"text:a", "error:protocol:protocol: test.stream: malformed event data: parse error at line 1, "
                              "column 8: syntax error while parsing value - invalid string: missing closing quote; last "
                              "read: '\"b'"}});
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue. That second byte is the 12th of the
  // record, hence column 12, and the message shows U+FFFD in place of the broken byte.
  cases.push_back({"invalid UTF-8 in a text",
                   Reply::Stream().Data("{\"t\":\"ok\"}").Data("{\"t\":\"bad \xC3\x28 byte\"}"),
                   {"text:ok", "error:protocol:protocol: test.stream: malformed event data: parse error at line 1, "
                               "column 12: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                               "last read: '\"bad \uFFFD('"}});
  cases.push_back({"connection cut mid-stream", Reply::Stream().Data(R"({"t":"a"})").Cut(),
                   {"text:a", "error:network:network: test.ChatStream: sse: connection lost"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor v;
    v.Push(std::move(c.reply));
    auto got = ReadAll(v);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].starts_with("error:network")) {
        // The transport's own wording follows the prefix.
        EXPECT_TRUE(got[i].starts_with("error:network:network: test.ChatStream: sse: ")) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

TEST(RunReaderTest, OversizedLineIsAProtocolError) {
  FakeVendor v;
  // Past the scanner's 16 MiB line bound, with no line end in sight.
  auto huge = std::make_shared<const std::string>("data: " + std::string((16 << 20) + 10, 'x'));
  // The line is 6 + 16,777,216 + 10 = 16,777,232 bytes long, 16 more than 16 MiB. As it never
  // ends, no event comes before the error, which is why exactly one entry is expected.
  v.Push(Reply::Stream().Shared(huge));
  auto got = ReadAll(v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("error:protocol:protocol: test.ChatStream: sse: ")) << got[0].substr(0, 200);
}

TEST(RunReaderTest, TotalTimeOutCutsAStreamingReply) {
  FakeVendor v;
  v.Push(Reply::Stream().Data(R"({"t":"a"})").Hang());
  // The limit runs from the request's start: long enough for a loaded
  // machine to deliver the first piece, which the cut must keep.
  auto got = ReadAll(v, 3s);
  // The time limit belongs to the client and not to the context, which is still live, so the cut
  // is reported as an error event and not passed over like a cancellation.
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "text:a");
  EXPECT_TRUE(got[1].starts_with("error:network:")) << got[1];
  EXPECT_NE(got[1].find("timed out"), std::string::npos) << got[1];
}

TEST(RunReaderTest, ConsumerThatStopsReadingAndCancelsFreesTheReader) {
  // The reader must not stay blocked on a full channel once its consumer has
  // gone: the cancelled context ends the send, the body is closed (the vendor
  // sees the connection go) and the channel is closed.
  FakeVendor v;
  Reply r = Reply::Stream();
  // The wait below needs a full channel, so these 200 events must be at least as many as its
  // capacity.
  for (int i = 0; i < 200; ++i) r.Data(R"({"t":"x"})");
  v.Push(std::move(r.Hang()));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The stream runs under a child context while the test cancels the parent, the way a caller's
  // cancellation reaches a stream.
  auto [sctx, scancel] = kit::WithCancel(ctx);
  auto body = Open(v, sctx);
  ASSERT_TRUE(body);
  auto stream = StartDecoding(sctx, scancel, std::move(body), "test.ChatStream", DecodeText);
  auto& out = stream.Events();
  // Let the reader fill the channel, then walk away.
  ASSERT_TRUE(testkit::Eventually([&] { return out.Size() == out.Capacity(); })) << out.Size();
  cancel();
  EXPECT_TRUE(v.WaitClientClosed(1, 10s)) << "the reader kept the connection open";
  auto rest = testing::Drain(stream, 10s);
  EXPECT_TRUE(rest.closed);
  // Events buffered before the cancellation may still be drained, so the test limits their number
  // and does not expect zero.
  EXPECT_LE(rest.events.size(), out.Capacity());
  for (const auto& ev : rest.events) {
    EXPECT_NE(ev.type, llm::StreamEventType::kError) << "a cancellation is not an error event";
  }
}

TEST(RunReaderTest, DroppingTheStreamWithoutCancellingFreesTheReader) {
  // A consumer that simply lets go of its Stream (an early return, an
  // exception) under a context that never ends: the Stream's own
  // cancellation must still stop the reader and close the connection.
  FakeVendor v;
  Reply r = Reply::Stream();
  for (int i = 0; i < 200; ++i) r.Data(R"({"t":"x"})");
  v.Push(std::move(r.Hang()));
  // The test never calls scancel itself, which leaves the Stream as the one to end this context.
  auto [sctx, scancel] = kit::WithCancel(kit::Context::Background());
  auto body = Open(v, sctx);
  ASSERT_TRUE(body);
  {
    // The inner scope destroys the Stream while the vendor is still there to notice the connection
    // closing. The reference to its channel must not be used beyond it.
    auto stream = StartDecoding(sctx, scancel, std::move(body), "test.ChatStream", DecodeText);
    auto& out = stream.Events();
    ASSERT_TRUE(testkit::Eventually([&] { return out.Size() == out.Capacity(); })) << out.Size();
  }
  EXPECT_TRUE(v.WaitClientClosed(1, 10s)) << "the reader stayed blocked after its Stream was dropped";
}

TEST(DecodeRecordedTest, FeedsTheWholeStreamInPieces) {
  std::string stream;
  // Ten records of 19 bytes and ninety of 20 make 1990 bytes. Pieces of 1 part each CR from its
  // LF, pieces of 7 cut at shifting places, and both 4096 and 0 feed everything at once.
  for (int i = 0; i < 100; ++i) stream += "data: {\"t\":\"" + std::to_string(i) + "\"}\r\n\r\n";
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
    std::string joined;
    auto st = DecodeRecorded(
        stream, DecodeText,
        [&](llm::StreamEvent ev) {
          // The comma keeps neighbours apart: without it, "1" followed by "2" would read the same
          // as "12".
          joined += ev.text + ",";
          return errs::Status{};
        },
        piece);
    EXPECT_TRUE(st.has_value());
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(joined, want) << "piece " << piece;
  }
}

}  // namespace
}  // namespace pelmo::providers::common
