#include "pkg/tools/builtin/summarize_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/tools/builtin/test_util.h"

namespace pelmo::tools::builtin {
namespace {

using nlohmann::json;
using testing::Call;
using testing::TempDir;

// A summary hook that answers from a script and records its requests.
struct Hook {
  std::mutex mu;
  std::vector<CompletionRequest> calls;
  std::vector<std::string> replies;
  CompletionFunc Func() {
    return [this](const kit::Context&, const CompletionRequest& req) -> errs::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(req);
      if (calls.size() <= replies.size()) return replies[calls.size() - 1];
      return std::string("{\"action\":\"temp_list\"}");
    };
  }
};

// The size rules, in their fixed order, and the token limit handed on.
TEST(SummarizeFileTest, SizeRulesAndTokenLimit) {
  TempDir dir("summarize");
  struct Case {
    const char* name;
    size_t size;
    json max_tokens;  // null: absent
    const char* want_prefix;  // empty: summarised
    int64_t want_limit;
  };
  const Case cases[] = {
      {"20 KB with the default is small", 20480, nullptr, "summarize_file refused: \"f\" is only 20480 bytes (≤ 20 KB)", 0},
      {"one byte more is summarised", 20481, nullptr, "", 900},
      {"small file, short answer", 5000, 500, "", 750},
      {"small file, 501 tokens", 5000, 501, "summarize_file refused: \"f\" is only 5000 bytes", 0},
      {"1000 is the cap", 30000, 1000, "", 1500},
      {"1001 is refused", 30000, 1001, "summarize_file refused: max_output_tokens=1001 exceeds hard cap 1000.", 0},
      {"the cap before the small-file rule", 100, 2000, "summarize_file refused: max_output_tokens=2000", 0},
      {"negative passes both rules", 100, -7, "", -10},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::WriteFile(dir / "f", std::string(c.size, 'a')));
    Hook hook;
    hook.replies = {"the answer"};
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    json args = {{"path", "f"}, {"intent", "what?"}};
    if (!c.max_tokens.is_null()) args["max_output_tokens"] = c.max_tokens;
    SummarizeFileTool tool;
    Result r = Call(tool, env, args);
    if (*c.want_prefix) {
      EXPECT_TRUE(r.is_error) << c.name;
      EXPECT_EQ(r.Text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.Text();
      EXPECT_TRUE(hook.calls.empty()) << c.name;
    } else {
      EXPECT_FALSE(r.is_error) << c.name << ": " << r.Text();
      EXPECT_EQ(r.Text(), "the answer") << c.name;
      ASSERT_EQ(hook.calls.size(), 1u) << c.name;
      // The summarizer puts 900 in place of a limit of 0 or less.
      EXPECT_EQ(hook.calls[0].max_tokens, c.want_limit < 0 ? 900 : c.want_limit) << c.name;
      EXPECT_NE(hook.calls[0].user.find("File: f\n"), std::string::npos) << c.name;
    }
  }
}

TEST(SummarizeFileTest, FailuresInOrder) {
  TempDir dir("summarize");
  ASSERT_TRUE(testing::WriteFile(dir / "big", std::string(30000, 'b')));
  ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
  SummarizeFileTool tool;
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {json{{"path", 5}}, "invalid args: "},
      {json{{"intent", "x"}}, "path required"},
      {json{{"path", "big"}}, "intent required"},
      {json{{"path", "missing"}, {"intent", "x"}, {"max_output_tokens", 5000}}, "read: open " + dir.path() + "/missing"},
      {json{{"path", "big"}, {"intent", "x"}}, "summarize_file: no LLM hook configured (SummaryModelLLM or SubAgentLLM required)"},
  };
  for (const auto& c : cases) {
    Result r = Call(tool, env, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text().rfind(c.want, 0), 0u) << r.Text();
  }
  // The sub-agent model stands in for a missing summary model; its error is labelled.
  env.sub_agent_llm = [](const kit::Context&, const CompletionRequest&) -> errs::Result<std::string> {
    return errs::Fail("model down");
  };
  Result r = Call(tool, env, json{{"path", "big"}, {"intent", "x"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.Text(), "summarize: model down");
}

TEST(SummarizeFileTest, LoopLabels) {
  TempDir dir("summarize");
  ASSERT_TRUE(testing::WriteFile(dir / "big", std::string(150000, 'c')));
  SummarizeFileTool tool;
  {
    Hook hook;
    hook.replies = {"{\"action\":\"temp_list\"}", "{\"action\":\"temp_list\"}", "{\"action\":\"temp_list\"}",
                    "{\"action\":\"final\",\"text\":\"four\"}"};
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    Result r = Call(tool, env, json{{"path", dir / "big"}, {"intent", "x"}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.Text(), "four\n\n_[via sub-agent loop, 4 iterations]_");
  }
  {
    Hook hook;
    for (int i = 0; i < 10; ++i) hook.replies.push_back("{\"action\":\"temp_list\"}");
    hook.replies.push_back("partial answer");
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    Result r = Call(tool, env, json{{"path", "big"}, {"intent", "x"}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.Text().rfind("partial answer\n\n_[via sub-agent loop, 10 iterations]_\n\n[NOTICE TO CALLER] The "
                             "sub-agent reached its maximum iteration budget (10 tool calls)",
                             0),
              0u)
        << r.Text();
    EXPECT_EQ(hook.calls.back().max_tokens, 900);
  }
}

// A sparse file of several gigabytes is answered through bounded reads.
TEST(SummarizeFileTest, MultiGigabyteFile) {
  TempDir dir("summarize");
  const std::string path = dir / "huge.bin";
  const int64_t size = int64_t{5} << 29;  // 2.5 GiB
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string head = "header line\n";
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::close(fd);
  Hook hook;
  hook.replies = {"{\"action\":\"peek\",\"offset\":0,\"length\":6}", "{\"action\":\"final\",\"text\":\"zeros\"}"};
  ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
  env.summary_model_llm = hook.Func();
  SummarizeFileTool tool;
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  Result r = Call(tool, env, json{{"path", "huge.bin"}, {"intent", "what is in it?"}});
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB: far below the file
  EXPECT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "zeros\n\n_[via sub-agent loop, 2 iterations]_");
  ASSERT_EQ(hook.calls.size(), 2u);
  EXPECT_NE(hook.calls[0].user.find("Total size: 2684354560 bytes, 2 lines"), std::string::npos);
  EXPECT_NE(hook.calls[1].user.find("[TOOL RESULT]\nheader\n"), std::string::npos);
}

// The fault: the whole file was scanned before the summary model was asked
// anything (its line count first), so a sparse terabyte took minutes. A
// file over the cap is refused by its size, unread, whatever it holds.
TEST(SummarizeFileTest, AFileOverTheCapIsRefusedUnread) {
  TempDir dir("summarize");
  const int64_t sizes[] = {kSummarizeMaxFileBytes + 1, int64_t{1} << 40};
  for (const int64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir / "huge.img";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    Hook hook;
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    SummarizeFileTool tool;
    const auto t0 = std::chrono::steady_clock::now();
    Result r = Call(tool, env, json{{"path", "huge.img"}, {"intent", "what is in it?"}});
    // Generous: the old scan of a terabyte took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(),
              fmt::format("read: read {}: {} bytes, over {}: file too large", path, size, kSummarizeMaxFileBytes));
    EXPECT_TRUE(hook.calls.empty());
  }
}

}  // namespace
}  // namespace pelmo::tools::builtin
