// `pelmo acp` driven by the published ACP client (@agentclientprotocol/sdk
// under tests/peers) against a loopback fake model: a whole editor session
// with streamed answers and thinking, tool calls and permission answers,
// cancel, mode and model switches, a slash command, list and load. The
// client also logs pelmo's raw output, and the test checks the raw lines
// too: the SDK silently drops a notification its schema rejects.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace ev = pelmo::providers::testing::openai_events;

Reply Text(std::initializer_list<std::string> pieces, std::string thinking = "") {
  auto r = Reply::Stream();
  if (!thinking.empty()) r.Data(ev::Reasoning(thinking));
  for (const auto& p : pieces) r.Data(ev::Content(p));
  r.Data(ev::Finish("stop")).Data(ev::Usage(120, 12)).Done();
  return r;
}

Reply Tool(const std::string& id, const std::string& name, const std::string& args) {
  return Reply::Stream().Data(ev::ToolCall(0, id, name, args)).Data(ev::Finish("tool_calls")).Data(ev::Usage(120, 12)).Done();
}

std::string TomlString(const std::string& s) { return json(s).dump(); }

class ACPSessionsE2E : public pelmo::e2e::ScratchHome {
 protected:
  ACPSessionsE2E() : ScratchHome("acp-sessions-e2e") {}
};

