/*
 * Checks the option lists, mode and effort parsing, model resolution and command list without a
 * server, mostly through tables of input and expected result. The model tests share one
 * configuration built by TwoProviders, whose overlapping names produce the exact, fallback, fuzzy
 * and ambiguous cases. Changing a model name there therefore shifts expectations in several tests.
 */
#include "pkg/acp/options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/config/config.h"

namespace pelmo::acp {
namespace {

// "shared-1" is served by both providers, which makes the choice of provider visible. "m-small"
// and "m-large" share the start "m-" for the ambiguous case, while "large" fits only one. The
// empty label of beta covers a provider without a display name.
config::Config TwoProviders() {
  config::Config cfg = config::Defaults();
  cfg.agent.default_provider = "alpha";
  cfg.agent.default_model = "m-small";
  cfg.providers.clear();
  config::ProviderConfig a;
  a.name = "alpha";
  a.label = "Alpha AI";
  a.models = {"m-small", "m-large", "shared-1"};
  config::ProviderConfig b;
  b.name = "beta";
  b.label = "";
  b.models = {"shared-1", "beta-pro"};
  cfg.providers = {a, b};
  return cfg;
}

TEST(DisplayModelRef, PrefersTheSessionsOwnProviderThenTheFirstVisible) {
  config::Config cfg = TwoProviders();
  struct Case {
    const char* provider;
    const char* model;
    const char* want;
  } cases[] = {
      {"beta", "shared-1", "beta/shared-1"},    // same pair visible: own provider, not the first
      {"gamma", "shared-1", "alpha/shared-1"},  // unknown provider: first visible entry of the model
      {"alpha", "unlisted", "alpha/unlisted"},  // model not visible: provider/model
      {"", "unlisted", "unlisted"},
      {"alpha", "", ""},
  };
  // The inputs are streamed into the message, as the line number is the same for every row.
  for (const auto& c : cases) EXPECT_EQ(DisplayModelRef(cfg, c.provider, c.model), c.want) << c.provider << " " << c.model;
}

TEST(BuildConfigOptions, ThreeSelectOptionsInOrderWithProtocolFields) {
  config::Config cfg = TwoProviders();
  // The effort is given in capitals on purpose: the builder must pass it on and not normalise it
  // to the "high" of its choices.
  auto opts = BuildConfigOptions(cfg, "alpha/m-small", "primary-bypass", "HIGH");
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0]["id"], "model");
  EXPECT_FALSE(opts[0].contains("description"));
  EXPECT_EQ(opts[0]["category"], "model");
  EXPECT_EQ(opts[0]["type"], "select");
  EXPECT_EQ(opts[0]["currentValue"], "alpha/m-small");
  // A lower bound, not an exact count: the fixture configures five provider and model pairs under
  // four distinct names.
  ASSERT_GE(opts[0]["options"].size(), 4u);
  EXPECT_EQ(opts[0]["options"][0]["value"], "alpha/m-small");
  EXPECT_EQ(opts[0]["options"][0]["name"], "Alpha AI/m-small");
  EXPECT_EQ(opts[0]["options"][0]["description"], "Provider: Alpha AI");
  // A provider without a label is named by its name (ProviderLabel) or bare model.
  bool saw_beta = false;
  // Looks for the value anywhere in the list, so the test does not fix where beta's models stand.
  for (const auto& o : opts[0]["options"]) saw_beta = saw_beta || o["value"] == "beta/beta-pro";
  EXPECT_TRUE(saw_beta);

  EXPECT_EQ(opts[1]["id"], "mode");
  EXPECT_EQ(opts[1]["category"], "mode");
  EXPECT_EQ(opts[1]["currentValue"], "primary-bypass");
  ASSERT_EQ(opts[1]["options"].size(), 4u);
  // The position counts as well as the value: the bypass variant comes second, right after
  // "primary".
  EXPECT_EQ(opts[1]["options"][1]["value"], "primary-bypass");

  EXPECT_EQ(opts[2]["id"], "reasoning_effort");
  EXPECT_EQ(opts[2]["category"], "thought_level");
  EXPECT_EQ(opts[2]["currentValue"], "HIGH");  // stored exactly as sent
  ASSERT_EQ(opts[2]["options"].size(), 6u);
  EXPECT_EQ(opts[2]["options"][4]["name"], "X-High");
}

TEST(ModesState, CarriesCurrentModeIdAndTheFourModes) {
  auto s = ModesState("worker");
  EXPECT_EQ(s["currentModeId"], "worker");
  ASSERT_EQ(s["availableModes"].size(), 4u);
  EXPECT_EQ(s["availableModes"][0]["id"], "primary");
  EXPECT_EQ(s["availableModes"][3]["id"], "plan");
  EXPECT_EQ(DisplayedMode("primary", kPermBypass), "primary-bypass");
  // Bypass shows in the name for "primary" only; a worker session in bypass still reads "worker".
  EXPECT_EQ(DisplayedMode("worker", kPermBypass), "worker");
  EXPECT_EQ(DisplayedMode("primary", kPermDefault), "primary");
}

