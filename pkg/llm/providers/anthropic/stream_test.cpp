#include <gtest/gtest.h>

#include "pkg/llm/providers/anthropic/anthropic.h"
#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::providers::anthropic {
namespace {

namespace ev = testing::anthropic_events;

// The events of a recorded stream of event data, decoded as one reply.
std::vector<std::string> Decode(const std::vector<std::string>& data) {
  std::string stream;
  for (const auto& d : data) stream += "event: x\ndata: " + d + "\n\n";
  StreamDecoder decoder({"sk-secret-key"});
  return testing::DescribeRecorded(stream, [&](std::string_view d, const common::Emit& emit) {
    return decoder.Handle(d, emit);
  });
}

TEST(AnthropicStreamTest, Replies) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a tool call",
       {ev::MessageStart(25, 1), ev::ToolUseStart(0, "x", "y"), ev::InputJSONDelta(0, R"({"pa)"),
        ev::InputJSONDelta(0, R"(th":"a"})"), ev::BlockStop(0), ev::MessageDelta("tool_use", 9), ev::MessageStop()},
       {"usage:25/1/0/0", "start:x/y", R"(delta:x:{"pa)", R"(delta:x:th":"a"})", "end:x", "finish:tool_calls",
        "usage:0/9/0/0"}},
      {"thinking then text, with cache counts",
       {ev::MessageStart(10, 1, 5, 3), ev::BlockStart(0, "thinking"), ev::ThinkingDelta(0, "Hmm, "),
        ev::ThinkingDelta(0, "yes."), ev::SignatureDelta(0, "EqQBCgIYAhIM"), ev::BlockStop(0),
        ev::BlockStart(1, "text"), ev::TextDelta(1, "Hel"), ev::Ping(), ev::TextDelta(1, "lo"), ev::BlockStop(1),
        ev::MessageDelta("end_turn", 7), ev::MessageStop()},
       {"usage:10/1/5/3", "thinking:Hmm, ", "thinking:yes.", "signature:EqQBCgIYAhIM", "text:Hel", "text:lo",
        "finish:stop", "usage:0/7/0/0"}},
      {"reasoning then a tool call: the signature arrives before the call",
       {ev::BlockStart(0, "thinking"), ev::ThinkingDelta(0, "Need ls."), ev::SignatureDelta(0, "c2ln+/=="),
        ev::BlockStop(0), ev::ToolUseStart(1, "t", "ls"), ev::InputJSONDelta(1, "{}"), ev::BlockStop(1),
        ev::MessageDelta("tool_use", 4)},
       {"thinking:Need ls.", "signature:c2ln+/==", "start:t/ls", "delta:t:{}", "end:t", "finish:tool_calls",
        "usage:0/4/0/0"}},
      {"two tool calls, each closed before the next starts",
       {ev::ToolUseStart(0, "a", "read"), ev::InputJSONDelta(0, "{}"), ev::BlockStop(0), ev::ToolUseStart(1, "b", "ls"),
        ev::InputJSONDelta(1, "{\"d\":1}"), ev::BlockStop(1), ev::MessageDelta("tool_use", 3)},
       {"start:a/read", "delta:a:{}", "end:a", "start:b/ls", "delta:b:{\"d\":1}", "end:b", "finish:tool_calls",
        "usage:0/3/0/0"}},
      {"stop reasons",
       {ev::MessageDelta("max_tokens", 1), ev::MessageDelta("refusal", 1), ev::MessageDelta("pause_turn", 1),
        ev::MessageDelta("", 1)},
       {"finish:length", "usage:0/1/0/0", "finish:stop", "usage:0/1/0/0", "finish:stop", "usage:0/1/0/0",
        "usage:0/1/0/0"}},
      {"a vendor error does not end the reading",
       {ev::TextDelta(0, "a"), ev::Error("overloaded_error", "Overloaded"), ev::TextDelta(0, "b")},
       {"text:a", "error:protocol:protocol: anthropic.stream: Overloaded", "text:b"}},
      {"a vendor error never shows the key",
       {ev::Error("authentication_error", "invalid x-api-key sk-secret-key")},
       {"error:protocol:protocol: anthropic.stream: invalid x-api-key [redacted]"}},
      {"a text block's stop and empty deltas send nothing",
       {ev::BlockStart(0, "text"), ev::TextDelta(0, ""), ev::ThinkingDelta(0, ""), ev::SignatureDelta(0, ""),
        ev::BlockStop(0)},
       {}},
      {"odd shapes are skipped",
       {"[1,2]", "\"text\"", "null", R"({"type":7})", R"({"type":"content_block_delta","delta":"x"})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})",
        R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":5}})",
        R"({"type":"content_block_start","content_block":{"type":"tool_use","id":5,"name":"n"}})",
        R"({"type":"error","error":"flat"})", R"({"type":"error","error":{"message":9}})", R"({"type":"brand_new"})"},
       {"start:/n", "error:protocol:protocol: anthropic.stream: "}},
      {"counts that are fractions or not numbers",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":12.9,"output_tokens":"7","cache_read_input_tokens":null}}})"},
       {"usage:12/0/0/0"}},
      {"data that is not JSON ends the stream with an error",
       {ev::TextDelta(0, "a"), R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b)",
        ev::TextDelta(0, "c")},
       {"text:a",
        "stopped:protocol: anthropic.stream: malformed event data: parse error at line 1, column 69: syntax error "
        "while parsing value - invalid string: missing closing quote; last read: '\"b'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.data), c.want) << c.name;
  }
}

TEST(AnthropicStreamTest, EmitFailureStopsDecoding) {
  StreamDecoder decoder;
  int calls = 0;
  auto st = decoder.Handle(ev::MessageDelta("end_turn", 4), [&](llm::StreamEvent) -> errs::Status {
    ++calls;
    return errs::Fail(errs::Error::Of(errs::kCanceled));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), errs::kCanceled));
  EXPECT_EQ(calls, 1) << "nothing is sent after the consumer is gone";
}

TEST(AnthropicFinishTest, Words) {
  EXPECT_EQ(llm::FinishReasonName(MapFinish("tool_use")), "tool_calls");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("max_tokens")), "length");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("end_turn")), "stop");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("stop_sequence")), "stop");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("something_new")), "stop");
}

}  // namespace
}  // namespace pelmo::providers::anthropic
