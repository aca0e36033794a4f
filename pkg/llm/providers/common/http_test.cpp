#include "pkg/llm/providers/common/http.h"

#include <gtest/gtest.h>

namespace pelmo::providers::common {
namespace {

TEST(ClassifyHTTPErrorTest, KindByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    errs::Kind want;
    const char* fault;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"prompt is too long: 210000 tokens > 200000 maximum, context"}})",
       errs::Kind::kContextTooLong, "context overflow must be told apart from other bad requests"},
      {400, "Maximum CONTEXT length exceeded; input too LONG", errs::Kind::kContextTooLong, "case must not matter"},
      {400, "context window", errs::Kind::kInvalidInput, "both words are needed"},
      {400, "too long", errs::Kind::kInvalidInput, "both words are needed"},
      {401, "bad key", errs::Kind::kAuth, ""},
      {403, "forbidden", errs::Kind::kAuth, ""},
      {404, "no such model", errs::Kind::kProtocol, "404 is not retryable"},
      {429, "slow down", errs::Kind::kRateLimit, ""},
      {499, "", errs::Kind::kProtocol, ""},
      {500, "boom", errs::Kind::kNetwork, ""},
      {503, "unavailable", errs::Kind::kNetwork, "503 is retryable"},
      {529, R"({"type":"error","error":{"type":"overloaded_error"}})", errs::Kind::kNetwork, "overloaded is retryable"},
  };
  for (const auto& c : cases) {
    errs::Error err = ClassifyHTTPError("anthropic.ChatStream", c.status, c.body);
    EXPECT_EQ(err.kind(), c.want) << c.status << " " << c.body << ": " << c.fault;
    EXPECT_EQ(err.op(), "anthropic.ChatStream");
    EXPECT_EQ(err.msg(), "anthropic.ChatStream: status=" + std::to_string(c.status) + " body=" + c.body);
  }
}

TEST(ClassifyHTTPErrorTest, BodyIsCutTrimmedCleanedAndRedacted) {
  const std::string key = "sk-ant-secret-123456";
  struct Case {
    std::string body;
    std::string want_body;
  };
  const Case cases[] = {
      {"  \n padded \t\n", "padded"},
      {std::string(4000, 'a') + std::string(200, 'b'), std::string(4000, 'a') + std::string(96, 'b')},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"Incorrect API key provided: " + key + ".", "Incorrect API key provided: [redacted]."},
  };
  const std::vector<std::string> secrets{key};
  for (const auto& c : cases) {
    errs::Error err = ClassifyHTTPError("op", 401, c.body, secrets);
    EXPECT_EQ(err.msg(), "op: status=401 body=" + c.want_body);
    EXPECT_EQ(err.Text().find(key), std::string::npos);
  }
}

TEST(RedactTest, ShortSecretsAreNotRedacted) {
  // Replacing every "k" of a message would garble it and hide nothing.
  EXPECT_EQ(Redact("keep key", std::vector<std::string>{"k", ""}), "keep key");
  EXPECT_EQ(Redact("abcd-abcd", std::vector<std::string>{"abcd"}), "[redacted]-[redacted]");
}

TEST(NewHTTPClientTest, TimeOutDefaultsTo600Seconds) {
  EXPECT_EQ(NewHTTPClient(0)->options().total_timeout, std::chrono::seconds(600));
  EXPECT_EQ(NewHTTPClient(-5)->options().total_timeout, std::chrono::seconds(600));
  EXPECT_EQ(NewHTTPClient(42)->options().total_timeout, std::chrono::seconds(42));
  EXPECT_EQ(NewHTTPClient(42)->options().max_response_bytes, 0) << "a long streamed reply is not an error";
}

}  // namespace
}  // namespace pelmo::providers::common
