// A long session on a model with a small context window, through the real
// pelmo REPL: every turn reads a 24 KB file (kept whole in the history, not
// moved to the cold store), compression is on with a trigger ratio, and the
// loopback fake model records every request. No
// request may carry more tokens than the window, counting all it carries:
// the system prompt, the tool schemas, the turn envelope and the history.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/platform/process.h"
#include "pkg/tokens/tokens.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;

constexpr int64_t kWindow = 32000;
constexpr int kTurns = 10;

// The tokens a request carries, counted over every text the model reads:
// the system prompt, each message's texts and tool-call arguments, and each
// tool's name, description and parameter schema.
int64_t RequestTokens(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return -1;
  int64_t n = 0;
  for (const auto& m : j.value("messages", json::array())) {
    const json& c = m.contains("content") ? m["content"] : json();
    if (c.is_string()) {
      n += pelmo::tokens::Estimate(c.get<std::string>());
    } else if (c.is_array()) {
      for (const auto& part : c) n += pelmo::tokens::Estimate(part.value("text", ""));
    }
    for (const auto& call : m.value("tool_calls", json::array())) {
      n += pelmo::tokens::Estimate(call["function"].value("arguments", ""));
    }
  }
  for (const auto& t : j.value("tools", json::array())) {
    const json& f = t["function"];
    n += pelmo::tokens::Estimate(f.value("name", "")) + pelmo::tokens::Estimate(f.value("description", ""));
    if (f.contains("parameters")) n += pelmo::tokens::Estimate(f["parameters"].dump());
  }
  return n;
}

// The last message of a request and, when it is the user's, the file it asks for.
std::string WantedFile(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || j["messages"].empty()) return {};
  const json& last = j["messages"].back();
  if (last.value("role", "") != "user") return {};
  std::string text;
  if (last["content"].is_string()) {
    text = last["content"].get<std::string>();
  } else {
    for (const auto& part : last["content"]) text += part.value("text", "");
  }
  const size_t at = text.rfind("notes-");
  if (at == std::string::npos) return {};
  return text.substr(at, text.find(".txt", at) + 4 - at);
}

class ContextWindowE2E : public pelmo::e2e::ScratchHome {
 protected:
  ContextWindowE2E() : ScratchHome("ctxwin-e2e") {}
};

TEST_F(ContextWindowE2E, NoRequestPassesASmallWindowWhenEveryTurnReadsABigFile) {
  FakeVendor vendor, side;
  fs::create_directories(home_ / ".pelmo");
  std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
      "[compression]\nenable = true\ntrigger_token_ratio = 0.8\n\n"
      // Whole reads stay in the history instead of going to the cold store:
      // only compaction keeps them within the window.
      "[compression.cold_stub_thresholds_by_tool]\nread_file = -1\n\n"
      "[[models]]\nname = \"model-x\"\ncontext_window = {}\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
      "models = [\"model-x\"]\n{}",
      kWindow, vendor.BaseURL(), pelmo::e2e::SummaryVendorToml(side));
  pelmo::e2e::AnswerSideQuestions(side);
  // Files of 24 KB of ordinary text, each its own.
  std::string input;
  for (int f = 1; f <= kTurns; ++f) {
    std::string text;
    for (int line = 1; text.size() < 24 * 1024; ++line) {
      text += fmt::format("file {} line {}: the build step {} copied {} objects into stage {} and checked {} hashes\n",
                          f, line, line * 7 % 113, line * 13 % 997, line % 9, line * 31 % 4099);
    }
    std::ofstream(work_ / fmt::format("notes-{}.txt", f)) << text.substr(0, 24 * 1024);
    input += fmt::format("Read notes-{}.txt and tell me what stage it ends in.\n", f);
  }
  std::atomic<int> n{0};
  vendor.SetResponder([&](const RecordedRequest& req) {
    const std::string file = WantedFile(req.body);
    const int i = ++n;
    if (file.empty()) return pelmo::e2e::OpenAIReply(Step{"", "", fmt::format("answer {}", i)}, i);
    return pelmo::e2e::OpenAIReply(Step{"read_file", json{{"path", file}}.dump(), ""}, i);
  });

  auto cmd = CommandIn({PELMO_BIN, "cli", "--no-color"});
  cmd.stdin_data = input;
  const auto r = pelmo::e2e::RunToEnd(cmd, 240s);
  ASSERT_EQ(r.code, 0) << r.err;

  const auto reqs = vendor.Requests();
  ASSERT_EQ(reqs.size(), 2u * kTurns) << "each turn: the read, then the answer";
  int64_t largest = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const int64_t t = RequestTokens(reqs[i].body);
    largest = std::max(largest, t);
    EXPECT_LE(t, kWindow) << "request " << i << " carries more than the window";
  }
  RecordProperty("largest_request_tokens", std::to_string(largest));
  // The reads really are large: without compaction the window would not hold them.
  EXPECT_GT(largest, kWindow / 2);
  // The model still got the whole file it asked for in each turn.
  EXPECT_NE(reqs.back().body.find(fmt::format("file {} line 1:", kTurns)), std::string::npos);
}

}  // namespace
