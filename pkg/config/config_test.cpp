/*
 * Pins what Defaults() sets and what it leaves alone, checks that separate and copied
 * configurations share no collections, and tries the small lookups defined beside the data: effort
 * words and the update switch. Each test builds its records in memory; no configuration file is
 * read. Where unset and empty mean different things the tests ask has_value(), so a default that
 * became an empty list or an explicit false would show.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmo::config {
namespace {

// The zero and empty expectations matter as much as the set values: they catch a default slipped
// into a field meant to keep its initial value. A field has that protection once it is listed
// here.
TEST(DefaultsTest, HoldsTheBuiltInValuesAndNothingElse) {
  Config c = Defaults();
  EXPECT_EQ(c.agent.default_mode, "primary");
  EXPECT_EQ(c.agent.max_loop_steps, 99);
  EXPECT_EQ(c.agent.sub_agent_timeout_seconds, 0);
  EXPECT_EQ(c.agent.fallback_cooldown_seconds, 0);
  EXPECT_TRUE(c.agent.default_provider.empty());
  EXPECT_TRUE(c.agent.default_model.empty());
  EXPECT_TRUE(c.agent.default_effort.empty());
  EXPECT_FALSE(c.agent.show_tools.has_value());
  EXPECT_FALSE(c.agent.show_think.has_value());
  // Unset, not empty: an empty list would switch the gateway fallback off.
  EXPECT_FALSE(c.agent.fallback_models.has_value());
  EXPECT_TRUE(c.providers.empty());
  EXPECT_TRUE(c.models.empty());

  EXPECT_TRUE(c.terminal.prefer_tessmux);
  EXPECT_EQ(c.terminal.default_shell, "auto");
  // Empty: the tools declare which of them a worker gets (the session's
  // registry shows read_file, glob, grep and web_fetch).
  EXPECT_TRUE(c.tools.worker_whitelist.empty());
  EXPECT_TRUE(c.tools.disabled.empty());
  EXPECT_FALSE(c.memory.enable);

  EXPECT_FALSE(c.compression.enable);
  EXPECT_EQ(c.compression.trigger_token_ratio, 0.0);
  EXPECT_EQ(c.compression.light_keep_recent_turns, 3);
  EXPECT_EQ(c.compression.cold_stub_threshold, 4096);
  EXPECT_EQ(c.compression.display_max_bytes, 8192);
  EXPECT_EQ(c.compression.classifier_min_bytes, 50000);
  EXPECT_EQ(c.compression.classifier_min_subturns, 5);
  EXPECT_EQ(c.compression.classifier_timeout_sec, 90);
  EXPECT_EQ(c.compression.summary_timeout_sec, 60);
  EXPECT_EQ(c.compression.classifier_max_output_tokens, 0);
  // Empty: each tool declares its own threshold.
  EXPECT_TRUE(c.compression.cold_stub_thresholds_by_tool.empty());
  EXPECT_TRUE(c.compression.sub_agent_extra_body.empty());
  // 5 * 1024 * 1024 written out, so a slip in the product in Defaults() does not pass by being
  // repeated.
  EXPECT_EQ(c.vision_model.max_bytes, 5242880);

  EXPECT_EQ(c.backup.retention_days, 0);
  EXPECT_FALSE(c.upgrade.auto_check.has_value());
  EXPECT_EQ(c.log.level, "info");
  EXPECT_TRUE(c.log.console);
  EXPECT_TRUE(c.log.color);
  EXPECT_TRUE(c.log.path.empty());
}

TEST(DefaultsTest, TwoCallsShareNoCollections) {
  Config a = Defaults();
  Config b = Defaults();
  a.tools.worker_whitelist.push_back("bash");
  a.compression.cold_stub_thresholds_by_tool["read_file"] = 1;
  a.agent.available_models.push_back("m");
  EXPECT_TRUE(b.tools.worker_whitelist.empty());
  EXPECT_TRUE(b.compression.cold_stub_thresholds_by_tool.empty());
  EXPECT_TRUE(b.agent.available_models.empty());
  // A call made after the change would show "bash" if the calls drew on one shared list.
  EXPECT_TRUE(Defaults().tools.worker_whitelist.empty());
}

// The original gets a new body after the copy, so the copy must still hold top_k and not top_p.
// The last line requires a body nobody set to read as a JSON object, not null.
TEST(ConfigTest, CopiesOfTheExtraBodyAreIndependent) {
  Config a;
  a.compression.sub_agent_extra_body = JsonObject(nlohmann::json{{"top_k", 20}});
  Config b = a;
  a.compression.sub_agent_extra_body = JsonObject(nlohmann::json{{"top_p", 0.5}});
  EXPECT_EQ(b.compression.sub_agent_extra_body.value(), (nlohmann::json{{"top_k", 20}}));
  Config moved = std::move(b);
  EXPECT_EQ(moved.compression.sub_agent_extra_body.size(), 1u);
  EXPECT_TRUE(Config().compression.sub_agent_extra_body.value().is_object());
}

TEST(EffortMapTest, LookupGivesOnlyTheFiveWords) {
  // Filled by position: the type comes first, then the values from low to max. Reordering the
  // members of EffortMap would shift them without a compile error, since they are all strings.
  EffortMap m{"budget", "1024", "4096", "16384", "32768", "65536"};
  struct Case {
    std::string_view word;
    std::string want;
  } cases[] = {
      {"low", "1024"},   {"medium", "4096"}, {"high", "16384"}, {"xhigh", "32768"},
      {"max", "65536"},
      {"MEDIUM", ""},  // case-sensitive
      {"off", ""},     {"type", ""},  // never the type
      {"", ""},        {"raw:x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Lookup(c.word), c.want) << c.word;
    EXPECT_EQ(Lookup(std::optional<EffortMap>(m), c.word), c.want) << c.word;
  }
  EXPECT_EQ(Lookup(std::optional<EffortMap>(), "medium"), "");
}

TEST(UpgradeConfigTest, AutoCheckIsOffOnlyWhenExplicitlyFalse) {
  const std::pair<std::optional<bool>, bool> cases[] = {
      {std::nullopt, true}, {true, true}, {false, false}};
  for (const auto& [setting, want] : cases) {
    // The empty text is manifest_url; the setting under test lands in auto_check.
    UpgradeConfig u{"", setting};
    EXPECT_EQ(u.AutoCheckEnabled(), want);
  }
}

}  // namespace
}  // namespace pelmo::config
