#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"

namespace pelmo::acp {
namespace {

using namespace testing;

TEST(ACPServer, InitializeAnnouncesProtocolAndCapabilities) {
  ServerHarness h;
  auto id = h.client().Request("initialize", {{"protocolVersion", 1}});
  json r = h.client().Response(id)["result"];
  EXPECT_EQ(r["protocolVersion"], 1);
  EXPECT_EQ(r["agentInfo"]["name"], "pelmo");
  EXPECT_EQ(r["agentInfo"]["version"], "1.2.3");
  EXPECT_EQ(r["agentCapabilities"]["loadSession"], true);
  EXPECT_EQ(r["agentCapabilities"]["promptCapabilities"]["image"], true);
  EXPECT_EQ(r["agentCapabilities"]["promptCapabilities"]["audio"], false);
  EXPECT_EQ(r["agentCapabilities"]["_meta"]["pelmo"]["widget"]["notificationMethod"], "_pelmo/widget");
}

TEST(ACPServer, NewSessionGivesHexIdAndModes) {
  ServerHarness h;
  auto id = h.client().Request("session/new", {{"cwd", h.project().string()}, {"mcpServers", json::array()}});
  json r = h.client().Response(id)["result"];
  std::string sid = r.value("sessionId", "");
  ASSERT_EQ(sid.size(), 16u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r["modes"]["currentModeId"], "primary");
  ASSERT_EQ(r["modes"]["availableModes"].size(), 4u);
  EXPECT_EQ(r["modes"]["availableModes"][1]["id"], "primary-bypass");
  EXPECT_NE(h.NewSession(), sid);
}

}  // namespace
}  // namespace pelmo::acp
