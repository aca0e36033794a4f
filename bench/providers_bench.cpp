// Chat provider stream throughput.
//
//   Scan/*      the event-stream scanner alone over a recorded reply
//   Decode/*    scanner + the provider's event decoder (JSON parse, events)
//   ChatStream/* a whole call over loopback: fake vendor -> HTTP client ->
//               reader thread -> channel -> consumer
//
// "Text50MB" replies are ~50 MB of text deltas of ~60 bytes (mixed ASCII,
// escapes and multi-byte text); "OneByte" replies are 1-byte deltas, whose
// items_per_second gives the per-event overhead.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/httpclient/sse.h"
#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/common/sse.h"
#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace {

using namespace pelmo;
using providers::testing::FakeVendor;
using providers::testing::Reply;
namespace aev = providers::testing::anthropic_events;
namespace oev = providers::testing::openai_events;

// Pushes the same synthetic replies through growing parts of the provider stack, so that the cost
// of each part can be told apart. Recorded builds the streams once; Scan and Decode read them from
// memory in pieces of 16384 bytes, while ChatStream has a FakeVendor serve them to a real client
// and drains what arrives. The registrations at the end choose a stream by key, and that key must
// belong to the same vendor as the decoder or client beside it. Items are raw scanner events in
// Scan and llm::StreamEvent values in the other two.
constexpr size_t k50MB = size_t{50} << 20;
// The one-byte replies are bounded by count, not size: 200000 deltas carry just 200000 bytes of
// text, so framing and parsing outweigh the payload.
constexpr int kOneByteEvents = 200000;

const char* const kPieces[] = {
    "The quick brown fox jumps over the lazy dog, ",
    "then writes \"quoted\" text with a tab\tand a newline\n",
    "混合的中文文本和标点符号，", "code: for (int i = 0; i < n; ++i) { sum += a[i]; } ",
    "emoji 🙂 and accents: café, naïve, Zürich. ",
};

// Cycles through the pieces: with five of them, i = 7 gives index 2, the Chinese one.
std::string Delta(size_t i) { return kPieces[i % std::size(kPieces)]; }

// A whole Anthropic reply of about `bytes` bytes of text deltas.
std::string AnthropicStream(size_t bytes, bool one_byte, int events) {
  std::string s = "event: message_start\ndata: " + aev::MessageStart(1000, 1) + "\n\n";
  s += "event: content_block_start\ndata: " + aev::BlockStart(0, "text") + "\n\n";
  // One loop serves both modes. With one_byte set, `bytes` is ignored and the letters run a to z
  // and start again. Otherwise the loop ends once s reaches `bytes`; s includes the event framing,
  // so the reply holds less text than that and ends slightly over the target.
  for (size_t i = 0; one_byte ? i < static_cast<size_t>(events) : s.size() < bytes; ++i) {
    s += "event: content_block_delta\ndata: " + aev::TextDelta(0, one_byte ? std::string(1, 'a' + i % 26) : Delta(i)) +
         "\n\n";
  }
  s += "event: content_block_stop\ndata: " + aev::BlockStop(0) + "\n\n";
  s += "event: message_delta\ndata: " + aev::MessageDelta("end_turn", 12345) + "\n\n";
  s += "event: message_stop\ndata: " + aev::MessageStop() + "\n\n";
  return s;
}

