/*
 * Checks the tool against a fake backend that records the request and returns a prepared reply, so
 * no agent process is needed. The tests build the tool through its factories, call Execute with a
 * chosen ExecEnv, then compare both the result and what the backend was sent. Tables cover the
 * outcomes and the working directories; the last test also calls the permission callback itself,
 * playing the agent's part.
 */
#include "pkg/acpclient/task_tool.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::acpclient {
namespace {

using nlohmann::json;

// Gives a scripted reply and keeps the request it got.
class FakeBackend : public Backend {
 public:
  PromptReply reply;
  PromptRequest got;
  // Lets a test prove that bad arguments never reach the backend.
  int calls = 0;
  PromptReply RunPrompt(const kit::Context&, const PromptRequest& req) override {
    ++calls;
    // A copy, since the request is a local of Execute and the tests look at it, and call its ask,
    // after Execute has returned.
    got = req;
    return reply;
  }
  // The tests expect this name in "fx_task", in the default description and in the "acp[fx]"
  // prefixes.
  std::string ServerName() const override { return "fx"; }
};

errs::Error Err(const std::string& s) { return errs::Error::Plain(s); }

TEST(ACPTaskTool, NamesAndDescriptions) {
  auto b = std::make_shared<FakeBackend>();
  EXPECT_EQ(NewACPTaskTool(b, "")->Name(), "fx_task");
  EXPECT_EQ(NewACPTaskToolNamed(b, " coder ", "")->Name(), " coder ") << "the configured name is used as it is";
  EXPECT_EQ(NewACPTaskTool(b, "Mine.")->Description(), "Mine.");
  // A description of blanks counts as none, just like an empty one.
  const std::string def = NewACPTaskTool(b, "  \t")->Description();
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(def.rfind("Delegate a coding/work intent to the fx ACP backend.", 0), 0u) << def;
  auto t = NewACPTaskTool(b, "");
  EXPECT_TRUE(t->Modes().empty());
  // The class declares no safety level itself; this pins what SafetyOf reports for it.
  EXPECT_EQ(tools::SafetyOf(t.get()), tools::Safety::kMutating);
  json schema = json::parse(t->InputSchema());
  EXPECT_EQ(schema["required"], json::array({"intent"}));
  EXPECT_EQ(schema["properties"]["cwd"]["type"], "string");
}

TEST(ACPTaskTool, ResultsOfEveryOutcome) {
  struct Case {
    const char* name;
    std::string input;
    PromptReply reply;
    std::string text;
    bool is_error;
    bool called;
  };
  // In the "partial" row the prefix appears twice: the backend's error text already starts with
  // "acp[fx]:" and Execute puts its own in front.
  const Case cases[] = {
      {"bad json", "{", {}, "invalid args: ", true, false},
      {"blank intent", R"({"intent":"  "})", {}, "intent is required", true, false},
      {"reply", R"({"intent":"do it"})", {"done\n", std::nullopt}, "done\n", false, true},
      {"blank reply", R"({"intent":"do it"})", {" \n", std::nullopt}, "acp[fx] returned no output", true, true},
      {"partial", R"({"intent":"do it"})", {"half", Err("acp[fx]: session/prompt: boom")},
       "acp[fx]: acp[fx]: session/prompt: boom\n\n[partial output]\nhalf", true, true},
      {"error only", R"({"intent":"do it"})", {"", Err("acp client closed")}, "acp[fx]: acp client closed", true,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto b = std::make_shared<FakeBackend>();
    b->reply = tc.reply;
    tools::ExecEnv env;
    env.cwd = "/work/proj";
    auto r = NewACPTaskTool(b, "")->Execute(kit::Context::Background(), tc.input, env);
    // Holds for the failing rows too, since failures travel inside the result as is_error.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->is_error, tc.is_error);
    // Only the start is compared here, because the rest of the message is the JSON library's
    // wording.
    if (std::string(tc.name) == "bad json") {
      EXPECT_EQ(r->Text().rfind(tc.text, 0), 0u) << r->Text();
    } else {
      EXPECT_EQ(r->Text(), tc.text);
    }
    // The first two rows fail on their arguments and must leave the count at 0.
    EXPECT_EQ(b->calls, tc.called ? 1 : 0);
    if (tc.called) {
      EXPECT_EQ(b->got.text, "do it");
    }
  }
}

// The protocol wants an absolute working directory.
TEST(ACPTaskTool, WorkingDirectoryIsAbsoluteFromTheSessions) {
  // The last two rows resolve against the process's directory, which depends on where the test is
  // run, so the expected value is computed.
  const std::string here = std::filesystem::current_path().lexically_normal().string();
  struct Case {
    std::string session_cwd, cwd, sent;
  };
  // Last row: the empty session directory becomes "." and resolves to here, then "sub" is
  // appended, giving here + "/sub".
  const Case cases[] = {
      {"/work/proj", "", "/work/proj"},
      {"/work/proj", "  ", "/work/proj"},
      {"/work/proj", "sub/dir", "/work/proj/sub/dir"},
      {"/work/proj", "../other", "/work/other"},
      {"/work/proj", "/abs/elsewhere", "/abs/elsewhere"},
      {".", "", here},
      {"", "sub", here + "/sub"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.session_cwd + " + " + tc.cwd);
    auto b = std::make_shared<FakeBackend>();
    b->reply = {"ok", std::nullopt};
    tools::ExecEnv env;
    env.cwd = tc.session_cwd;
    // The cwd key is present in every row, so the default is reached through an empty or blank
    // string, not a missing key.
    json in = {{"intent", "x"}, {"cwd", tc.cwd}};
    ASSERT_TRUE(NewACPTaskTool(b, "")->Execute(kit::Context::Background(), in.dump(), env));
    EXPECT_EQ(b->got.cwd, tc.sent);
  }
}

// The agent's permission questions reach the session's gate named after the
// tool and the agent's title, as a call that changes something; without a
// gate the client gets no question to ask (and refuses).
TEST(ACPTaskTool, PermissionQuestionsGoToTheSessionsGate) {
  auto b = std::make_shared<FakeBackend>();
  b->reply = {"ok", std::nullopt};
  tools::ExecEnv env;
  env.cwd = "/p";
  auto tool = NewACPTaskToolNamed(b, "coder", "");
  // First call without a gate; the same tool is used again below with one.
  ASSERT_TRUE(tool->Execute(kit::Context::Background(), R"({"intent":"x"})", env));
  EXPECT_FALSE(b->got.ask) << "no gate: nothing to ask";

  // Starts as "unset" so that the empty id checked below must have come from the callback.
  std::string name, input, id = "unset";
  // Starts at the opposite level, so kMutating below can only have been set by the gate.
  tools::Safety safety = tools::Safety::kReadOnly;
  env.permission_gate = [&](const kit::Context&, const std::string& n, const std::string& i, tools::Safety s,
                            const std::string& in) -> errs::Status {
    name = n;
    id = i;
    safety = s;
    input = in;
    return errs::Fail(errs::Error::Plain("refused"));
  };
  // The gate is read from env on each call, so the existing tool picks up the new one.
  ASSERT_TRUE(tool->Execute(kit::Context::Background(), R"({"intent":"x"})", env));
  ASSERT_TRUE(b->got.ask);
  // Plays the agent asking. The kind "edit" must not show up in the question, as the title is
  // there.
  auto st = b->got.ask(kit::Context::Background(), PermissionQuestion{"c1", "Write notes.txt", "edit", R"({"p":1})"});
  // The gate's refusal must come back through the callback as a failure.
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(name, "coder: Write notes.txt");
  EXPECT_EQ(id, "");
  EXPECT_EQ(safety, tools::Safety::kMutating);
  EXPECT_EQ(input, R"({"p":1})");
  (void)b->got.ask(kit::Context::Background(), PermissionQuestion{"c2", "", "execute", "{}"});
  // With an empty title, the kind takes its place.
  EXPECT_EQ(name, "coder: execute");
}

}  // namespace
}  // namespace pelmo::acpclient
