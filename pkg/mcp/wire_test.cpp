/*
 * Checks the JSON exchanged with a tool server from both sides: decoding call results, tool lists
 * and handshake replies, and encoding the parameters sent out. The decoders get literal text and
 * are tested on odd but accepted shapes as well as on ones they must refuse. ListAllTools gets a
 * lambda in place of the connection, so the paging test can script the replies and record the
 * requests. The tests share no state and need no server.
 */
#include "pkg/mcp/wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::mcp {
namespace {

TEST(Wire, CallResultContentKinds) {
  auto r = DecodeCallResult(R"({"content":[
      {"type":"text","text":"hello"},
      {"type":"image","data":"AAAA","mimeType":"image/png","annotations":{"x":1}},
      {"type":"resource","resource":{"uri":"test://static/1","mimeType":"text/plain","text":"resource body"}},
      {"type":"resource","resource":{"uri":"test://blob/2","mimeType":"application/octet-stream","blob":"AQID"}},
      {"type":"resource_link","uri":"test://link/3","name":"Link 3","mimeType":"text/plain"},
      {"type":"audio","data":"UklG","mimeType":"audio/wav"}
    ],"isError":true,"structuredContent":{"a":1}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->is_error);
  ASSERT_EQ(r->content.size(), 6u);
  // The values are positional: type, text, MIME type, data, URI, name. Slots a kind does not use
  // stay empty.
  EXPECT_EQ(r->content[0], (ContentBlock{"text", "hello", "", "", "", ""}));
  EXPECT_EQ(r->content[1], (ContentBlock{"image", "", "image/png", "AAAA", "", ""}));
  // Embedded resources reach the caller as their text, else their URI.
  EXPECT_EQ(r->content[2], (ContentBlock{"resource", "resource body", "text/plain", "", "test://static/1", ""}));
  // The blob stays in base64, and the URI appears twice: once as itself and once standing in for
  // the missing text.
  EXPECT_EQ(r->content[3],
            (ContentBlock{"resource", "test://blob/2", "application/octet-stream", "AQID", "test://blob/2", ""}));
  EXPECT_EQ(r->content[4], (ContentBlock{"resource_link", "test://link/3", "text/plain", "", "test://link/3", "Link 3"}));
  EXPECT_EQ(r->content[5].type, "audio");
}

TEST(Wire, CallResultShapes) {
  struct Case {
    const char* json;
    bool ok;
    size_t blocks;
  } cases[] = {
      {R"({})", true, 0},                               // no content
      {R"({"content":null})", true, 0},
      {R"({"content":[],"isError":false})", true, 0},
      {R"({"content":"x"})", false, 0},                 // content not a list
      {R"({"content":[1]})", false, 0},                 // item not an object
      {R"({"content":[],"isError":"yes"})", false, 0},  // flag not a boolean
      {R"([1,2])", false, 0},
      {R"(not json)", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeCallResult(c.json);
    EXPECT_EQ(bool(r), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(r->content.size(), c.blocks) << c.json;
    }
  }
  // Hostile nesting is refused, not recursed into.
  std::string deep = R"({"content":[{"type":"text","text":"x","extra":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}]}";
  // The brackets balance, so the text is well-formed JSON and depth alone is the ground for
  // refusal.
  EXPECT_FALSE(DecodeCallResult(deep));
}

TEST(Wire, ToolsList) {
  auto t = DecodeToolsList(R"({"tools":[
      {"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{"message":{"type":"string"}}}},
      {"name":"bare"},
      {"description":"nameless is dropped"}
    ],"nextCursor":null})");
  ASSERT_TRUE(t) << t.error().Text();
  // An entry without a name is skipped and the rest kept, while a name of the wrong type, as in
  // the {"name":5} case below, fails the whole list.
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].name, "echo");
  EXPECT_EQ((*t)[0].input_schema, R"({"type":"object","properties":{"message":{"type":"string"}}})");
  EXPECT_EQ((*t)[1], (Tool{"bare", "", ""}));
  EXPECT_FALSE(DecodeToolsList(R"({"tools":{}})"));
  EXPECT_FALSE(DecodeToolsList(R"({"tools":[{"name":5}]})"));
  auto none = DecodeToolsList("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Wire, ListAllToolsFollowsCursors) {
  // Three pages, then a server that repeats a cursor: every tool once, no loop.
  std::vector<std::string> sent;
  auto pages = [&](std::string params) -> errs::Result<std::string> {
    sent.push_back(params);
    if (params == "{}") return std::string(R"({"tools":[{"name":"a"}],"nextCursor":"c1"})");
    if (params == R"({"cursor":"c1"})") return std::string(R"({"tools":[{"name":"b"}],"nextCursor":"c2"})");
    if (params == R"({"cursor":"c2"})") return std::string(R"({"tools":[{"name":"c"}],"nextCursor":"c1"})");
    // Replies are keyed by the exact params, so a wrongly built request surfaces as an error in
    // the result.
    return errs::Fail("unexpected params " + params);
  };
  auto all = ListAllTools("s", pages);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].name, "c");
  // The third page offers c1 again, which was already followed, so a fourth request would only
  // fetch tool b a second time.
  EXPECT_EQ(sent.size(), 3u);

  auto bad = ListAllTools("s", [](std::string) -> errs::Result<std::string> { return std::string(R"({"tools":7})"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("mcp[s]: parse tools/list: ", 0), 0u);
  auto failed = ListAllTools("s", [](std::string) -> errs::Result<std::string> { return errs::Fail("boom"); });
  ASSERT_FALSE(failed);
  // An error from the fetch comes through as it is, without the mcp[s] prefix.
  EXPECT_EQ(failed.error().Text(), "boom");
}

TEST(Wire, HandshakeAndCallParams) {
  EXPECT_EQ(InitializeParams("2024-11-05"),
            R"({"capabilities":{"tools":{}},"clientInfo":{"name":"pelmo","version":"0.1"},"protocolVersion":"2024-11-05"})");
  auto info = DecodeInitialize(R"({"protocolVersion":"2025-03-26","serverInfo":{"name":"srv","version":"1.2"}})");
  EXPECT_EQ(info.server_version, "srv/1.2");
  EXPECT_EQ(info.protocol_version, "2025-03-26");
  // This decoder reports no error: unreadable text leaves name and version empty, and joining them
  // with the slash gives "/".
  EXPECT_EQ(DecodeInitialize("garbage").server_version, "/");

  auto p = ToolCallParams("echo", R"({"message": "hi"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"({"arguments":{"message":"hi"},"name":"echo"})");
  EXPECT_EQ(*ToolCallParams("t", ""), R"({"arguments":{},"name":"t"})");
  // Blank arguments count as none given and become an empty object; malformed ones are refused.
  EXPECT_EQ(*ToolCallParams("t", "  \n"), R"({"arguments":{},"name":"t"})");
  EXPECT_FALSE(ToolCallParams("t", "{broken"));
}

}  // namespace
}  // namespace pelmo::mcp
