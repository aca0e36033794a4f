/*
 * Checks the operation table, the registration of façades and the way they forward calls. Backend,
 * a recording tool, stands behind the façades in the main test, which runs as one sequence on a
 * single registry: later steps rely on backends registered, altered or disabled earlier, so their
 * order matters. The last test puts an MCPTool with a fake client behind a façade to follow a call
 * through to the server's side.
 */
#include "pkg/tools/builtin/browser_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/tools/builtin/mcp_test_util.h"
#include "pkg/tools/builtin/mcp_tool.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;
using testing::FakeMCPClient;

// A backend that records what it was sent, or fails with an error value.
class Backend : public Tool {
 public:
  Backend(std::string name, std::string schema, std::string desc)
      : name_(std::move(name)), schema_(std::move(schema)), desc_(std::move(desc)) {}
  std::string Description() const override { return desc_; }
  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv&) override {
    // Recorded before the failure check, so a call that is made to fail leaves its input here too.
    inputs.emplace_back(input);
    if (fail) return errs::Fail(errs::Error::Plain("backend broke"));
    return answer;
  }
  std::string InputSchema() const override { return schema_; }
  // Backends belong to the "primary" listing that the test walks, so that listing has entries
  // while the façades must be missing from it.
  std::vector<std::string> Modes() const override { return {"primary"}; }
  std::string Name() const override { return name_; }

  std::vector<std::string> inputs;
  Result answer = TextResult("ok");
  bool fail = false;

 private:
  std::string name_, schema_, desc_;
};

// An error value counts as a test failure here, since a façade is expected to turn its failures
// into results. The fallback result only lets the test go on without reading a missing value.
Result Call(Tool& t, std::string_view input) {
  ExecEnv env;
  auto r = t.Execute(kit::Context::Background(), input, env);
  EXPECT_TRUE(r);
  return r ? *r : ErrorResult("error value");
}

TEST(BrowserTools, TableShape) {
  const auto& ops = BrowserOps();
  // The size and the positions checked below pin down the table's order, so adding or moving a row
  // means updating them.
  ASSERT_EQ(ops.size(), 25u);
  EXPECT_EQ(ops.front().logical, "navigate");
  EXPECT_EQ(ops[7].tool_name, "browser_eval");
  EXPECT_EQ(ops.back().tool_name, "browser_file_upload");
  for (const auto& op : ops) {
    EXPECT_EQ(op.tool_name, "browser_" + op.logical);
    EXPECT_FALSE(op.desc.empty());
  }
}

