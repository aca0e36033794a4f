#include "pkg/llm/providers/builtin/register.h"

#include <gtest/gtest.h>

#include "pkg/llm/providers/mock/mock.h"
#include "pkg/llm/providers/testing/drain.h"
#include "pkg/llm/registry.h"

namespace pelmo::providers {
namespace {

config::ProviderConfig Entry(std::string name, std::string type, std::string key = "") {
  config::ProviderConfig cfg;
  cfg.name = std::move(name);
  cfg.type = std::move(type);
  cfg.api_key = std::move(key);
  cfg.base_url = "http://127.0.0.1:1";
  return cfg;
}

TEST(RegisterAllTest, EveryTypeWordHasAFactory) {
  RegisterAll();
  RegisterAll();  // harmless twice
  for (const char* type : {"anthropic", "openai_chat", "openai_responses", "mock"}) {
    EXPECT_TRUE(llm::LookupFactory(type).has_value()) << type;
  }
}

TEST(RegisterAllTest, AnEntryWithoutAKeySpoilsOnlyItself) {
  // A session that never uses the broken entry must still work; the error
  // comes when that entry is asked for.
  RegisterAll();
  const auto reg = llm::NewRegistry({Entry("local", "mock"), Entry("claude", "anthropic"),
                                     Entry("gw", "openai_chat"), Entry("resp", "openai_responses"),
                                     Entry("claude-ok", "anthropic", "sk-ant-abcdef0123")},
                                    "local");
  auto mock = reg.Get("");
  ASSERT_TRUE(mock.has_value()) << mock.error().Text();
  EXPECT_EQ((*mock)->Type(), "mock");
  llm::ChatRequest req;
  req.messages = {llm::Message{"user", {llm::ContentBlock::OfText("ping")}, false}};
  auto stream = (*mock)->ChatStream(kit::Context::Background(), req);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(testing::DrainDescribed(*stream).front(), "text:[mock] you said: ping");

  for (const char* broken : {"claude", "gw"}) {
    auto got = reg.Get(broken);
    ASSERT_FALSE(got.has_value()) << broken;
    EXPECT_EQ(got.error().kind(), errs::Kind::kConfig);
    EXPECT_NE(got.error().Text().find("api_key required"), std::string::npos) << got.error().Text();
  }
  EXPECT_TRUE(reg.Get("claude-ok").has_value());
  auto resp = reg.Get("resp");
  ASSERT_TRUE(resp.has_value()) << "a responses entry loads";
  EXPECT_FALSE((*resp)->ChatStream(kit::Context::Background(), req).has_value()) << "and refuses each call";
  EXPECT_EQ(reg.Failures().size(), 2u);
}

TEST(RegisterAllTest, ScriptsReachTheRegisteredMock) {
  RegisterAll();
  const auto reg = llm::NewRegistry({Entry("", "mock")}, "");
  auto client = reg.Get("mock");
  ASSERT_TRUE(client.has_value());
  auto mock = std::dynamic_pointer_cast<mock::Client>(*client);
  ASSERT_TRUE(mock) << "tests drive the mock through its own type";
  mock->PushScript(mock::Script{"scripted", "", {}, llm::FinishReason::kNone, {}, std::nullopt});
  auto stream = (*client)->ChatStream(kit::Context::Background(), {});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(testing::DrainDescribed(*stream).front(), "text:scripted");
}

}  // namespace
}  // namespace pelmo::providers
