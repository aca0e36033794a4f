/*
 * Pins down the placeholder's contract: building it from a bare configuration succeeds, while a
 * chat request fails with a fixed kind, op and message.
 */
#include "pkg/llm/providers/openai_responses/responses.h"

#include <gtest/gtest.h>

namespace pelmo::providers::openai_responses {
namespace {

TEST(OpenAIResponsesTest, BuildsButRefusesEveryCall) {
  config::ProviderConfig cfg;
  cfg.name = "resp";
  cfg.type = "openai_responses";
  auto c = New(cfg);  // no API key needed to load
  // Must be an ASSERT, because the lines below dereference c.
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Name(), "resp");
  EXPECT_EQ((*c)->Type(), "openai_responses");
  auto stream = (*c)->ChatStream(kit::Context::Background(), llm::ChatRequest{});
  // Stops the test here on success, since error() needs a failed result.
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), errs::Kind::kInternal);
  EXPECT_EQ(stream.error().op(), "openai_responses.ChatStream");
  EXPECT_EQ(stream.error().msg(), "openai_responses provider not yet implemented (stub)");
}

}  // namespace
}  // namespace pelmo::providers::openai_responses