TEST(BrowserTools, RegistersMappedOpsHiddenAndResolvesBackends) {
  auto reg = NewRegistry();
  // The list for "y" names number before integer to show that its order does not matter, and the
  // spaces around the description must be gone from the façade's text.
  auto click = std::make_shared<Backend>("pw__click",
                                         R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":["number","integer"]}}})",
                                         "  Clicks things.  ");
  reg->Register(click);
  // Has neither a schema nor a usable description, so its façade has to fall back to its own
  // texts.
  auto blank = std::make_shared<Backend>("pw__nav", "", " ");
  reg->Register(blank);
  EXPECT_EQ(BuildBrowserTools(reg, {}), 0);

  // Five entries give three façades: the blank "hover" is skipped and "not_an_op" is not in the
  // table, while "snapshot" counts although its backend does not exist. The spaces around "
  // pw__click " must not hinder the lookup.
  BrowserOperations ops = {{"mouse_click_xy", " pw__click "},
                           {"navigate", "pw__nav"},
                           {"snapshot", "pw__missing"},
                           {"hover", "   "},
                           {"not_an_op", "pw__other"}};
  EXPECT_EQ(BuildBrowserTools(reg, ops), 3);
  // The result follows the table, where navigate comes first. The map's own key order would have
  // put mouse_click_xy ahead of it.
  EXPECT_EQ(BrowserAllowedOps(ops),
            (std::vector<std::string>{"browser_navigate", "browser_snapshot", "browser_mouse_click_xy"}));
  EXPECT_EQ(reg->Get("browser_hover"), nullptr);
  EXPECT_EQ(reg->Get("browser_not_an_op"), nullptr);

  // Hidden from listings, yet callable.
  for (const auto& t : reg->List("primary")) EXPECT_FALSE(t->Name().starts_with("browser_")) << t->Name();
  auto facade = reg->Get("browser_mouse_click_xy");
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(facade->InputSchema(), click->InputSchema());
  EXPECT_TRUE(facade->Description().ends_with("\n\n[backend pw__click] Clicks things.")) << facade->Description();
  EXPECT_EQ(reg->Get("browser_navigate")->Description(), "Navigate the browser to a URL.");
  // With no backend at build time, the open default schema is what gets offered.
  EXPECT_EQ(reg->Get("browser_snapshot")->InputSchema(), kOpenObjectSchema);

  // Quoted numbers become numbers per the backend's schema.
  Result r = Call(*facade, R"({"x":"640","y":" 380 ","element":"OK"})");
  EXPECT_FALSE(r.is_error);
  ASSERT_EQ(click->inputs.size(), 1u);
  // " 380 " is trimmed before it is parsed, and "element" stays a string because the schema does
  // not mention it.
  EXPECT_EQ(json::parse(click->inputs[0]), (json{{"x", 640}, {"y", 380}, {"element", "OK"}}));
  // Input that is not JSON cannot be coerced and has to reach the backend unchanged, which may
  // then report it in its own words.
  Call(*facade, "not json");
  EXPECT_EQ(click->inputs.back(), "not json");

  // Backend results pass through unchanged; error values are wrapped.
  click->answer = ErrorResult("no such element");
  r = Call(*facade, "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "no such element");
  click->fail = true;
  r = Call(*facade, "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "browser.mouse_click_xy -> pw__click: backend broke");

  // A backend missing at build time answers so until it appears; then it is
  // reached (without coercion, as its schema was not known).
  r = Call(*reg->Get("browser_snapshot"), "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "backend \"pw__missing\" for browser.snapshot not registered \u2014 is the MCP server running?");
  auto late = std::make_shared<Backend>("pw__missing", R"({"properties":{"n":{"type":"integer"}}})", "");
  reg->Register(late);
  r = Call(*reg->Get("browser_snapshot"), R"({"n":"1"})");
  EXPECT_FALSE(r.is_error);
  // The schema now asks for an integer, but the façade was built without it, so "1" arrives still
  // quoted.
  EXPECT_EQ(late->inputs.back(), R"({"n":"1"})");

  // Disabled backends count as absent.
  reg->Disable({"pw__nav"});
  r = Call(*reg->Get("browser_navigate"), "{}");
  EXPECT_NE(r.Text().find("not registered"), std::string::npos) << r.Text();
}

// Three names are in play: the façade is "browser_click", the registry knows the backend as
// "playwright__browser_click", and the server must be called with its own "browser_click". The
// arguments show coercion working through an MCP tool's schema, with "TRUE" becoming true.
TEST(BrowserTools, ReachesMCPToolOfAServer) {
  auto reg = NewRegistry();
  auto cli = std::make_shared<FakeMCPClient>("playwright");
  mcp::CallResult reply;
  reply.content.push_back(mcp::ContentBlock{"text", "clicked", "", "", "", ""});
  cli->reply = reply;
  reg->Register(std::make_shared<MCPTool>(
      cli, mcp::Tool{"browser_click", "Click.", R"({"properties":{"doubleClick":{"type":"boolean"}}})"},
      "playwright__browser_click"));
  ASSERT_EQ(BuildBrowserTools(reg, {{"click", "playwright__browser_click"}}), 1);
  Result r = Call(*reg->Get("browser_click"), R"({"element":"Go","target":"e3","doubleClick":"TRUE"})");
  EXPECT_EQ(r.Text(), "clicked");
  ASSERT_EQ(cli->calls.size(), 1u);
  EXPECT_EQ(cli->calls[0].first, "browser_click");
  EXPECT_EQ(json::parse(cli->calls[0].second), (json{{"element", "Go"}, {"target", "e3"}, {"doubleClick", true}}));
}

}  // namespace
}  // namespace pelmo::tools::builtin
