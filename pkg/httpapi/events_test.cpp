/*
 * Checks the mapping from agent events to stream text, byte for byte where the wording is fixed.
 * The first test builds one event per case, passes it through FrameOf with everything shown and
 * compares what Wire makes of it. The second covers the events that give no frame, by the display
 * flags or for lack of usage.
 */
#include "pkg/httpapi/events.h"

#include <gtest/gtest.h>

#include "pkg/agent/event.h"

namespace pelmo::httpapi {
namespace {

using agent::Event;
using agent::EventType;

// The other fields keep their defaults, so a test sets only what its case is about.
Event Ev(EventType type) {
  Event e;
  e.type = type;
  return e;
}

TEST(Frames, EachEventAsTheWireCarriesIt) {
  Event text = Ev(EventType::kAssistantText);
  // The last three bytes are U+2028, which must come out as an escape, while é passes as it is.
  text.text = "a<b>&c \"q\" \\ \n\t\x01 é \xe2\x80\xa8";
  // Four bad bytes want four escapes: \xff and \xc0 give one each, and the cut pair \xe2\x82 gives
  // two, one per byte. The real U+FFFD stays unescaped, so the two remain distinguishable on the
  // wire.
  Event bad_utf8 = Ev(EventType::kAssistantText);
  // Bytes that start nothing, a cut sequence; a real U+FFFD and DEL pass.
  bad_utf8.text = std::string("x\xff\xc0y\xe2\x82 \xef\xbf\xbd \b\f\x7f");
  Event notice = Ev(EventType::kNotice);
  notice.notice.code = agent::NoticeCode::kLoopLimit;
  notice.notice.args = {"7"};
  Event think = Ev(EventType::kThinking);
  think.text = "hmm";
  Event start = Ev(EventType::kToolStart);
  start.tool_id = "call_1";
  start.tool_name = "bash";
  start.tool_args = R"({"command":"ls <dir>"})";
  // Copied from start before any nesting is set, so a nested row differs from the plain one only
  // in the members under test.
  Event nested_start = start;
  nested_start.nest_level = 1;
  Event nested_kind = start;
  nested_kind.nest_level = 2;
  nested_kind.sub_agent_kind = "explore";
  // The level stays at its default, and the row wants the same bytes as for start.
  Event kind_without_level = start;
  kind_without_level.sub_agent_kind = "explore";
  Event result = Ev(EventType::kToolResult);
  result.tool_id = "call_1";
  result.tool_name = "bash";
  result.tool_text = "a\nb";
  result.tool_error = true;
  Event nested_result = result;
  nested_result.nest_level = 1;
  nested_result.sub_agent_kind = "general";
  Event usage = Ev(EventType::kUsage);
  // Filled by position, so it depends on the field order of llm::Usage. The five values all
  // differ, so two swapped members would show: 3 must arrive as cache_read and 4 as cache_write.
  usage.usage = llm::Usage{100, 10, 3, 4, 5};
  Event state = Ev(EventType::kState);
  state.state = "IDLE";
  Event error = Ev(EventType::kError);
  error.err = errs::Error::Plain("all models failed");
  Event done = Ev(EventType::kTurnDone);
  done.finish_reason = agent::FinishReason::kStop;
  Event canceled = Ev(EventType::kTurnDone);
  canceled.finish_reason = agent::FinishReason::kCanceled;

  struct Case {
    const char* what;  // the fault a wrong row would show
    Event ev;
    // Null when the exact text is not pinned, as for the notice.
    const char* wire;
  } cases[] = {
      {"HTML-sensitive bytes escaped like Go, controls escaped, other text kept",
       text,
       "event: text\ndata: {\"text\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\n\\t\\u0001 é \\u2028\"}\n\n"},
      {"each invalid byte becomes an escaped U+FFFD instead of breaking the stream", bad_utf8,
       "event: text\ndata: {\"text\":\"x\\ufffd\\ufffdy\\ufffd\\ufffd \xef\xbf\xbd \\b\\f\x7f\"}\n\n"},
      {"a notice is text where the answer goes", notice,
       nullptr},
      {"thinking shown", think, "event: thinking\ndata: {\"text\":\"hmm\"}\n\n"},
      {"tool start: members alphabetical, args as a string", start,
       "event: tool_start\ndata: {\"args\":\"{\\\"command\\\":\\\"ls \\u003cdir\\u003e\\\"}\",\"id\":\"call_1\","
       "\"name\":\"bash\"}\n\n"},
      {"nest level without a kind", nested_start,
       "event: tool_start\ndata: {\"args\":\"{\\\"command\\\":\\\"ls \\u003cdir\\u003e\\\"}\",\"id\":\"call_1\","
       "\"name\":\"bash\",\"nest_level\":1}\n\n"},
      {"nest level and kind", nested_kind,
       "event: tool_start\ndata: {\"args\":\"{\\\"command\\\":\\\"ls \\u003cdir\\u003e\\\"}\",\"id\":\"call_1\","
       "\"name\":\"bash\",\"nest_level\":2,\"sub_agent_kind\":\"explore\"}\n\n"},
      {"a kind without a level is left out", kind_without_level,
       "event: tool_start\ndata: {\"args\":\"{\\\"command\\\":\\\"ls \\u003cdir\\u003e\\\"}\",\"id\":\"call_1\","
       "\"name\":\"bash\"}\n\n"},
      {"tool result", result,
       "event: tool_result\ndata: {\"id\":\"call_1\",\"is_error\":true,\"name\":\"bash\",\"text\":\"a\\nb\"}\n\n"},
      {"nested tool result", nested_result,
       "event: tool_result\ndata: {\"id\":\"call_1\",\"is_error\":true,\"name\":\"bash\",\"nest_level\":1,"
       "\"sub_agent_kind\":\"general\",\"text\":\"a\\nb\"}\n\n"},
      {"usage members renamed and sorted", usage,
       "event: usage\ndata: {\"cache_read\":3,\"cache_write\":4,\"input_tokens\":100,\"output_tokens\":10,"
       "\"thinking_tokens\":5}\n\n"},
      {"state", state, "event: state\ndata: {\"state\":\"IDLE\"}\n\n"},
      {"error", error, "event: error\ndata: {\"message\":\"all models failed\"}\n\n"},
      {"turn_done is done", done, "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n"},
      {"a cancelled turn says so", canceled, "event: done\ndata: {\"finish_reason\":\"canceled\"}\n\n"},
  };
  for (const auto& c : cases) {
    auto f = FrameOf(c.ev, Display{});
    // ASSERT, because f is dereferenced below.
    ASSERT_TRUE(f.has_value()) << c.what;
    // The notice's wording belongs to agent::NoticeText, so the row checks only the event name and
    // that the argument "7" reached the text. The continue is needed, as a string must not be
    // compared with a null pointer.
    if (c.wire == nullptr) {
      EXPECT_EQ(f->event, "text") << c.what;
      EXPECT_NE(f->data.find("7"), std::string::npos) << c.what << ": " << f->data;
      continue;
    }
    EXPECT_EQ(Wire(*f), c.wire) << c.what;
  }
}

// The events carry nothing but their type, which shows that the flags alone hide tool calls and
// thinking.
TEST(Frames, WhatARunDoesNotShowIsNotSent) {
  Event start = Ev(EventType::kToolStart);
  Event result = Ev(EventType::kToolResult);
  Event think = Ev(EventType::kThinking);
  Event no_usage = Ev(EventType::kUsage);
  Event text = Ev(EventType::kAssistantText);
  // In field order: show_tools, then show_think.
  const Display hidden{false, false};
  EXPECT_FALSE(FrameOf(start, hidden));
  EXPECT_FALSE(FrameOf(result, hidden));
  EXPECT_FALSE(FrameOf(think, hidden));
  // Everything is shown here, so only the missing usage can be the reason for no frame.
  EXPECT_FALSE(FrameOf(no_usage, Display{}));
  EXPECT_TRUE(FrameOf(text, hidden)) << "answer text is always sent";
  // With tools on and thinking off, one event passes and the other does not: neither flag stands
  // in for the other.
  EXPECT_TRUE(FrameOf(start, Display{true, false}));
  EXPECT_FALSE(FrameOf(think, Display{true, false}));
}

}  // namespace
}  // namespace pelmo::httpapi
