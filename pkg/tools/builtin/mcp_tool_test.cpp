/*
 * Runs MCPTool against an in-memory fake client and checks MCPToolName as a plain function. A test
 * sets the fake's reply or failure before calling Execute, then compares the result's text and
 * error flag and, where it matters, the calls the fake recorded. The client is held by shared
 * pointer, so the test can still read those calls while the tool uses it. The naming test needs no
 * client: it holds names to a fixed pattern and looks for clashes between awkward server and tool
 * pairs.
 */
#include "pkg/tools/builtin/mcp_tool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "pkg/tools/builtin/mcp_test_util.h"

namespace pelmo::tools::builtin {
namespace {

using testing::FakeMCPClient;

// Leaves uri and name unset; blocks that need those come from Link and Resource.
mcp::ContentBlock Block(std::string type, std::string text, std::string mime = "", std::string data = "") {
  mcp::ContentBlock b;
  b.type = std::move(type);
  b.text = std::move(text);
  b.mime_type = std::move(mime);
  b.data = std::move(data);
  return b;
}

// The text stays empty, so the expected line can come from nothing but the URI and the name.
mcp::ContentBlock Link(std::string uri, std::string name) {
  mcp::ContentBlock b;
  b.type = "resource_link";
  b.uri = std::move(uri);
  b.name = std::move(name);
  return b;
}

// Used with an empty text for a resource known by its URI alone; Block("resource", "file body")
// covers the opposite, a body without a URI.
mcp::ContentBlock Resource(std::string text, std::string uri) {
  mcp::ContentBlock b;
  b.type = "resource";
  b.text = std::move(text);
  b.uri = std::move(uri);
  return b;
}

// Blocks are expected in order, joined by one line break. The image row counts the encoded data:
// 1000 characters give "1000 bytes base64", not the 750 they decode to.
TEST(MCPTool, RendersContentAndPassesFlags) {
  struct Case {
    std::vector<mcp::ContentBlock> content;
    bool is_error;
    std::string want;
    const char* fault;
  } cases[] = {
      {{Block("text", "first"), Block("image", "", "image/png", std::string(1000, 'A')), Block("text", "second")},
       false,
       "first\n[mcp image content omitted: mime=image/png, 1000 bytes base64]\nsecond",
       "blocks out of order or image not summarised"},
      {{}, false, "(mcp tool returned no content)", "empty reply not named"},
      {{}, true, "(mcp tool returned no content)", "error flag lost on empty reply"},
      {{Block("text", "done\n\n\n")}, false, "done", "trailing line breaks kept"},
      {{Block("resource", "file body"), Block("audio", "")}, false,
       "[mcp resource: file body]\n[mcp content type=audio omitted]", "resource or unknown kinds mishandled"},
      {{Block("text", "boom")}, true, "boom", "server-reported failure loses its text"},
      {{Link("test://link/3", "Link 3"), Link("test://link/4", ""), Resource("", "test://blob/2")}, false,
       "[mcp resource link: test://link/3 (Link 3)]\n[mcp resource link: test://link/4]\n"
       "[mcp resource: test://blob/2]",
       "resource link or body-less resource reaches the model without its URI"},
  };
  // A new client and tool for each row, so no reply or error flag carries over from the row
  // before.
  for (const auto& c : cases) {
    auto cli = std::make_shared<FakeMCPClient>("srv");
    cli->reply.content = c.content;
    cli->reply.is_error = c.is_error;
    MCPTool tool(cli, mcp::Tool{"t", "", ""}, "srv__t");
    ExecEnv env;
    auto r = tool.Execute(kit::Context::Background(), "{\"a\":1}", env);
    // A failure the server reports still arrives as a held result with is_error set, so this must
    // pass for the "boom" row too. It asserts because the next lines dereference r.
    ASSERT_TRUE(r) << c.fault;
    EXPECT_EQ(r->Text(), c.want) << c.fault;
    EXPECT_EQ(r->is_error, c.is_error) << c.fault;
  }
}

// The tool carries two names: the one the model calls it by, from MCPToolName, and the server's
// own "read.file", which is what must go out in the call.
TEST(MCPTool, SendsRawArgumentsUnderTheRemoteName) {
  auto cli = std::make_shared<FakeMCPClient>("my server");
  MCPTool tool(cli, mcp::Tool{"read.file", "  Reads a file.\n", ""}, MCPToolName("my server", "read.file"));
  ExecEnv env;
  // Empty input must reach the server as "{}", so the arguments are still a JSON object.
  ASSERT_TRUE(tool.Execute(kit::Context::Background(), "", env));
  ASSERT_TRUE(tool.Execute(kit::Context::Background(), "{ \"path\" : \"x\" }", env));
  // Asserted, not expected: the lines below index into calls and would read past its end
  // otherwise.
  ASSERT_EQ(cli->calls.size(), 2u);
  EXPECT_EQ(cli->calls[0].first, "read.file");
  EXPECT_EQ(cli->calls[0].second, "{}");
  EXPECT_EQ(cli->calls[1].second, "{ \"path\" : \"x\" }");  // unchanged, not re-encoded

  EXPECT_EQ(tool.Description(), "[mcp:my server] Reads a file.");
  // The tool was built with an empty schema, so the open-object default stands in; the "bare" tool
  // below shows that a schema the server does give passes through unchanged.
  EXPECT_EQ(tool.InputSchema(), kOpenObjectSchema);
  EXPECT_EQ(tool.Modes(), std::vector<std::string>{"primary"});
  EXPECT_EQ(SafetyOf(&tool), Safety::kMutating);
  // A description of one space is trimmed to nothing and so counts as missing.
  MCPTool bare(cli, mcp::Tool{"x", " ", "{\"type\":\"object\"}"}, "s__x");
  EXPECT_EQ(bare.Description(), "[mcp:my server] (MCP tool \u2014 no description)");
  EXPECT_EQ(bare.InputSchema(), "{\"type\":\"object\"}");
}

// A failed client call must come back as a result the model can read, not as a failed Execute. The
// text is prefixed with the server and the remote name, "mcp[fs] read: ", not with "fs__read".
TEST(MCPTool, FailedCallIsAnErrorResult) {
  auto cli = std::make_shared<FakeMCPClient>("fs");
  cli->fail = errs::Error::Plain("mcp[fs]: tools/call: server exited (exit code 1)");
  MCPTool tool(cli, mcp::Tool{"read", "", ""}, "fs__read");
  ExecEnv env;
  auto r = tool.Execute(kit::Context::Background(), "{}", env);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->Text(), "mcp[fs] read: mcp[fs]: tools/call: server exited (exit code 1)");
}

TEST(MCPToolName, AlwaysValidStableAndDistinct) {
  const std::regex valid("^[a-zA-Z0-9_-]{1,64}$");
  // Plain names pass unchanged: configured mappings ("playwright__browser_click") keep working.
  EXPECT_EQ(MCPToolName("playwright", "browser_click"), "playwright__browser_click");
  EXPECT_EQ(MCPToolName("a-b", "c_d"), "a-b__c_d");

  // Replacing illegal characters with "_" would turn the first four pairs into the same
  // my_server__read_file, and cutting at 64 would merge the two long "x" names. The pair of empty
  // strings must still give a valid name.
  struct Pair {
    std::string server, tool;
  } pairs[] = {
      {"my server", "read.file"}, {"my_server", "read_file"}, {"my server", "read_file"}, {"my.server", "read.file"},
      {"文件", "读"},              {"文件", "写"},              {"s", std::string(80, 'x')},
      {"s", std::string(80, 'x') + "y"}, {std::string(70, 'a'), "t"}, {"", ""}, {"s", "a/b"}, {"s", "a\\b"},
  };
  std::set<std::string> seen;
  for (const auto& p : pairs) {
    const std::string name = MCPToolName(p.server, p.tool);
    EXPECT_TRUE(std::regex_match(name, valid)) << p.server << "/" << p.tool << " -> " << name;
    EXPECT_EQ(name, MCPToolName(p.server, p.tool)) << "not stable";
    // insert reports false when an earlier pair already produced this name.
    EXPECT_TRUE(seen.insert(name).second) << "collision: " << name;
  }
  // A salt gives another valid name for the rare clash.
  const std::string salted = MCPToolName("playwright", "browser_click", 1);
  EXPECT_NE(salted, "playwright__browser_click");
  EXPECT_TRUE(std::regex_match(salted, valid));
}

}  // namespace
}  // namespace pelmo::tools::builtin