// Same two modes as AnthropicStream, but the frames have no event line, and the closing [DONE] is
// not JSON.
std::string OpenAIStream(size_t bytes, bool one_byte, int events) {
  std::string s;
  for (size_t i = 0; one_byte ? i < static_cast<size_t>(events) : s.size() < bytes; ++i) {
    s += "data: " + oev::Content(one_byte ? std::string(1, 'a' + i % 26) : Delta(i)) + "\n\n";
  }
  s += "data: " + oev::Finish("stop") + "\n\n";
  s += "data: " + oev::Usage(1000, 12345) + "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

// The first call builds all the streams, whichever key it asks for, and keeps over 100 MB until
// exit, so the returned references stay valid. Callers fetch their stream before the timing loop
// to keep this work out of the figures. A key that matches none of the tests gets the one-byte
// OpenAI stream.
const std::string& Recorded(const std::string& which) {
  static const auto* anthropic50 = new std::string(AnthropicStream(k50MB, false, 0));
  static const auto* openai50 = new std::string(OpenAIStream(k50MB, false, 0));
  static const auto* anthropic1 = new std::string(AnthropicStream(0, true, kOneByteEvents));
  static const auto* openai1 = new std::string(OpenAIStream(0, true, kOneByteEvents));
  if (which == "anthropic50") return *anthropic50;
  if (which == "openai50") return *openai50;
  if (which == "anthropic1") return *anthropic1;
  return *openai1;
}

void Scan(benchmark::State& state, const std::string& which) {
  const std::string& stream = Recorded(which);
  int64_t events = 0;
  for (auto _ : state) {
    httpclient::SSEScanner scanner;
    const httpclient::SSEHandler count = [&](const httpclient::SSEEvent&) -> errs::Status {
      ++events;
      return {};
    };
    // Pieces ignore event boundaries, so an event may be split between two Feed calls. A stream of
    // 40000 bytes would go in as 16384, 16384 and 7232.
    for (size_t i = 0; i < stream.size(); i += 16384) {
      (void)scanner.Feed(std::string_view(stream).substr(i, 16384), count);
    }
    (void)scanner.Finish(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
  // `events` already adds up over the iterations, so unlike the byte count it is not multiplied.
  state.SetItemsProcessed(events);
}

template <typename Decoder>
void Decode(benchmark::State& state, const std::string& which) {
  const std::string& stream = Recorded(which);
  int64_t events = 0;
  size_t text = 0;
  for (auto _ : state) {
    // A fresh decoder for each pass, so nothing from the previous reply carries over.
    Decoder decoder;
    auto st = providers::common::DecodeRecorded(
        stream, [&](std::string_view data, const providers::common::Emit& emit) { return decoder.Handle(data, emit); },
        [&](llm::StreamEvent ev) {
          ++events;
          text += ev.text.size();
          return errs::Status{};
        },
        16384);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  // Uses the summed text length, so the compiler cannot drop the reads of ev.text.
  benchmark::DoNotOptimize(text);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
  state.SetItemsProcessed(events);
}

template <typename MakeClient>
void ChatStream(benchmark::State& state, const std::string& which, MakeClient make) {
  // Copied once before timing; the replies then share this body through the pointer.
  auto body = std::make_shared<const std::string>(Recorded(which));
  FakeVendor vendor;
  auto client = make(vendor.BaseURL());
  llm::ChatRequest req;
  req.model = "bench";
  req.messages = {llm::Message{"user", {llm::ContentBlock::OfText("go")}, false}};
  int64_t events = 0;
  for (auto _ : state) {
    // Queued before the call, so the request finds its reply waiting; one reply per iteration.
    vendor.Push(std::move(Reply::Stream().Shared(body, 16384)));
    auto stream = client->ChatStream(kit::Context::Background(), req);
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      // SkipWithError does not leave a ranged-for loop by itself, and there is no stream to read
      // here.
      break;
    }
    for (;;) {
      auto r = stream->Recv(kit::Context::Background());
      // Only a failed Recv ends the drain, normally at the end of the stream. An error event marks
      // the run as failed, but it is counted and reading goes on.
      if (!r.ok()) break;
      if (r.value->type == llm::StreamEventType::kError) state.SkipWithError(r.value->err->Text().c_str());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(body->size()) * state.iterations());
  state.SetItemsProcessed(events);
}

// The library prints the function's name as written in the registration, so this wrapper reports
// as DecodeAnthropic/... rather than as a template instance.
void DecodeAnthropic(benchmark::State& state, const std::string& which) {
  Decode<providers::anthropic::StreamDecoder>(state, which);
}
void DecodeOpenAI(benchmark::State& state, const std::string& which) {
  Decode<providers::openai_chat::StreamDecoder>(state, which);
}

// Passed to ChatStream as `make`; base_url points the client at the loopback vendor.
std::shared_ptr<llm::Client> Anthropic(const std::string& url) {
  config::ProviderConfig cfg;
  cfg.name = "bench";
  cfg.base_url = url;
  cfg.api_key = "bench-key";
  return *providers::anthropic::New(cfg);
}

std::shared_ptr<llm::Client> OpenAI(const std::string& url) {
  config::ProviderConfig cfg;
  cfg.name = "bench";
  cfg.base_url = url;
  cfg.api_key = "bench-key";
  return *providers::openai_chat::New(cfg);
}

}  // namespace

// The fixed count replaces the library's own search for one: five passes here read about 250 MB.
BENCHMARK_CAPTURE(Scan, Anthropic_Text50MB, std::string("anthropic50"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Scan, OpenAI_Text50MB, std::string("openai50"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(DecodeAnthropic, Anthropic_Text50MB, std::string("anthropic50"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(DecodeOpenAI, OpenAI_Text50MB, std::string("openai50"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(DecodeAnthropic, Anthropic_OneByte, std::string("anthropic1"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(DecodeOpenAI, OpenAI_OneByte, std::string("openai1"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Arguments after the case name go to ChatStream as `which` and `make`. Real time is used because
// other threads share the work, and the CPU time of the benchmark thread alone would make the
// rates look too high.
BENCHMARK_CAPTURE(ChatStream, Anthropic_Text50MB, std::string("anthropic50"), Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ChatStream, OpenAI_Text50MB, std::string("openai50"), OpenAI)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ChatStream, Anthropic_OneByte, std::string("anthropic1"), Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(ChatStream, OpenAI_OneByte, std::string("openai1"), OpenAI)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
