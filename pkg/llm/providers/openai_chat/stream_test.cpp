/*
 * Checks how the chat stream decoder turns raw event data into provider-neutral events, mostly as
 * table rows of input chunks and expected text lines. Decode frames the chunks as an event stream
 * and runs them through a fresh decoder, and DescribeRecorded renders each emitted event as one
 * string, so a row checks order as well as content. The last test calls MapFinish directly for
 * single finish words.
 */
#include <gtest/gtest.h>

#include "pkg/llm/providers/openai_chat/openai_chat.h"
#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/providers/testing/vendor_events.h"

namespace pelmo::providers::openai_chat {
namespace {

namespace ev = testing::openai_events;

// Each entry must be a single line, since only its start gets the "data: " prefix; the blank line
// added after it ends the event. A new decoder per call keeps tool call indexes and other state
// from leaking between rows.
std::vector<std::string> Decode(const std::vector<std::string>& data) {
  std::string stream;
  for (const auto& d : data) stream += "data: " + d + "\n\n";
  // The list holds the secret that one of the vendor error rows expects to come out as [redacted]
  // inside the error text.
  StreamDecoder decoder({"sk-secret-key"});
  return testing::DescribeRecorded(stream, [&](std::string_view d, const common::Emit& emit) {
    return decoder.Handle(d, emit);
  });
}

TEST(OpenAIChatStreamTest, Replies) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::vector<std::string> want;
  };
  // In the parallel row the pieces for index 0 join to {"path":1}. Later pieces carry no id, so it
  // has to be found by index, and the empty argument piece that opens b gives a start but no
  // delta. Both ends wait for the finish chunk. Of the five vendor errors four come out, because
  // the one with an empty message emits nothing. In the last row the JSON breaks off after 34
  // characters, hence column 35, and the later "c" is not decoded.
  const Case cases[] = {
      {"text with a usage-only final chunk",
       {ev::Content("Hel"), ev::Content("lo"), ev::Finish("stop"), ev::Usage(20, 2), "[DONE]"},
       {"text:Hel", "text:lo", "finish:stop", "usage:20/2/0/0"}},
      {"parallel calls with arguments in many pieces, closed at the finish",
       {ev::ToolCall(0, "a", "read", "{\"pa"), ev::ToolCall(1, "b", "ls", ""), ev::ToolCall(0, "", "", "th\":"),
        ev::ToolCall(1, "", "", "{}"), ev::ToolCall(0, "", "", "1}"), ev::Finish("tool_calls")},
       {"start:a/read", "delta:a:{\"pa", "start:b/ls", "delta:a:th\":", "delta:b:{}", "delta:a:1}", "end:a", "end:b",
        "finish:tool_calls"}},
      {"a known index keeps its first id",
       {ev::ToolCall(0, "a", "read", "{"), ev::ToolCall(0, "zzz", "other", "}"), ev::Finish("function_call")},
       {"start:a/read", "delta:a:{", "delta:a:}", "end:a", "finish:tool_calls"}},
      {"an entry without an id still opens its call",
       {ev::ToolCall(2, "", "ls", "{}"), ev::Finish("tool_calls")},
       {"start:/ls", "delta::{}", "end:", "finish:tool_calls"}},
      {"reasoning fields of several dialects",
       {ev::Reasoning("think ", "reasoning_content"), ev::Reasoning("more", "reasoning"),
        R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b","content":"c"}}]})"},
       {"thinking:think ", "thinking:more", "thinking:a", "thinking:b", "text:c"}},
      {"an unknown finish reason is an abnormal stop",
       {ev::Content("x"), ev::Finish("content_filter")},
       {"text:x",
        "error:protocol:protocol: openai_chat.stream: upstream finish_reason=\"content_filter\" (vendor-specific "
        "abnormal stop)",
        "finish:error"}},
      {"length", {ev::Finish("length")}, {"finish:length"}},
      {"vendor error chunks, reading goes on",
       {ev::Error("Rate limit reached", "rate_limit_error", "429"), ev::Error("bad", "server_error", "\"E42\""),
        ev::Error("odd", "t", ""), ev::Error("", "t", "1"), ev::Error("key sk-secret-key refused", "auth", "1.5"),
        ev::Content("after")},
       {"error:protocol:protocol: openai_chat.stream: upstream error: Rate limit reached (type=rate_limit_error "
        "code=429)",
        "error:protocol:protocol: openai_chat.stream: upstream error: bad (type=server_error code=E42)",
        "error:protocol:protocol: openai_chat.stream: upstream error: odd (type=t code=none)",
        "error:protocol:protocol: openai_chat.stream: upstream error: key [redacted] refused (type=auth code=1.5)",
        "text:after"}},
      {"chunks of another shape are skipped whole",
       {R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":"lost"},"finish_reason":3}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"id":"q"}]}}]})",
        R"({"choices":[{"delta":{"content":"lost too"}}],"usage":{"prompt_tokens":"10"}})", R"({"choices":"x"})",
        "[1]", "\"text\"", "null", R"({"unrelated":true})", R"({"choices":[null,{"delta":null}]})"},
       {}},
      {"data that is not JSON ends the stream",
       {ev::Content("a"), R"({"choices":[{"delta":{"content":"b)", ev::Content("c")},
       {"text:a",
        "stopped:protocol: openai_chat.stream: malformed event data: parse error at line 1, column 35: syntax error "
        "while parsing value - invalid string: missing closing quote; last read: '\"b'"}},
  };
  // The lists must match exactly, so a surplus event fails a row just as a missing one does.
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.data), c.want) << c.name;
  }
}

