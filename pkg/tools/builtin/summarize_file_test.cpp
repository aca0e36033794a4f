#include "pkg/tools/builtin/summarize_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/summary/scan_testing.h"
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

// The default limits, but for time: a loaded machine does not move where a
// step stops.
const summary::ScanLimits kBytesDecide{.step_time = std::chrono::hours(1)};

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
  SummarizeFileTool tool(platform::RealEnv(), kBytesDecide);
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  Result r = Call(tool, env, json{{"path", "huge.bin"}, {"intent", "what is in it?"}});
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB: far below the file
  EXPECT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "zeros\n\n_[via sub-agent loop, 2 iterations]_");
  ASSERT_EQ(hook.calls.size(), 2u);
  // Counted as far as is cheap, and said so.
  EXPECT_NE(hook.calls[0].user.find("Total size: 2684354560 bytes, at least 2 lines (counted in the first 67108864 "
                                    "bytes)\n"),
            std::string::npos)
      << hook.calls[0].user.substr(0, 200);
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

// Bytes this process has read through read(2) and pread(2) so far; -1
// where the kernel does not say.
int64_t BytesReadByThisProcess() {
  const std::string io = testing::ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  if (at == std::string::npos) return -1;
  return std::stoll(io.substr(at + 7));
}

std::string SparseFile(const std::string& path, int64_t size,
                       const std::vector<std::pair<int64_t, std::string>>& puts) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return path;
  EXPECT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [off, text] : puts) {
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), off), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
  return path;
}

// The fault: under the size cap, summarize_file scanned the whole file for
// its first message's line count and again for each search of the summary
// model, so a 3.9 GiB sparse file cost gigabytes read per step (seconds to
// minutes on a loaded machine). Each step now reads what it returns, up to
// its limit, and says where it stopped.
TEST(SummarizeFileTest, AStepOfAFileJustUnderTheCapReadsWhatItReturns) {
  TempDir dir("summarize");
  const int64_t size = (int64_t{39} << 30) / 10;  // 3.9 GiB
  ASSERT_LT(size, kSummarizeMaxFileBytes);
  SparseFile(dir / "disk.img", size, {{0, "header\nsecond\n"}, {int64_t{3} << 30, "\nNEEDLE\n"}});
  Hook hook;
  hook.replies = {"{\"action\":\"grep\",\"pattern\":\"needle\"}", "{\"action\":\"final\",\"text\":\"zeros\"}"};
  ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
  env.summary_model_llm = hook.Func();
  SummarizeFileTool tool(platform::RealEnv(), kBytesDecide);
  const int64_t before = BytesReadByThisProcess();
  const auto t0 = std::chrono::steady_clock::now();
  Result r = Call(tool, env, json{{"path", "disk.img"}, {"intent", "what is in it?"}});
  // Generous: the old scans took many seconds on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const int64_t after = BytesReadByThisProcess();
  ASSERT_FALSE(r.is_error) << r.Text();
  EXPECT_EQ(r.Text(), "zeros\n\n_[via sub-agent loop, 2 iterations]_");
  ASSERT_EQ(hook.calls.size(), 2u);
  EXPECT_NE(hook.calls[0].user.find(fmt::format(
                "Total size: {} bytes, at least 3 lines (counted in the first 67108864 bytes)\n", size)),
            std::string::npos)
      << hook.calls[0].user.substr(0, 200);
  EXPECT_NE(hook.calls[1].user.find(fmt::format(
                "[TOOL RESULT]\n(no matches)\n... [stopped at byte 268435456 of {}, in line 3 (one step reads at "
                "most 268435456 bytes): the rest was not searched; grep with \"offset\":268435456 goes on]",
                size)),
            std::string::npos)
      << hook.calls[1].user.substr(hook.calls[1].user.size() - 400);
  if (before < 0) GTEST_SKIP() << "the kernel does not count this process's reads (/proc/self/io)";
  // The count, one search and the samples: 320 MiB and a little, where the
  // old scans read the whole file twice.
  EXPECT_LE(after - before, (int64_t{320} << 20) + (1 << 20));
}

// A slow file stops a step at its time limit the same way: here a clock
// that moves a second at each chunk read, against the limit of five.
TEST(SummarizeFileTest, ASlowFileStopsAStepAtItsTimeLimit) {
  TempDir dir("summarize");
  std::string rows;
  for (int i = 1; i <= 200000; ++i) rows += fmt::format("{:099d}\n", i);  // 20 MB
  ASSERT_TRUE(testing::WriteFile(dir / "rows.txt", rows));
  summary::testing::SlowClock slow(std::chrono::seconds(1));
  SummarizeFileTool tool(slow);
  Hook hook;
  hook.replies = {"{\"action\":\"grep\",\"pattern\":\"x\"}", "{\"action\":\"final\",\"text\":\"rows\"}"};
  ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
  env.summary_model_llm = hook.Func();
  Result r = Call(tool, env, json{{"path", "rows.txt"}, {"intent", "what is in it?"}});
  ASSERT_FALSE(r.is_error) << r.Text();
  ASSERT_EQ(hook.calls.size(), 2u);
  // The count stopped after five chunks, the search after five more.
  EXPECT_NE(hook.calls[0].user.find("Total size: 20000000 bytes, at least 52429 lines (counted in the first 5242880 "
                                    "bytes)\n"),
            std::string::npos)
      << hook.calls[0].user.substr(0, 200);
  EXPECT_NE(hook.calls[1].user.find("[TOOL RESULT]\n(no matches)\n... [stopped at byte 5242800 of 20000000, in line "
                                    "52429 (one step reads for at most 5s): the rest was not searched; grep with "
                                    "\"offset\":5242800 goes on]"),
            std::string::npos)
      << hook.calls[1].user.substr(hook.calls[1].user.size() - 400);
}

// The fault: a pseudo-file says it is empty, so summarize_file took it as
// 0 bytes and summarised nothing. It is read whole now, within the limits,
// and one that goes on past them is refused with a way to read it instead.
TEST(SummarizeFileTest, APseudoFileIsReadWholeOrRefused) {
  TempDir dir("summarize");
  ASSERT_EQ(::symlink("/proc/self/pagemap", (dir / "pagemap").c_str()), 0);
  {
    Hook hook;
    hook.replies = {"a process"};
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    SummarizeFileTool tool;
    Result r = Call(tool, env, json{{"path", "/proc/self/status"}, {"intent", "whose?"}, {"max_output_tokens", 100}});
    ASSERT_FALSE(r.is_error) << r.Text();
    ASSERT_EQ(hook.calls.size(), 1u);
    const std::string& user = hook.calls[0].user;
    EXPECT_EQ(user.find("Size: 0 bytes"), std::string::npos) << user.substr(0, 200);
    EXPECT_NE(user.find("Content:\n```\nName:\t"), std::string::npos) << user.substr(0, 200);
  }
  {
    Hook hook;
    ExecEnv env = testing::MakeEnv(dir.path(), nullptr);
    env.summary_model_llm = hook.Func();
    SummarizeFileTool tool;
    const auto t0 = std::chrono::steady_clock::now();
    Result r = Call(tool, env, json{{"path", "pagemap"}, {"intent", "what?"}, {"max_output_tokens", 100}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.Text(), fmt::format("read: read {}: its size says 0 bytes and it goes on past 16777216 bytes; "
                                    "summarize_file takes such a file (a pseudo-file) only whole: page through it "
                                    "with read_file",
                                    dir / "pagemap"));
    EXPECT_TRUE(hook.calls.empty());
  }
}

}  // namespace
}  // namespace pelmo::tools::builtin