TEST(ValidEffortLevel, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"off", true},        {"MAX", true},      {"xHigh", true},     {"  low  ", true},  {"raw:budget", true},
      {"RAW:x", true},      {"raw:", false},    {"raw:   ", false},  {" raw:x", false},  {"4096", true},
      {"+12", true},        {"0", false},       {"-5", false},       {"", false},        {"extreme", false},
      {"12abc", false},     {"1.5", false},     {"99999999999999999999999", true},
  };
  // The quotes in the message make blanks visible, which matters for rows such as "  low  " and "
  // raw:x" that differ only by them.
  for (const auto& c : cases) EXPECT_EQ(ValidEffortLevel(c.text), c.ok) << '"' << c.text << '"';
  EXPECT_EQ(InvalidEffortMessage("zz"),
            "invalid reasoning_effort \"zz\" (supported: off, low, medium, high, xhigh, max, raw:<x>, <tokens>)");
}

TEST(ResolveModeChange, MapsModesToAgentAndPermissionModes) {
  auto bypass = ResolveModeChange("primary-bypass");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->agent_mode, "primary");
  EXPECT_EQ(bypass->perm_mode, kPermBypass);
  auto primary = ResolveModeChange("primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->perm_mode, kPermDefault);
  auto worker = ResolveModeChange("worker");
  ASSERT_TRUE(worker);
  // Empty means the permission mode stays as it is, so a switch to worker does not end a bypass
  // set earlier. "primary" above names the default explicitly and does end it.
  EXPECT_EQ(worker->perm_mode, "");
  auto bad = ResolveModeChange("god");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported mode \"god\" (use primary | primary-bypass | worker | plan)");
}

TEST(ResolveModelChange, Table) {
  config::Config cfg = TwoProviders();
  // In rows with an error only that text is compared; their provider, model and unchanged fields
  // are fillers.
  struct Case {
    const char* text;
    const char* want_provider;
    const char* want_model;
    bool unchanged;
    const char* error;  // non-empty: expected failure text
  } cases[] = {
      {"beta/beta-pro", "beta", "beta-pro", false, ""},
      {"alpha/m-small", "alpha", "m-small", true, ""},
      {"alpha/beta-pro", "", "", false, "provider \"alpha\" does not serve model \"beta-pro\""},
      {"large", "alpha", "m-large", false, ""},             // fuzzy match, first provider listing it
      {"vendor:m-large", "alpha", "m-large", false, ""},    // text after the first ":" only
      {"m-small", "alpha", "m-small", true, ""},
      {"nothing-like-it", "", "", false, "no model matches \"nothing-like-it\""},
      {"   ", "", "", false, "model value required"},
  };
  for (const auto& c : cases) {
    // Every row starts from alpha/m-small, so only rows resolving to exactly that pair expect
    // unchanged, whether the provider was written out or found by the match.
    auto r = ResolveModelChange(cfg, c.text, "alpha", "m-small");
    if (c.error[0] != '\0') {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->provider, c.want_provider) << c.text;
    EXPECT_EQ(r->model, c.want_model) << c.text;
    EXPECT_EQ(r->unchanged, c.unchanged) << c.text;
  }
  // "m-" fits both m-small and m-large, hence "matches 2". The check stops before the candidate
  // list, leaving its order open.
  auto amb = ResolveModelChange(cfg, "m-", "alpha", "m-small");
  ASSERT_FALSE(amb);
  EXPECT_NE(amb.error().Text().find("ambiguous model \"m-\" (matches 2): "), std::string::npos) << amb.error().Text();
}

TEST(AvailableCommandList, TwentyThreeCommandsInOrder) {
  auto list = AvailableCommandList();
  ASSERT_EQ(list.size(), 23u);
  EXPECT_EQ(list.front().name, "help");
  EXPECT_EQ(list[1].name, "new");
  EXPECT_EQ(list.back().name, "loop");
  // Names come without a slash anywhere, so a client can add its own in front.
  for (const auto& c : list) EXPECT_EQ(c.name.find('/'), std::string::npos);
  auto j = AvailableCommandsJSON();
  EXPECT_EQ(j.size(), 23u);
  // A position in the middle is checked too, so a reordering that keeps the first and last
  // commands in place can still be noticed.
  EXPECT_EQ(j[13]["name"], "model");
}

}  // namespace
}  // namespace pelmo::acp