TEST(OpenAIChatStreamTest, UsageDialects) {
  struct Case {
    const char* usage;
    std::string want;
  };
  // Expected values read input/output/cache read/cache write. In the second row the prompt count
  // leaves out cache reads, so input is 10 + 30 = 40, while the 5 creation tokens appear only in
  // the last place. Where cached tokens come as nested details or a hit count they are already
  // part of the input, so 100 stays 100. Absent or null counts become 0.
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":40}})", "usage:100/5/40/0"},
      {R"({"prompt_tokens":10,"completion_tokens":1,"cache_read_input_tokens":30,"cache_creation_input_tokens":5})",
       "usage:40/1/30/5"},
      {R"({"input_tokens":7,"output_tokens":3,"input_tokens_details":{"cached_tokens":2}})", "usage:7/3/2/0"},
      {R"({"prompt_tokens":50,"completion_tokens":2,"prompt_cache_hit_tokens":20,"prompt_cache_miss_tokens":30})",
       "usage:50/2/20/0"},
      {R"({"prompt_tokens":50,"completion_tokens":2,"cached_tokens":11})", "usage:50/2/11/0"},
      {R"({"prompt_tokens":50,"prompt_tokens_details":null})", "usage:50/0/0/0"},
      {R"({})", "usage:0/0/0/0"},
  };
  for (const auto& c : cases) {
    // The choices array is empty so that the usage object is the only possible source of events.
    EXPECT_EQ(Decode({std::string(R"({"choices":[],"usage":)") + c.usage + "}"}),
              std::vector<std::string>{c.want})
        << c.usage;
  }
  // Unlike the empty object above, which still reports four zeros, a null must emit nothing.
  EXPECT_EQ(Decode({R"({"choices":[],"usage":null})"}), std::vector<std::string>{}) << "null usage is no usage";
}

TEST(OpenAIChatFinishTest, Words) {
  EXPECT_EQ(llm::FinishReasonName(MapFinish("stop")), "stop");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("length")), "length");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("tool_calls")), "tool_calls");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("function_call")), "tool_calls");
  // Words outside the known set must map to error, not stop, so that an unfamiliar ending cannot
  // pass for a normal one.
  EXPECT_EQ(llm::FinishReasonName(MapFinish("content_filter")), "error");
  EXPECT_EQ(llm::FinishReasonName(MapFinish("eos")), "error");
}

}  // namespace
}  // namespace pelmo::providers::openai_chat