TEST_F(ACPSessionsE2E, AnEditorSessionThroughThePublishedClient) {
  const std::string script = std::string(E2E_DIR) + "/testdata/acp_session_client.mjs";
  const std::string sdk = std::string(PELMO_PEERS_DIR) + "/node_modules/@agentclientprotocol/sdk/package.json";
  if (::access("/usr/bin/node", X_OK) != 0 || !fs::exists(sdk)) {
    PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk under tests/peers is missing";
  }
  FakeVendor vendor;
  FakeVendor side;
  fs::create_directories(home_ / ".pelmo");
  std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
      "[log]\nconsole = false\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = {}\napi_key = \"sk-e2e\"\n"
      "models = [\"model-x\", \"model-y\"]\n{}",
      TomlString(vendor.BaseURL() + "/v1"), pelmo::e2e::SummaryVendorToml(side));
  pelmo::e2e::AnswerSideQuestions(side);

  // The model's side of the scenario, in the order the client prompts.
  vendor.Push(Text({"Hello ", "world"}, "thinking it over"));                          // chat
  vendor.Push(Tool("call_a", "write_file", R"({"path":"a.txt","content":"A"})"));       // allow once
  vendor.Push(Text({"wrote a"}));
  vendor.Push(Tool("call_b", "write_file", R"({"path":"b.txt","content":"B"})"));       // allow for the session
  vendor.Push(Text({"wrote b"}));
  vendor.Push(Tool("call_c", "write_file", R"({"path":"c.txt","content":"C"})"));       // no question now
  vendor.Push(Text({"wrote c"}));
  vendor.Push(Tool("call_d", "bash", R"({"command":"echo rejected > d.txt"})"));       // rejected
  vendor.Push(Text({"did not run"}));
  vendor.Push(Reply::Stream().Data(ev::Content("partial ")).Hang());                   // cancelled
  vendor.Push(Text({"after load"}));                                                    // after load

  const fs::path raw_log = root_ / "raw.jsonl";
  pelmo::platform::Command cmd;
  cmd.argv = {"/usr/bin/node", script, PELMO_BIN, work_.string(), raw_log.string()};
  cmd.dir = work_.string();
  cmd.inherit_env = false;
  cmd.env_overrides = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"TERM", "dumb"}};
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 240s);
  auto run = pelmo::platform::Run(ctx, cmd);
  cancel();
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_FALSE(run->timed_out) << run->err;
  ASSERT_EQ(run->exit_code, 0) << run->err;
  json seen = json::parse(run->out, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << run->out << run->err;
  const json& steps = seen["steps"];
  const std::string sid = seen.value("sessionId", "");
  ASSERT_EQ(sid.size(), 16u) << seen.dump(1);

  for (const char* name : {"initialize", "new", "chat", "allowOnce", "allowSession", "allowedBySession", "reject",
                           "cancel", "setModeWorker", "setModeBypass", "setModel", "slash", "list", "load",
                           "afterLoad", "stillAlive"}) {
    EXPECT_TRUE(steps[name].value("ok", false)) << name << ": " << steps[name].dump();
  }

  // Streamed answer and thinking.
  EXPECT_EQ(steps["chat"]["value"]["stopReason"], "end_turn");
  EXPECT_NE(seen.value("chatText", "").find("Hello world"), std::string::npos);
  EXPECT_NE(seen.value("thoughtText", "").find("thinking it over"), std::string::npos);

  // Permissions: asked for a, b and d; c ran on the session grant.
  ASSERT_EQ(seen["permissions"].size(), 3u) << seen["permissions"].dump();
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_TRUE(fs::exists(work_ / "b.txt"));
  EXPECT_TRUE(fs::exists(work_ / "c.txt"));
  EXPECT_FALSE(fs::exists(work_ / "d.txt")) << "a rejected command never runs";

  EXPECT_EQ(steps["cancel"]["value"]["stopReason"], "cancelled");

  // Modes and model.
  EXPECT_EQ(steps["setModel"]["value"]["configOptions"][0]["currentValue"], "vendor/model-y");
  std::vector<std::string> mode_ids;
  for (const auto& u : seen["updates"]) {
    if (u["update"].value("sessionUpdate", "") == "current_mode_update") {
      mode_ids.push_back(u["update"].value("currentModeId", ""));
    }
  }
  EXPECT_EQ(mode_ids, (std::vector<std::string>{"worker", "primary-bypass"}));

  // The slash command answered in the session and ended the turn.
  EXPECT_EQ(steps["slash"]["value"]["stopReason"], "end_turn");

  // List and load.
  bool listed = false;
  for (const auto& e : steps["list"]["value"]["sessions"]) {
    listed = listed || (e["sessionId"] == sid && e["cwd"] == work_.string());
  }
  EXPECT_TRUE(listed) << steps["list"].dump();
  EXPECT_GE(steps["load"]["value"].value("messageCount", 0), 10);
  std::set<std::string> replayed;
  for (const auto& r : seen["replayed"]) replayed.insert(r.get<std::string>());
  EXPECT_TRUE(replayed.count("user_message_chunk:hello")) << seen["replayed"].dump();
  EXPECT_TRUE(replayed.count("agent_message_chunk:Hello world")) << seen["replayed"].dump();
  EXPECT_EQ(steps["afterLoad"]["value"]["stopReason"], "end_turn");
  EXPECT_FALSE(steps["loadUnknown"].value("ok", true));
  EXPECT_EQ(steps["loadUnknown"].value("code", 0), -32002);

  // The raw lines: every one is JSON-RPC 2.0, and the SDK delivered every
  // session/update pelmo wrote (none was rejected by its schema).
  std::ifstream raw(raw_log);
  std::string line;
  size_t raw_updates = 0;
  std::map<std::string, int> kinds;
  while (std::getline(raw, line)) {
    json m = json::parse(line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << line;
    EXPECT_EQ(m.value("jsonrpc", ""), "2.0") << line;
    if (m.value("method", "") == "session/update") {
      ++raw_updates;
      ++kinds[m["params"]["update"].value("sessionUpdate", "")];
    }
  }
  EXPECT_EQ(seen["updates"].size(), raw_updates);
  for (const char* k : {"agent_message_chunk", "agent_thought_chunk", "tool_call", "tool_call_update",
                        "available_commands_update", "config_option_update", "current_mode_update", "usage_update",
                        "user_message_chunk"}) {
    EXPECT_GT(kinds[k], 0) << k;
  }
}

}  // namespace
