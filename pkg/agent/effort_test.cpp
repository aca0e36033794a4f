/*
 * Checks how an effort value becomes a reasoning setting, from the accepted words through the
 * table look-ups to the final fallback. Describe turns a result into a short string, so one
 * comparison covers a missing setting, a budget, a level and a raw value. Tests that need a
 * configuration build their own from BaseConfig and change only that copy, so they do not depend
 * on each other's order. Cases calling ResolveEffort see the look-up alone; those calling
 * ThinkingConfigForEffort also see the medium fallback.
 */
#include "pkg/agent/effort.h"

#include <gtest/gtest.h>

namespace pelmo::agent {
namespace {

config::ProviderConfig Provider(std::string name, std::string type, std::string base_url = "") {
  config::ProviderConfig p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.base_url = std::move(base_url);
  return p;
}

// Later tests reach entries by index, [1] for oai and [3] for the free gateway, so new providers
// belong at the end.
config::Config BaseConfig() {
  config::Config cfg;
  cfg.providers = {Provider("claude", "anthropic"), Provider("oai", "openai_chat"), Provider("m", "mock"),
                   Provider(std::string(config::kFreeProviderName), "openai_chat", std::string(config::kFreeBaseURL)),
                   Provider("kilo-other", "openai_chat")};
  return cfg;
}

// Short text of a setting: "none", "budget:N", "level:W", "raw:V".
std::string Describe(const std::optional<llm::ThinkingConfig>& tc) {
  if (!tc) return "none";
  if (!tc->enabled) return "disabled";
  // Raw is tested before budget and level, so a setting that carries a raw value is shown by it
  // alone.
  if (!tc->raw.empty()) return "raw:" + tc->raw;
  if (tc->budget_tokens > 0) return "budget:" + std::to_string(tc->budget_tokens);
  return "level:" + tc->effort_level;
}

TEST(EffortTest, CanonicalLevelWords) {
  struct Case {
    const char* word;
    const char* level;
  } cases[] = {
      {"", "off"},        {"  None ", "off"}, {"no", "off"},         {"FALSE", "off"},   {"low", "low"},
      {"med", "medium"},  {"Mid", "medium"},  {"hi", "high"},        {"X-High", "xhigh"}, {"extreme", "xhigh"},
      {"maximum", "max"}, {"turbo", ""},      {"8000", ""},          {"raw:x", ""},
  };
  // An empty level marks text that is no level word, which differs from "off"; numbers and raw
  // values give it too.
  for (const auto& c : cases) EXPECT_EQ(CanonicalLevel(c.word), c.level) << c.word;
}

// What the agent sends for its effort value, provider and model.
TEST(EffortTest, ThinkingConfigForEffortTable) {
  config::Config cfg = BaseConfig();
  struct Case {
    const char* provider;
    const char* effort;
    const char* want;
    const char* fault;
  } cases[] = {
      {"claude", "off", "none", "off word must send no setting"},
      {"claude", "none", "none", "off word"},
      {"claude", "false", "none", "off word"},
      {"claude", "", "budget:10240", "empty effort counts as medium"},
      {"claude", "HIGH ", "budget:32768", "case and blanks ignored"},
      {"oai", "x-high", "level:high", "openai table maps xhigh to high"},
      {"m", "max", "budget:1600", "mock table"},
      {"oai", "8000", "budget:8000", "number is a budget whatever the provider"},
      {"claude", "0", "budget:10240", "0 has no level: medium fallback"},
      {"oai", "-5", "budget:10240", "negative has no level: medium of the anthropic table"},
      {"claude", "raw: Adaptive", "raw:Adaptive", "raw keeps its case"},
      {"claude", "raw:", "budget:10240", "empty raw falls back to medium"},
      {"claude", "turbo", "budget:10240", "unknown word falls back to medium"},
      {"nowhere", "high", "budget:10240", "no provider type: anthropic medium"},
      {"kilo-free", "low", "level:high", "free gateway always high"},
      {"kilo-free", "max", "level:high", "free gateway always high"},
  };
  for (const auto& c : cases) {
    // No [[models]] entry exists here, so the model name plays no part in these results.
    EXPECT_EQ(Describe(ThinkingConfigForEffort(&cfg, c.provider, "some-model", c.effort)), c.want)
        << c.provider << " " << c.effort << ": " << c.fault;
  }
}

TEST(EffortTest, FreeGatewayElsewhereUsesItsTypeTable) {
  config::Config cfg = BaseConfig();
  // The name alone does not make an entry the free gateway: with another address, low gives
  // level:low from the openai_chat table instead of the fixed high.
  cfg.providers[3].base_url = "https://example.invalid/v1";
  EXPECT_EQ(Describe(ThinkingConfigForEffort(&cfg, "kilo-free", "x", "low")), "level:low");
}

TEST(EffortTest, ModelEntryBeatsProviderTable) {
  config::Config cfg = BaseConfig();
  // The fourth field holds the value for high. Mapping it to "low" makes this table's answer
  // differ from the built-in level:high.
  cfg.providers[1].effort = config::EffortMap{"level", "", "", "low", "", ""};
  config::ModelOverride mo;
  mo.name = "gpt-x";
  mo.effort = config::EffortMap{"budget", "", "", "16000", "", ""};
  cfg.models.push_back(mo);
  EXPECT_EQ(Describe(ThinkingConfigForEffort(&cfg, "oai", "gpt-x", "high")), "budget:16000");
  // Another model: the provider table answers.
  EXPECT_EQ(Describe(ThinkingConfigForEffort(&cfg, "oai", "gpt-y", "high")), "level:low");
  // A level the model table leaves empty goes on to the provider table, then the built-in one.
  EXPECT_EQ(Describe(ThinkingConfigForEffort(&cfg, "oai", "gpt-x", "max")), "level:high");
}

TEST(EffortTest, ModelEntryOfAnotherProviderIgnored) {
  config::Config cfg = BaseConfig();
  config::ModelOverride mo;
  mo.name = "gpt-x";
  // An entry without a provider would serve oai too; naming claude limits it, so oai gets its
  // built-in level:high.
  mo.provider = "claude";
  mo.effort = config::EffortMap{"budget", "", "", "16000", "", ""};
  cfg.models.push_back(mo);
  EXPECT_EQ(Describe(ResolveEffort(&cfg, "oai", "openai_chat", "gpt-x", "high")), "level:high");
  EXPECT_EQ(Describe(ResolveEffort(&cfg, "claude", "anthropic", "gpt-x", "high")), "budget:16000");
}

TEST(EffortTest, OnlyFirstMatchingModelEntryCounts) {
  config::Config cfg = BaseConfig();
  config::ModelOverride first;
  first.name = "gpt-x";
  first.effort = config::EffortMap{"level", "", "", "", "", "only-max"};
  // Copying keeps the name, so both entries match gpt-x; a search that went on past the first
  // would give budget:999.
  config::ModelOverride second = first;
  second.effort = config::EffortMap{"budget", "", "", "999", "", ""};
  cfg.models = {first, second};
  // The first entry has no "high": the provider's built-in table answers, not the second entry.
  EXPECT_EQ(Describe(ResolveEffort(&cfg, "oai", "openai_chat", "gpt-x", "high")), "level:high");
}

TEST(EffortTest, BudgetTableWithWordGivesLevel) {
  // Only a whole number above 0 becomes a budget, so "auto" and "0" stay levels even under a
  // budget table.
  EXPECT_EQ(Describe(BuildThinking("budget", "auto")), "level:auto");
  EXPECT_EQ(Describe(BuildThinking("BUDGET", " 300 ")), "budget:300");
  EXPECT_EQ(Describe(BuildThinking("level", "300")), "level:300");
  EXPECT_EQ(Describe(BuildThinking("budget", "0")), "level:0");
}

TEST(EffortTest, NullConfigUsesBuiltinOnly) {
  // The type is passed in directly, so the built-in table is found without a configuration and low
  // gives its own 4096.
  EXPECT_EQ(Describe(ResolveEffort(nullptr, "x", "Anthropic", "m", "low")), "budget:4096");
  // Here the type must come from the configuration; with none, low finds nothing and the anthropic
  // medium of 10240 is sent.
  EXPECT_EQ(Describe(ThinkingConfigForEffort(nullptr, "x", "m", "low")), "budget:10240");
}

}  // namespace
}  // namespace pelmo::agent
