/*
 * Checks the order of the three window sources, the matching of configured entries, the effect and
 * the refusals of a set, and concurrent use of one configuration. Most checks compare the whole
 * answer, so a right number from the wrong source still fails. The single-threaded tests fill and
 * read the model list directly, while the threaded one goes through the snapshot and copy helpers
 * once its readers are running.
 */
#include "pkg/agent/context_window.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/config/model_overrides.h"

namespace pelmo::agent {
namespace {

// A window of 0 stands for an entry that sets none.
config::ModelOverride Entry(std::string name, std::string provider, int64_t window) {
  config::ModelOverride m;
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.context_window = window;
  return m;
}

TEST(ContextWindowTest, BuiltinTableAndDefault) {
  struct Case {
    const char* model;
    int64_t tokens;
    const char* source;
    const char* fault;
  } cases[] = {
      {"Claude-Sonnet-4-5", 200000, "builtin", "name is lower-cased"},
      {"claude-opus-4-1", 1000000, "builtin", "row 1"},
      {"claude-sonnet-4-7-x", 1000000, "builtin", "specific row before claude-sonnet"},
      {"deepseek-v4-flash", 1000000, "builtin", "row 17"},
      {"deepseek-chat", 128000, "builtin", "family row"},
      {"qwen-long-latest", 10000000, "builtin", "qwen-long before qwen-"},
      {"qwen-max", 32000, "builtin", "row 31"},
      {"gpt-4o-mini", 128000, "builtin", "gpt-4o"},
      {"gpt-5-codex", 400000, "builtin", "gpt-5"},
      {"mock", 8192, "builtin", "mock"},
      {"mimxcdpl-minimax-m2.7-highspeed", 200000, "builtin", "longest gateway prefix"},
      {"llama-3", 200000, "default", "unknown model"},
      {"", 200000, "default", "empty model"},
  };
  for (const auto& c : cases) {
    // The null configuration leaves only the table and the default in play. Comparing the source
    // matters here, because the claude-sonnet row and the default both give 200000.
    EXPECT_EQ(ResolveContextWindowSource(nullptr, "p", c.model), (ContextWindowAnswer{c.tokens, c.source}))
        << c.model << ": " << c.fault;
  }
}

TEST(ContextWindowTest, ConfigEntryMatchesProvider) {
  config::Config cfg;
  // 64000 differs from the table's 128000 for gpt-4o, so the number alone shows whether the entry
  // or the table answered.
  cfg.models = {Entry("gpt-4o", "a", 64000)};
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "a", "gpt-4o"), (ContextWindowAnswer{64000, "config"}));
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "b", "gpt-4o"), (ContextWindowAnswer{128000, "builtin"}));
  // Case counts for configured names.
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "a", "GPT-4o"), (ContextWindowAnswer{128000, "builtin"}));
}

TEST(ContextWindowTest, FirstMatchingEntryWithoutWindowFallsThrough) {
  config::Config cfg;
  // The table has no row for this name, so falling through gives the default 200000 and not the
  // second entry's 32000.
  cfg.models = {Entry("llama-3", "", 0), Entry("llama-3", "", 32000)};
  // The first match has no window; later entries are not consulted.
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "p", "llama-3"), (ContextWindowAnswer{200000, "default"}));
}

TEST(ContextWindowTest, SetAppendsOrUpdates) {
  config::Config cfg;
  auto r = SetModelContextWindow(&cfg, "", "llama-3", 50000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (ContextWindowAnswer{50000, "config"}));
  ASSERT_EQ(cfg.models.size(), 1u);
  EXPECT_EQ(cfg.models[0].provider, "");
  EXPECT_FALSE(cfg.models[0].effort.has_value());
  // An entry without provider answers under every provider.
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "other", "llama-3").tokens, 50000);

  // The stored entry has no provider, so a set under "x" matches it and changes the window for all
  // providers.
  r = SetModelContextWindow(&cfg, "x", "llama-3", 70000);
  ASSERT_TRUE(r);
  EXPECT_EQ(cfg.models.size(), 1u) << "the matching entry is updated, not duplicated";
  EXPECT_EQ(cfg.models[0].context_window, 70000);

  // This entry is tied to provider "a", so a set under "b" must append its own entry and leave the
  // 64000 alone.
  cfg.models = {Entry("gpt-4o", "a", 64000)};
  r = SetModelContextWindow(&cfg, "b", "gpt-4o", 90000);
  ASSERT_TRUE(r);
  ASSERT_EQ(cfg.models.size(), 2u) << "an entry of another provider does not match";
  EXPECT_EQ(cfg.models[1].provider, "b");
  EXPECT_EQ(ResolveContextWindowSource(&cfg, "a", "gpt-4o").tokens, 64000);
}

TEST(ContextWindowTest, SetRejectsBadInput) {
  config::Config cfg;
  cfg.models = {Entry("m", "", 1000)};
  struct Case {
    const char* model;
    int64_t tokens;
    const char* message;
  } cases[] = {
      {"", 5000, "模型名为空，无法设置上下文窗口"},
      {"m", 0, "上下文窗口必须是正整数 token 数，收到 0"},
      {"m", -7, "上下文窗口必须是正整数 token 数，收到 -7"},
  };
  // Both the exact message and the untouched list are part of the contract: the one entry must
  // still hold 1000 after all the refused calls.
  for (const auto& c : cases) {
    auto r = SetModelContextWindow(&cfg, "", c.model, c.tokens);
    ASSERT_FALSE(r) << c.model;
    EXPECT_EQ(r.error().Text(), c.message);
  }
  ASSERT_EQ(cfg.models.size(), 1u);
  EXPECT_EQ(cfg.models[0].context_window, 1000);
}

// Several agents share one configuration: one sets windows (appending to the
// list, which reallocates it) while others resolve windows and efforts. Run
// under ThreadSanitizer this catches any unguarded read of the list.
TEST(ContextWindowTest, ConcurrentSetAndResolveOnSharedConfig) {
  auto cfg = std::make_shared<config::Config>();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto a = ResolveContextWindowSource(cfg.get(), "p", "model-0");
        // The writer gives model-0 the value 1000 at i = 0 and 1150 at i = 150, and before that
        // the default 200000 applies. A smaller number would mean a damaged read.
        if (a.tokens != 200000 && a.tokens < 1000) bad.fetch_add(1);
        auto snap = config::ModelOverridesSnapshot(*cfg);
        for (const auto& m : snap) {
          if (m.context_window <= 0) bad.fetch_add(1);
        }
        config::Config copy = config::CopyShared(*cfg);
        (void)copy;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // The 300 rounds cover 150 names: the first half appends entries and the second half updates
    // them, for example model-5 goes from 1005 to 1155. That is why the final list has 150
    // entries.
    auto r = SetModelContextWindow(cfg.get(), "p", "model-" + std::to_string(i % 150), 1000 + i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tokens, 1000 + i);
  }
  // The readers loop until they see this flag, so it must be set before the joins; the counter is
  // read once they have ended.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(config::ModelOverridesSnapshot(*cfg).size(), 150u);
}

}  // namespace
}  // namespace pelmo::agent
