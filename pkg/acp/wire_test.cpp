// Every record we put on the wire, as the exact JSON a client receives: a
// renamed or missing member here is a client that stops understanding us.
#include "pkg/acp/wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::acp::wire {
namespace {

using json = nlohmann::json;

// Runs as one table: each row calls a builder and pairs its value with the text expected from
// dump(). A change to a record's members therefore has to be made in the matching row as well.
TEST(ACPWire, EveryRecordHasItsExactShape) {
  // Shared by the started and finished tool call rows, to show that rawInput is nested as an
  // object and not as quoted text.
  const json raw = {{"path", "a.txt"}};
  // The name serves only to label a failing row. The value is built while the table is
  // initialised, so all builders have run before the first comparison.
  struct Case {
    const char* name;
    json got;
    const char* want;
  };
  // Expected texts must be written the way dump() prints them: no spaces, and members in
  // alphabetical order at each depth, since nlohmann::json sorts its keys. In the error chunk row
  // the argument holds real newlines, while the raw string holds a backslash and an n, which is
  // how dump() escapes them. Some rows pin edge cases: usage of -1 and -5 must come out as 0 and
  // 0, a usage row without a stop reason must lack stopReason, and a mode with an empty
  // description must lack that member.
  const Case cases[] = {
      {"text block", TextBlock("hi"), R"({"text":"hi","type":"text"})"},
      {"tool call content", ToolCallContent("out"), R"([{"content":{"text":"out","type":"text"},"type":"content"}])"},
      {"session/update params", SessionUpdateParams("s1", CurrentModeUpdate("plan")),
       R"({"sessionId":"s1","update":{"currentModeId":"plan","sessionUpdate":"current_mode_update"}})"},
      {"user chunk", TextChunk(kUserMessageChunk, "q"),
       R"({"content":{"text":"q","type":"text"},"sessionUpdate":"user_message_chunk"})"},
      {"agent chunk", TextChunk(kAgentMessageChunk, "a"),
       R"({"content":{"text":"a","type":"text"},"sessionUpdate":"agent_message_chunk"})"},
      {"thought chunk", TextChunk(kAgentThoughtChunk, "t"),
       R"({"content":{"text":"t","type":"text"},"sessionUpdate":"agent_thought_chunk"})"},
      {"error chunk", ErrorChunk("\n[error] x\n", "pelmo"),
       R"({"_meta":{"pelmo":{"kind":"error"}},"content":{"text":"\n[error] x\n","type":"text"},"sessionUpdate":"agent_message_chunk"})"},
      {"tool call", ToolCall("c1", "read_file", "read", "pending", raw),
       R"({"kind":"read","rawInput":{"path":"a.txt"},"sessionUpdate":"tool_call","status":"pending","title":"read_file","toolCallId":"c1"})"},
      {"tool call done", ToolCallDone("c1", "read_file", "read", "failed", raw, "no such file"),
       R"({"content":[{"content":{"text":"no such file","type":"text"},"type":"content"}],"kind":"read","rawInput":{"path":"a.txt"},"sessionUpdate":"tool_call_update","status":"failed","title":"read_file","toolCallId":"c1"})"},
      {"replayed result", ToolCallReplayedResult("c1", "completed", "ok"),
       R"({"content":[{"content":{"text":"ok","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"c1"})"},
      {"status only", ToolCallStatus("c1", "in_progress"),
       R"({"sessionUpdate":"tool_call_update","status":"in_progress","toolCallId":"c1"})"},
      {"retitled", ToolCallRetitled("c1", "bash: ls", "pending"),
       R"({"sessionUpdate":"tool_call_update","status":"pending","title":"bash: ls","toolCallId":"c1"})"},
      {"plan", Plan(json::array({PlanEntry("write", "in_progress", "high")})),
       R"({"entries":[{"content":"write","priority":"high","status":"in_progress"}],"sessionUpdate":"plan"})"},
      {"usage mid-turn", UsageUpdate(120, 1000), R"({"sessionUpdate":"usage_update","size":1000,"used":120})"},
      {"usage closing, unknown window", UsageUpdate(-1, -5, "end_turn"),
       R"({"sessionUpdate":"usage_update","size":0,"stopReason":"end_turn","used":0})"},
      {"mode update", CurrentModeUpdate("worker"), R"({"currentModeId":"worker","sessionUpdate":"current_mode_update"})"},
      {"config options", ConfigOptionUpdate(json::array({{{"id", "model"}}})),
       R"({"configOptions":[{"id":"model"}],"sessionUpdate":"config_option_update"})"},
      {"available commands", AvailableCommandsUpdate(json::array({{{"name", "help"}, {"description", "d"}}})),
       R"({"availableCommands":[{"description":"d","name":"help"}],"sessionUpdate":"available_commands_update"})"},
      {"permission tool call", PermissionToolCall("c2", "bash", "execute", json::object()),
       R"({"kind":"execute","rawInput":{},"status":"pending","title":"bash","toolCallId":"c2"})"},
      {"permission option", PermissionOption("allow_session", "Allow for this session", "allow_always"),
       R"({"kind":"allow_always","name":"Allow for this session","optionId":"allow_session"})"},
      {"permission request", PermissionRequestParams("s1", json::object(), json::array()),
       R"({"options":[],"sessionId":"s1","toolCall":{}})"},
      {"mode entry", ModeEntry("plan", "Plan", "Read-only"), R"({"description":"Read-only","id":"plan","name":"Plan"})"},
      {"mode entry without description", ModeEntry("x", "X", ""), R"({"id":"x","name":"X"})"},
      {"mode state", ModeState("plan", json::array()), R"({"availableModes":[],"currentModeId":"plan"})"},
  };
  // Comparing whole texts also catches an extra member or a number that turned into a string,
  // which looking up single members would miss. EXPECT_EQ does not stop the test, so one run
  // reports each row that differs, by its name.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

}  // namespace
}  // namespace pelmo::acp::wire
